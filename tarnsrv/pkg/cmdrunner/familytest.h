// The fixtures of the command tests: a real store with one session "work" and its screen, and for
// the command families a helper that runs a command through HandleCommand with that UI context.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "tarnsrv/pkg/cmdrunner/answers.h"
#include "tarnsrv/pkg/cmdrunner/cmdrunner.h"
#include "tarnsrv/pkg/cmdrunner/historycmds.h"
#include "tarnsrv/pkg/cmdrunner/linecmds.h"
#include "tarnsrv/pkg/cmdrunner/screencmds.h"
#include "tarnsrv/pkg/cmdrunner/sessioncmds.h"
#include "tarnsrv/pkg/remote/remote.h"
#include "tarnsrv/pkg/remote/testpeer.h"
#include "tarnsrv/pkg/sstore/client.h"
#include "tarnsrv/pkg/sstore/history.h"
#include "tarnsrv/pkg/sstore/sessions.h"
#include "tarnsrv/pkg/sstore/workspacetest.h"
#include "tests/fixtures/fecmd.h"

namespace cmdrunner_test {

using Kw = std::map<std::string, std::string>;
using Args = std::vector<std::string>;

// The store's history items, newest first, at most max of them.
inline sstore::HistoryItemList History(const ctx::Context& c, int max = 100) {
  sstore::HistoryQueryOpts opts;
  opts.MaxItems = max;
  auto r = sstore::GetHistoryItems(c, opts);
  EXPECT_TRUE(r.ok()) << r.error().message();
  return r.ok() ? r->Items : sstore::HistoryItemList{};
}

// A real store with the session "work" made through the store, and its first screen.
class WorkSessionTest : public sstore_test::WorkspaceTest {
 protected:
  void SetUp() override {
    WorkspaceTest::SetUp();
    if (HasFatalFailure()) return;
    auto u = sstore::InsertSessionWithName(c_, "work", true);
    ASSERT_TRUE(u.ok()) << u.error().message();
    session_ = (*u)->Sessions[0]->SessionId;
    screen_ = (*u)->Screens[0]->ScreenId;
  }
  void TearDown() override {
    // Remotes a test defined connect in tasks of their own: they end before the next test changes
    // the environment their agents start from, and the next home starts with no remotes.
    remote::DisconnectAll();
    remote::GlobalStore().Tasks.Join();
    remote::ClearRegistryForTests();
    WorkspaceTest::TearDown();
  }
  std::string session_, screen_;
};

class FamilyTest : public WorkSessionTest {
 protected:
  void SetUp() override {
    WorkSessionTest::SetUp();
    if (HasFatalFailure()) return;
    auto client = sstore::EnsureClientData(c_);
    ASSERT_TRUE(client.ok()) << client.error().message();
    ASSERT_FALSE(sstore::SetActiveSessionId(c_, session_));
  }
  // "name" or "name:sub" run with the fixture's session and screen as the UI context.
  cmdrunner::CmdResult Run(const std::string& cmd, Args args = {}, Kw kwargs = {}, bool withUi = true) {
    auto pk = testfix::FeCommand(cmd, std::move(args), std::move(kwargs));
    if (withUi) testfix::SetUI(pk, session_, screen_);
    return cmdrunner::HandleCommand(c_, pk);
  }
  static std::shared_ptr<sstore::ModelUpdate> MU(const cmdrunner::CmdResult& r) {
    return std::dynamic_pointer_cast<sstore::ModelUpdate>(r.Update);
  }
  static std::string ErrOf(const cmdrunner::CmdResult& r) { return r.Err ? r.Err.message() : ""; }
  std::string ActiveSession() { return Scalar("SELECT activesessionid FROM client"); }

};

}  // namespace cmdrunner_test
