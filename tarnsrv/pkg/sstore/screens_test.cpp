/*
 * Drives the screen operations through a database-backed workspace and checks what each call
 * returns, what the rows hold afterwards and, for purges, which folders remain. A test makes a
 * session and screens with the fixture's helpers, runs the operation with the context c_, then
 * compares the returned record or model update with values read back by SQL. Steps inside a test
 * build on each other: names, indexes and the active screen depend on what was created or archived
 * before, so reordering them changes the expected values. An errs::Error is true when it holds a
 * failure, so ASSERT_FALSE around a call that returns one demands success.
 */
#include "tarnsrv/pkg/sstore/screens.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <vector>

#include "tarnsrv/pkg/sstore/fileops.h"
#include "tarnsrv/pkg/sstore/screenupdate.h"
#include "tarnsrv/pkg/sstore/workspacetest.h"

namespace {

using sstore_test::WorkspaceTest;

TEST(FmtUniqueName, Cases) {
  // The start index matters only when name is empty: with start 3 and s1 to s3 taken, s3 is tried
  // first and s4 is the answer. A given name gets its suffixes from 2 whatever start says, so main
  // with main and main-2 taken becomes main-3. Percent signs in a given name are plain text, and
  // the comparison is case-sensitive, so Main is free beside main.
  struct Case {
    std::string name, pattern;
    int64_t start;
    std::vector<std::string> taken;
    std::string want;
  } cases[] = {
      {"", "s%d", 3, {"s1", "s2"}, "s3"},
      {"", "s%d", 3, {"s1", "s2", "s3"}, "s4"},
      {"", "workspace-%d", 1, {}, "workspace-1"},
      {"main", "s%d", 1, {"other"}, "main"},
      {"main", "s%d", 1, {"main", "main-2"}, "main-3"},
      {"50%", "s%d", 1, {"50%"}, "50%-2"},
      {"%d", "s%d", 1, {"%d"}, "%d-2"},
      {"Main", "s%d", 1, {"main"}, "Main"},
  };
  for (const auto& tc : cases) {
    EXPECT_EQ(sstore::fmtUniqueName(tc.name, tc.pattern, tc.start, tc.taken), tc.want) << tc.name;
  }
}

TEST_F(WorkspaceTest, NewScreensAreNamedIndexedAndPointAtTheLocalRemote) {
  std::string sess = NewSession();
  std::string s1 = NewScreen(sess, "", true);
  auto sc = Screen(s1);
  ASSERT_TRUE(sc);
  EXPECT_EQ(sc->Name, "s1");
  EXPECT_EQ(sc->ScreenIdx, 1);
  EXPECT_EQ(sc->NextLineNum, 1);
  EXPECT_EQ(sc->FocusType, "input");
  EXPECT_EQ(sc->ShareMode, "local");
  EXPECT_TRUE(sc->Full);
  EXPECT_EQ(sc->WebShareOpts, nullptr);
  EXPECT_EQ(sc->CurRemote.RemoteId, Scalar("SELECT remoteid FROM remote WHERE remotealias = 'local'"));
  EXPECT_EQ(ActiveScreen(sess), s1);

  NewScreen(sess);                                      // s2
  std::string named = NewScreen(sess, "s3");           // given names are taken as they come
  EXPECT_EQ(Screen(NewScreen(sess))->Name, "s4");      // the rule's s4 is free (index 4)
  std::string dup = NewScreen(sess, "s1");             // even a name already in use
  EXPECT_EQ(Screen(dup)->Name, "s1");
  // The open screens now have the indexes 1, 2, 4 and 5. The next name therefore tells the highest
  // index plus one, s6, from the number of open screens plus one, which would give s5, a name that
  // is free as well.
  auto arch = sstore::ArchiveScreen(c_, sess, named);
  ASSERT_TRUE(arch.ok()) << arch.error().message();
  // Archived names do not count: s3 is archived, the next index is 6 and "s6" is free.
  EXPECT_EQ(Screen(NewScreen(sess))->Name, "s6");

  auto all = sstore::GetSessionScreens(c_, sess);
  ASSERT_TRUE(all.ok());
  std::vector<std::string> order;
  for (const auto& s : *all) order.push_back(s->Name);
  // The duplicate s1 has index 5 and so stands behind s4. The archived s3 comes last although
  // archiving sets its index to 0, so sorting by index alone would put it first.
  EXPECT_EQ(order, (std::vector<std::string>{"s1", "s2", "s4", "s1", "s6", "s3"}));
}

TEST_F(WorkspaceTest, InsertScreenFailures) {
  std::string sess = NewSession();
  std::string archivedSess = NewSession("w2", true);
  std::string s1 = NewScreen(sess);
  // The options are made in the loop: g++ 12 takes the members of an aggregate case table that
  // holds them for possibly uninitialised.
  struct Case {
    std::string session;
    std::string baseScreen;
    bool copyRemote, copyCwd;
    std::string want;
  };
  // The third case asks for a copy without a base screen and fails on the options. The fourth
  // names one, so it gets past that check and fails on the lookup instead.
  const std::vector<Case> cases = {
      {"no-such-session", "", false, false, "cannot create screen, no session found (or session archived)"},
      {archivedSess, "", false, false, "cannot create screen, no session found (or session archived)"},
      {sess, "", true, false, "invalid screen create opts, copy option with no base screen specified"},
      {sess, "no-such-screen", false, true, "cannot create screen, base screen not found"},
  };
  for (const auto& tc : cases) {
    sstore::ScreenCreateOpts opts;
    opts.BaseScreenId = tc.baseScreen;
    opts.CopyRemote = tc.copyRemote;
    opts.CopyCwd = tc.copyCwd;
    auto u = sstore::InsertScreen(c_, tc.session, "", opts, false);
    ASSERT_FALSE(u.ok());
    EXPECT_EQ(u.error().message(), tc.want);
  }
  // A copy flag together with an existing base screen is accepted. This is the second and last
  // screen the test creates.
  auto ok = sstore::InsertScreen(c_, sess, "", {s1, false, false, true}, false);
  EXPECT_TRUE(ok.ok());
  // A new screen has to point at the local remote, so without that row even default options fail.
  // This step comes last because no insert could succeed after it.
  Exec("DELETE FROM remote WHERE remotealias = 'local'");
  auto u = sstore::InsertScreen(c_, sess, "", {}, false);
  ASSERT_FALSE(u.ok());
  EXPECT_EQ(u.error().message(), "cannot create screen, no local remote found");
  // The two rows are s1 and the accepted copy, so none of the refused inserts left a row behind.
  EXPECT_EQ(Count("SELECT count(*) FROM screen"), 2);
}

// Sessions with open screens s1, s2, s3 where the second is active: which screen takes over.
TEST_F(WorkspaceTest, ArchiveAndPurgeChooseTheNextActiveScreen) {
  // Archiving and purging choose differently: with s2 active, archiving it hands over to s1, but
  // purging it hands over to s3. Purging the active s3, which has no screen after it, falls back
  // to s2. When the target is not the active screen, the session keeps the one it has.
  struct Case {
    const char* op;
    int target;  // 0-based among s1..s3
    int active;
    int wantActive;  // -1: unchanged
  } cases[] = {
      {"archive", 1, 1, 0},
      {"purge", 1, 1, 2},
      {"purge", 2, 2, 1},
      {"purge", 0, 0, 1},
      {"archive", 2, 1, -1},
      {"purge", 2, 1, -1},
  };
  for (const auto& tc : cases) {
    std::string sess = NewSession();
    // A braced list is evaluated from left to right, so ids[0] is s1, ids[1] is s2 and ids[2] is
    // s3, as the case table assumes.
    std::vector<std::string> ids = {NewScreen(sess), NewScreen(sess), NewScreen(sess)};
    // Sets the active screen explicitly, so that a case does not depend on which screen creation
    // left active.
    ASSERT_TRUE(sstore::SwitchScreenById(c_, sess, ids[tc.active]).ok());
    errs::Result<sstore::UpdatePtr> u = std::string(tc.op) == "archive" ? sstore::ArchiveScreen(c_, sess, ids[tc.target])
                                                                         : sstore::PurgeScreen(c_, ids[tc.target], false);
    ASSERT_TRUE(u.ok()) << u.error().message();
    // Both operations return the general UpdatePtr. The cast yields null for another kind of
    // update, so it is checked before its members are read.
    auto mu = std::dynamic_pointer_cast<sstore::ModelUpdate>(*u);
    ASSERT_TRUE(mu);
    std::string want = tc.wantActive < 0 ? ids[tc.active] : ids[tc.wantActive];
    EXPECT_EQ(ActiveScreen(sess), want) << tc.op << " " << tc.target;
    // The session is part of the update only when its active screen changed. It is then a partial
    // record, with Full unset.
    EXPECT_EQ(mu->Sessions.size(), tc.wantActive < 0 ? 0u : 1u);
    if (!mu->Sessions.empty()) {
      EXPECT_EQ(mu->Sessions[0]->ActiveScreenId, want);
      EXPECT_FALSE(mu->Sessions[0]->Full);
    }
    ASSERT_EQ(mu->Screens.size(), 1u);
    if (std::string(tc.op) == "purge") {
      // A purged screen is reported as a removal marker: the ids and the Remove flag are set,
      // while other fields such as the name stay empty because the row is gone.
      EXPECT_TRUE(mu->Screens[0]->Remove);
      EXPECT_EQ(mu->Screens[0]->SessionId, sess);
      EXPECT_EQ(mu->Screens[0]->Name, "");
    } else {
      EXPECT_TRUE(mu->Screens[0]->Archived);
      // Archiving takes the screen out of the tab order by setting its index to 0. New screens
      // start at 1, so 0 does not collide with an open one.
      EXPECT_EQ(mu->Screens[0]->ScreenIdx, 0);
      EXPECT_GT(mu->Screens[0]->ArchivedTs, 0);
    }
  }
}

TEST_F(WorkspaceTest, TheLastOpenScreenStays) {
  std::string sess = NewSession();
  std::string s1 = NewScreen(sess), s2 = NewScreen(sess);
  ASSERT_TRUE(sstore::ArchiveScreen(c_, sess, s2).ok());
  // Only s1 is open at this point. Purging s2 is refused too, although s2 is archived: the guard
  // looks at how many open screens the session has, not at whether the target is one of them. Each
  // call has to fail, so the cases leave the state as it was for the next one.
  struct Case {
    std::function<errs::Error()> op;
    std::string want;
  } cases[] = {
      {[&] { return sstore::ArchiveScreen(c_, sess, s1).error(); }, "cannot archive the last screen in a session"},
      {[&] { return sstore::PurgeScreen(c_, s1, false).error(); }, "cannot purge the last screen in a session"},
      {[&] { return sstore::PurgeScreen(c_, s2, false).error(); }, "cannot purge the last screen in a session"},
      {[&] { return sstore::ArchiveScreen(c_, "other", s1).error(); }, "cannot close screen (not found)"},
      {[&] { return sstore::PurgeScreen(c_, "nope", false).error(); }, "cannot purge screen (not found)"},
      {[&] { return sstore::UnArchiveScreen(c_, sess, s1); }, "cannot re-open screen (not found or not archived)"},
      {[&] { return sstore::SwitchScreenById(c_, "sess9", s1).error(); },
       "cannot switch to screen, screen=" + s1 + " does not exist in session=sess9"},
  };
  for (const auto& tc : cases) {
    errs::Error e = tc.op();
    ASSERT_TRUE(e) << tc.want;
    EXPECT_EQ(e.message(), tc.want);
  }
  EXPECT_EQ(Count("SELECT count(*) FROM screen"), 2);

  // Archiving an archived screen changes nothing and still reports it.
  int64_t ts = Screen(s2)->ArchivedTs;
  // s1 is the only open screen, yet this call succeeds, so the check for an already archived
  // screen comes before the last-screen guard.
  auto again = sstore::ArchiveScreen(c_, sess, s2);
  ASSERT_TRUE(again.ok());
  auto mu = std::dynamic_pointer_cast<sstore::ModelUpdate>(*again);
  ASSERT_EQ(mu->Screens.size(), 1u);
  // No session is reported, as archiving s2 a second time cannot change the active screen.
  EXPECT_TRUE(mu->Sessions.empty());
  EXPECT_EQ(Screen(s2)->ArchivedTs, ts);

  // Re-opening puts it last and keeps the archive time.
  std::string s3 = NewScreen(sess);
  ASSERT_FALSE(sstore::UnArchiveScreen(c_, sess, s2));
  // The expected index is relative to s3, which was created while s2 was archived: s2 does not get
  // its old place back but goes behind s3.
  EXPECT_EQ(Screen(s2)->ScreenIdx, Screen(s3)->ScreenIdx + 1);
  EXPECT_FALSE(Screen(s2)->Archived);
  EXPECT_EQ(Screen(s2)->ArchivedTs, ts);
}

TEST_F(WorkspaceTest, SwitchInsertAndSessionPurgeUpdates) {
  std::string sess = NewSession();
  std::string s1 = NewScreen(sess);
  auto ins = sstore::InsertScreen(c_, sess, "logs", {}, true);
  ASSERT_TRUE(ins.ok());
  ASSERT_EQ((*ins)->Screens.size(), 1u);
  ASSERT_EQ((*ins)->Sessions.size(), 1u);
  std::string s2 = (*ins)->Screens[0]->ScreenId;
  EXPECT_EQ((*ins)->Sessions[0]->ActiveScreenId, s2);
  // Activating a new screen changes the session's active screen but does not ask the client to
  // change sessions. Only the switch below sets ActiveSessionId.
  EXPECT_EQ((*ins)->ActiveSessionId, "");

  auto sw = sstore::SwitchScreenById(c_, sess, s1);
  ASSERT_TRUE(sw.ok());
  EXPECT_EQ((*sw)->ActiveSessionId, sess);
  ASSERT_EQ((*sw)->Sessions.size(), 1u);
  EXPECT_EQ((*sw)->Sessions[0]->ActiveScreenId, s1);
  EXPECT_TRUE((*sw)->Screens.empty());

  // Inside a session's purge no guard applies and nothing is returned.
  ASSERT_TRUE(sstore::PurgeScreen(c_, s2, false).ok());
  // s1 is now the session's only screen and also its active one, which an ordinary purge would
  // refuse. With sessionDel set it goes through, and the result is a success that holds a null
  // pointer, so callers must check the pointer before using it.
  auto last = sstore::PurgeScreen(c_, s1, true);
  ASSERT_TRUE(last.ok()) << last.error().message();
  EXPECT_EQ(*last, nullptr);
  EXPECT_EQ(Count("SELECT count(*) FROM screen WHERE sessionid = ?", sess), 0);
}

TEST_F(WorkspaceTest, PurgeScreenRemovesItsRowsAndFolderOnly) {
  std::string sess = NewSession();
  std::string keep = NewScreen(sess), gone = NewScreen(sess);
  auto l1 = AddCmd(gone), l2 = AddCmd(keep);
  ASSERT_TRUE(l1 && l2);
  ASSERT_FALSE(sstore::CreateCmdPtyFile(c_, gone, l1->LineId, 1000));
  ASSERT_FALSE(sstore::CreateCmdPtyFile(c_, keep, l2->LineId, 1000));
  // The history row is written by hand so that the purge has one to delete. Without it the zero
  // count for history below would prove nothing.
  ASSERT_FALSE(Insert("history", sqldb::Row{{"historyid", vnbase::GenTarnUUID()}, {"ts", int64_t(1)}, {"userid", ""},
                                            {"sessionid", sess}, {"screenid", gone}, {"lineid", l1->LineId},
                                            {"remoteownerid", ""}, {"remoteid", ""}, {"remotename", ""},
                                            {"haderror", false}, {"cmdstr", "ls"}}));
  std::string goneDir = *vnbase::EnsureScreenDir(gone);
  std::string keepDir = *vnbase::EnsureScreenDir(keep);
  // Confirms that the output file exists beforehand, so that the missing folder later is the work
  // of the purge.
  ASSERT_TRUE(std::filesystem::exists(goneDir + "/" + l1->LineId + ".ptyout.cf"));

  ASSERT_TRUE(sstore::PurgeScreen(c_, gone, false).ok());
  // A table name cannot be a bound parameter, so it is joined into the text from this fixed list,
  // while the screen id is bound.
  for (const char* table : {"screen", "line", "cmd", "history"}) {
    EXPECT_EQ(Count(std::string("SELECT count(*) FROM ") + table + " WHERE screenid = ?", gone), 0) << table;
  }
  EXPECT_EQ(Count("SELECT count(*) FROM line WHERE screenid = ?", keep), 1);
  EXPECT_FALSE(std::filesystem::exists(goneDir));
  EXPECT_TRUE(std::filesystem::exists(keepDir + "/" + l2->LineId + ".ptyout.cf"));
}

// A screen row whose id is no UUID (a damaged or hand-edited database) is purged, and no path
// is built from its id: the folder next to the screens' folder survives.
TEST_F(WorkspaceTest, PurgeNeverRemovesPathsOutsideTheScreenFolder) {
  std::string sess = NewSession();
  NewScreen(sess);
  std::string victim = home_ + "/victim";
  ASSERT_EQ(mkdir(victim.c_str(), 0700), 0);
  sstore::ScreenType bad;
  bad.SessionId = sess;
  // Joined to the path of the screens' folder, this id would lead one level up and into the victim
  // folder made above.
  bad.ScreenId = "../victim";
  bad.ShareMode = "local";
  ASSERT_FALSE(Insert("screen", bad.ToMap()));
  NewScreen(sess);
  ASSERT_TRUE(sstore::PurgeScreen(c_, "../victim", false).ok());
  EXPECT_TRUE(std::filesystem::exists(victim));
  EXPECT_EQ(Count("SELECT count(*) FROM screen WHERE screenid = '../victim'"), 0);
}

TEST_F(WorkspaceTest, PurgingASharedScreenLeavesOnlyItsDeletion) {
  std::string sess = NewSession();
  std::string s1 = NewScreen(sess), s2 = NewScreen(sess);
  // The share mode has to be set before the command is added, because changes are queued only for
  // a screen that is web-shared at that moment. Adding the line then queues line:new, which brings
  // pty:pos with it.
  Exec("UPDATE screen SET sharemode = 'web', webshareopts = '{\"sharename\":\"a\",\"viewkey\":\"k\"}' WHERE screenid = '" + s2 + "'");
  auto l = AddCmd(s2);
  ASSERT_TRUE(l);
  EXPECT_EQ(Count("SELECT count(*) FROM screenupdate WHERE screenid = ?", s2), 2);  // line:new, pty:pos
  // Records an upload position so that the purge has one to drop. This writes only to webptypos
  // and queues nothing.
  ASSERT_FALSE(sstore::SetWebPtyPos(c_, s2, l->LineId, 10));
  auto arch = sstore::ArchiveScreen(c_, sess, s2);
  ASSERT_FALSE(arch.ok());
  EXPECT_EQ(arch.error().message(), "cannot archive screen while web-sharing.  stop web-sharing before trying to archive.");
  ASSERT_TRUE(sstore::PurgeScreen(c_, s2, false).ok());
  // group_concat would list every entry left for the screen, so this exact text means there is
  // just one. The purge has to clear the queue before it adds screen:del, since the other order
  // would delete that entry too.
  EXPECT_EQ(Scalar("SELECT group_concat(updatetype) FROM screenupdate WHERE screenid = ?", s2), "screen:del");
  EXPECT_EQ(Count("SELECT count(*) FROM webptypos"), 0);
  (void)s1;
}

TEST_F(WorkspaceTest, UpdateScreenEditMap) {
  std::string sess = NewSession();
  std::string s1 = NewScreen(sess);
  auto u = sstore::UpdateScreen(c_, s1,
                                sstore::EditMap{{"anchorline", int64_t(7)},
                                                {"anchoroffset", int64_t(3)},
                                                {"selectedline", int64_t(2)},
                                                {"focustype", std::string("cmd")},
                                                {"tabcolor", std::string("red")},
                                                {"tabicon", std::string("x")},
                                                {"pterm", std::string("25x80")},
                                                {"name", std::string("it's")}});
  ASSERT_TRUE(u.ok()) << u.error().message();
  const auto& sc = **u;
  EXPECT_EQ(sc.Anchor, (sstore::ScreenAnchorType{7, 3}));
  EXPECT_EQ(sc.SelectedLine, 2);
  EXPECT_EQ(sc.FocusType, "cmd");
  EXPECT_EQ(sc.ScreenOpts, (sstore::ScreenOptsType{"red", "x", "25x80"}));
  EXPECT_EQ(sc.Name, "it's");
  // Both anchor keys end up in one JSON column. The column is read directly to check the stored
  // form as well as the returned record.
  EXPECT_EQ(Scalar("SELECT anchor FROM screen WHERE screenid = ?", s1), R"({"anchorline":7,"anchoroffset":3})");

  // Keys select fixed statements: unknown keys, however they read, change nothing.
  std::string before = sstore::ToJson(*Screen(s1));
  auto none = sstore::UpdateScreen(c_, s1,
                                   sstore::EditMap{{"name = 'x', sharemode", std::string("web")},
                                                   {"sharemode", std::string("web")},
                                                   {"screenidx", int64_t(9)}});
  ASSERT_TRUE(none.ok());
  // Comparing the whole record as JSON catches a change in any serialized field, not just in those
  // the unknown keys name.
  EXPECT_EQ(sstore::ToJson(**none), before);

  // A share name for a screen that is not shared fails and takes the other keys with it.
  auto bad = sstore::UpdateScreen(c_, s1, sstore::EditMap{{"name", std::string("new")}, {"sharename", std::string("s")}});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "cannot set sharename, screen is not web-shared");
  EXPECT_EQ(Screen(s1)->Name, "it's");

  auto missing = sstore::UpdateScreen(c_, "nope", sstore::EditMap{{"name", std::string("x")}});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "screen not found");

  // A shared screen takes its share name and queues its updates.
  Exec("UPDATE screen SET sharemode = 'web', webshareopts = '{\"sharename\":\"a\",\"viewkey\":\"k\"}' WHERE screenid = '" + s1 + "'");
  auto shared = sstore::UpdateScreen(c_, s1, sstore::EditMap{{"sharename", std::string("b")}, {"selectedline", int64_t(4)}});
  ASSERT_TRUE(shared.ok()) << shared.error().message();
  ASSERT_TRUE((*shared)->WebShareOpts);
  EXPECT_EQ((*shared)->WebShareOpts->ShareName, "b");
  // The inner query fixes the order by updateid, since group_concat over the bare table promises
  // none. The whole table can be read because the earlier edits were made while the screen was
  // local and queued nothing. The selected line comes first although the edit map above lists the
  // share name first.
  EXPECT_EQ(Scalar("SELECT group_concat(updatetype) FROM (SELECT updatetype FROM screenupdate ORDER BY updateid)"),
            "screen:selectedline,screen:sharename");
}

TEST_F(WorkspaceTest, FocusGoesBackWhenTheSelectedCommandEnds) {
  std::string sess = NewSession();
  std::string s1 = NewScreen(sess);
  auto l1 = AddCmd(s1), l2 = AddCmd(s1);
  ASSERT_TRUE(l1 && l2);
  struct Case {
    std::string focus;
    int64_t selected;
    std::string line;
    bool changed;
  } cases[] = {
      {"cmd", 1, l1->LineId, true},
      {"input", 1, l1->LineId, false},
      {"cmd", 2, l1->LineId, false},
      {"cmd", 1, "no-such-line", false},
  };
  for (const auto& tc : cases) {
    // Sets both fields anew for each case, because a case that changes the screen leaves its focus
    // on input.
    ASSERT_TRUE(sstore::UpdateScreen(c_, s1, {{"focustype", tc.focus}, {"selectedline", tc.selected}}).ok());
    auto s = sstore::UpdateScreenFocusForDoneCmd(c_, s1, tc.line);
    ASSERT_TRUE(s.ok());
    EXPECT_EQ(*s != nullptr, tc.changed) << tc.focus << tc.selected;
    EXPECT_EQ(Screen(s1)->FocusType, tc.changed ? "input" : tc.focus);
  }
  ASSERT_TRUE(sstore::UpdateScreen(c_, s1, {{"focustype", std::string("cmd")}}).ok());
  ASSERT_FALSE(sstore::ReInitFocus(c_));
  EXPECT_EQ(Screen(s1)->FocusType, "input");
  // Reading a missing screen is a success with a null pointer, unlike UpdateScreen, which reports
  // an error for one.
  auto none = sstore::GetScreenById(c_, "nope");
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(*none, nullptr);
}

}  // namespace
