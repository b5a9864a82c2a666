/*
 * Runs the store's line functions against a test database and checks both what they return and the
 * rows, queue entries and output files they leave. Tests set up state through the store's own
 * calls or, where those cannot produce it, through direct SQL. They then read it back with the
 * getters or with Count and Scalar. An errs::Error is true when it holds a failure, so
 * ASSERT_FALSE around a store call means the call must succeed. Clearing a screen finishes in the
 * background, so a test must call WaitStoreTasks before it looks at commands or files.
 */
#include "tarnsrv/pkg/sstore/lines.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "tarnsrv/pkg/sstore/cmds.h"
#include "tarnsrv/pkg/sstore/fileops.h"
#include "tarnsrv/pkg/sstore/workspacetest.h"

namespace {

// A line state whose JSON text is exactly n bytes ({"k":"xx..."}).
sstore::LineStateMap StateOfSize(size_t n) { return {{"k", boost::json::value(std::string(n - 8, 'x'))}}; }

class LinesTest : public sstore_test::ScreenTest {
 protected:
  // Dereferences the path result without checking it, so it is meant for ids that form a valid
  // output path.
  std::string OutFile(const std::string& lineId) { return *vnbase::PtyOutFile(scr_, lineId); }
  // The row ties a history entry to one line of the test screen, so purges can be checked to take
  // it along. A failed ASSERT here leaves only this helper; the calling test carries on.
  void AddHistory(const std::string& lineId) {
    ASSERT_FALSE(Insert("history", sqldb::Row{{"historyid", vnbase::GenTarnUUID()}, {"ts", int64_t(1)},
                                              {"userid", ""}, {"sessionid", sess_}, {"screenid", scr_},
                                              {"lineid", lineId}, {"remoteownerid", ""}, {"remoteid", ""},
                                              {"remotename", ""}, {"haderror", false}, {"cmdstr", "ls"}}));
  }
};

TEST_F(LinesTest, NumberingRunsFromTheScreenCounterAndRestartsAfterAClear) {
  // Moving the counter to 7 on a screen without lines tells the stored counter apart from a count
  // of the lines, which would give 1.
  Exec("UPDATE screen SET nextlinenum = 7");
  auto l = sstore::AddCommentLine(c_, scr_, "u1", "hello");
  ASSERT_TRUE(l.ok()) << l.error().message();
  EXPECT_EQ((*l)->LineNum, 7);
  EXPECT_EQ(Screen(scr_)->NextLineNum, 8);
  auto cmdLine = AddCmd(scr_);
  ASSERT_TRUE(cmdLine);
  EXPECT_EQ(cmdLine->LineNum, 8);
  // Archiving and purging single lines leave gaps; numbers are never reused.
  ASSERT_FALSE(sstore::PurgeLinesByIds(c_, scr_, {cmdLine->LineId}));
  // The purged line held the highest number, 8. The new line still gets 9, so the number comes
  // from the screen's counter and not from the largest number left in the table.
  EXPECT_EQ((*sstore::AddCommentLine(c_, scr_, "u1", "x"))->LineNum, 9);

  auto cleared = sstore::PurgeScreenLines(c_, scr_);
  ASSERT_TRUE(cleared.ok()) << cleared.error().message();
  EXPECT_EQ((*sstore::AddCommentLine(c_, scr_, "u1", "again"))->LineNum, 1);
}

// The limit is inclusive and counts the JSON text, not the value inside it. The wrapper {"k":""}
// takes 8 bytes, so a size of 4096 means 4088 letters, which is accepted, and one letter more is
// refused. Insert and update enforce the same limit but word the error differently.
TEST_F(LinesTest, LineStateLimit) {
  for (auto [size, ok] : {std::pair<size_t, bool>{4096, true}, {4097, false}}) {
    auto l = sstore::makeNewLineCmd(scr_, "u1", vnbase::GenTarnUUID(), "", StateOfSize(size));
    // Guards the test's own arithmetic: if the serialised form gained a space, the sizes below
    // would no longer sit on the boundary.
    ASSERT_EQ(dbutil::QuickJson(l->LineState).size(), size);
    errs::Error e = sstore::InsertLine(c_, l.get(), nullptr);
    EXPECT_EQ(!e, ok) << size;
    if (e) { EXPECT_EQ(e.message(), "linestate exceeds maxsize, size[4097] max[4096]"); }

    // A fresh line on each pass starts with an empty state, so the refused update can be seen to
    // leave {} in place.
    auto small = sstore::AddCommentLine(c_, scr_, "u1", "x");
    ASSERT_TRUE(small.ok());
    e = sstore::UpdateLineState(c_, scr_, (*small)->LineId, StateOfSize(size));
    EXPECT_EQ(!e, ok) << size;
    if (e) {
      EXPECT_EQ(e.message(), "linestate for line[" + scr_ + ":" + (*small)->LineId +
                                 "] exceeds maxsize, size[4097] max[4096]");
      EXPECT_EQ(Scalar("SELECT linestate FROM line WHERE lineid = ?", (*small)->LineId), "{}");
    } else {
      EXPECT_EQ(Scalar("SELECT length(linestate) FROM line WHERE lineid = ?", (*small)->LineId), "4096");
    }
  }
}

// Each record passes the checks that come before the one under test: the numbered line has an id,
// for example, so only its number can be refused. The same good line gives the command error when
// paired with a bad command, although its screen does not exist, so arguments are checked before
// the screen is looked up.
TEST_F(LinesTest, InsertLineChecks) {
  sstore::LineType noId;
  sstore::LineType numbered;
  numbered.LineId = "l1";
  numbered.LineNum = 3;
  sstore::LineType good;
  good.LineId = "l2";
  good.ScreenId = "no-such-screen";
  sstore::CmdType noScreenCmd;
  struct Case {
    sstore::LineType* line;
    sstore::CmdType* cmd;
    std::string want;
  } cases[] = {
      {nullptr, nullptr, "line cannot be nil"},
      {&noId, nullptr, "line must have lineid set"},
      {&numbered, nullptr, "line should not hage linenum set"},
      {&good, &noScreenCmd, "cmd should have screenid set"},
      {&good, nullptr, "screen not found, cannot insert line[no-such-screen]"},
  };
  for (const auto& tc : cases) {
    errs::Error e = sstore::InsertLine(c_, tc.line, tc.cmd);
    ASSERT_TRUE(e) << tc.want;
    EXPECT_EQ(e.message(), tc.want);
  }
  // A refused insert must leave no row behind.
  EXPECT_EQ(Count("SELECT count(*) FROM line"), 0);
}

TEST_F(LinesTest, LineMakersAndInsertedRows) {
  auto text = sstore::makeNewLineText(scr_, "u1", "a comment");
  // The makers leave the number at 0 because InsertLine refuses a line that already has one and
  // assigns it itself.
  EXPECT_EQ(text->LineNum, 0);
  EXPECT_EQ(text->LineType, "text");
  EXPECT_TRUE(text->LineLocal);
  EXPECT_EQ(text->LineId.size(), 36u);
  std::string js = sstore::ToJson(*text);
  // A new line has a content height of -1, which keeps it distinct from a real height of 0.
  EXPECT_NE(js.find("\"contentheight\":-1"), std::string::npos) << js;
  EXPECT_NE(js.find("\"linestate\":{}"), std::string::npos) << js;
  auto ai = sstore::makeNewLineOpenAI(scr_, "u1", "lid");
  EXPECT_EQ(ai->Renderer, "openai");
  EXPECT_EQ(ai->LineType, "openai");

  sstore::CmdType cmd;
  cmd.ScreenId = scr_;
  cmd.LineId = vnbase::GenTarnUUID();
  cmd.Status = "running";
  // Only TermOpts is filled in. The insert copies it to OrigTermOpts, both in the caller's record
  // and in the stored row, and both are checked below.
  cmd.TermOpts = {25, 80, true, 2048};
  auto l = sstore::AddCmdLine(c_, scr_, "u1", &cmd, "markdown", sstore::LineStateMap{{"a", 1}});
  ASSERT_TRUE(l.ok()) << l.error().message();
  EXPECT_EQ(cmd.OrigTermOpts, cmd.TermOpts);
  auto [line, rcmd, err] = sstore::GetLineCmdByLineId(c_, scr_, cmd.LineId);
  ASSERT_FALSE(err);
  ASSERT_TRUE(line && rcmd);
  EXPECT_EQ(line->Renderer, "markdown");
  EXPECT_EQ(line->LineNum, 1);
  // Comparing the JSON of the returned line with that of the line read back covers every
  // serialised field at once, including the number assigned during the insert.
  EXPECT_EQ(sstore::ToJson(*line), sstore::ToJson(**l));
  EXPECT_EQ(rcmd->OrigTermOpts, (sstore::TermOpts{25, 80, true, 2048}));

  auto comment = sstore::AddCommentLine(c_, scr_, "u1", "x");
  auto [tl, tcmd, terr] = sstore::GetLineCmdByLineId(c_, scr_, (*comment)->LineId);
  EXPECT_TRUE(tl && !tcmd && !terr);
  auto [ml, mcmd, merr] = sstore::GetLineCmdByLineId(c_, scr_, "nope");
  EXPECT_TRUE(!ml && !mcmd && !merr);

  auto sl = sstore::GetScreenLinesById(c_, scr_);
  ASSERT_TRUE(sl.ok() && *sl);
  ASSERT_EQ((*sl)->Lines->size(), 2u);
  EXPECT_EQ((*sl)->Lines->at(0)->LineNum, 1);
  EXPECT_EQ((*sl)->Cmds->size(), 1u);
  auto none = sstore::GetScreenLinesById(c_, "nope");
  ASSERT_TRUE(none.ok());
  // A missing screen is a successful result holding a null pointer, so callers must test the
  // pointer as well as ok().
  EXPECT_EQ(*none, nullptr);
}

TEST_F(LinesTest, SettersOfOneLine) {
  auto l = *sstore::AddCommentLine(c_, scr_, "u1", "x");
  // The column keeps the number 3, while the line read back exposes only a true or false Star.
  ASSERT_FALSE(sstore::UpdateLineStar(c_, scr_, l->LineId, 3));
  ASSERT_FALSE(sstore::UpdateLineHeight(c_, scr_, l->LineId, 120));
  ASSERT_FALSE(sstore::UpdateLineRenderer(c_, scr_, l->LineId, "image"));
  ASSERT_FALSE(sstore::SetLineArchivedById(c_, scr_, l->LineId, true));
  EXPECT_EQ(Scalar("SELECT star FROM line WHERE lineid = ?", l->LineId), "3");
  auto got = *sstore::GetLineById(c_, scr_, l->LineId);
  EXPECT_TRUE(got->Star);
  EXPECT_EQ(got->ContentHeight, 120);
  EXPECT_EQ(got->Renderer, "image");
  EXPECT_TRUE(got->Archived);
  // A missing line changes nothing and is no error.
  EXPECT_FALSE(sstore::UpdateLineHeight(c_, scr_, "nope", 1));

  // A web-shared screen queues the changes.
  Exec("UPDATE screen SET sharemode = 'web'");
  // The query below covers the whole queue, so it also shows that the setters called before the
  // switch to web sharing left no entry. The inner ORDER BY makes the joined text follow the order
  // of queueing.
  ASSERT_FALSE(sstore::UpdateLineHeight(c_, scr_, l->LineId, 5));
  ASSERT_FALSE(sstore::SetLineArchivedById(c_, scr_, l->LineId, false));
  EXPECT_EQ(Scalar("SELECT group_concat(updatetype) FROM (SELECT updatetype FROM screenupdate ORDER BY updateid)"),
            "line:new,pty:pos");
}

TEST_F(LinesTest, FindLineIdByArg) {
  // Starting at 12 makes the number differ from the line's position, so an argument of 12 can only
  // match by line number.
  Exec("UPDATE screen SET nextlinenum = 12");
  auto l12 = *sstore::AddCommentLine(c_, scr_, "u1", "x");
  auto other = *sstore::AddCommentLine(c_, scr_, "u1", "y");
  struct Case {
    std::string arg, want;
  } cases[] = {
      {"12", l12->LineId},
      {"+12", l12->LineId},
      {"13", other->LineId},
      {"-3", ""},
      {"0", ""},
      {"99999999999999999999", ""},
      {l12->LineId.substr(0, 8), l12->LineId},
      {l12->LineId.substr(0, 7), ""},
      {l12->LineId.substr(0, 9), ""},
      {l12->LineId, l12->LineId},
      {"%%%%%%%%", ""},
      {"'; DROP TABLE line; --", ""},
  };
  for (const auto& tc : cases) {
    auto id = sstore::FindLineIdByArg(c_, scr_, tc.arg);
    // An argument that matches nothing, even one too large for a 64-bit number, gives an empty id
    // and not an error. A prefix must be exactly 8 characters: 7 or 9 find nothing. The eight
    // percent signs have the right length but match no line, so they do not act as wildcards.
    ASSERT_TRUE(id.ok()) << tc.arg;
    EXPECT_EQ(*id, tc.want) << tc.arg;
  }
  EXPECT_EQ(Count("SELECT count(*) FROM line"), 2);
  ASSERT_FALSE(sstore::SetLineArchivedById(c_, scr_, other->LineId, true));
  auto items = sstore::GetLineResolveItems(c_, scr_);
  ASSERT_TRUE(items.ok());
  ASSERT_EQ(items->size(), 2u);
  EXPECT_EQ((*items)[0].Num, 12);
  EXPECT_FALSE((*items)[0].Hidden);
  EXPECT_EQ((*items)[1].Id, other->LineId);
  EXPECT_TRUE((*items)[1].Hidden);
}

TEST_F(LinesTest, ArchiveScreenLinesKeepsRunningCommands) {
  auto text = *sstore::AddCommentLine(c_, scr_, "u1", "x");
  std::map<std::string, bool> want;
  want[text->LineId] = true;
  // A detached command counts as still running and keeps its line visible. The text line has no
  // command and is archived like the finished ones.
  for (auto [status, archived] : {std::pair{"running", false}, {"detached", false}, {"done", true},
                                  {"error", true}, {"hangup", true}}) {
    want[AddCmd(scr_, status)->LineId] = archived;
  }
  auto u = sstore::ArchiveScreenLines(c_, scr_);
  ASSERT_TRUE(u.ok()) << u.error().message();
  ASSERT_TRUE((*u)->ScreenLines);
  // The update carries all six lines, archived or not, so a client can refresh each one.
  ASSERT_EQ((*u)->ScreenLines->Lines->size(), want.size());
  for (const auto& l : *(*u)->ScreenLines->Lines) EXPECT_EQ(l->Archived, want[l->LineId]) << l->LineId;
  // Unlike GetScreenLinesById, archiving reports a missing screen as an error.
  auto missing = sstore::ArchiveScreenLines(c_, "nope");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "screen does not exist");
}

TEST_F(LinesTest, PurgeScreenLinesAndTheCleanUp) {
  // Empty screen: the screen, an empty list, no markers, numbering reset.
  Exec("UPDATE screen SET nextlinenum = 5");
  auto empty = sstore::PurgeScreenLines(c_, scr_);
  ASSERT_TRUE(empty.ok());
  ASSERT_EQ((*empty)->Screens.size(), 1u);
  EXPECT_TRUE((*empty)->Screens[0]->Full);
  EXPECT_EQ((*empty)->Screens[0]->NextLineNum, 1);
  ASSERT_TRUE((*empty)->ScreenLines && (*empty)->ScreenLines->Lines);
  EXPECT_TRUE((*empty)->ScreenLines->Lines->empty());

  // One command is still running on purpose: clearing a screen removes its line too, whereas
  // archiving would keep it.
  auto c1 = AddCmd(scr_, "done"), c2 = AddCmd(scr_, "running");
  auto text = *sstore::AddCommentLine(c_, scr_, "u1", "x");
  for (const auto& l : {c1, c2}) ASSERT_FALSE(sstore::CreateCmdPtyFile(c_, scr_, l->LineId, 1000));
  AddHistory(c1->LineId);
  // Another screen's command stays.
  std::string scr2 = NewScreen(sess_);
  auto keep = AddCmd(scr2);

  auto u = sstore::PurgeScreenLines(c_, scr_);
  ASSERT_TRUE(u.ok()) << u.error().message();
  // The rows are gone, so the update names each deleted line by a marker with its id, its screen
  // and Remove set.
  std::set<std::string> markers;
  for (const auto& l : *(*u)->ScreenLines->Lines) {
    EXPECT_TRUE(l->Remove);
    EXPECT_EQ(l->ScreenId, scr_);
    markers.insert(l->LineId);
  }
  EXPECT_EQ(markers, (std::set<std::string>{c1->LineId, c2->LineId, text->LineId}));
  EXPECT_EQ(Count("SELECT count(*) FROM line WHERE screenid = ?", scr_), 0);
  EXPECT_EQ(Count("SELECT count(*) FROM history WHERE screenid = ?", scr_), 0);

  // Line and history rows are already gone when the call returns, but commands and files follow in
  // the background. Without this wait the checks below would race with the clean-up.
  sstore::WaitStoreTasks();
  EXPECT_EQ(Count("SELECT count(*) FROM cmd WHERE screenid = ?", scr_), 0);
  EXPECT_FALSE(std::filesystem::exists(OutFile(c1->LineId)));
  EXPECT_FALSE(std::filesystem::exists(OutFile(c2->LineId)));
  EXPECT_EQ(Count("SELECT count(*) FROM cmd WHERE screenid = ?", scr2), 1);
  (void)keep;

  // A command row left behind by an earlier failed clean-up goes with the next clear.
  auto orphan = AddCmd(scr_, "done");
  // Deleting only the line row leaves a command without a line. The screen has no lines at this
  // point, so the clean-up must run even for an empty screen and must pick commands by their lack
  // of a line, not from a list of just-purged ids.
  Exec("DELETE FROM line WHERE lineid = '" + orphan->LineId + "'");
  ASSERT_TRUE(sstore::PurgeScreenLines(c_, scr_).ok());
  sstore::WaitStoreTasks();
  EXPECT_EQ(Count("SELECT count(*) FROM cmd WHERE screenid = ?", scr_), 0);
}

TEST_F(LinesTest, PurgeLinesByIds) {
  auto withFile = AddCmd(scr_, "done"), noFile = AddCmd(scr_, "done"), stuck = AddCmd(scr_, "done");
  ASSERT_FALSE(sstore::CreateCmdPtyFile(c_, scr_, withFile->LineId, 1000));
  AddHistory(withFile->LineId);
  AddHistory(stuck->LineId);
  // Ids that match no line, including one shaped like a path, do not fail the call or stop the
  // others. Of three lines only the stuck one stays, with its command and history.
  ASSERT_FALSE(sstore::PurgeLinesByIds(c_, scr_, {withFile->LineId, noFile->LineId, "not-a-line", "../../x"}));
  EXPECT_FALSE(std::filesystem::exists(OutFile(withFile->LineId)));
  EXPECT_EQ(Count("SELECT count(*) FROM line WHERE screenid = ?", scr_), 1);
  EXPECT_EQ(Count("SELECT count(*) FROM cmd WHERE screenid = ?", scr_), 1);
  EXPECT_EQ(Count("SELECT count(*) FROM history WHERE screenid = ?", scr_), 1);

  // Files go only after the rows are committed: a purge that rolls back keeps its rows and its
  // files, and a file that cannot be removed afterwards (here a folder in its place) is only
  // logged, the rows being gone for good.
  ASSERT_EQ(mkdir(OutFile(stuck->LineId).c_str(), 0700), 0);
  std::ofstream(OutFile(stuck->LineId) + "/inside") << "x";
  // The trigger makes the command delete fail. The line and history rows must then survive as
  // well, which shows that all three deletes share one transaction.
  Exec("CREATE TRIGGER failcmd BEFORE DELETE ON cmd BEGIN SELECT RAISE(ABORT, 'injected'); END");
  EXPECT_TRUE(sstore::PurgeLinesByIds(c_, scr_, {stuck->LineId}));
  EXPECT_EQ(Count("SELECT count(*) FROM line WHERE lineid = ?", stuck->LineId), 1);
  EXPECT_EQ(Count("SELECT count(*) FROM cmd WHERE lineid = ?", stuck->LineId), 1);
  EXPECT_EQ(Count("SELECT count(*) FROM history WHERE lineid = ?", stuck->LineId), 1);
  EXPECT_TRUE(std::filesystem::exists(OutFile(stuck->LineId) + "/inside"));
  Exec("DROP TRIGGER failcmd");
  // With the trigger gone the purge reports success although the non-empty folder cannot be
  // removed as a file.
  EXPECT_FALSE(sstore::PurgeLinesByIds(c_, scr_, {stuck->LineId}));
  EXPECT_EQ(Count("SELECT count(*) FROM line WHERE lineid = ?", stuck->LineId), 0);
  EXPECT_FALSE(sstore::PurgeLinesByIds(c_, scr_, {}));

  // On a shared screen each purged id queues its deletion.
  Exec("UPDATE screen SET sharemode = 'web'");
  // Clears the folder standing in for the output file, so the next purge meets no leftover at that
  // path.
  std::filesystem::remove_all(OutFile(stuck->LineId));
  // The line was already deleted above, yet the deletion is still queued: the entry follows the id
  // passed in, not a row found.
  ASSERT_FALSE(sstore::PurgeLinesByIds(c_, scr_, {stuck->LineId}));
  EXPECT_EQ(Scalar("SELECT group_concat(updatetype) FROM screenupdate WHERE lineid = ?", stuck->LineId), "line:del");
}

}  // namespace
