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
  // Newest first.
  EXPECT_EQ(items[0]->CmdStr, "/comment:x");
  EXPECT_TRUE(items[0]->HadError);
  EXPECT_EQ(items[0]->LineId, "");
  EXPECT_EQ(items[1]->CmdStr, "[nohist] /c second");
  EXPECT_FALSE(items[1]->HadError);
  EXPECT_EQ(items[1]->LineNum, 1);
  EXPECT_EQ(items[2]->CmdStr, "/comment    ");
  EXPECT_TRUE(items[2]->HadError);
  EXPECT_EQ(items[2]->LineNum, 0);

  // A shell command is not a meta command (the local remote is not connected here: it fails).
  r = HandleCommand(c_, typed("ls -l"));
  EXPECT_TRUE(r.Err.message().starts_with("/run error: ")) << r.Err.message();
  items = history();
  ASSERT_EQ(items.size(), 4u);
  EXPECT_FALSE(items[0]->IsMetaCmd);
  EXPECT_EQ(items[0]->CmdStr, "ls -l");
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
  for (const auto& tc : cases) {
    // Not a structured binding: clang before 16 cannot capture one in a lambda.
    const std::string& line = tc.first;
    const std::string& want = tc.second;
    auto pk = typed(line);
    pk.RawStr = line;
    HandleCommand(c_, pk);
    // Items of the same millisecond have no order between them: look for this one by its text.
    auto items = history();
    EXPECT_TRUE(std::any_of(items.begin(), items.end(), [&](const auto& it) { return it->CmdStr == want; }))
        << line;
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
