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
#include "tests/fixtures/buswatch.h"
#include "tests/fixtures/remoteconn.h"
#include "tests/fixtures/runpacket.h"
#include "tests/fixtures/sshd.h"
#include "tests/support/files.h"
#include "tests/support/logcapture.h"

namespace {

using namespace std::chrono_literals;
using remote::SkiffProcPtr;

const std::string kGreen = "\x1b[0m\x1b[32mpindle>\x1b[0m ";
const std::string kRed = "\x1b[0m\x1b[31mpindle>\x1b[0m ";

using Recorder = testfix::BusRecorder;

// Waits until the remote's statuses, repeats folded, have gone through seq in that order.
bool waitStatuses(Recorder& rec, const std::string& remoteId, const std::vector<std::string>& seq,
                  std::chrono::seconds limit = 120s) {
  return rec.WaitUntil(
      [&](const Recorder::Updates& ups) {
        size_t i = 0;
        for (const auto& v : Recorder::ViewsOf(ups, remoteId))
          if (i < seq.size() && v.Status == seq[i]) i++;
        return i == seq.size();
      },
      limit);
}

using testsupport::LogCapture;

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

class SshRemoteTest : public testfix::WithSshd<::testing::Test> {
 protected:
  static void SetUpTestSuite() {
    // As in the server: a write to a closed pipe (an ssh that has gone) fails, it does not kill.
    ::signal(SIGPIPE, SIG_IGN);
    WithSshd::SetUpTestSuite();
  }

  void SetUp() override {
    WithSshd::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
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
    return testfix::PtyRunPacket(ss_.ScreenId, cmd, 50000);
  }

  // Starts a command on p as command processing does; gives its line id.
  std::string start(const SkiffProcPtr& p, const std::string& cmd) {
    auto [cx, cancel] = ctx::WithTimeout(ctx::Context(), 60s);
    auto r = remote::RunCommand(cx, ss_.SessionId, ss_.ScreenId, {"", p->GetRemoteId(), ""}, runPacket(cmd));
    EXPECT_TRUE(r.ok()) << r.error().message();
    if (!r.ok()) return "";
    auto err = testfix::StoreCmdLine(*r->Cmd, ++lineNum_);
    r->Release();
    EXPECT_FALSE(err) << err.message();
    return r->Cmd->LineId;
  }

  // The console as a client reading it now would get it.
  std::string consoleSnapshot(const SkiffProcPtr& p) { return remote::ReadRemotePty(ctx::Context(), p->GetRemoteId()).second; }

  // The secret appears nowhere a user or a log reader could see it.
  void expectHidden(const SkiffProcPtr& p, const std::string& secret, LogCapture& logs) {
    EXPECT_EQ(consoleSnapshot(p).find(secret), std::string::npos) << "password in the console";
    EXPECT_EQ(rec_->Console(p->GetRemoteId()).find(secret), std::string::npos) << "password in a console update";
    EXPECT_EQ(rec_->AllJson().find(secret), std::string::npos) << "password in an update";
    EXPECT_EQ(logs.Text().find(secret), std::string::npos) << "password in the log";
  }

  std::unique_ptr<testfix::TempHome> home_;
  testfix::SessionScreen ss_;
  std::unique_ptr<Recorder> rec_;
  std::vector<SkiffProcPtr> remotes_;
  std::string agentBinary_;
  int64_t lineNum_ = 0;
};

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
  auto v = rec_->WaitView(p->GetRemoteId(), [](const auto& v) { return v.Status == remote::StatusConnected; });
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
  EXPECT_TRUE(rec_->WaitPtyText(line, "42\r\n" + sshd_->User() + "\r\n")) << rec_->PtyText(line);

  // Busy: only a forced disconnect ends it.
  std::string sleeper = start(p, "echo started; sleep 300");
  ASSERT_TRUE(rec_->WaitPtyText(sleeper, "started"));
  p->Disconnect(false);
  EXPECT_TRUE(rec_->WaitConsole(
      p->GetRemoteId(), kGreen + "remote not disconnected, has 1 running commands.  use force=1 to force disconnection\r\n"));
  EXPECT_EQ(p->GetStatus(), remote::StatusConnected);
  p->Disconnect(true);
  EXPECT_TRUE(rec_->WaitConsole(p->GetRemoteId(), kRed + "disconnected exitcode=-1\r\n"));
  ASSERT_TRUE(waitStatuses(*rec_, p->GetRemoteId(), {remote::StatusConnected, remote::StatusDisconnected}));
  p->Disconnect(false);
  EXPECT_TRUE(rec_->WaitConsole(p->GetRemoteId(), kGreen + "remote already disconnected (no action taken)\r\n"));

  // The statuses arrived in the order the connection went through them.
  auto st = rec_->Statuses(p->GetRemoteId(), false, true);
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
  EXPECT_TRUE(rec_->WaitView(p->GetRemoteId(), [](const auto& v) { return v.WaitingForPassword; }, 5s));
  auto v = rec_->WaitView(p->GetRemoteId(), [](const auto& v) { return v.Status == remote::StatusConnected; });
  ASSERT_TRUE(v);
  EXPECT_EQ(v->AuthType, "password");

  std::string line = start(p, "whoami");
  EXPECT_TRUE(rec_->WaitPtyText(line, sshd_->User() + "\r\n"));
  ASSERT_TRUE(rec_->WaitCmd(line, sstore::CmdStatusDone));
  p->Disconnect(false);
  ASSERT_TRUE(waitStatuses(*rec_, p->GetRemoteId(), {remote::StatusConnected, remote::StatusDisconnected}));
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
  auto v = rec_->WaitView(p->GetRemoteId(), [](const auto& v) { return v.Status == remote::StatusError; });
  ASSERT_TRUE(v);
  EXPECT_EQ(v->ErrorStr, "connect timeout");
  EXPECT_TRUE(v->NoInitPk);
  std::string console = consoleSnapshot(p);
  EXPECT_NE(console.find(kRed + "connect timeout\r\n"), std::string::npos) << console;
  // Typed once; ssh's second request is left to the user.
  EXPECT_EQ(count(console, "[sent password]"), 1u) << console;
  // The view counted down while connecting.
  bool counted = false;
  for (const auto& vv : rec_->Views(p->GetRemoteId()))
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
  auto v = rec_->WaitView(p->GetRemoteId(), [](const auto& v) { return v.Status == remote::StatusConnected; });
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
  EXPECT_EQ(testsupport::ReadFile(sshd_->Home() + "/.skiff/skiff-v0.3"), testsupport::ReadFile(agentBinary_));

  auto inst = rec_->Statuses(p->GetRemoteId(), true);
  std::vector<std::string> want = {remote::StatusDisconnected, remote::StatusConnecting, remote::StatusDisconnected};
  EXPECT_EQ(inst, want) << ::testing::PrintToString(inst);
  auto st = rec_->Statuses(p->GetRemoteId(), false, true);
  // The install leaves the status "disconnected" only until the new connect says "connecting": an
  // update asked for then may be sent after that and carry the later status instead.
  if (st.size() > 2 && st[2] == remote::StatusDisconnected) st.erase(st.begin() + 2);
  want = {remote::StatusConnecting, remote::StatusError, remote::StatusConnecting, remote::StatusConnected};
  EXPECT_EQ(st, want) << ::testing::PrintToString(st);

  std::string line = start(p, "echo $((6*7)); whoami");
  EXPECT_TRUE(rec_->WaitPtyText(line, "42\r\n" + sshd_->User() + "\r\n")) << rec_->PtyText(line);
}

TEST_F(SshRemoteTest, UnknownMachineTypeIsRefusedAndNothingIsSent) {
  ASSERT_FALSE(sshd_->RemoveAgent());
  ASSERT_FALSE(sshd_->SetMachine("riscv64"));
  auto r = sshRecord();
  r.AutoInstall = true;
  auto p = add(r);
  ASSERT_TRUE(p);
  p->Launch(false);
  auto v = rec_->WaitView(p->GetRemoteId(), [](const auto& v) { return v.InstallStatus == remote::StatusError; });
  ASSERT_TRUE(v) << consoleSnapshot(p);
  const std::string want =
      "install failed: arch cannot be detected (might be incompatible with skiff): invalid uname machine type "
      "'riscv64', skiff only supports aarch64 (arm64) and x86_64 (amd64)";
  EXPECT_EQ(v->InstallErrorStr, want);
  EXPECT_EQ(v->UName, "Linux | riscv64");
  EXPECT_EQ(v->Status, remote::StatusError);
  EXPECT_TRUE(rec_->WaitConsole(p->GetRemoteId(), kRed + "error, " + want + "\r\n"));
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
  auto v = rec_->WaitView(p->GetRemoteId(), [](const auto& v) { return v.InstallStatus == remote::StatusError; });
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
  size_t before = rec_->Console(p->GetRemoteId()).size();
  EXPECT_FALSE(tasks.Go("install", [p] { p->RunInstall(); }));
  ASSERT_TRUE(rec_->WaitView(p->GetRemoteId(), [](const auto& v) { return v.InstallStatus == remote::StatusConnecting; }));
  ASSERT_TRUE(rec_->WaitConsole(p->GetRemoteId(), "assword:"));
  p->RunInstall();  // a second install is refused while one runs
  EXPECT_TRUE(rec_->WaitConsole(
      p->GetRemoteId(),
      kRed + "error: cannot install on remote that is already trying to install, cancel current install to try again\r\n"));
  p->CancelInstall();
  tasks.Join();
  // Written before the install returned; the bus hands it to the recorder on a task of its own.
  EXPECT_TRUE(rec_->WaitConsole(p->GetRemoteId(), kRed + "install canceled\r\n", before))
      << rec_->Console(p->GetRemoteId()).substr(before);
  EXPECT_EQ(p->GetInstallStatus(), remote::StatusDisconnected);
  auto v = rec_->WaitView(p->GetRemoteId(), [](const auto& v) { return v.InstallStatus == remote::StatusDisconnected; });
  ASSERT_TRUE(v);
  EXPECT_TRUE(v->InstallErrorStr.empty());
  EXPECT_EQ(consoleSnapshot(p).find("[sent password]"), std::string::npos);
  p->CancelInstall();  // nothing to cancel

  // Again, and this time the user answers through the console.
  before = rec_->Console(p->GetRemoteId()).size();
  EXPECT_FALSE(tasks.Go("install", [p] { p->RunInstall(); }));
  ASSERT_TRUE(rec_->WaitView(p->GetRemoteId(), [](const auto& v) { return v.InstallStatus == remote::StatusConnecting; }));
  ASSERT_TRUE(rec_->WaitConsole(p->GetRemoteId(), "assword:", before));
  vnpacket::RemoteInputPacketType in;
  in.RemoteId = p->GetRemoteId();
  in.InputData64 = b64::Encode(sshd_->Password() + "\r");
  auto err = remote::SendRemoteInput(in);
  ASSERT_FALSE(err) << err.message();
  tasks.Join();
  EXPECT_TRUE(rec_->WaitConsole(p->GetRemoteId(), kGreen + "successfully installed skiff v0.3.0 to ~/.skiff\r\n"));
  EXPECT_EQ(testsupport::ReadFile(sshd_->Home() + "/.skiff/skiff-v0.3"), testsupport::ReadFile(agentBinary_));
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
  auto v = rec_->WaitView(p->GetRemoteId(), [](const auto& v) { return v.Status == remote::StatusConnected; });
  ASSERT_TRUE(v);
  EXPECT_EQ(v->RemoteVars.at("remoteuser"), "root");
  EXPECT_EQ(v->RemoteVars.at("bestuser"), "sudo");
  std::string line = start(p, "id -u");
  EXPECT_TRUE(rec_->WaitPtyText(line, "0\r\n")) << rec_->PtyText(line);
  p->Disconnect(true);
  ASSERT_TRUE(waitStatuses(*rec_, p->GetRemoteId(), {remote::StatusConnected, remote::StatusDisconnected}));
  expectHidden(p, sshd_->Password(), logs);
}

}  // namespace
