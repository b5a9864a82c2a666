// The fixture of the workspace operations' tests: a migrated database in a temporary home with
// the local remotes stored, and helpers that make sessions, screens and command lines.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tarnsrv/pkg/sstore/lines.h"
#include "tarnsrv/pkg/sstore/remotes.h"
#include "tarnsrv/pkg/sstore/screens.h"
#include "tarnsrv/pkg/sstore/storetest.h"
#include "tarnsrv/pkg/vnbase/vnbase.h"

namespace sstore_test {

class WorkspaceTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_FALSE(sstore::EnsureLocalRemote(c_));
  }
  void TearDown() override {
    sstore::WaitStoreTasks();
    StoreTest::TearDown();
  }

  // A session row (the session operations are not needed to test screens).
  std::string NewSession(const std::string& name = "w1", bool archived = false) {
    std::string id = vnbase::GenTarnUUID();
    EXPECT_FALSE(Insert("session", sqldb::Row{{"sessionid", id},
                                              {"name", name},
                                              {"sessionidx", int64_t(1)},
                                              {"activescreenid", std::string()},
                                              {"notifynum", int64_t(0)},
                                              {"archived", archived},
                                              {"archivedts", int64_t(0)},
                                              {"sharemode", std::string("local")}}));
    return id;
  }
  std::string NewScreen(const std::string& sessionId, const std::string& name = "", bool activate = false) {
    auto u = sstore::InsertScreen(c_, sessionId, name, sstore::ScreenCreateOpts{}, activate);
    EXPECT_TRUE(u.ok()) << u.error().message();
    if (!u.ok() || (*u)->Screens.empty()) return "";
    return (*u)->Screens[0]->ScreenId;
  }
  sstore::ScreenPtr Screen(const std::string& screenId) {
    auto s = sstore::GetScreenById(c_, screenId);
    EXPECT_TRUE(s.ok()) << s.error().message();
    return s.ok() ? *s : nullptr;
  }
  std::string ActiveScreen(const std::string& sessionId) {
    return Scalar("SELECT activescreenid FROM session WHERE sessionid = ?", sessionId);
  }
  // A command line of the screen with the given status and remote.
  sstore::LinePtr AddCmd(const std::string& screenId, const std::string& status = "running",
                         const std::string& remoteId = "") {
    sstore::CmdType cmd;
    cmd.ScreenId = screenId;
    cmd.LineId = vnbase::GenTarnUUID();
    cmd.Remote.RemoteId = remoteId;
    cmd.CmdStr = "ls";
    cmd.RawCmdStr = "ls";
    cmd.Status = status;
    cmd.TermOpts = {24, 80, false, 4096};
    auto l = sstore::AddCmdLine(c_, screenId, "user1", &cmd, "", std::nullopt);
    EXPECT_TRUE(l.ok()) << l.error().message();
    return l.ok() ? *l : nullptr;
  }
  // The one text value a query selects ("" for no row).
  template <class... A>
  std::string Scalar(const std::string& sql, const A&... args) {
    auto [v, err] = dbutil::WithTxRtn(c_, [&](txgate::TxGate* tx) { return std::pair(tx->GetString(sql, args...), errs::Error()); });
    EXPECT_FALSE(err) << err.message();
    return v;
  }
  template <class... A>
  int64_t Count(const std::string& sql, const A&... args) {
    auto [v, err] = dbutil::WithTxRtn(c_, [&](txgate::TxGate* tx) { return std::pair(tx->GetInt64(sql, args...), errs::Error()); });
    EXPECT_FALSE(err) << err.message();
    return v;
  }
  void Exec(const std::string& sql) {
    ASSERT_FALSE(dbutil::WithTx(c_, [&](txgate::TxGate* tx) {
      tx->Exec(sql);
      return errs::Error();
    }));
  }

  ctx::Context c_;
};

// A session row and one screen of it, for the tests that work on a screen's lines and commands.
class ScreenTest : public WorkspaceTest {
 protected:
  void SetUp() override {
    WorkspaceTest::SetUp();
    if (HasFatalFailure()) return;
    sess_ = NewSession();
    scr_ = NewScreen(sess_);
    ASSERT_FALSE(scr_.empty());
  }
  std::string sess_, scr_;
};

}  // namespace sstore_test
