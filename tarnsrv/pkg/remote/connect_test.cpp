// Connecting remotes for real: the local agent through the connect sequence, stand-in agents
// (bash scripts in a temporary application folder) that never answer, ask for a password or exit,
// disconnecting, console input, automatic connects, and loading and adding remotes, against a
// real store in a temporary home.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/utsname.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include "platform/b64/b64.h"
#include "platform/json/json.h"
#include "platform/shquote/shquote.h"
#include "platform/uuid/uuid.h"
#include "tarnsrv/pkg/remote/remote.h"
#include "tarnsrv/pkg/remote/testpeer.h"
#include "tarnsrv/pkg/sstore/remotes.h"
#include "tarnsrv/pkg/sstore/updatebus.h"
#include "tarnsrv/pkg/vnbase/vnbase.h"
#include "tests/fixtures/buswatch.h"
#include "tests/fixtures/remoteconn.h"
#include "tests/support/envvar.h"
#include "tests/support/poll.h"

namespace remote {
namespace {

using namespace std::chrono_literals;

// Tests match this prefix together with the text after it, so a match proves the colour of a
// console line as well as its wording. Red goes with failures and ends of a connection, green with
// ordinary progress.
const std::string kRedLine = "\x1b[0m\x1b[31mpindle>\x1b[0m ";
const std::string kGreenLine = "\x1b[0m\x1b[32mpindle>\x1b[0m ";

// Every update the bus delivers for one remote: its runtime views and its console bytes.
class RemoteWatch {
 public:
  // Build the watch before the launch it observes. A test that expects "connecting" as the first
  // status would miss it if the recorder started later.
  explicit RemoteWatch(std::string remoteId) : remoteId_(std::move(remoteId)), rec_("") {}

  bool WaitConsole(const std::string& text, std::chrono::seconds limit = 60s) {
    return rec_.WaitConsole(remoteId_, text, 0, limit);
  }
  bool WaitView(const std::function<bool(const RemoteRuntimeState&)>& pred, std::chrono::seconds limit = 60s) {
    return rec_.WaitView(remoteId_, pred, limit).has_value();
  }
  bool WaitStatus(const std::string& status, std::chrono::seconds limit = 60s) {
    return WaitView([&](const RemoteRuntimeState& v) { return v.Status == status; }, limit);
  }
  // The statuses of the published views, repeats of one status in a row counted once.
  std::vector<std::string> Statuses() { return rec_.Statuses(remoteId_); }
  std::string Console() { return rec_.Console(remoteId_); }
  // Every update the bus delivered, as the front end receives it.
  std::string AllJSON() { return rec_.AllJson(); }

 private:
  std::string remoteId_;
  testfix::BusRecorder rec_;
};

// Reads the console text the remote itself holds, whereas RemoteWatch::Console gives what was
// delivered over the bus. The secrecy tests check both.
std::string consoleOf(const SkiffProcPtr& p) { return ReadRemotePty(ctx::Context(), p->GetRemoteId()).second; }

// Counts matches that do not overlap, since the search resumes after each hit: "aa" in "aaaa"
// gives 2. sub must not be empty, or pos would stop advancing and the loop would never end.
int countOf(const std::string& s, const std::string& sub) {
  int n = 0;
  for (size_t pos = 0; (pos = s.find(sub, pos)) != std::string::npos; pos += sub.size()) n++;
  return n;
}

// The path of this build's real agent.
std::string realAgentPath() {
  // The arch string is split at its slash and rejoined with a dot, so "linux/amd64" yields a file
  // name ending in "skiff-v0.3-linux.amd64". fakeAgent builds the same name, and the two must stay
  // in step.
  std::string arch = vnbase::ClientArch();
  return std::string(TARN_APP_DIR) + "/bin/skiff/skiff-v0.3-" + arch.substr(0, arch.find('/')) + "." +
         arch.substr(arch.find('/') + 1);
}

class ConnectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = std::make_unique<testfix::TempHome>();
    ASSERT_FALSE(home_->err()) << home_->err().message();
  }
  // The order matters. Ending live connects lets blocked Launch calls return, so the joins can
  // finish; then the background tasks are joined. Not until nothing uses them any more do the
  // agent folder, the environment override and the home go away.
  void TearDown() override {
    for (auto& p : procs_) {
      if (p->GetStatus() == StatusConnecting || p->GetStatus() == StatusConnected) p->Disconnect(true);
    }
    for (auto& t : launches_) t.join();
    GlobalStore().Tasks.Join();
    std::error_code ec;
    if (!app_.empty()) std::filesystem::remove_all(app_, ec);
    appPath_.reset();
    home_.reset();
  }

  // Puts a stand-in for the local agent (a bash script) into an application folder of its own.
  void fakeAgent(const std::string& script) {
    // The folder sits beside the temporary home, not inside it, so removing the home would leave
    // it behind. TearDown deletes it separately.
    if (app_.empty()) app_ = home_->path() + "-app";
    std::string arch = vnbase::ClientArch();
    std::string dir = app_ + "/bin/skiff";
    std::filesystem::create_directories(dir);
    std::string path = dir + "/skiff-v0.3-" + arch.substr(0, arch.find('/')) + "." + arch.substr(arch.find('/') + 1);
    {
      // The inner block closes the stream, so the script is flushed to disk before it is made
      // executable and a launch can run it. Truncating lets a later call in the same test replace
      // the script.
      std::ofstream f(path, std::ios::trunc);
      f << "#!/bin/bash\n" << script << "\n";
    }
    ::chmod(path.c_str(), 0755);
    setAppPath(app_);
  }
  // The application folder the connects take their agent from, for the rest of the test.
  void setAppPath(const std::string& dir) {
    appPath_.reset();
    appPath_.emplace("ZIDIRARA_APP_PATH", dir);
  }

  // Adds a local remote and then changes the connect mode and password on the live object through
  // the test peer. The remote also goes into procs_, so TearDown ends its connection. Returns null
  // if adding failed, which callers must check.
  SkiffProcPtr addLocal(const std::string& connectMode = sstore::ConnectModeManual, const std::string& password = "") {
    auto p = testfix::AddLocalRemote();
    EXPECT_TRUE(p.ok());
    if (!p.ok()) return nullptr;
    sstore::RemoteType r = (*p)->GetRemoteCopy();
    r.ConnectMode = connectMode;
    if (!password.empty()) {
      // Copying the record copies just the pointer to its ssh options, so the options are cloned
      // before the password is set. Writing through the old pointer could change a record held
      // elsewhere.
      r.SSHOpts = std::make_shared<sstore::SSHOpts>(*r.SSHOpts);
      r.SSHOpts->SSHPassword = password;
    }
    SkiffProcTestPeer::SetRemote(**p, std::move(r));
    procs_.push_back(*p);
    return *p;
  }

  // The thread takes its own copy of the pointer, because it can still be running after the
  // caller's variable is gone. Use this for agents that keep Launch blocked while the test acts on
  // the remote.
  void launchAsync(const SkiffProcPtr& p, bool interactive = false) {
    launches_.emplace_back([p, interactive] { p->Launch(interactive); });
  }

  std::unique_ptr<testfix::TempHome> home_;
  std::string app_;
  std::optional<testsupport::EnvVar> appPath_;
  std::vector<SkiffProcPtr> procs_;
  // A test that joins these threads itself must also clear the vector. TearDown joins whatever is
  // left in it, and joining a thread twice throws.
  std::vector<std::thread> launches_;
};

TEST_F(ConnectTest, LocalConnectStatusesConsoleAndDisconnect) {
  auto p = addLocal();
  ASSERT_TRUE(p);
  RemoteWatch w(p->GetRemoteId());
  p->Launch(false);
  ASSERT_EQ(p->GetStatus(), StatusConnected) << consoleOf(p);
  ASSERT_TRUE(w.WaitStatus(StatusConnected));
  auto view = p->GetRemoteRuntimeState();
  EXPECT_FALSE(view.NoInitPk);
  EXPECT_FALSE(view.UName.empty());
  EXPECT_EQ(view.SkiffVersion.substr(0, 6), "v0.3.0");
  EXPECT_FALSE(view.RemoteVars["home"].empty());
  ASSERT_TRUE(p->GetDefaultState());

  std::string console = consoleOf(p);
  const std::string cname = p->GetRemoteCopy().RemoteCanonicalName;
  // Both positions are checked against npos before they are compared. npos is the largest value,
  // so a missing "connected" line would otherwise pass the order check.
  size_t connecting = console.find(kGreenLine + "connecting to " + cname + "...\r\n");
  size_t connected = console.find(kGreenLine + "connected state:" + p->GetDefaultStatePtr()->BaseHash + "\r\n");
  EXPECT_NE(connecting, std::string::npos) << console;
  EXPECT_NE(connected, std::string::npos) << console;
  EXPECT_LT(connecting, connected);

  // Launching a connected remote changes nothing.
  p->Launch(true);
  EXPECT_NE(consoleOf(p).find("remote is already connected (no action taken)\r\n"), std::string::npos);
  EXPECT_EQ(p->GetStatus(), StatusConnected);

  // A running command keeps it connected unless forced.
  RunCmdType rc;
  // This single entry is what the refusal below counts as "1 running commands". A run packet with
  // a fresh command key is enough for it.
  rc.RunPacket = packet::MakeRunPacket();
  rc.RunPacket->CK = base::MakeCommandKey(uuid::NewV4(), uuid::NewV4());
  p->AddRunningCmd(rc);
  p->Disconnect(false);
  EXPECT_NE(consoleOf(p).find(kGreenLine +
                              "remote not disconnected, has 1 running commands.  use force=1 to force disconnection\r\n"),
            std::string::npos);
  EXPECT_EQ(p->GetStatus(), StatusConnected);

  p->Disconnect(true);
  // Waits for the line instead of reading the console once, so the test does not depend on the
  // agent's end being reported before Disconnect returns. A forced end shows exit code -1, while
  // an agent that exits by itself shows its own code.
  ASSERT_TRUE(w.WaitConsole(kRedLine + "disconnected exitcode=-1\r\n"));
  ASSERT_TRUE(w.WaitStatus(StatusDisconnected));
  EXPECT_EQ(p->GetStatus(), StatusDisconnected);
  // Statuses only ever move forward through the sequence.
  auto statuses = w.Statuses();
  // Exactly three entries also show that the second Launch and the refused Disconnect published no
  // other status in between.
  std::vector<std::string> want = {StatusConnecting, StatusConnected, StatusDisconnected};
  EXPECT_EQ(statuses, want);

  p->Disconnect(false);
  EXPECT_NE(consoleOf(p).find(kGreenLine + "remote already disconnected (no action taken)\r\n"), std::string::npos);
  EXPECT_EQ(p->GetStatus(), StatusDisconnected);

  // It connects again, with a new agent.
  p->Launch(false);
  EXPECT_EQ(p->GetStatus(), StatusConnected) << consoleOf(p);
}

TEST_F(ConnectTest, DisconnectWhileConnectingAndConsoleInput) {
  // An agent that asks a question on its terminal and never greets.
  fakeAgent("printf 'question> ' > /dev/tty; read ans < /dev/tty; echo \"answer was [$ans]\" > /dev/tty; exec sleep 600");
  auto p = addLocal();
  ASSERT_TRUE(p);
  RemoteWatch w(p->GetRemoteId());
  launchAsync(p);
  ASSERT_TRUE(w.WaitConsole("question> "));
  EXPECT_EQ(p->GetStatus(), StatusConnecting);
  auto before = p->getClientDeadline();
  ASSERT_TRUE(before);
  auto view = p->GetRemoteRuntimeState();
  EXPECT_GE(view.ConnectTimeout, 10);
  EXPECT_LE(view.ConnectTimeout, 15);

  // so the moved deadline is measurably later
  ASSERT_TRUE(testsupport::PollUntil([&] { return std::chrono::steady_clock::now() + RemoteConnectTimeout > *before; }));
  vnpacket::RemoteInputPacketType in;
  in.RemoteId = p->GetRemoteId();
  // The input ends in a carriage return, as the Enter key sends it. The terminal turns that into a
  // newline, which completes the script's read, and so the answer comes back as exactly "yes".
  in.InputData64 = b64::Encode("yes\r");
  ASSERT_FALSE(SendRemoteInput(in));
  ASSERT_TRUE(w.WaitConsole("answer was [yes]"));
  // Console input must push the connect deadline out. If it were left alone, the two values would
  // be equal and the strict comparison would fail.
  auto after = p->getClientDeadline();
  ASSERT_TRUE(after);
  EXPECT_GT(*after, *before);

  // No force is needed while the remote is still connecting. The launch thread is joined before
  // the checks, because the outcome is final once Launch has returned.
  p->Disconnect(false);
  for (auto& t : launches_) t.join();
  launches_.clear();
  EXPECT_NE(consoleOf(p).find(kRedLine + "forced disconnection\r\n"), std::string::npos) << consoleOf(p);
  EXPECT_EQ(p->GetStatus(), StatusDisconnected);
  view = p->GetRemoteRuntimeState();
  EXPECT_TRUE(view.NoInitPk);
  // A connect ended by the user leaves no error text and ends as disconnected, unlike a timeout,
  // which ends in the error status with a message.
  EXPECT_EQ(view.ErrorStr, "");
  EXPECT_FALSE(p->getClientDeadline());
  ASSERT_TRUE(w.WaitStatus(StatusDisconnected));
}

TEST_F(ConnectTest, ConnectTimeout) {
  fakeAgent("exec sleep 600");
  auto p = addLocal();
  ASSERT_TRUE(p);
  RemoteWatch w(p->GetRemoteId());
  // Launch blocks until the connect has its outcome, so timing the call measures the timeout. Just
  // the lower bound is checked, as a loaded machine may take longer.
  auto start = std::chrono::steady_clock::now();
  p->Launch(false);
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, RemoteConnectTimeout);
  EXPECT_NE(consoleOf(p).find(kRedLine + "connect timeout\r\n"), std::string::npos) << consoleOf(p);
  EXPECT_EQ(p->GetStatus(), StatusError);
  auto view = p->GetRemoteRuntimeState();
  EXPECT_EQ(view.ErrorStr, "connect timeout");
  EXPECT_TRUE(view.NoInitPk);
  ASSERT_TRUE(w.WaitStatus(StatusError));
  EXPECT_EQ(w.Statuses().front(), StatusConnecting);
}

// A stand-in that asks for a password on its terminal the way ssh does (echo off), and runs the
// real agent once it is given the right one.
std::string passwordAgent(const std::string& readFlags) {
  // readFlags decides whether the terminal echoes: "-s" turns echo off during the read, and no
  // flag leaves it on. With the right password, exec turns the script into the real agent, which
  // then greets as usual. With a wrong one it sleeps, so the connect neither succeeds nor ends by
  // itself.
  return "printf \"u's password: \" > /dev/tty\n"
         "read " + readFlags + " pw < /dev/tty\n"
         "printf '\\n' > /dev/tty\n"
         "if [ \"$pw\" = 'sekret-Pw9' ]; then echo 'password accepted' > /dev/tty; exec " +
         shquote::Quote(realAgentPath()) + " --server; fi\n"
         "echo 'password refused' > /dev/tty; exec sleep 600";
}

TEST_F(ConnectTest, StoredPasswordTypedOnceAndNeverShown) {
  fakeAgent(passwordAgent("-s"));
  auto p = addLocal(sstore::ConnectModeManual, "sekret-Pw9");
  ASSERT_TRUE(p);
  RemoteWatch w(p->GetRemoteId());
  p->Launch(false);
  ASSERT_EQ(p->GetStatus(), StatusConnected) << consoleOf(p);
  std::string console = consoleOf(p);
  // One marker line stands in for the password. The searches below look for "sekret", the first
  // part of the password, so a partly shown password would be caught too.
  EXPECT_EQ(countOf(console, "[sent password]\r\n"), 1) << console;
  EXPECT_NE(console.find("password accepted"), std::string::npos);
  EXPECT_EQ(console.find("sekret"), std::string::npos) << console;
  // Waiting for the connected view first means the bus record already covers the password exchange
  // when it is searched. Searching earlier could pass just because the updates had not arrived.
  ASSERT_TRUE(w.WaitStatus(StatusConnected));
  EXPECT_EQ(w.Console().find("sekret"), std::string::npos);
  EXPECT_EQ(w.AllJSON().find("sekret"), std::string::npos);
  EXPECT_FALSE(p->GetRemoteRuntimeState().WaitingForPassword);
}

TEST_F(ConnectTest, PasswordNotTypedIntoAnEchoingTerminal) {
  // Without "-s" the terminal still echoes while the script reads, so a typed password would
  // appear on the console. The stored password must be withheld, and the script then waits in its
  // read until Disconnect ends the connect.
  fakeAgent(passwordAgent(""));
  auto p = addLocal(sstore::ConnectModeManual, "sekret-Pw9");
  ASSERT_TRUE(p);
  RemoteWatch w(p->GetRemoteId());
  launchAsync(p);
  ASSERT_TRUE(w.WaitConsole(kRedLine + "not sending password, the terminal echoes its input\r\n"));
  p->Disconnect(false);
  for (auto& t : launches_) t.join();
  launches_.clear();
  EXPECT_EQ(consoleOf(p).find("sekret"), std::string::npos);
  EXPECT_EQ(w.AllJSON().find("sekret"), std::string::npos);
  EXPECT_EQ(countOf(consoleOf(p), "[sent password]"), 0);
}

TEST_F(ConnectTest, RequestWithoutStoredPasswordShowsInTheView) {
  fakeAgent(passwordAgent("-s"));
  auto p = addLocal();
  ASSERT_TRUE(p);
  RemoteWatch w(p->GetRemoteId());
  launchAsync(p);
  // With no stored password the request is passed on through the view flag, so that a person can
  // answer it. The flag must drop again when the connect ends, or the view would go on asking for
  // input nobody reads.
  ASSERT_TRUE(w.WaitView([](const RemoteRuntimeState& v) { return v.WaitingForPassword; }));
  p->Disconnect(false);
  for (auto& t : launches_) t.join();
  launches_.clear();
  EXPECT_EQ(countOf(consoleOf(p), "[sent password]"), 0);
  EXPECT_FALSE(p->GetRemoteRuntimeState().WaitingForPassword);
}

TEST_F(ConnectTest, PasswordWatcherOfAnEndedConnectTypesNothing) {
  // The prompt comes only after the connect has already failed: nothing may answer it.
  fakeAgent("exit 0");
  auto p = addLocal(sstore::ConnectModeManual, "sekret-Pw9");
  ASSERT_TRUE(p);
  p->Launch(false);
  EXPECT_EQ(p->GetStatus(), StatusError);
  // Places a password prompt on the console of a remote whose launch is already over. A watcher
  // still running would take it for a real request and type the stored password.
  SkiffProcTestPeer::AppendConsole(*p, "late u's password: ");
  // Every task of the ended connect, the password watcher among them, has returned.
  auto [c, cancel] = ctx::WithTimeout(ctx::Context(), 120s);
  // The count below proves something just because this wait comes first: once the tasks have
  // returned, none of them can still answer the prompt. The time limit turns a stuck task into a
  // test failure instead of a hang.
  EXPECT_FALSE(GlobalStore().Tasks.Wait(c));
  cancel();
  EXPECT_EQ(countOf(consoleOf(p), "[sent password]"), 0);
}

// Walks through the refusals one at a time: undecodable data, then an unknown remote, then a known
// remote without a terminal, then a terminal that cannot be written. Each step repairs the
// previous fault so that the next one shows.
TEST_F(ConnectTest, SendRemoteInputErrors) {
  auto p = addLocal();
  ASSERT_TRUE(p);
  vnpacket::RemoteInputPacketType in;
  in.RemoteId = p->GetRemoteId();
  in.InputData64 = "%%%";
  auto err = SendRemoteInput(in);
  ASSERT_TRUE(err);
  // Searching backwards from position 0 can match just at the start, so this is a prefix test. The
  // tests use it where the rest of a message varies.
  EXPECT_EQ(err.message().rfind("cannot decode base64: ", 0), 0u) << err.message();
  EXPECT_EQ(err.message().back(), '\n');

  in.InputData64 = b64::Encode("x");
  in.RemoteId = uuid::NewV4();
  EXPECT_EQ(SendRemoteInput(in).message(), "remote not found");

  in.RemoteId = p->GetRemoteId();
  EXPECT_EQ(SendRemoteInput(in).message(), "remote has no attached pty");

  proc::Cmd cmd;
  auto tty = p->addControllingTty(cmd);
  ASSERT_TRUE(tty.ok());
  EXPECT_EQ(cmd.ExtraFiles.size(), 1u);
  EXPECT_TRUE(cmd.Setsid && cmd.Setctty);
  // Descriptor 3 is the first one after stdin, stdout and stderr, which fits the single extra
  // file. The command is never started here; attaching the terminal is enough for input to be
  // accepted, whatever the remote's status.
  EXPECT_EQ(cmd.Ctty, 3);
  EXPECT_FALSE(SendRemoteInput(in));
  (void)tty->Master->Close();
  // The terminal is still attached but its master end is closed, so the failure now comes from the
  // write and not from the "no attached pty" check.
  err = SendRemoteInput(in);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message().rfind("writing to pty: ", 0), 0u) << err.message();
}

TEST_F(ConnectTest, AgentExitCodeReachesConsole) {
  // An agent that greets and then exits with status 3.
  fakeAgent("printf '##N{\"type\":\"init\",\"version\":\"v0.3.0\",\"uname\":\"Linux | x86_64\"}\\n'; sleep 0.2; exit 3");
  auto p = addLocal();
  ASSERT_TRUE(p);
  RemoteWatch w(p->GetRemoteId());
  p->Launch(false);
  ASSERT_TRUE(w.WaitConsole(kRedLine + "disconnected exitcode=3\r\n")) << consoleOf(p);
  ASSERT_TRUE(w.WaitStatus(StatusDisconnected));
  EXPECT_EQ(p->GetStatus(), StatusDisconnected);
  EXPECT_EQ(p->GetRemoteRuntimeState().UName, "Linux | x86_64");
}

TEST_F(ConnectTest, FailedConnectsAndAgentVersions) {
  // noInitPk is true when no init packet came at all, so a "notfound" greeting or a wrong version
  // leaves it false. needsUpgrade is true for a missing agent and for an older one: v0.2.9 against
  // the required v0.3 sets it, v0.4.0 does not. The sleeps keep an agent alive, so the failure
  // comes from its packet and not from its exit.
  struct Case {
    std::string script;
    std::string consoleLine;
    bool noInitPk;
    bool needsUpgrade;
  };
  const std::vector<Case> cases = {
      {"exit 0", "error connecting to remote: no init packet received from skiff client", true, false},
      {"printf '##N{\"type\":\"init\",\"notfound\":true,\"uname\":\"Linux | x86_64\"}\\n'",
       "error connecting to remote: skiff client not found", false, true},
      {"printf '##N{\"type\":\"init\",\"version\":\"v0.4.0\"}\\n'; sleep 5",
       "error connecting to remote: invalid remote skiff version 'v0.4.0', must be '=v0.3'", false, false},
      {"printf '##N{\"type\":\"init\",\"version\":\"v0.2.9\"}\\n'; sleep 5",
       "error connecting to remote: invalid remote skiff version 'v0.2.9', must be '=v0.3'", false, true},
      {"printf '##N{\"type\":\"data\",\"ck\":\"x/y\"}\\n'; sleep 5",
       "error connecting to remote: invalid packet received from skiff client: ", true, false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.script);
    // Each case overwrites the same script file. That works because Launch has returned, with the
    // earlier connect over, before the next round begins.
    fakeAgent(tc.script);
    auto p = addLocal();
    ASSERT_TRUE(p);
    p->Launch(false);
    EXPECT_EQ(p->GetStatus(), StatusError);
    EXPECT_NE(consoleOf(p).find(kRedLine + tc.consoleLine), std::string::npos) << consoleOf(p);
    auto view = p->GetRemoteRuntimeState();
    EXPECT_EQ(view.NoInitPk, tc.noInitPk);
    EXPECT_EQ(view.NeedsSkiffUpgrade, tc.needsUpgrade);
    EXPECT_FALSE(view.ErrorStr.empty());
  }
}

TEST_F(ConnectTest, TwoLaunchesAtOnceRecordOneAgent) {
  auto p = addLocal();
  ASSERT_TRUE(p);
  for (int i = 0; i < 4; i++) launchAsync(p);
  for (auto& t : launches_) t.join();
  launches_.clear();
  EXPECT_EQ(p->GetStatus(), StatusConnected);
  std::string console = consoleOf(p);
  EXPECT_EQ(countOf(console, "connected state:"), 1) << console;
  EXPECT_EQ(countOf(console, "connecting to "), 1) << console;
  // The text is cut short on purpose: it matches both "already connected" and "already
  // connecting". Which one a losing launch prints depends on whether it arrives before or after
  // the winner finishes. Of four launches one connects and three are refused.
  EXPECT_EQ(countOf(console, "remote is already conn"), 3) << console;
}

// A failed connect shows its error and is over in the same step: whoever sees the error may
// connect again at once, and is not refused as "already connecting". Watched from another thread
// over connects whose agent exits at once: the error is never seen while the launch still runs.
TEST_F(ConnectTest, AFailedConnectIsOverOnceItShowsItsError) {
  fakeAgent("exit 0");
  auto p = addLocal();
  ASSERT_TRUE(p);
  int overlaps = 0;
  for (int i = 0; i < 30; i++) {
    // Until this launch has its outcome, no error is shown.
    SkiffProcTestPeer::SetStatus(*p, StatusDisconnected);
    std::atomic<bool> over{false};
    std::thread launch([&] {
      p->Launch(true);
      over = true;
    });
    while (!over) {
      // Status is read before the running flag, and the order matters. Once the error shows, the
      // launch must already be over, so a flag read afterwards has to be false. Read the other way
      // round, a launch could end between the two reads and be counted wrongly. The loop does not
      // sleep, so that even a short overlap has a chance to be seen.
      if (p->GetStatus() == StatusError && p->IsLaunchRunning()) overlaps++;
    }
    launch.join();
    EXPECT_EQ(p->GetStatus(), StatusError);
  }
  EXPECT_EQ(overlaps, 0);
  // Thirty errors for thirty rounds show that no launch was refused for finding the previous one
  // still running.
  EXPECT_EQ(countOf(consoleOf(p), "error connecting to remote: no init packet received"), 30);
}

TEST_F(ConnectTest, TryAutoConnectCountsAttempts) {
  fakeAgent("exit 0");
  auto manual = addLocal(sstore::ConnectModeManual);
  ASSERT_TRUE(manual);
  // A false result means no error: for a manual remote the call does nothing, and the status and
  // console checks confirm that no launch took place.
  EXPECT_FALSE(manual->TryAutoConnect());
  EXPECT_EQ(manual->GetStatus(), StatusDisconnected);
  EXPECT_EQ(countOf(consoleOf(manual), kGreenLine + "connecting to"), 0);

  auto p = addLocal(sstore::ConnectModeAuto);
  ASSERT_TRUE(p);
  for (int i = 0; i < MaxAutoConnectTries; i++) {
    auto err = p->TryAutoConnect();
    ASSERT_TRUE(err);
    EXPECT_EQ(err.message(), "error connecting");
  }
  // The green prefix is part of the search because the red failure line, "error connecting to
  // remote", also contains "connecting to". Without it each failed try would count twice.
  EXPECT_EQ(countOf(consoleOf(p), kGreenLine + "connecting to"), MaxAutoConnectTries);
  auto err = p->TryAutoConnect();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "too many unsuccessful tries");
  // The count has not moved, so the call beyond the limit was refused before it launched an agent.
  EXPECT_EQ(countOf(consoleOf(p), kGreenLine + "connecting to"), MaxAutoConnectTries);

  // A successful attempt counts too; a connected remote is not counted.
  setAppPath(TARN_APP_DIR);
  auto q = addLocal(sstore::ConnectModeAuto);
  ASSERT_TRUE(q);
  EXPECT_FALSE(q->TryAutoConnect());
  EXPECT_EQ(q->GetStatus(), StatusConnected) << consoleOf(q);
  EXPECT_FALSE(q->TryAutoConnect());
  EXPECT_EQ(SkiffProcTestPeer::NumTryConnect(*q), 1);
}

// Builds a record in memory and stores nothing; the caller passes it to UpsertRemote or AddRemote.
// Each call makes a new id, so two records with the same canonical name still differ in id. The
// local flag is set on both the record and its ssh options, which must agree.
sstore::RemoteType storedRemote(const std::string& cname, bool local, bool sudo, const std::string& mode) {
  sstore::RemoteType r;
  r.RemoteId = uuid::NewV4();
  r.RemoteType = sstore::RemoteTypeSsh;
  r.RemoteCanonicalName = cname;
  r.ConnectMode = mode;
  r.Local = local;
  r.RemoteUser = "u";
  r.RemoteHost = "h";
  r.SSHOpts = std::make_shared<sstore::SSHOpts>();
  r.SSHOpts->Local = local;
  r.SSHOpts->IsSudo = sudo;
  r.SSHOpts->SSHHost = local ? "" : "h";
  r.SSHOpts->SSHUser = "u";
  r.StateVars = std::map<std::string, std::string>{};
  return r;
}

TEST_F(ConnectTest, LoadRemotesChecksLocalRemotes) {
  EXPECT_EQ(LoadRemotes(ctx::Context()).message(), "no local remote found");
  EXPECT_EQ(NumRemotes(), 0);

  fakeAgent("exec sleep 600");
  auto a = storedRemote("u@local", true, false, sstore::ConnectModeStartup);
  auto b = storedRemote("u2@local", true, false, sstore::ConnectModeManual);
  ASSERT_FALSE(sstore::UpsertRemote(ctx::Context(), &a));
  ASSERT_FALSE(sstore::UpsertRemote(ctx::Context(), &b));
  // The watch has to exist before LoadRemotes, because a remote in startup mode begins connecting
  // during the load and its first status could otherwise be missed.
  RemoteWatch w(a.RemoteId);
  EXPECT_EQ(LoadRemotes(ctx::Context()).message(), "multiple local remotes found");
  // The error does not undo the load: both remotes are registered, and the one in startup mode
  // connects. The manual one stays disconnected.
  EXPECT_EQ(NumRemotes(), 2);
  auto pa = GetRemoteById(a.RemoteId);
  ASSERT_TRUE(pa && GetRemoteById(b.RemoteId));
  // This remote was created by LoadRemotes and not by addLocal, so it is added by hand for
  // TearDown to disconnect.
  procs_.push_back(pa);
  ASSERT_TRUE(w.WaitStatus(StatusConnecting));
  EXPECT_EQ(GetRemoteById(b.RemoteId)->GetStatus(), StatusDisconnected);
  pa->Disconnect(false);
  ASSERT_TRUE(w.WaitStatus(StatusDisconnected));
}

TEST_F(ConnectTest, LoadRemotesChecksSudoRemotes) {
  auto a = storedRemote("u@local", true, false, sstore::ConnectModeManual);
  auto s1 = storedRemote("root@local", true, true, sstore::ConnectModeManual);
  ASSERT_FALSE(sstore::UpsertRemote(ctx::Context(), &a));
  ASSERT_FALSE(sstore::UpsertRemote(ctx::Context(), &s1));
  // One plain local remote and one local sudo remote may exist side by side. It takes a second
  // sudo remote to make the load report an error, and even then the three remotes are registered.
  EXPECT_FALSE(LoadRemotes(ctx::Context()));
  auto s2 = storedRemote("root2@local", true, true, sstore::ConnectModeManual);
  ASSERT_FALSE(sstore::UpsertRemote(ctx::Context(), &s2));
  EXPECT_EQ(LoadRemotes(ctx::Context()).message(), "multiple local sudo remotes found");
  EXPECT_EQ(NumRemotes(), 3);
  auto local = GetLocalRemote();
  ASSERT_TRUE(local);
  // The sudo remotes are local too, so this shows that the lookup passes over them and picks the
  // plain one.
  EXPECT_EQ(local->GetRemoteId(), a.RemoteId);
}

TEST_F(ConnectTest, AddRemote) {
  auto local = storedRemote("me@local", true, false, sstore::ConnectModeManual);
  ASSERT_FALSE(sstore::UpsertRemote(ctx::Context(), &local));
  (void)LoadRemotes(ctx::Context());

  auto r = storedRemote("bob@host1", false, false, sstore::ConnectModeManual);
  ASSERT_FALSE(AddRemote(ctx::Context(), r, false));
  auto p = GetRemoteById(r.RemoteId);
  ASSERT_TRUE(p);

  // The new record has its own id, so the clash is on the canonical name alone.
  auto dup = storedRemote("bob@host1", false, false, sstore::ConnectModeManual);
  EXPECT_EQ(AddRemote(ctx::Context(), dup, false).message(),
            "duplicate canonical name \"bob@host1\": cannot create new remote");
  auto loc = storedRemote("other@local", true, false, sstore::ConnectModeManual);
  EXPECT_EQ(AddRemote(ctx::Context(), loc, false).message(),
            "cannot create another local remote (there can be only one)");

  auto aliased = storedRemote("carol@host2", false, false, sstore::ConnectModeManual);
  aliased.RemoteAlias = "shared";
  ASSERT_FALSE(AddRemote(ctx::Context(), aliased, false));
  auto clash = storedRemote("dave@host3", false, false, sstore::ConnectModeManual);
  clash.RemoteAlias = "shared";
  auto err = AddRemote(ctx::Context(), clash, false);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message().rfind("cannot create remote \"dave@host3\": ", 0), 0u) << err.message();
  // A refused remote must leave no trace: after the alias clash its id finds no object.
  EXPECT_FALSE(GetRemoteById(clash.RemoteId));

  // An archived remote's canonical name is taken over, with its id, by a fresh object.
  p->WriteToPtyBuffer("old console text\n");
  ASSERT_FALSE(ArchiveRemote(ctx::Context(), r.RemoteId));
  auto again = storedRemote("bob@host1", false, false, sstore::ConnectModeManual);
  again.RemoteAlias = "bob";
  ASSERT_FALSE(AddRemote(ctx::Context(), again, false));
  auto np = GetRemoteById(r.RemoteId);
  ASSERT_TRUE(np);
  // p still points to the object from before archiving, so the comparison shows that the id now
  // belongs to a new object. That is also why the old console text is gone, while the alias comes
  // from the newly added record.
  EXPECT_NE(np, p);
  EXPECT_FALSE(GetRemoteById(again.RemoteId));
  EXPECT_EQ(np->GetStatus(), StatusDisconnected);
  EXPECT_FALSE(np->GetRemoteCopy().Archived);
  EXPECT_EQ(np->GetRemoteCopy().RemoteAlias, "bob");
  EXPECT_EQ(consoleOf(np).find("old console text"), std::string::npos);
  // Reads the record back from the store, so the new alias is proved to be saved and not just held
  // by the live object.
  auto stored = sstore::GetRemoteById(ctx::Context(), r.RemoteId);
  ASSERT_TRUE(stored.ok() && *stored);
  EXPECT_EQ((*stored)->RemoteAlias, "bob");
}

// An ssh stand-in on the PATH: it notes its arguments and runs the remote command with bash in a
// home folder of its own, so the start script meets a host with or without the agent.
class FakeSSHTest : public ConnectTest {
 protected:
  void SetUp() override {
    ConnectTest::SetUp();
    // A failed ASSERT in the base SetUp returns from that function alone, so this one would carry
    // on and use a home that may not be usable.
    if (HasFatalFailure()) return;
    bin_ = home_->path() + "/fakebin";
    hostHome_ = home_->path() + "/hosthome";
    std::filesystem::create_directories(bin_);
    std::filesystem::create_directories(hostHome_);
    {
      std::ofstream f(bin_ + "/ssh");
      f << "#!/bin/bash\nprintf '%s\\n' \"$@\" > " << shquote::Quote(argsFile()) << "\n"
        << "cd \"$HOME\" && exec bash -c \"${@: -1}\"\n";
    }
    ::chmod((bin_ + "/ssh").c_str(), 0755);
    const char* path = getenv("PATH");
    pathVar_.emplace("PATH", bin_ + ":" + (path ? path : ""));
    homeVar_.emplace("HOME", hostHome_);
  }
  void TearDown() override {
    // The base teardown runs first because it ends the connects and joins their threads. Restoring
    // PATH and HOME earlier would change the environment while a launch might still be using it.
    ConnectTest::TearDown();
    homeVar_.reset();
    pathVar_.reset();
  }
  std::string argsFile() const { return home_->path() + "/ssh-args"; }
  // An argument that contains newlines comes back as several entries. The start script is such an
  // argument, which is why a test can find one of its lines as an entry of its own.
  std::vector<std::string> sshArgs() const {
    std::ifstream f(argsFile());
    std::vector<std::string> out;
    for (std::string line; std::getline(f, line);) out.push_back(line);
    return out;
  }
  // Matches the sequence only as neighbours in the given order, so an additional argument between
  // two expected ones makes it fail. That is how an unwanted option is noticed.
  static bool hasSeq(const std::vector<std::string>& args, const std::vector<std::string>& seq) {
    return std::search(args.begin(), args.end(), seq.begin(), seq.end()) != args.end();
  }
  // Stores the record, then creates and registers the object directly, without going through
  // AddRemote or LoadRemotes. The test thus decides when the launch happens, even in auto mode.
  SkiffProcPtr addSSH(const std::string& connectMode, int64_t port, const std::string& optsStr = "") {
    auto r = storedRemote("u@hostx", false, false, connectMode);
    r.SSHOpts->SSHHost = "hostx";
    r.SSHOpts->SSHPort = port;
    r.SSHOpts->SSHOptsStr = optsStr;
    if (auto err = sstore::UpsertRemote(ctx::Context(), &r)) {
      ADD_FAILURE() << err.message();
      return nullptr;
    }
    auto p = MakeSkiff(r);
    putSkiff(p);
    procs_.push_back(p);
    return p;
  }

  std::optional<testsupport::EnvVar> pathVar_, homeVar_;
  std::string bin_;
  std::string hostHome_;
};

TEST_F(FakeSSHTest, AgentMissingOnHost) {
  auto p = addSSH(sstore::ConnectModeAuto, 2200);
  ASSERT_TRUE(p);
  p->Launch(false);
  std::string console = consoleOf(p);
  EXPECT_NE(console.find(kGreenLine + "connecting to u@hostx (port 2200)...\r\n"), std::string::npos) << console;
  EXPECT_NE(console.find(kRedLine + "error connecting to remote: skiff client not found\r\n"), std::string::npos)
      << console;
  EXPECT_EQ(p->GetStatus(), StatusError);
  auto view = p->GetRemoteRuntimeState();
  EXPECT_TRUE(view.NeedsSkiffUpgrade);
  EXPECT_FALSE(view.NoInitPk);
  EXPECT_EQ(view.ErrorStr, "skiff client not found");
  struct utsname u;
  ASSERT_EQ(::uname(&u), 0);
  EXPECT_EQ(view.UName, std::string(u.sysname) + " | " + u.machine);
  // A launch of its own (not interactive, no password, not manual) runs ssh in batch mode.
  auto args = sshArgs();
  EXPECT_TRUE(hasSeq(args, {"-l", "u", "-p", "2200", "-E", "/dev/tty", "-o", "BatchMode=yes", "hostx"}))
      << ::testing::PrintToString(args);
  EXPECT_NE(std::find(args.begin(), args.end(), "which skiff-v0.3 > /dev/null;"), args.end());
}

TEST_F(FakeSSHTest, AgentOnHostConnectsInteractively) {
  std::filesystem::create_directories(hostHome_ + "/.skiff");
  std::filesystem::create_symlink(realAgentPath(), hostHome_ + "/.skiff/skiff-v0.3");
  auto p = addSSH(sstore::ConnectModeAuto, 22);
  ASSERT_TRUE(p);
  p->Launch(true);
  ASSERT_EQ(p->GetStatus(), StatusConnected) << consoleOf(p);
  // Port 22 is left out of the console line, while 2200 in the test above is shown. It is still
  // passed to ssh as "-p 22".
  EXPECT_NE(consoleOf(p).find(kGreenLine + "connecting to u@hostx...\r\n"), std::string::npos);
  auto args = sshArgs();
  EXPECT_TRUE(hasSeq(args, {"-l", "u", "-p", "22", "-E", "/dev/tty", "hostx"})) << ::testing::PrintToString(args);
  // An interactive launch has someone to answer, so ssh must be free to ask. Batch mode would turn
  // its prompts off.
  EXPECT_EQ(std::find(args.begin(), args.end(), "BatchMode=yes"), args.end());
  EXPECT_EQ(p->GetRemoteRuntimeState().RemoteVars["home"], hostHome_);
}

TEST_F(FakeSSHTest, UnsafeSSHOptionsEndInErrorStatus) {
  auto p = addSSH(sstore::ConnectModeManual, 0, "-o ProxyCommand=x; touch /tmp/pwned");
  ASSERT_TRUE(p);
  p->Launch(true);
  EXPECT_EQ(p->GetStatus(), StatusError);
  auto view = p->GetRemoteRuntimeState();
  EXPECT_EQ(view.ErrorStr.rfind("invalid ssh options ", 0), 0u) << view.ErrorStr;
  EXPECT_NE(consoleOf(p).find(kRedLine + "error, invalid ssh options "), std::string::npos) << consoleOf(p);
  EXPECT_FALSE(std::filesystem::exists(argsFile()));
}

TEST(ConnectCommands, StartScriptAndLocalCommand) {
  std::string script = MakeServerCommandStr();
  // The script is compared in full, so a change to it has to be repeated here. The printf starts
  // with a newline so that the packet begins its own line, even if a login message left the
  // previous one unfinished.
  EXPECT_EQ(script,
            "\nPATH=$PATH:~/.skiff;\n"
            "which skiff-v0.3 > /dev/null;\n"
            "if [[ \"$?\" -ne 0 ]]\n"
            "then\n"
            "  printf \"\\n##N{\\\"type\\\": \\\"init\\\", \\\"notfound\\\": true, \\\"uname\\\": \\\"%s | %s\\\"}\\n\" "
            "\"$(uname -s)\" \"$(uname -m)\"\n"
            "else\n"
            "  skiff-v0.3 --server\n"
            "fi\n");
  // The space in the folder name makes the quoting visible. Just the start and the end of the
  // command are compared, because the architecture between them depends on the machine.
  testsupport::EnvVar app("ZIDIRARA_APP_PATH", "/opt/my app");
  auto cmd = MakeLocalSkiffCommandStr(false);
  ASSERT_TRUE(cmd.ok());
  EXPECT_EQ(cmd->rfind("'/opt/my app/bin/skiff/skiff-v0.3-", 0), 0u) << *cmd;
  EXPECT_TRUE(cmd->ends_with(" --server"));
  auto sudo = MakeLocalSkiffCommandStr(true);
  ASSERT_TRUE(sudo.ok());
  EXPECT_EQ(*sudo, "sudo " + *cmd);
}

TEST(ConnectCommands, LaunchOptionsFromRecord) {
  auto r = storedRemote("u@h", false, false, sstore::ConnectModeAuto);
  r.SSHOpts->SSHOptsStr = "-o Foo=bar";
  r.SSHOpts->SSHIdentity = "/k";
  r.SSHOpts->SSHPort = 2222;
  auto o = convertSSHOpts(r);
  EXPECT_EQ(o.SSHHost, "h");
  EXPECT_EQ(o.SSHUser, "u");
  EXPECT_EQ(o.SSHOptsStr, "-o Foo=bar");
  EXPECT_EQ(o.SSHIdentity, "/k");
  EXPECT_EQ(o.SSHPort, 2222);
  // A local remote gets no host in its launch options although the record still holds "h". A
  // record without any ssh options must also convert without a crash, which the last check covers.
  r.SSHOpts->Local = true;
  EXPECT_EQ(convertSSHOpts(r).SSHHost, "");
  r.SSHOpts = nullptr;
  EXPECT_EQ(convertSSHOpts(r).SSHHost, "");
}

}  // namespace
}  // namespace remote
