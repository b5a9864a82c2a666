#include <gtest/gtest.h>

#include <algorithm>

#include "tarnsrv/pkg/cmdrunner/cmdrunner.h"
#include "tarnsrv/pkg/cmdrunner/eval.h"
#include "tarnsrv/pkg/cmdrunner/familytest.h"
#include "tarnsrv/pkg/cmdrunner/resolve.h"
#include "tarnsrv/pkg/sstore/client.h"
#include "tarnsrv/pkg/sstore/history.h"
#include "tarnsrv/pkg/sstore/sessions.h"

namespace cmdrunner {
namespace {

// A typed line evaluated end to end on a real store, with the local remote registered as the
// front end's current remote.
class TypedLineTest : public cmdrunner_test::WorkSessionTest {
 protected:
  void SetUp() override {
    WorkSessionTest::SetUp();
    if (HasFatalFailure()) return;
    auto local = sstore::GetLocalRemote(c_);
    ASSERT_TRUE(local.ok() && *local);
    // Manual, so that a shell command finds it unconnected instead of connecting it.
    sstore::RemoteType r = **local;
    r.ConnectMode = sstore::ConnectModeManual;
    remote::putSkiff(remote::MakeSkiff(r));
    localId_ = (*local)->RemoteId;
  }

  FeCommandPacketType typed(const std::string& line, std::map<std::string, std::string> kwargs = {}) {
    auto pk = testfix::FeCommand("eval", {line}, std::move(kwargs));
    pk.Interactive = true;
    testfix::SetUI(pk, session_, screen_, localId_);
    return pk;
  }

  sstore::HistoryItemList history() { return cmdrunner_test::History(c_); }

  // The item recorded for the typed line cmd, or null. Lines typed within one millisecond are
  // ranked by id, not in the order typed: tests find an item by its text.
  static const sstore::HistoryItemType* item(const sstore::HistoryItemList& items, const std::string& cmd) {
    auto it = std::find_if(items.begin(), items.end(), [&](const auto& h) { return h->CmdStr == cmd; });
    return it == items.end() ? nullptr : it->get();
  }

  // The order the store promises: newest first, and by id among items of the same millisecond.
  static void expectNewestFirst(const sstore::HistoryItemList& items) {
    for (size_t i = 1; i < items.size(); i++) {
      const auto& newer = *items[i - 1];
      const auto& older = *items[i];
      EXPECT_TRUE(newer.Ts > older.Ts || (newer.Ts == older.Ts && newer.HistoryId > older.HistoryId))
          << newer.CmdStr << " (" << newer.Ts << ", " << newer.HistoryId << ") before " << older.CmdStr << " ("
          << older.Ts << ", " << older.HistoryId << ")";
    }
  }

  std::string localId_;
};

TEST_F(TypedLineTest, CommentLeavesTextLineAndHistoryItem) {
  CmdResult r = HandleCommand(c_, typed("/comment hi"));
  ASSERT_FALSE(r.Err) << r.Err.message();
  auto upd = std::dynamic_pointer_cast<sstore::ModelUpdate>(r.Update);
  ASSERT_TRUE(upd);
  ASSERT_TRUE(upd->Line);
  EXPECT_EQ(upd->Line->LineType, "text");
  EXPECT_EQ(upd->Line->Text, "hi");
  EXPECT_EQ(upd->Line->LineNum, 1);
  ASSERT_EQ(upd->Screens.size(), 1u);
  EXPECT_EQ(upd->Screens[0]->SelectedLine, 1);
  EXPECT_EQ(upd->Screens[0]->FocusType, "input");

  auto lines = sstore::GetScreenLinesById(c_, screen_);
  ASSERT_TRUE(lines.ok() && *lines);
  ASSERT_TRUE((*lines)->Lines);
  ASSERT_EQ((*lines)->Lines->size(), 1u);
  EXPECT_EQ((*(*lines)->Lines)[0]->Text, "hi");

  auto items = history();
  ASSERT_EQ(items.size(), 1u);
  const auto& h = *items[0];
  EXPECT_EQ(h.CmdStr, "/comment hi");
  EXPECT_EQ(h.SessionId, session_);
  EXPECT_EQ(h.ScreenId, screen_);
  EXPECT_EQ(h.LineId, upd->Line->LineId);
  EXPECT_EQ(h.LineNum, 1);
  EXPECT_TRUE(h.IsMetaCmd);
  EXPECT_FALSE(h.HadError);
  EXPECT_EQ(h.UserId, "user");
  EXPECT_TRUE(h.Remote.RemoteId.empty());

  // The typed line counted once towards today's activity.
  auto act = sstore::GetNonUploadedActivity(c_);
  ASSERT_TRUE(act.ok() && !act->empty());
  EXPECT_EQ((*act)[0].TData.NumCommands, 1);
}

TEST_F(TypedLineTest, HistoryFlagsAndSkips) {
  // An empty comment fails; its line is still recorded, marked as failed.
  CmdResult r = HandleCommand(c_, typed("/comment    "));
  EXPECT_EQ(r.Err.message(), "cannot post empty comment");
  // [nohist] is a keyword of the evaluated packet only: the item is written.
  r = HandleCommand(c_, typed("[nohist] /c second"));
  ASSERT_FALSE(r.Err) << r.Err.message();
  // The eval packet's own nohist writes none.
  r = HandleCommand(c_, typed("/comment third", {{"nohist", "1"}}));
  ASSERT_FALSE(r.Err);
  // A line that does not evaluate writes none either.
  r = HandleCommand(c_, typed("/comment:x"));
  EXPECT_EQ(r.Err.message(), "invalid /comment subcommand 'x'");
  r = HandleCommand(c_, typed("[bad /comment x"));
  EXPECT_EQ(r.Err.message(), "unmatched '[' found in command");

  auto items = history();
  ASSERT_EQ(items.size(), 3u);
  expectNewestFirst(items);
  const auto* bad = item(items, "/comment:x");
  ASSERT_TRUE(bad);
  EXPECT_TRUE(bad->HadError);
  EXPECT_EQ(bad->LineId, "");
  const auto* second = item(items, "[nohist] /c second");
  ASSERT_TRUE(second);
  EXPECT_FALSE(second->HadError);
  EXPECT_EQ(second->LineNum, 1);
  const auto* empty = item(items, "/comment    ");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->HadError);
  EXPECT_EQ(empty->LineNum, 0);

  // A shell command is not a meta command (the local remote is not connected here: it fails).
  r = HandleCommand(c_, typed("ls -l"));
  EXPECT_TRUE(r.Err.message().starts_with("/run error: ")) << r.Err.message();
  items = history();
  ASSERT_EQ(items.size(), 4u);
  expectNewestFirst(items);
  const auto* shell = item(items, "ls -l");
  ASSERT_TRUE(shell);
  EXPECT_FALSE(shell->IsMetaCmd);
}

TEST_F(TypedLineTest, TypedSecretsAreRecordedMasked) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/client:set openaiapitoken=sk-live-12345 termfontsize=12",
       "/client:set openaiapitoken=--apitoken-- termfontsize=12"},
      {"[openaiapitoken=sk-live-12345] /client:set", "[openaiapitoken=--apitoken--] /client:set"},
      {"/remote:set password='sk-live-12345'", "/remote:set password=--unchanged--"},
      {"/remote:new mike@host password=sk-live-12345", "/remote:new mike@host password=--unchanged--"},
      {"/set connection.password=sk-live-12345", "/set connection.password=--unchanged--"},
  };
  for (const auto& [line, want] : cases) {
    auto pk = typed(line);
    pk.RawStr = line;
    HandleCommand(c_, pk);
    EXPECT_TRUE(item(history(), want)) << line;
  }
  EXPECT_EQ(Count("SELECT count(*) FROM history WHERE cmdstr LIKE '%sk-live%'"), 0);
  EXPECT_EQ(Count("SELECT count(*) FROM history"), static_cast<int64_t>(cases.size()));
}

TEST_F(TypedLineTest, SecretsTypedThroughEvalAreRecordedMasked) {
  for (const std::string line : {"/eval /client:set openaiapitoken=sk-live-12345",
                                 "/eval '/client:set openaiapitoken=sk-live-12345'",
                                 "[openaiapitoken=sk-live-12345] /e /client:set"}) {
    auto pk = typed(line);
    pk.RawStr = line;
    HandleCommand(c_, pk);
  }
  EXPECT_EQ(Count("SELECT count(*) FROM history WHERE cmdstr LIKE '%sk-live%'"), 0);
  // Each typed line is recorded (with the mask), besides the lines the evals ran.
  EXPECT_GE(Count("SELECT count(*) FROM history WHERE cmdstr LIKE '%--apitoken--%'"), 3);
}

TEST_F(TypedLineTest, DepthAndActivity) {
  // Only top-level interactive lines count.
  ctx::Context deeper = ctx::WithValue(c_, depthContextKey, int64_t{1});
  ASSERT_FALSE(EvalCommand(deeper, typed("/comment a")).Err);
  auto act = sstore::GetNonUploadedActivity(c_);
  ASSERT_TRUE(act.ok());
  EXPECT_TRUE(act->empty() || (*act)[0].TData.NumCommands == 0);
  auto pk = typed("/comment b");
  pk.Interactive = false;
  ASSERT_FALSE(EvalCommand(c_, pk).Err);
  act = sstore::GetNonUploadedActivity(c_);
  ASSERT_TRUE(act.ok());
  EXPECT_TRUE(act->empty() || (*act)[0].TData.NumCommands == 0);

  // A typed line counts once whether or not it could be expanded and run.
  EXPECT_TRUE(EvalCommand(c_, typed("!0")).Err);
  ASSERT_FALSE(EvalCommand(c_, typed("/comment c")).Err);
  act = sstore::GetNonUploadedActivity(c_);
  ASSERT_TRUE(act.ok() && !act->empty());
  EXPECT_EQ((*act)[0].TData.NumCommands, 2);
}

}  // namespace
}  // namespace cmdrunner
