// Remote commands end to end against a real sshd on a loopback port: a remote defined by a typed
// "remote:new", connected (installing the agent on first use), switched to with "cr", running
// commands there, edited, disconnected and archived; and a password remote whose password never
// shows anywhere in the clear.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <thread>

#include "platform/b64/b64.h"
#include "tarnsrv/pkg/cmdrunner/remotecmds.h"
#include "tarnsrv/pkg/dbutil/dbutil.h"
#include "tarnsrv/pkg/remote/testpeer.h"
#include "tarnsrv/pkg/sstore/client.h"
#include "tarnsrv/pkg/sstore/cmds.h"
#include "tarnsrv/pkg/sstore/fileops.h"
#include "tarnsrv/pkg/sstore/history.h"
#include "tarnsrv/pkg/sstore/lines.h"
#include "tarnsrv/pkg/sstore/screens.h"
#include "tarnsrv/pkg/sstore/sessions.h"
#include "tarnsrv/pkg/sstore/states.h"
#include "tests/fixtures/buswatch.h"
#include "tests/fixtures/remoteconn.h"
#include "tests/fixtures/sshd.h"
#include "tests/support/files.h"
#include "tests/support/poll.h"

namespace cmdrunner {
namespace {

using namespace std::chrono_literals;

// Polls a condition that connections and agents settle, with a limit generous for a loaded
// machine (an install copies the agent over ssh).
bool waitUntil(const std::function<bool()>& cond, std::chrono::seconds limit = 180s) {
  return testsupport::PollUntil(cond, limit, 20ms);
}

std::string jsonOf(const sstore::UpdatePacket& u) {
  json::Writer w;
  u.write_json(w);
  return w.take();
}

class RemoteSshTest : public testfix::WithSshd<::testing::Test> {
 protected:
  void SetUp() override {
    WithSshd::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    home_ = std::make_unique<testfix::TempHome>();
    ASSERT_FALSE(home_->err()) << home_->err().message();
    ASSERT_FALSE(sstore::EnsureLocalRemote(c_));
    ASSERT_TRUE(sstore::EnsureClientData(c_).ok());
    auto local = sstore::GetLocalRemote(c_);
    ASSERT_TRUE(local.ok() && *local);
    localId_ = (*local)->RemoteId;
    remote::putSkiff(remote::MakeSkiff(**local));
    auto u = sstore::InsertSessionWithName(c_, "work", true);
    ASSERT_TRUE(u.ok()) << u.error().message();
    session_ = (*u)->Sessions[0]->SessionId;
    screen_ = (*u)->Screens[0]->ScreenId;
    // Every update the bus carries for a client watching the screen.
    rec_ = std::make_unique<testfix::BusRecorder>(screen_);
  }
  void TearDown() override {
    for (const auto& [id, p] : remote::GetRemoteMap()) p->Disconnect(true);
    remote::GlobalStore().Tasks.Join();
    rec_.reset();
    sstore::WaitStoreTasks();
    remote::ClearRegistryForTests();
    home_.reset();
  }

  // A typed line on the screen, with the screen's current remote as the front end sends it.
  CmdResult typed(const std::string& line) {
    FeCommandPacketType pk;
    pk.MetaCmd = "eval";
    pk.Args = {line};
    pk.Interactive = true;
    pk.UIContext = std::make_shared<vnpacket::UIContextType>();
    pk.UIContext->SessionId = session_;
    pk.UIContext->ScreenId = screen_;
    auto scr = sstore::GetScreenById(c_, screen_);
    if (scr.ok() && *scr && !(*scr)->CurRemote.RemoteId.empty()) {
      pk.UIContext->Remote = std::make_shared<sstore::RemotePtrType>((*scr)->CurRemote);
    }
    return HandleCommand(c_, pk);
  }
  static std::shared_ptr<sstore::ModelUpdate> mu(const CmdResult& r) {
    return std::dynamic_pointer_cast<sstore::ModelUpdate>(r.Update);
  }
  std::string console(const std::string& remoteId) { return remote::ReadRemotePty(c_, remoteId).second; }
  std::string status(const std::string& remoteId) { return remote::GetRemoteById(remoteId)->GetStatus(); }

  // "remote:new" of this target; the new remote's id. Its first connect attempt asks whether to
  // trust the unknown host key: the answer typed into its console is no, so nothing is written to
  // this machine's own known hosts; the attempt ends in an error.
  std::string defineRemote(const std::string& line) {
    CmdResult r = typed(line);
    EXPECT_FALSE(r.Err) << r.Err.message();
    if (r.Err || !mu(r) || !mu(r)->RemoteView) return "";
    std::string id = mu(r)->RemoteView->PtyRemoteId;
    EXPECT_FALSE(id.empty());
    bool settled = waitUntil([&] {
      if (console(id).find("(yes/no") != std::string::npos) return true;
      return status(id) != remote::StatusConnecting && status(id) != remote::StatusDisconnected;
    });
    EXPECT_TRUE(settled) << console(id);
    if (console(id).find("(yes/no") != std::string::npos) {
      vnpacket::RemoteInputPacketType in;
      in.RemoteId = id;
      in.InputData64 = b64::Encode("no\r");
      EXPECT_FALSE(remote::SendRemoteInput(in));
    }
    EXPECT_TRUE(waitUntil([&] { return status(id) != remote::StatusConnecting; })) << console(id);
    EXPECT_TRUE(waitUntil([&] { return remote::GetRemoteById(id)->GetInstallStatus() != "connecting"; }));
    return id;
  }
  // The user's ssh configuration for this host: verify its key against the fixture's known hosts.
  void trustHost(const std::string& id, const std::string& optsStr) {
    auto err = dbutil::WithTx(c_, [&](txgate::TxGate* tx) {
      tx->Exec("UPDATE remote SET sshopts = json_set(sshopts, '$.sshopts', ?) WHERE remoteid = ?", optsStr, id);
      return errs::Error();
    });
    ASSERT_FALSE(err) << err.message();
    auto p = remote::GetRemoteById(id);
    sstore::RemoteType r = p->GetRemoteCopy();
    r.SSHOpts = std::make_shared<sstore::SSHOpts>(*r.SSHOpts);
    r.SSHOpts->SSHOptsStr = optsStr;
    remote::SkiffProcTestPeer::SetRemote(*p, std::move(r));
  }
  void connect(const std::string& id, const std::string& line) {
    CmdResult r = typed(line);
    ASSERT_FALSE(r.Err) << r.Err.message();
    ASSERT_TRUE(mu(r) && mu(r)->RemoteView);
    EXPECT_EQ(mu(r)->RemoteView->PtyRemoteId, id);
    ASSERT_TRUE(waitUntil([&] { return status(id) == remote::StatusConnected; })) << console(id);
  }
  // Types a shell command and waits for it to end; its output.
  std::string runToEnd(const std::string& line) {
    CmdResult r = typed(line);
    EXPECT_FALSE(r.Err) << line << ": " << r.Err.message();
    auto lines = sstore::GetScreenLinesById(c_, screen_);
    if (!lines.ok() || !*lines || !(*lines)->Lines || (*lines)->Lines->empty()) return "<no line>";
    std::string lineId = (*lines)->Lines->back()->LineId;
    EXPECT_TRUE(waitUntil([&] {
      auto cmd = sstore::GetCmdByScreenId(c_, screen_, lineId);
      return cmd.ok() && *cmd && (*cmd)->Status == sstore::CmdStatusDone;
    })) << line;
    // The store shows it done a moment before the remote stops counting it running; the done
    // update a front end acts on goes out only after that.
    EXPECT_TRUE(waitUntil([&] {
      for (const auto& [id, p] : remote::GetRemoteMap())
        if (p->IsCmdRunning(base::MakeCommandKey(screen_, lineId))) return false;
      return true;
    })) << line;
    // The output of a finished command may still be on its way into the file.
    std::string out;
    waitUntil(
        [&] {
          auto f = sstore::ReadFullPtyOutFile(c_, screen_, lineId);
          out = f.ok() ? f->Data : "";
          return !out.empty();
        },
        30s);
    return out;
  }
  sstore::RemotePtrType curRemote() {
    auto s = sstore::GetScreenById(c_, screen_);
    return s.ok() && *s ? (*s)->CurRemote : sstore::RemotePtrType{};
  }

  ctx::Context c_;
  std::unique_ptr<testfix::TempHome> home_;
  std::string localId_, session_, screen_;
  std::unique_ptr<testfix::BusRecorder> rec_;
};

TEST_F(RemoteSshTest, DefineConnectInstallRunEditArchive) {
  ASSERT_FALSE(sshd_->RemoveAgent());
  const std::string target = sshd_->User() + "@127.0.0.1:" + std::to_string(sshd_->Port());
  std::string id = defineRemote("/remote:new " + target + " key=" + sshd_->IdentityFile() + " alias=sshbox");
  ASSERT_FALSE(id.empty());
  auto rec = remote::GetRemoteById(id)->GetRemoteCopy();
  EXPECT_EQ(rec.RemoteCanonicalName, sshd_->User() + "@127.0.0.1");
  EXPECT_EQ(rec.ConnectMode, "auto");
  EXPECT_TRUE(rec.AutoInstall);
  ASSERT_TRUE(rec.SSHOpts);
  EXPECT_EQ(rec.SSHOpts->SSHPort, sshd_->Port());
  EXPECT_EQ(rec.SSHOpts->SSHIdentity, sshd_->IdentityFile());

  // Connecting finds no agent on the host, installs it and connects again.
  trustHost(id, sshd_->VerifyOptsStr());
  connect(id, "/remote:connect remote=sshbox");
  EXPECT_TRUE(std::filesystem::exists(sshd_->Home() + "/.skiff/skiff-v0.3")) << console(id);

  // The screen switches to it; commands run there, and their state carries to the next one.
  CmdResult r = typed("/cr sshbox");
  ASSERT_FALSE(r.Err) << r.Err.message();
  EXPECT_EQ(curRemote().RemoteId, id);
  // ("cd" joined by "&&" would not return the state: separate statements do.)
  std::string out = runToEnd("cd /tmp; echo ran-as:$(whoami)");
  EXPECT_NE(out.find("ran-as:" + sshd_->User()), std::string::npos) << out;
  out = runToEnd("pwd");
  EXPECT_NE(out.find("/tmp"), std::string::npos) << out;
  auto ri = sstore::GetRemoteInstance(c_, session_, screen_, curRemote());
  ASSERT_TRUE(ri.ok() && *ri);
  ASSERT_TRUE((*ri)->FeState);
  EXPECT_EQ((*ri)->FeState->at("cwd"), "/tmp");

  // Edit it: alias and password.
  const std::string pw = "Edit-pw-55120";
  r = typed("/remote:set alias=sshbox2 password=" + pw);
  ASSERT_FALSE(r.Err) << r.Err.message();
  EXPECT_EQ(mu(r)->Info->InfoMsg, "remote \"sshbox\" updated");
  EXPECT_EQ(remote::GetRemoteById(id)->GetRemoteRuntimeState().RemoteAlias, "sshbox2");
  EXPECT_EQ(remote::GetRemoteById(id)->GetRemoteCopy().SSHOpts->SSHPassword, pw);
  EXPECT_EQ(remote::GetRemoteById(id)->GetRemoteRuntimeState().AuthType, "key+password");

  // A connected remote is not archived; once disconnected it is, and the screen goes back to local.
  r = typed("/remote:archive");
  EXPECT_EQ(r.Err.message(), "archiving remote: cannot archive connected remote");
  r = typed("/remote:disconnect force=1");
  ASSERT_FALSE(r.Err) << r.Err.message();
  ASSERT_TRUE(waitUntil([&] { return status(id) == remote::StatusDisconnected; })) << console(id);
  r = typed("/remote:archive");
  ASSERT_FALSE(r.Err) << r.Err.message();
  EXPECT_EQ(mu(r)->Info->InfoMsg, "remote [sshbox2] archived");
  ASSERT_EQ(mu(r)->Screens.size(), 1u);
  EXPECT_EQ(curRemote(), (sstore::RemotePtrType{"", localId_, ""}));
  EXPECT_TRUE(remote::GetRemoteById(id)->GetRemoteRuntimeState().Archived);

  // Defining it again brings the archived remote back under its id.
  r = typed("/remote:new " + target + " key=" + sshd_->IdentityFile() + " connectmode=manual");
  ASSERT_FALSE(r.Err) << r.Err.message();
  EXPECT_EQ(mu(r)->RemoteView->PtyRemoteId, id);
  EXPECT_FALSE(remote::GetRemoteById(id)->GetRemoteRuntimeState().Archived);
  waitUntil([&] { return status(id) != remote::StatusConnecting; });
}

TEST_F(RemoteSshTest, PasswordRemoteKeepsItsPasswordHidden) {
  ASSERT_FALSE(sshd_->InstallAgent(SKIFF_BINARY));
  const std::string pw = sshd_->Password();
  const std::string target = sshd_->User() + "@127.0.0.1:" + std::to_string(sshd_->Port());
  std::string id = defineRemote("/remote:new " + target + " password=" + pw + " alias=pwbox");
  ASSERT_FALSE(id.empty());
  EXPECT_EQ(remote::GetRemoteById(id)->GetRemoteRuntimeState().AuthType, "password");

  // The stored password is typed when ssh asks for it through the controlling terminal.
  trustHost(id, sshd_->PasswordOptsStr());
  connect(id, "/remote:connect remote=pwbox");
  EXPECT_NE(console(id).find("[sent password]"), std::string::npos) << console(id);
  ASSERT_FALSE(typed("/cr pwbox").Err);
  std::string out = runToEnd("echo via-password:$(whoami)");
  EXPECT_NE(out.find("via-password:" + sshd_->User()), std::string::npos) << out;

  // The form tells only that there is one.
  CmdResult r = typed("/remote:set visual=1");
  ASSERT_FALSE(r.Err) << r.Err.message();
  ASSERT_TRUE(mu(r)->RemoteView && mu(r)->RemoteView->RemoteEdit);
  EXPECT_TRUE(mu(r)->RemoteView->RemoteEdit->HasPassword);
  EXPECT_EQ(jsonOf(*mu(r)).find(pw), std::string::npos);

  // Nowhere in the clear: console, history, updates, the database files.
  EXPECT_EQ(console(id).find(pw), std::string::npos);
  sstore::HistoryQueryOpts opts;
  opts.MaxItems = 100;
  auto hist = sstore::GetHistoryItems(c_, opts);
  ASSERT_TRUE(hist.ok());
  bool sawNew = false;
  for (const auto& item : hist->Items) {
    EXPECT_EQ(item->CmdStr.find(pw), std::string::npos) << item->CmdStr;
    if (item->CmdStr.starts_with("/remote:new")) {
      sawNew = true;
      EXPECT_NE(item->CmdStr.find("password=--unchanged--"), std::string::npos) << item->CmdStr;
    }
  }
  EXPECT_TRUE(sawNew);
  {
    std::string updates = rec_->AllJson();
    EXPECT_FALSE(updates.empty());
    EXPECT_EQ(updates.find(pw), std::string::npos);
  }
  EXPECT_NE(remote::GetRemoteById(id)->GetRemoteCopy().SSHOpts->SSHPassword, "");
  for (const char* f : {"/zidirara.db", "/zidirara.db-wal"}) {
    if (!std::filesystem::exists(home_->path() + f)) continue;
    EXPECT_EQ(testsupport::ReadFile(home_->path() + f).find(pw), std::string::npos) << f;
  }
}

}  // namespace
}  // namespace cmdrunner
