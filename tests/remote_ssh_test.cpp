// Remote connections over a real ssh to a loopback sshd, as the user meets them: connecting by key
// and by a stored password that the server types into the controlling terminal, a wrong password
// that runs into the connect deadline, an agent that is missing on the host and installs itself,
// installs that fail or are cancelled, the sudo remote whose sudo asks for the password, the
// order of the status updates, and disconnecting with and without force. A stored password must
// never reach the console, an update or a log line.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/b64/b64.h"
#include "platform/json/json.h"
#include "platform/log/log.h"
#include "platform/uuid/uuid.h"
#include "tarnsrv/pkg/remote/remote.h"
#include "tarnsrv/pkg/sstore/remotes.h"
#include "tarnsrv/pkg/sstore/updatebus.h"
#include "tarnsrv/pkg/vnbase/vnbase.h"
#include "tarnsrv/pkg/vnpacket/vnpacket.h"
#include "tests/fixtures/remoteconn.h"
#include "tests/fixtures/sshd.h"

namespace {

using namespace std::chrono_literals;
using remote::SkiffProcPtr;

const std::string kGreen = "\x1b[0m\x1b[32mpindle>\x1b[0m ";
const std::string kRed = "\x1b[0m\x1b[31mpindle>\x1b[0m ";

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Every update the bus delivers to one client watching a screen, drained on a task of its own so
// that none is dropped; remote views and console bytes are picked out per remote.
class Recorder {
 public:
  explicit Recorder(const std::string& screenId) : clientId_(uuid::NewV4()) {
    auto ch = sstore::MainBus().RegisterChannel(clientId_, screenId);
    tasks_.Go("Recorder", [this, ch] {
      for (;;) {
        auto r = ch->recv(tasks_.context());
        if (!r.ok() || !r->has_value()) return;
        std::lock_guard<std::mutex> lk(m_);
        updates_.push_back(**r);
        cv_.notify_all();
      }
    });
  }
  ~Recorder() {
    sstore::MainBus().UnregisterChannel(clientId_);
    tasks_.Stop();
    tasks_.Join();
  }

  // The remote's views, in arrival order.
  std::vector<remote::RemoteRuntimeState> Views(const std::string& remoteId) {
    std::lock_guard<std::mutex> lk(m_);
    return views_nolock(remoteId);
  }
  // The statuses (or install statuses) of the remote's views, repeats folded; with fromConnect,
  // those before the first "connecting" are left out (the view a new remote announces itself
  // with is built when its task runs, which may be after a connect has begun).
  std::vector<std::string> Statuses(const std::string& remoteId, bool install = false, bool fromConnect = false) {
    std::vector<std::string> out;
    for (const auto& v : Views(remoteId)) {
      const std::string& s = install ? v.InstallStatus : v.Status;
      if (fromConnect && out.empty() && s != remote::StatusConnecting) continue;
      if (out.empty() || out.back() != s) out.push_back(s);
    }
    return out;
  }
  // Waits until the command of the line has ended with status.
  bool WaitCmdStatus(const std::string& lineId, const std::string& status, std::chrono::seconds limit = 120s) {
    std::unique_lock<std::mutex> lk(m_);
    return cv_.wait_for(lk, limit, [&] {
      for (const auto& u : updates_) {
        auto m = std::dynamic_pointer_cast<sstore::ModelUpdate>(u);
        if (m && m->Cmd && m->Cmd->LineId == lineId && m->Cmd->Status == status) return true;
      }
      return false;
    });
  }
  // Waits until a view of the remote satisfies pred; gives it.
  std::optional<remote::RemoteRuntimeState> WaitView(const std::string& remoteId,
                                                     const std::function<bool(const remote::RemoteRuntimeState&)>& pred,
                                                     std::chrono::seconds limit = 120s) {
    std::unique_lock<std::mutex> lk(m_);
    std::optional<remote::RemoteRuntimeState> found;
    cv_.wait_for(lk, limit, [&] {
      for (const auto& v : views_nolock(remoteId))
        if (pred(v)) {
          found = v;
          return true;
        }
      return false;
    });
    return found;
  }
  // The console bytes published for the remote.
  std::string Console(const std::string& remoteId) {
    std::lock_guard<std::mutex> lk(m_);
    return console_nolock(remoteId);
  }
  // Waits until text appears in the console at or after byte from.
  bool WaitConsole(const std::string& remoteId, const std::string& text, size_t from = 0,
                   std::chrono::seconds limit = 120s) {
    std::unique_lock<std::mutex> lk(m_);
    return cv_.wait_for(lk, limit, [&] { return console_nolock(remoteId).find(text, from) != std::string::npos; });
  }
  // Waits until the remote's statuses, repeats folded, have gone through seq in that order.
  bool WaitStatuses(const std::string& remoteId, const std::vector<std::string>& seq, std::chrono::seconds limit = 120s) {
    std::unique_lock<std::mutex> lk(m_);
    return cv_.wait_for(lk, limit, [&] {
      size_t i = 0;
      for (const auto& v : views_nolock(remoteId))
        if (i < seq.size() && v.Status == seq[i]) i++;
      return i == seq.size();
    });
  }
  // A command's output as published.
  std::string CmdOutput(const std::string& lineId) {
    std::lock_guard<std::mutex> lk(m_);
    return cmdOutput_nolock(lineId);
  }
  bool WaitCmdOutput(const std::string& lineId, const std::string& text, std::chrono::seconds limit = 120s) {
    std::unique_lock<std::mutex> lk(m_);
    return cv_.wait_for(lk, limit, [&] { return cmdOutput_nolock(lineId).find(text) != std::string::npos; });
  }
  // Every update as the front end would receive it, one JSON text each.
  std::string AllJson() {
    std::lock_guard<std::mutex> lk(m_);
    std::string out;
    for (const auto& u : updates_) {
      json::Writer w;
      u->write_json(w);
      out += w.str();
      out += '\n';
    }
    return out;
  }

 private:
  std::vector<remote::RemoteRuntimeState> views_nolock(const std::string& remoteId) {
    std::vector<remote::RemoteRuntimeState> out;
    for (const auto& u : updates_) {
      auto m = std::dynamic_pointer_cast<sstore::ModelUpdate>(u);
      if (!m) continue;
      for (const auto& r : m->Remotes) {
        auto v = r.As<remote::RemoteRuntimeState>();
        if (v && v->RemoteId == remoteId) out.push_back(*v);
      }
    }
    return out;
  }
  std::string console_nolock(const std::string& remoteId) {
    std::string s;
    for (const auto& u : updates_) {
      auto p = std::dynamic_pointer_cast<sstore::PtyDataUpdate>(u);
      if (p && p->RemoteId == remoteId && p->LineId.empty()) s += *b64::Decode(p->PtyData64);
    }
    return s;
  }
  std::string cmdOutput_nolock(const std::string& lineId) {
    std::string s;
    for (const auto& u : updates_) {
      auto p = std::dynamic_pointer_cast<sstore::PtyDataUpdate>(u);
      if (p && p->LineId == lineId) s += *b64::Decode(p->PtyData64);
    }
    return s;
  }

  std::string clientId_;
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<sstore::UpdatePtr> updates_;
  ctx::TaskGroup tasks_;
};

// Every log line written while it lives.
class LogCapture {
 public:
  LogCapture() {
    tlog::SetSink([this](const std::string& line) {
      std::lock_guard<std::mutex> lk(m_);
      text_ += line;
    });
  }
  ~LogCapture() { tlog::SetSink(nullptr); }
  std::string Text() {
    std::lock_guard<std::mutex> lk(m_);
    return text_;
  }

 private:
  std::mutex m_;
  std::string text_;
};

// While it lives, this process's real user (and group) is the fixture's user, so a sudo started
// from here asks that user's password; the effective ids stay root, and bash, seeing them differ,
// drops to the real ones.
class RealUserAs {
 public:
  RealUserAs(uid_t uid, gid_t gid) { ok_ = ::setresgid(gid, 0, 0) == 0 && ::setresuid(uid, 0, 0) == 0; }
  ~RealUserAs() {
    (void)!::setresuid(0, 0, 0);
    (void)!::setresgid(0, 0, 0);
  }
  bool ok() const { return ok_; }

 private:
  bool ok_ = false;
};

class SshRemoteTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // As in the server: a write to a closed pipe (an ssh that has gone) fails, it does not kill.
    ::signal(SIGPIPE, SIG_IGN);
    sshd_ = new testfix::SshdFixture();
  }
  static void TearDownTestSuite() {
    delete sshd_;
    sshd_ = nullptr;
  }

  void SetUp() override {
    if (!sshd_->Available()) GTEST_SKIP() << sshd_->SkipReason();
    home_ = std::make_unique<testfix::TempHome>();
    ASSERT_FALSE(home_->err()) << home_->err().message();
    auto ss = testfix::MakeSessionScreen("s");
    ASSERT_TRUE(ss.ok()) << ss.error().message();
    ss_ = *ss;
    rec_ = std::make_unique<Recorder>(ss_.ScreenId);
    auto bin = vnbase::LocalSkiffBinaryPath();
    ASSERT_TRUE(bin.ok()) << bin.error().message();
    agentBinary_ = *bin;
    ASSERT_FALSE(sshd_->InstallAgent(agentBinary_));
  }
  void TearDown() override {
    for (const auto& p : remotes_) p->Disconnect(true);
    // Every task of the connections (packet loops, read loops, watchers) ends with its agent or
    // its terminal; they must be done before the store goes.
    remote::GlobalStore().Tasks.Join();
    rec_.reset();
    home_.reset();
    if (sshd_ && sshd_->Available()) {
      (void)sshd_->SetMachine("");
      (void)sshd_->InstallAgent(agentBinary_);
    }
  }

  // A stored ssh remote for the fixture's user, logging in with its key or, when password is
  // given, with that password typed by the server.
  sstore::RemoteType sshRecord(const std::string& password = "") {
    sstore::RemoteType r;
    r.RemoteId = uuid::NewV4();
    r.RemoteType = sstore::RemoteTypeSsh;
    r.RemoteUser = sshd_->User();
    r.RemoteHost = "127.0.0.1";
    r.RemoteCanonicalName = sshd_->User() + "@127.0.0.1:" + std::to_string(sshd_->Port()) + "-" + r.RemoteId.substr(0, 8);
    r.ConnectMode = sstore::ConnectModeManual;
    r.SSHOpts = std::make_shared<sstore::SSHOpts>();
    r.SSHOpts->SSHHost = "127.0.0.1";
    r.SSHOpts->SSHUser = sshd_->User();
    r.SSHOpts->SSHPort = sshd_->Port();
    if (password.empty()) {
      r.SSHOpts->SSHIdentity = sshd_->IdentityFile();
      r.SSHOpts->SSHOptsStr = sshd_->VerifyOptsStr();
    } else {
      r.SSHOpts->SSHPassword = password;
      r.SSHOpts->SSHOptsStr = sshd_->PasswordOptsStr();
    }
    r.StateVars = std::map<std::string, std::string>{};
    return r;
  }

  SkiffProcPtr add(const sstore::RemoteType& r) {
    auto err = remote::AddRemote(ctx::Context(), r, false);
    EXPECT_FALSE(err) << err.message();
    auto p = remote::GetRemoteById(r.RemoteId);
    if (p) remotes_.push_back(p);
    return p;
  }

  std::shared_ptr<packet::RunPacketType> runPacket(const std::string& cmd) {
    auto pk = packet::MakeRunPacket();
    pk->CK = base::MakeCommandKey(ss_.ScreenId, uuid::NewV4());
    pk->Command = cmd;
    pk->UsePty = true;
    pk->TermOpts = packet::TermOpts{};
    pk->TermOpts->Rows = 24;
    pk->TermOpts->Cols = 80;
    pk->TermOpts->Term = "xterm-256color";
    pk->TermOpts->MaxPtySize = 50000;
    return pk;
  }

  // Starts a command on p as command processing does; gives its line id.
  std::string start(const SkiffProcPtr& p, const std::string& cmd) {
    auto [cx, cancel] = ctx::WithTimeout(ctx::Context(), 60s);
    auto r = remote::RunCommand(cx, ss_.SessionId, ss_.ScreenId, {"", p->RemoteId, ""}, runPacket(cmd));
    EXPECT_TRUE(r.ok()) << r.error().message();
    if (!r.ok()) return "";
    auto err = testfix::StoreCmdLine(*r->Cmd, ++lineNum_);
    r->Release();
    EXPECT_FALSE(err) << err.message();
    return r->Cmd->LineId;
  }

  // The console as a client reading it now would get it.
  std::string consoleSnapshot(const SkiffProcPtr& p) { return remote::ReadRemotePty(ctx::Context(), p->RemoteId).second; }

  // The secret appears nowhere a user or a log reader could see it.
  void expectHidden(const SkiffProcPtr& p, const std::string& secret, LogCapture& logs) {
    EXPECT_EQ(consoleSnapshot(p).find(secret), std::string::npos) << "password in the console";
    EXPECT_EQ(rec_->Console(p->RemoteId).find(secret), std::string::npos) << "password in a console update";
    EXPECT_EQ(rec_->AllJson().find(secret), std::string::npos) << "password in an update";
    EXPECT_EQ(logs.Text().find(secret), std::string::npos) << "password in the log";
  }

  static testfix::SshdFixture* sshd_;
  std::unique_ptr<testfix::TempHome> home_;
  testfix::SessionScreen ss_;
  std::unique_ptr<Recorder> rec_;
  std::vector<SkiffProcPtr> remotes_;
  std::string agentBinary_;
  int64_t lineNum_ = 0;
};

testfix::SshdFixture* SshRemoteTest::sshd_ = nullptr;

size_t count(const std::string& s, const std::string& what) {
  size_t n = 0;
  for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + what.size())) n++;
  return n;
}

TEST_F(SshRemoteTest, KeyConnectRunsCommandsAndDisconnectsOnlyWithForceWhileBusy) {
  auto p = add(sshRecord());
  ASSERT_TRUE(p);
  p->Launch(false);
  ASSERT_EQ(p->GetStatus(), remote::StatusConnected) << consoleSnapshot(p);
  auto v = rec_->WaitView(p->RemoteId, [](const auto& v) { return v.Status == remote::StatusConnected; });
  ASSERT_TRUE(v);
  EXPECT_EQ(v->RemoteVars.at("remoteuser"), sshd_->User());
  EXPECT_EQ(v->RemoteVars.at("home"), sshd_->Home());
  EXPECT_EQ(v->SkiffVersion.substr(0, 6), "v0.3.0");
  std::string console = consoleSnapshot(p);
  EXPECT_NE(console.find(kGreen + "connecting to " + p->GetRemoteCopy().RemoteCanonicalName + " (port " +
                         std::to_string(sshd_->Port()) + ")...\r\n"),
            std::string::npos)
      << console;
  EXPECT_NE(console.find(kGreen + "connected state:"), std::string::npos) << console;

  std::string line = start(p, "echo $((6*7)); whoami");
  EXPECT_TRUE(rec_->WaitCmdOutput(line, "42\r\n" + sshd_->User() + "\r\n")) << rec_->CmdOutput(line);

  // Busy: only a forced disconnect ends it.
  std::string sleeper = start(p, "echo started; sleep 300");
  ASSERT_TRUE(rec_->WaitCmdOutput(sleeper, "started"));
  p->Disconnect(false);
  EXPECT_TRUE(rec_->WaitConsole(
      p->RemoteId, kGreen + "remote not disconnected, has 1 running commands.  use force=1 to force disconnection\r\n"));
  EXPECT_EQ(p->GetStatus(), remote::StatusConnected);
  p->Disconnect(true);
  EXPECT_TRUE(rec_->WaitConsole(p->RemoteId, kRed + "disconnected exitcode=-1\r\n"));
  ASSERT_TRUE(rec_->WaitStatuses(p->RemoteId, {remote::StatusConnected, remote::StatusDisconnected}));
  p->Disconnect(false);
  EXPECT_TRUE(rec_->WaitConsole(p->RemoteId, kGreen + "remote already disconnected (no action taken)\r\n"));

  // The statuses arrived in the order the connection went through them.
  auto st = rec_->Statuses(p->RemoteId, false, true);
  std::vector<std::string> want = {remote::StatusConnecting, remote::StatusConnected, remote::StatusDisconnected};
  EXPECT_EQ(st, want) << ::testing::PrintToString(st);
}

TEST_F(SshRemoteTest, StoredPasswordIsTypedIntoTheTerminalAndNeverShown) {
  LogCapture logs;
  auto p = add(sshRecord(sshd_->Password()));
  ASSERT_TRUE(p);
  p->Launch(true);
  ASSERT_EQ(p->GetStatus(), remote::StatusConnected) << consoleSnapshot(p);
  std::string console = consoleSnapshot(p);
  EXPECT_EQ(count(console, "[sent password]\r\n"), 1u) << console;
  EXPECT_NE(console.find("assword:"), std::string::npos) << console;
  // While ssh asked, the view said so.
  EXPECT_TRUE(rec_->WaitView(p->RemoteId, [](const auto& v) { return v.WaitingForPassword; }, 5s));
  auto v = rec_->WaitView(p->RemoteId, [](const auto& v) { return v.Status == remote::StatusConnected; });
  ASSERT_TRUE(v);
  EXPECT_EQ(v->AuthType, "password");

  std::string line = start(p, "whoami");
  EXPECT_TRUE(rec_->WaitCmdOutput(line, sshd_->User() + "\r\n"));
  ASSERT_TRUE(rec_->WaitCmdStatus(line, sstore::CmdStatusDone));
  p->Disconnect(false);
  ASSERT_TRUE(rec_->WaitStatuses(p->RemoteId, {remote::StatusConnected, remote::StatusDisconnected}));
  expectHidden(p, sshd_->Password(), logs);
}

TEST_F(SshRemoteTest, WrongPasswordEndsInTheConnectTimeout) {
  LogCapture logs;
  const std::string wrong = "Wr0ng-" + uuid::NewV4().substr(0, 8);
  auto p = add(sshRecord(wrong));
  ASSERT_TRUE(p);
  auto t0 = std::chrono::steady_clock::now();
  p->Launch(true);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 14s);
  EXPECT_EQ(p->GetStatus(), remote::StatusError);
  auto v = rec_->WaitView(p->RemoteId, [](const auto& v) { return v.Status == remote::StatusError; });
  ASSERT_TRUE(v);
  EXPECT_EQ(v->ErrorStr, "connect timeout");
  EXPECT_TRUE(v->NoInitPk);
  std::string console = consoleSnapshot(p);
  EXPECT_NE(console.find(kRed + "connect timeout\r\n"), std::string::npos) << console;
  // Typed once; ssh's second request is left to the user.
  EXPECT_EQ(count(console, "[sent password]"), 1u) << console;
  // The view counted down while connecting.
  bool counted = false;
  for (const auto& vv : rec_->Views(p->RemoteId))
    if (vv.Status == remote::StatusConnecting && vv.ConnectTimeout > 0 && vv.ConnectTimeout < 14) counted = true;
  EXPECT_TRUE(counted);
  expectHidden(p, wrong, logs);
}

TEST_F(SshRemoteTest, MissingAgentInstallsItselfThenRunsCommands) {
  ASSERT_FALSE(sshd_->RemoveAgent());
  auto r = sshRecord();
  r.AutoInstall = true;
  r.ConnectMode = sstore::ConnectModeAuto;
  auto p = add(r);
  ASSERT_TRUE(p);
  p->Launch(false);
  // The failed connect installs the agent and connects again by itself.
  auto v = rec_->WaitView(p->RemoteId, [](const auto& v) { return v.Status == remote::StatusConnected; });
  ASSERT_TRUE(v) << consoleSnapshot(p);
  EXPECT_FALSE(v->NeedsSkiffUpgrade);
  EXPECT_TRUE(v->ErrorStr.empty());
  std::string console = consoleSnapshot(p);
  for (const std::string& want : {
           kRed + "error connecting to remote: skiff client not found\r\n",
           kGreen + "trying auto-install\r\n",
           kGreen + "installing skiff v0.3.0 to " + r.RemoteCanonicalName + "...\r\n",
           kGreen + "skiff detected remote architecture as 'linux.amd64'\r\n",
           kGreen + "successfully installed skiff v0.3.0 to ~/.skiff\r\n",
       }) {
    EXPECT_NE(console.find(want), std::string::npos) << errs::quote(want) << "\n" << console;
  }
  // The host got exactly the agent of our application folder.
  EXPECT_EQ(readFile(sshd_->Home() + "/.skiff/skiff-v0.3"), readFile(agentBinary_));

  auto inst = rec_->Statuses(p->RemoteId, true);
  std::vector<std::string> want = {remote::StatusDisconnected, remote::StatusConnecting, remote::StatusDisconnected};
  EXPECT_EQ(inst, want) << ::testing::PrintToString(inst);
  auto st = rec_->Statuses(p->RemoteId, false, true);
  want = {remote::StatusConnecting, remote::StatusError, remote::StatusDisconnected, remote::StatusConnecting,
          remote::StatusConnected};
  EXPECT_EQ(st, want) << ::testing::PrintToString(st);

  std::string line = start(p, "echo $((6*7)); whoami");
  EXPECT_TRUE(rec_->WaitCmdOutput(line, "42\r\n" + sshd_->User() + "\r\n")) << rec_->CmdOutput(line);
}

TEST_F(SshRemoteTest, UnknownMachineTypeIsRefusedAndNothingIsSent) {
  ASSERT_FALSE(sshd_->RemoveAgent());
  ASSERT_FALSE(sshd_->SetMachine("riscv64"));
  auto r = sshRecord();
  r.AutoInstall = true;
  auto p = add(r);
  ASSERT_TRUE(p);
  p->Launch(false);
  auto v = rec_->WaitView(p->RemoteId, [](const auto& v) { return v.InstallStatus == remote::StatusError; });
  ASSERT_TRUE(v) << consoleSnapshot(p);
  const std::string want =
      "install failed: arch cannot be detected (might be incompatible with skiff): invalid uname machine type "
      "'riscv64', skiff only supports aarch64 (arm64) and x86_64 (amd64)";
  EXPECT_EQ(v->InstallErrorStr, want);
  EXPECT_EQ(v->UName, "Linux | riscv64");
  EXPECT_EQ(v->Status, remote::StatusError);
  EXPECT_TRUE(rec_->WaitConsole(p->RemoteId, kRed + "error, " + want + "\r\n"));
  // Once the install has ended, nothing of the agent is on the host.
  remote::GlobalStore().Tasks.Join();
  EXPECT_FALSE(std::filesystem::exists(sshd_->Home() + "/.skiff/skiff-v0.3"));
  std::error_code ec;
  std::string temp = sshd_->Home() + "/.skiff/skiff.temp";
  EXPECT_TRUE(!std::filesystem::exists(temp, ec) || std::filesystem::file_size(temp, ec) == 0);

  // A recorded install error stops further automatic installs.
  p->Launch(false);
  remote::GlobalStore().Tasks.Join();
  EXPECT_EQ(count(consoleSnapshot(p), "trying auto-install"), 1u) << consoleSnapshot(p);
  EXPECT_EQ(p->GetInstallStatus(), remote::StatusError);
}

TEST_F(SshRemoteTest, InstallIntoUnwritableFolderFails) {
  ASSERT_FALSE(sshd_->LockSkiffDir());
  auto p = add(sshRecord());
  ASSERT_TRUE(p);
  p->RunInstall();
  auto v = rec_->WaitView(p->RemoteId, [](const auto& v) { return v.InstallStatus == remote::StatusError; });
  ASSERT_TRUE(v) << consoleSnapshot(p);
  EXPECT_EQ(v->InstallErrorStr, "install failed: no response packet received from client");
  EXPECT_EQ(v->Status, remote::StatusDisconnected);
  EXPECT_NE(consoleSnapshot(p).find(kRed + "error, install failed: no response packet received from client\r\n"),
            std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(sshd_->Home() + "/.skiff/skiff-v0.3"));
}

TEST_F(SshRemoteTest, InstallWaitsForTheUserToTypeThePasswordAndCanBeCancelled) {
  LogCapture logs;
  ASSERT_FALSE(sshd_->RemoveAgent());
  auto p = add(sshRecord(sshd_->Password()));
  ASSERT_TRUE(p);
  ctx::TaskGroup tasks;

  // The stored password is not typed by an install: ssh waits, and the user cancels.
  size_t before = rec_->Console(p->RemoteId).size();
  tasks.Go("install", [p] { p->RunInstall(); });
  ASSERT_TRUE(rec_->WaitView(p->RemoteId, [](const auto& v) { return v.InstallStatus == remote::StatusConnecting; }));
  ASSERT_TRUE(rec_->WaitConsole(p->RemoteId, "assword:"));
  p->RunInstall();  // a second install is refused while one runs
  EXPECT_TRUE(rec_->WaitConsole(
      p->RemoteId,
      kRed + "error: cannot install on remote that is already trying to install, cancel current install to try again\r\n"));
  p->CancelInstall();
  tasks.Join();
  EXPECT_NE(rec_->Console(p->RemoteId).find(kRed + "install canceled\r\n", before), std::string::npos);
  EXPECT_EQ(p->GetInstallStatus(), remote::StatusDisconnected);
  auto v = rec_->WaitView(p->RemoteId, [](const auto& v) { return v.InstallStatus == remote::StatusDisconnected; });
  ASSERT_TRUE(v);
  EXPECT_TRUE(v->InstallErrorStr.empty());
  EXPECT_EQ(consoleSnapshot(p).find("[sent password]"), std::string::npos);
  p->CancelInstall();  // nothing to cancel

  // Again, and this time the user answers through the console.
  before = rec_->Console(p->RemoteId).size();
  tasks.Go("install", [p] { p->RunInstall(); });
  ASSERT_TRUE(rec_->WaitView(p->RemoteId, [](const auto& v) { return v.InstallStatus == remote::StatusConnecting; }));
  ASSERT_TRUE(rec_->WaitConsole(p->RemoteId, "assword:", before));
  vnpacket::RemoteInputPacketType in;
  in.RemoteId = p->RemoteId;
  in.InputData64 = b64::Encode(sshd_->Password() + "\r");
  auto err = remote::SendRemoteInput(in);
  ASSERT_FALSE(err) << err.message();
  tasks.Join();
  EXPECT_TRUE(rec_->WaitConsole(p->RemoteId, kGreen + "successfully installed skiff v0.3.0 to ~/.skiff\r\n"));
  EXPECT_EQ(readFile(sshd_->Home() + "/.skiff/skiff-v0.3"), readFile(agentBinary_));
  // A manual remote waits for the user to connect it.
  EXPECT_EQ(p->GetStatus(), remote::StatusDisconnected);
  EXPECT_EQ(p->GetInstallStatus(), remote::StatusDisconnected);
  expectHidden(p, sshd_->Password(), logs);
}

TEST_F(SshRemoteTest, SudoRemoteTypesTheStoredPasswordForSudo) {
  auto err = sshd_->EnableSudo();
  if (err) GTEST_SKIP() << err.message();
  LogCapture logs;
  sstore::RemoteType r;
  r.RemoteId = uuid::NewV4();
  r.RemoteType = sstore::RemoteTypeSsh;
  r.RemoteUser = sshd_->User();
  r.RemoteHost = "localhost";
  r.RemoteCanonicalName = "sudo@" + sshd_->User() + "@local-" + r.RemoteId.substr(0, 8);
  r.ConnectMode = sstore::ConnectModeManual;
  r.Local = true;
  r.SSHOpts = std::make_shared<sstore::SSHOpts>();
  r.SSHOpts->Local = true;
  r.SSHOpts->IsSudo = true;
  r.SSHOpts->SSHPassword = sshd_->Password();
  r.StateVars = std::map<std::string, std::string>{};
  ASSERT_FALSE(sstore::UpsertRemote(ctx::Context(), &r));
  auto p = remote::MakeSkiff(r);
  remote::putSkiff(p);
  remotes_.push_back(p);
  {
    RealUserAs as(sshd_->Uid(), sshd_->Gid());
    ASSERT_TRUE(as.ok());
    p->Launch(false);
  }
  ASSERT_EQ(p->GetStatus(), remote::StatusConnected) << consoleSnapshot(p);
  std::string console = consoleSnapshot(p);
  EXPECT_NE(console.find("[sudo] password for " + sshd_->User()), std::string::npos) << console;
  EXPECT_EQ(count(console, "[sent password]\r\n"), 1u) << console;
  auto v = rec_->WaitView(p->RemoteId, [](const auto& v) { return v.Status == remote::StatusConnected; });
  ASSERT_TRUE(v);
  EXPECT_EQ(v->RemoteVars.at("remoteuser"), "root");
  EXPECT_EQ(v->RemoteVars.at("bestuser"), "sudo");
  std::string line = start(p, "id -u");
  EXPECT_TRUE(rec_->WaitCmdOutput(line, "0\r\n")) << rec_->CmdOutput(line);
  p->Disconnect(true);
  ASSERT_TRUE(rec_->WaitStatuses(p->RemoteId, {remote::StatusConnected, remote::StatusDisconnected}));
  expectHidden(p, sshd_->Password(), logs);
}

}  // namespace
