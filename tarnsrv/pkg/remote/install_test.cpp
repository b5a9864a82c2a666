// Agent install without ssh: refusals, cancelling with nothing to cancel, when a failed connect
// installs by itself, and real installs of a remote without an ssh host, which run the install
// script through bash in the user's home folder (a temporary one here).
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/b64/b64.h"
#include "platform/uuid/uuid.h"
#include "tarnsrv/pkg/remote/remote.h"
#include "tarnsrv/pkg/remote/testpeer.h"
#include "tarnsrv/pkg/sstore/remotes.h"
#include "tarnsrv/pkg/sstore/updatebus.h"
#include "tarnsrv/pkg/vnbase/vnbase.h"
#include "tests/fixtures/buswatch.h"
#include "tests/fixtures/remoteconn.h"
#include "tests/support/envvar.h"
#include "tests/support/files.h"

namespace remote {
namespace {

using namespace std::chrono_literals;

// A console line starts with one of these. A message written with a leading "*" comes out red
// without the star, any other comes out green, and "\n" becomes "\r\n": "*install canceled\n"
// would read as kRed + "install canceled\r\n".
const std::string kGreen = "\x1b[0m\x1b[32mpindle>\x1b[0m ";
const std::string kRed = "\x1b[0m\x1b[31mpindle>\x1b[0m ";

// True for a missing or zero-length file. Where the size cannot be read, file_size returns the
// largest value instead of throwing, so such a file counts as not empty.
bool emptyOrMissing(const std::string& path) {
  std::error_code ec;
  return !std::filesystem::exists(path, ec) || std::filesystem::file_size(path, ec) == 0;
}

using testsupport::EnvVar;

// The runtime views of one remote that reach a client.
class ViewWatch {
 public:
  // Views are picked by remote id, so the recorder's own id can be a fresh one that belongs to no
  // screen. Create the watch before the action under test, or its early views are lost.
  explicit ViewWatch(std::string remoteId) : remoteId_(std::move(remoteId)), rec_(uuid::NewV4()) {}
  std::vector<RemoteRuntimeState> Views() { return rec_.Views(remoteId_); }
  // Gives the first view that satisfies pred, also one recorded before the call, as when
  // RunInstall has already returned; the result is empty once limit has passed.
  std::optional<RemoteRuntimeState> WaitFor(const std::function<bool(const RemoteRuntimeState&)>& pred,
                                            std::chrono::seconds limit = 120s) {
    return rec_.WaitView(remoteId_, pred, limit);
  }

 private:
  std::string remoteId_;
  testfix::BusRecorder rec_;
};

class InstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // As in the server: a write to a closed pipe fails, it does not kill.
    ::signal(SIGPIPE, SIG_IGN);
    home_ = std::make_unique<testfix::TempHome>();
    ASSERT_FALSE(home_->err()) << home_->err().message();
    userHome_ = home_->path() + "/userhome";
    std::filesystem::create_directories(userHome_);
    // The install script runs in bash, where ~ is $HOME, so this keeps the real home folder out of
    // the test.
    homeVar_ = std::make_unique<EnvVar>("HOME", userHome_);
    // Looked up while the application folder still has its normal value; a test that changes the
    // folder later compares with, and returns to, this path.
    auto bin = vnbase::LocalSkiffBinaryPath();
    ASSERT_TRUE(bin.ok()) << bin.error().message();
    agentBinary_ = *bin;
  }
  // The order matters: a live connection keeps tasks running, so remotes are disconnected before
  // Join waits for them, and HOME and the temporary folder go only when no task can use them any
  // more.
  void TearDown() override {
    for (const auto& p : remotes_) p->Disconnect(true);
    GlobalStore().Tasks.Join();
    homeVar_.reset();
    home_.reset();
  }

  // A stored remote without an ssh host: its agent runs through bash in the user's home folder.
  SkiffProcPtr add(const std::string& connectMode, bool autoInstall) {
    sstore::RemoteType r;
    r.RemoteId = uuid::NewV4();
    r.RemoteType = sstore::RemoteTypeSsh;
    // The id's first eight characters keep the names of several remotes in one test apart.
    r.RemoteCanonicalName = "u@nohost-" + r.RemoteId.substr(0, 8);
    r.RemoteUser = "u";
    r.ConnectMode = connectMode;
    r.AutoInstall = autoInstall;
    r.StateVars = std::map<std::string, std::string>{};
    EXPECT_FALSE(sstore::UpsertRemote(ctx::Context(), &r));
    auto p = MakeSkiff(r);
    putSkiff(p);
    remotes_.push_back(p);
    return p;
  }
  std::string console(const SkiffProcPtr& p) { return ReadRemotePty(ctx::Context(), p->GetRemoteId()).second; }
  // The file name carries only major and minor version, while console messages show the full
  // v0.3.0.
  std::string installed() const { return userHome_ + "/.skiff/skiff-v0.3"; }

  std::unique_ptr<testfix::TempHome> home_;
  std::unique_ptr<EnvVar> homeVar_;
  std::string userHome_;
  std::string agentBinary_;
  std::vector<SkiffProcPtr> remotes_;
};

// Puts each refusing state directly into the remote, then checks that RunInstall adds exactly one
// red line and leaves statuses, error and views as they were.
TEST_F(InstallTest, RefusalsChangeNothing) {
  struct Case {
    std::string name;
    bool archived;
    std::string status;
    std::string installStatus;
    std::string want;
    bool launchRunning = false;
  };
  // The mixed states fix the order of the checks: archived wins over connected, and the connection
  // is tested before the install status. "launch starting" has both statuses disconnected, so the
  // flag alone must refuse it.
  const std::vector<Case> cases = {
      {"archived and connected", true, StatusConnected, StatusDisconnected,
       "error: cannot install on archived remote"},
      {"connected", false, StatusConnected, StatusDisconnected,
       "error: cannot install on remote that is connected/connecting, disconnect to install"},
      {"connecting", false, StatusConnecting, StatusError,
       "error: cannot install on remote that is connected/connecting, disconnect to install"},
      {"launch starting", false, StatusDisconnected, StatusDisconnected,
       "error: cannot install on remote that is connected/connecting, disconnect to install", true},
      {"installing", false, StatusError, StatusConnecting,
       "error: cannot install on remote that is already trying to install, cancel current install to try again"},
  };
  for (const auto& c : cases) {
    auto p = add(sstore::ConnectModeManual, true);
    sstore::RemoteType r = p->GetRemoteCopy();
    r.Archived = c.archived;
    SkiffProcTestPeer::SetRemote(*p, std::move(r));
    SkiffProcTestPeer::SetStatus(*p, c.status);
    SkiffProcTestPeer::SetInstallStatus(*p, c.installStatus);
    // An install that really begins clears this error, so finding it unchanged shows that the
    // refusal came first.
    SkiffProcTestPeer::SetInstallErr(*p, errs::New("earlier"));
    SkiffProcTestPeer::SetLaunchRunning(*p, c.launchRunning);
    ViewWatch w(p->GetRemoteId());
    std::string before = console(p);
    p->RunInstall();
    EXPECT_EQ(console(p), before + kRed + c.want + "\r\n") << c.name;
    EXPECT_EQ(p->GetStatus(), c.status) << c.name;
    EXPECT_EQ(p->GetInstallStatus(), c.installStatus) << c.name;
    EXPECT_EQ(SkiffProcTestPeer::InstallErr(*p).message(), "earlier") << c.name;
    // An empty list of views means something only after background tasks that might still send one
    // have ended.
    GlobalStore().Tasks.Join();
    EXPECT_TRUE(w.Views().empty()) << c.name;
  }
  EXPECT_FALSE(std::filesystem::exists(userHome_ + "/.skiff"));
}

TEST_F(InstallTest, CancelWithoutInstallAndAutoInstallConditions) {
  auto p = add(sstore::ConnectModeManual, true);
  std::string before = console(p);
  // With no install running there is no cancel function to call, so nothing may change.
  p->CancelInstall();
  EXPECT_EQ(p->GetInstallStatus(), StatusDisconnected);

  struct Case {
    bool autoInstall, needsUpgrade, installErr;
  };
  // Each case breaks exactly one condition of tryAutoInstall: the setting is off, no upgrade is
  // needed, or an earlier install failed. The last one keeps a failing install from being retried
  // after every failed connect.
  for (const auto& c : std::vector<Case>{{false, true, false}, {true, false, false}, {true, true, true}}) {
    sstore::RemoteType r = p->GetRemoteCopy();
    r.AutoInstall = c.autoInstall;
    SkiffProcTestPeer::SetRemote(*p, std::move(r));
    SkiffProcTestPeer::SetNeedsSkiffUpgrade(*p, c.needsUpgrade);
    SkiffProcTestPeer::SetInstallErr(*p, c.installErr ? errs::New("install failed: earlier") : errs::Error());
    p->tryAutoInstall();
    GlobalStore().Tasks.Join();
    // A refusal returns before "trying auto-install" is written, so one snapshot of the console
    // serves all three cases.
    EXPECT_EQ(console(p), before) << c.autoInstall << c.needsUpgrade << c.installErr;
  }
  EXPECT_FALSE(std::filesystem::exists(userHome_ + "/.skiff"));
}

TEST_F(InstallTest, AutoInstallWithoutHostInstallsInHomeFolder) {
  auto p = add(sstore::ConnectModeManual, true);
  ViewWatch w(p->GetRemoteId());
  // Together with the error status and text below, this is the state a failed connect leaves; a
  // successful install must clear all three.
  SkiffProcTestPeer::SetNeedsSkiffUpgrade(*p, true);
  SkiffProcTestPeer::SetStatus(*p, StatusError);
  SkiffProcTestPeer::SetErr(*p, errs::New("skiff client not found"));
  p->tryAutoInstall();
  // A disconnected install status alone would also describe a remote never installed. The upgrade
  // flag falls only on success, so both together mark the finished install.
  auto v = w.WaitFor([](const RemoteRuntimeState& v) { return v.InstallStatus == StatusDisconnected && !v.NeedsSkiffUpgrade; });
  ASSERT_TRUE(v) << console(p);
  // The view can arrive while the install's cleanup and terminal reader still run; after Join the
  // console is final.
  GlobalStore().Tasks.Join();
  EXPECT_EQ(v->Status, StatusDisconnected);
  EXPECT_TRUE(v->ErrorStr.empty());
  EXPECT_EQ(testsupport::ReadFile(installed()), testsupport::ReadFile(agentBinary_));
  std::string c = console(p);
  const std::string want = kGreen + "trying auto-install\r\n" + kGreen + "installing skiff v0.3.0 to " +
                           p->GetRemoteCopy().RemoteCanonicalName + "...\r\n" + kGreen +
                           "skiff detected remote architecture as 'linux.amd64'\r\n";
  EXPECT_NE(c.find(want), std::string::npos) << c;
  EXPECT_TRUE(c.ends_with(kGreen + "successfully installed skiff v0.3.0 to ~/.skiff\r\n")) << c;
  // A manual remote is not connected by the install.
  EXPECT_EQ(p->GetStatus(), StatusDisconnected);
  // Install statuses: disconnected, then connecting while it ran, then disconnected.
  std::vector<std::string> seen;
  // Several updates may carry the same status, so equal neighbours are folded: connecting,
  // connecting, disconnected counts as two entries.
  for (const auto& vv : w.Views())
    if (seen.empty() || seen.back() != vv.InstallStatus) seen.push_back(vv.InstallStatus);
  EXPECT_EQ(seen, (std::vector<std::string>{StatusConnecting, StatusDisconnected}));
}

TEST_F(InstallTest, SuccessfulInstallReconnectsAnAutoRemote) {
  auto p = add(sstore::ConnectModeAuto, true);
  ViewWatch w(p->GetRemoteId());
  // The whole chain runs from here: the connect fails, tryAutoInstall starts RunInstall, and its
  // success launches the remote again because the connect mode is auto.
  p->Launch(false);
  // No agent in the home folder: the start script reports it missing, and the install follows.
  auto v = w.WaitFor([](const RemoteRuntimeState& v) { return v.Status == StatusConnected; });
  ASSERT_TRUE(v) << console(p);
  EXPECT_EQ(v->InstallStatus, StatusDisconnected);
  EXPECT_FALSE(v->NeedsSkiffUpgrade);
  // The new connection may write to the console after the install's last line, so both messages
  // are searched for anywhere in it.
  std::string c = console(p);
  EXPECT_NE(c.find(kRed + "error connecting to remote: skiff client not found\r\n"), std::string::npos) << c;
  EXPECT_NE(c.find(kGreen + "successfully installed skiff v0.3.0 to ~/.skiff\r\n"), std::string::npos) << c;
}

TEST_F(InstallTest, MissingBinaryFailsAndStoresNothing) {
  std::string emptyApp = home_->path() + "/emptyapp";
  std::filesystem::create_directories(emptyApp);
  // With an empty application folder the script starts and reports its platform, but opening the
  // binary then fails with ENOENT.
  EnvVar app("ZIDIRARA_APP_PATH", emptyApp);
  // The auto-install setting is off to no effect here: only tryAutoInstall reads it, and the test
  // calls RunInstall itself.
  auto p = add(sstore::ConnectModeManual, false);
  ViewWatch w(p->GetRemoteId());
  p->RunInstall();
  auto v = w.WaitFor([](const RemoteRuntimeState& v) { return v.InstallStatus == StatusError; });
  ASSERT_TRUE(v) << console(p);
  std::string path = emptyApp + "/bin/skiff/skiff-v0.3-linux.amd64";
  // The text is built in layers: RunInstall's prefix, the binary that was wanted, then the system
  // error. The console puts "error, " before the same text.
  const std::string want =
      "install failed: cannot open skiff binary \"" + path + "\": " + errs::PathError("open", path, ENOENT).message();
  EXPECT_EQ(v->InstallErrorStr, want);
  // A failed install touches only the install status and error; the connection status stays as it
  // was.
  EXPECT_EQ(v->Status, StatusDisconnected);
  EXPECT_TRUE(console(p).ends_with(kRed + "error, " + want + "\r\n")) << console(p);
  GlobalStore().Tasks.Join();
  EXPECT_FALSE(std::filesystem::exists(installed()));
  // The script may have created its temporary file before the binary was found missing, so an
  // empty one is accepted, but no content.
  EXPECT_TRUE(emptyOrMissing(userHome_ + "/.skiff/skiff.temp"));

  // An install started by the user clears the recorded error when it begins.
  EnvVar realApp("ZIDIRARA_APP_PATH", std::filesystem::path(agentBinary_).parent_path().parent_path().parent_path());
  // The recorded error would stop tryAutoInstall, but RunInstall does not look at it. The call
  // returns only when the install is over, so the status can be checked at once.
  p->RunInstall();
  EXPECT_EQ(p->GetInstallStatus(), StatusDisconnected);
  v = w.WaitFor([](const RemoteRuntimeState& v) { return v.InstallStatus == StatusConnecting && v.InstallErrorStr.empty(); });
  EXPECT_TRUE(v);
  EXPECT_EQ(testsupport::ReadFile(installed()), testsupport::ReadFile(agentBinary_));
}

}  // namespace
}  // namespace remote
