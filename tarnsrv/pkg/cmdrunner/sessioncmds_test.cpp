/*
 * Runs the session commands against a real store and checks the answer, the stored active session,
 * and the rows and files on disk. The fixture starts with one session named "work" holding one
 * screen; tests add others and refer to them by name or by the id taken from an update. An empty
 * ActiveSessionId in an update stands for no switch, so the tests compare it with the stored value
 * from ActiveSession. Steps within a test depend on the ones before.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "tarnsrv/pkg/cmdrunner/familytest.h"
#include "tarnsrv/pkg/sstore/client.h"

namespace cmdrunner_test {
namespace {

using SessionCmdTest = FamilyTest;

// Three sessions result, in this order: "work", "workspace-2" and "work-2". The "+" steps rely on
// that order.
TEST_F(SessionCmdTest, SwitchOpenAndErrors) {
  auto r = Run("session:open", {}, {{"activate", "0"}});
  ASSERT_EQ(ErrOf(r), "");
  std::string second = MU(r)->Sessions[0]->SessionId;
  EXPECT_EQ(MU(r)->Sessions[0]->Name, "workspace-2");
  EXPECT_EQ(MU(r)->ActiveSessionId, "");
  EXPECT_EQ(ActiveSession(), session_);
  // A new session comes with a screen of its own, sent in the same update.
  EXPECT_EQ(MU(r)->Screens.size(), 1u);

  r = Run("session:new", {}, {{"name", "work"}});
  ASSERT_EQ(ErrOf(r), "");
  // "work" is taken by the fixture's session, so the new one gets a number.
  EXPECT_EQ(MU(r)->Sessions[0]->Name, "work-2");
  std::string third = MU(r)->Sessions[0]->SessionId;
  EXPECT_EQ(ActiveSession(), third);

  struct Case {
    Args args;
    std::string err, active, info;
  };
  // The rows run in order from "work-2", which is active. "work" picks the exact name although two
  // others begin with it, and "+" then steps from there to the second session. Both usage rows
  // show that an empty argument equals none.
  std::vector<Case> cases = {
      {{}, "usage /session [name|id|pos], no param specified", "", ""},
      {{""}, "usage /session [name|id|pos], no param specified", "", ""},
      {{"work"}, "", session_, "switched to session \"work\""},
      {{"+"}, "", second, "switched to session \"workspace-2\""},
      {{"nope"}, "could not resolve session 'nope' (name/id/pos not found)", "", ""},
  };
  for (const auto& c : cases) {
    r = Run("session", c.args);
    EXPECT_EQ(ErrOf(r), c.err) << c.args.size();
    if (!c.err.empty()) continue;
    EXPECT_EQ(MU(r)->ActiveSessionId, c.active);
    EXPECT_EQ(MU(r)->Info->InfoMsg, c.info);
    EXPECT_EQ(MU(r)->Info->TimeoutMs, 2000);
  }
  // "+" from the last open session wraps to the first.
  EXPECT_EQ(ErrOf(Run("session", {third})), "");
  // The session keyword sets the starting point that "+" counts from.
  r = Run("session", {"+"}, {{"session", third}});
  EXPECT_EQ(MU(r)->ActiveSessionId, session_);
  EXPECT_NE(ErrOf(Run("session:open", {}, {{"name", "9bad"}})), "");
  // A malformed session keyword fails before the argument "x" is looked up at all.
  EXPECT_EQ(ErrOf(Run("session", {"x"}, {{"session", "garbage"}})),
            "invalid session arg specified (must be sessionid) 'garbage'");
}

TEST_F(SessionCmdTest, ArchiveAndUnarchive) {
  auto r = Run("session:open", {}, {{"name", "two"}, {"activate", "0"}});
  std::string two = MU(r)->Sessions[0]->SessionId;
  // Archiving the active session makes the first open one active.
  r = Run("session:archive");
  ASSERT_EQ(ErrOf(r), "");
  EXPECT_EQ(MU(r)->Info->InfoMsg, "session archived");
  EXPECT_EQ(MU(r)->Info->TimeoutMs, 0);
  EXPECT_EQ(MU(r)->ActiveSessionId, two);
  EXPECT_EQ(ActiveSession(), two);
  // Un-archive without "activate" does not switch; with it, it does.
  r = Run("session:archive", {"work", "0"});
  ASSERT_EQ(ErrOf(r), "");
  EXPECT_EQ(MU(r)->Info->InfoMsg, "session un-archived");
  EXPECT_EQ(MU(r)->ActiveSessionId, "");
  EXPECT_EQ(ActiveSession(), two);
  // Archived again so that the next call starts from the same state and differs by its activate
  // argument and the "false" spelling.
  ASSERT_EQ(ErrOf(Run("session:archive", {"work"})), "");
  r = Run("session:archive", {"work", "false"}, {{"activate", "1"}});
  EXPECT_EQ(MU(r)->ActiveSessionId, session_);
  EXPECT_EQ(ActiveSession(), session_);
  EXPECT_EQ(ErrOf(Run("session:archive", {"nope"})),
            "/session:archive error resolving session \"nope\": could not resolve session 'nope' (name/id/pos not found)");
}

TEST_F(SessionCmdTest, PurgeOfTheLastSessionLeavesADefaultActiveOne) {
  // An output file in the screen's folder goes with the purge.
  auto dir = vnbase::EnsureScreenDir(screen_);
  ASSERT_TRUE(dir.ok());
  std::string file = *dir + "/x.ptyout.cf";
  std::ofstream(file) << "data";
  EXPECT_EQ(ErrOf(Run("session:purge", {"nope"})),
            "/session:purge error resolving session \"nope\": could not resolve session 'nope' (name/id/pos not found)");
  // session:delete does the same as session:purge; with no argument it takes the active session,
  // here the last one.
  auto r = Run("session:delete");
  ASSERT_EQ(ErrOf(r), "");
  EXPECT_FALSE(std::filesystem::exists(file));
  auto mu = MU(r);
  std::string fresh = ActiveSession();
  EXPECT_NE(fresh, "");
  EXPECT_NE(fresh, session_);
  EXPECT_EQ(mu->ActiveSessionId, fresh);
  EXPECT_EQ(Count("SELECT count(*) FROM session WHERE NOT archived"), 1);
  // A single session row is left, so this reads the name of the replacement.
  EXPECT_EQ(Scalar("SELECT name FROM session"), "default");
  // One update must carry both the removal of the old session and the new one. Both flags start
  // false, so a missing entry fails the test.
  bool removed = false, added = false;
  for (const auto& s : mu->Sessions) {
    if (s->SessionId == session_) removed = s->Remove;
    if (s->SessionId == fresh) added = !s->Remove;
  }
  EXPECT_TRUE(removed);
  EXPECT_TRUE(added);
}

// Checks that a failed purge leaves all as it was. The file matters most: a rollback restores rows
// but can't bring back a deleted file, so files may go only once the rows are surely gone.
TEST_F(SessionCmdTest, PurgeThatRollsBackKeepsRowsAndFiles) {
  auto dir = vnbase::EnsureScreenDir(screen_);
  ASSERT_TRUE(dir.ok());
  std::string file = *dir + "/x.ptyout.cf";
  std::ofstream(file) << "data";
  // A failure after the screens are purged: the new default session cannot get its screen.
  Exec("UPDATE remote SET local = 0");
  auto r = Run("session:purge");
  EXPECT_EQ(ErrOf(r), "cannot delete session: cannot create screen, no local remote found");
  EXPECT_TRUE(std::filesystem::exists(file));
  EXPECT_EQ(Count("SELECT count(*) FROM session"), 1);
  EXPECT_EQ(Count("SELECT count(*) FROM screen"), 1);
  EXPECT_EQ(ActiveSession(), session_);
}

TEST_F(SessionCmdTest, ShowShowAllSetAndOpenShared) {
  auto r = Run("session:show");
  ASSERT_EQ(ErrOf(r), "");
  // This refers into the first answer. Once r is replaced below, the checks go through MU(r)
  // again.
  const auto& lines = MU(r)->Info->InfoLines;
  EXPECT_EQ(MU(r)->Info->InfoTitle, "session info");
  // An open session with an index has eight rows, from sessionid to disk-location; the two archive
  // rows are absent.
  ASSERT_GE(lines.size(), 8u);
  EXPECT_EQ(lines[0], "  sessionid       " + session_);
  EXPECT_EQ(lines[1], "  name            work");
  EXPECT_EQ(lines[2], "  index           1");
  EXPECT_EQ(lines[3], "  screens         1");
  EXPECT_EQ(lines[4], "  lines           0");
  EXPECT_EQ(lines[5], "  cmds            0");
  // The output files live in the screen folders: they count.
  auto dir = vnbase::EnsureScreenDir(screen_);
  std::ofstream(*dir + "/big.ptyout.cf") << std::string(1500000, 'x');
  r = Run("session:show");
  // 1500000 bytes divided by 1000000 give 1.50.
  EXPECT_EQ(MU(r)->Info->InfoLines[6], "  disksize        1.50M");

  std::string old = NewScreen(session_, "old");
  ASSERT_TRUE(sstore::ArchiveScreen(c_, session_, old).ok());
  r = Run("session:show");
  // The archived screen is left out of the first number, which stays at 1 although two screens
  // exist.
  EXPECT_EQ(MU(r)->Info->InfoLines[3], "  screens         1 (1 archived)");
  r = Run("session:open", {}, {{"name", "b"}, {"activate", "0"}});
  ASSERT_EQ(ErrOf(Run("session:archive", {"b"})), "");
  r = Run("session:showall");
  ASSERT_EQ(ErrOf(r), "");
  EXPECT_EQ(MU(r)->Info->InfoTitle, "all sessions");
  ASSERT_EQ(MU(r)->Info->InfoLines.size(), 2u);
  EXPECT_EQ(MU(r)->Info->InfoLines[0].substr(0, 31), "work                           ");

  EXPECT_EQ(ErrOf(Run("session:set", {}, {{"pos", "2"}})), "/session:set no updates, can set name or pos");
  // Opened again so that the name clash below is with an open session.
  Run("session:archive", {"b", "0"});
  EXPECT_EQ(ErrOf(Run("session:set", {}, {{"name", "b"}})),
            "setting session name: invalid duplicate session name 'b'");
  r = Run("session:set", {}, {{"name", "renamed"}, {"pos", "1"}});
  ASSERT_EQ(ErrOf(r), "");
  // pos was given as well but isn't reported, since it changed nothing.
  EXPECT_EQ(MU(r)->Info->InfoMsg, "session updated name");
  EXPECT_EQ(MU(r)->Sessions[0]->Name, "renamed");

  for (int i = 0; i < 2; i++) {
    EXPECT_EQ(ErrOf(Run("session:openshared")),
              "shared sessions are not available in this version of pindle (stay tuned)");
  }
  // Each call failed for the user, yet both clicks were added up in the activity row.
  EXPECT_EQ(Count("SELECT json_extract(tdata, '$.clickshared') FROM activity"), 2);
}

}  // namespace
}  // namespace cmdrunner_test
