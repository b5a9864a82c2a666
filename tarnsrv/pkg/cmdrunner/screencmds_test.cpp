/*
 * Runs the screen commands by name with positional and keyword arguments, then checks the error
 * text, the returned update, and the rows and files left behind. The fixture supplies one session
 * and one screen, session_ and screen_, which the tests extend with more screens and lines. Steps
 * inside a test share one store and build on each other, so moving or adding one can change names,
 * positions and counts checked further down. Refusals and edits are listed as tables of cases, run
 * from top to bottom.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "tarnsrv/pkg/cmdrunner/familytest.h"
#include "tarnsrv/pkg/sstore/cmds.h"

namespace cmdrunner_test {
namespace {

using ScreenCmdTest = FamilyTest;

// Three screens carry this test: s1 from the fixture, s2 and third. The archive steps leave s1 as
// the last open one, which both last-screen refusals need.
TEST_F(ScreenCmdTest, OpenSwitchArchivePurge) {
  // An empty name counts as none given, so the store picks one: s2 for the second screen. With
  // activate off, the active screen stays where it was and the update carries no session.
  auto r = Run("screen:open", {}, {{"name", ""}, {"activate", "0"}});
  ASSERT_EQ(ErrOf(r), "");
  EXPECT_EQ(MU(r)->Screens[0]->Name, "s2");
  EXPECT_TRUE(MU(r)->Sessions.empty());
  EXPECT_EQ(ActiveScreen(session_), screen_);
  std::string s2 = MU(r)->Screens[0]->ScreenId;
  // Without an activate argument the new screen becomes the active one.
  r = Run("screen:new", {}, {{"name", "third"}});
  ASSERT_EQ(ErrOf(r), "");
  std::string third = MU(r)->Screens[0]->ScreenId;
  EXPECT_EQ(ActiveScreen(session_), third);

  struct Case {
    std::string cmd;
    Args args;
    std::string err;
  };
  // Archive and purge put their own command name in front of the resolver's text, while plain
  // screen passes that text on unchanged.
  const std::vector<Case> errors = {
      {"screen", {}, "usage /screen [screen-name|screen-index|screen-id], no param specified"},
      {"screen", {"nope"}, "could not resolve screen 'nope' (name/id/pos not found)"},
      {"screen:archive", {"nope"}, "/screen:archive cannot resolve screen arg: could not resolve screen 'nope' (name/id/pos not found)"},
      {"screen:purge", {"nope"}, "/screen:purge cannot resolve screen arg: could not resolve screen 'nope' (name/id/pos not found)"},
      {"screen:webshare", {"x"}, "websharing is no longer available"},
      {"screen:open", {}, ""},
  };
  for (const auto& c : errors) {
    if (c.err.empty()) continue;
    EXPECT_EQ(ErrOf(Run(c.cmd, c.args)), c.err) << c.cmd;
  }
  // "+" on the last open screen wraps to the first.
  r = Run("screen", {"+"}, {{"screen", third}});
  ASSERT_EQ(ErrOf(r), "");
  // A screen switch also names the session, so the client can follow when the screen belongs to
  // another one.
  EXPECT_EQ(MU(r)->ActiveSessionId, session_);
  EXPECT_EQ(ActiveScreen(session_), screen_);

  // Archive with no argument archives the current one; "1" archives too; "0" un-archives.
  ASSERT_EQ(ErrOf(Run("screen:archive")), "");
  EXPECT_TRUE(Screen(screen_)->Archived);
  ASSERT_EQ(ErrOf(Run("screen:archive", {"s1", "0"})), "");
  EXPECT_FALSE(Screen(screen_)->Archived);
  ASSERT_EQ(ErrOf(Run("screen:archive", {"s2", "1"})), "");
  EXPECT_TRUE(Screen(s2)->Archived);
  ASSERT_EQ(ErrOf(Run("screen:archive", {"third"})), "");
  // Archived screens don't count here: s2 and third still exist, but s1 is the last open one.
  EXPECT_EQ(ErrOf(Run("screen:archive", {"s1"})), "cannot archive the last screen in a session");

  r = Run("screen:showall");
  ASSERT_EQ(ErrOf(r), "");
  EXPECT_EQ(MU(r)->Info->InfoTitle, "all screens for session");
  ASSERT_EQ(MU(r)->Info->InfoLines.size(), 3u);
  // The trailing 4 is s1's position. Un-archiving didn't give it its old first place back, but put
  // it behind the positions already handed out.
  EXPECT_EQ(MU(r)->Info->InfoLines[0], errs::sprintf("%-30s %s  %s", "s1", screen_, "4"));
  // The archived mark shares the 30-wide name column: 13 characters of text and 17 of padding,
  // then the separating space, make 31.
  EXPECT_EQ(MU(r)->Info->InfoLines[1].substr(0, 31), "s2 (archived)                  ");
  // An archived screen shows a dash where an open one shows its position.
  EXPECT_EQ(MU(r)->Info->InfoLines[1].substr(MU(r)->Info->InfoLines[1].size() - 3), "  -");

  EXPECT_EQ(ErrOf(Run("screen:purge")), "cannot purge the last screen in a session");
  // Purging needs another open screen to remain, so third is opened again and s1 stays behind when
  // it goes.
  ASSERT_EQ(ErrOf(Run("screen:archive", {"third", "0"})), "");
  // A purged screen's output files go with it.
  auto dir = vnbase::EnsureScreenDir(third);
  std::ofstream(*dir + "/x.ptyout.cf") << "x";
  r = Run("screen:purge", {"third"});
  ASSERT_EQ(ErrOf(r), "");
  EXPECT_TRUE(MU(r)->Screens[0]->Remove);
  EXPECT_FALSE(std::filesystem::exists(*dir + "/x.ptyout.cf"));
  EXPECT_EQ(Count("SELECT count(*) FROM screen WHERE screenid = ?", third), 0);
  // A well-formed session id with no screens names nothing.
  std::string empty = vnbase::GenTarnUUID();
  // This is the "not found" answer, distinct from the resolver's "could not resolve" text above,
  // because there was no screen to match against.
  EXPECT_EQ(ErrOf(Run("screen", {"s1"}, {{"session", empty}})), "/screen screen \"s1\" not found");
}

// The cases edit one screen in order, and the checks after the loop read the sum of the accepted
// ones.
TEST_F(ScreenCmdTest, Set) {
  NewScreen(session_, "other");
  // Two lines give the line argument something to resolve: 1 and 2 exist, 99 does not.
  auto l1 = AddCmd(screen_, "done");
  auto l2 = AddCmd(screen_, "done");
  struct Case {
    Kw kw;
    std::string err, info;
  };
  const std::string noUpdates =
      "/screen:set no updates, can set name, pos, tabcolor, tabicon, focus, anchor, line, or sharename";
  // A row with neither err nor info must succeed with no update at all. Empty values count as not
  // given, so an empty name and tabcolor end in the "no updates" error. The 51-character icon is
  // one over the limit.
  const std::vector<Case> cases = {
      {{}, noUpdates, ""},
      {{{"name", ""}, {"tabcolor", ""}}, noUpdates, ""},
      {{{"focus", "up"}}, "/screen:set invalid focus argument \"up\", must be input or cmd", ""},
      {{{"name", "x"}, {"tabcolor", "mauve"}}, "invalid screen tabcolor", ""},
      {{{"anchor", "3:x"}}, "/screen:set invalid anchor argument (must be [line] or [line]:[offset])", ""},
      {{{"sharename", "pub"}}, "error updating screen: cannot set sharename, screen is not web-shared", ""},
      {{{"line", "99"}}, "/screen:set error resolving line: could not resolve line '99' (name/id/pos not found)", ""},
      {{{"tabicon", std::string(51, 'a')}}, "tab icon too long, max length is 50", ""},
      {{{"tabicon", "a\tb"}}, "invalid character \"\\t\" in tab icon", ""},
      {{{"anchor", "2:-4"}}, "", ""},
      {{{"anchor", "99999999999999999999999"}, {"name", "n2"}}, "", "screen updated name and anchor"},
      {{{"name", "n3"}, {"tabcolor", "green"}, {"tabicon", "terminal"}, {"pos", "1"}, {"focus", "cmd"}, {"line", "1"}},
       "",
       "screen updated name, tabcolor, tabicon, pos, focus, and line"},
      {{{"line", "+1"}}, "", "screen updated line"},
  };
  for (const auto& c : cases) {
    auto r = Run("screen:set", {}, c.kw);
    std::string key = c.kw.empty() ? "" : c.kw.begin()->first;
    if (!c.err.empty()) {
      // Just the start of the message is compared, so a row may leave out its tail. An unexpected
      // success still fails, since its empty text can't match a non-empty err.
      EXPECT_EQ(ErrOf(r).substr(0, c.err.size()), c.err) << key;
      continue;
    }
    ASSERT_EQ(ErrOf(r), "") << key;
    if (c.info.empty()) {
      EXPECT_EQ(r.Update, nullptr);
      continue;
    }
    ASSERT_NE(MU(r), nullptr);
    EXPECT_EQ(MU(r)->Info->InfoMsg, c.info);
    EXPECT_EQ(MU(r)->Info->TimeoutMs, 2000);
  }
  auto s = Screen(screen_);
  EXPECT_EQ(s->Name, "n3");
  // The line row selected 1, then "+1" moved on from there to 2.
  EXPECT_EQ(s->SelectedLine, 2);
  EXPECT_EQ(s->FocusType, "cmd");
  // The 23-digit anchor doesn't fit in 64 bits and is held at the largest value instead of being
  // refused. No later accepted row touches the anchor, so it is still there.
  EXPECT_EQ(s->Anchor.AnchorLine, INT64_MAX);
  // A refused edit keeps nothing of it.
  EXPECT_NE(ErrOf(Run("screen:set", {}, {{"name", "n4"}, {"sharename", "pub"}})), "");
  EXPECT_EQ(Screen(screen_)->Name, "n3");
  (void)l1;
  (void)l2;
}

TEST_F(ScreenCmdTest, ClearAndResize) {
  auto running = AddCmd(screen_, "running");
  auto done = AddCmd(screen_, "done");
  auto r = Run("clear");
  ASSERT_EQ(ErrOf(r), "");
  EXPECT_EQ(MU(r)->Info->InfoMsg, "screen cleared");
  // One archived line in total, and it is the finished one: a plain clear leaves the running
  // command's line in place.
  EXPECT_EQ(Count("SELECT count(*) FROM line WHERE archived"), 1);
  EXPECT_EQ(Count("SELECT count(*) FROM line WHERE archived AND lineid = ?", done->LineId), 1);

  // Only a plain true purges: anything else archives.
  for (std::string v : {"yes", "x", "TRUE1"}) {
    r = Run("clear", {}, {{"purge", v}});
    ASSERT_EQ(ErrOf(r), "") << v;
    EXPECT_EQ(MU(r)->Info->InfoMsg, "screen cleared") << v;
    // Archived lines keep their rows, so the count stays at 2 through each pass.
    EXPECT_EQ(Count("SELECT count(*) FROM line"), 2) << v;
  }
  r = Run("clear", {}, {{"purge", "1"}});
  ASSERT_EQ(ErrOf(r), "");
  EXPECT_EQ(MU(r)->Info->InfoMsg, "screen cleared (all lines purged)");
  EXPECT_EQ(Count("SELECT count(*) FROM line"), 0);
  // The update still names both lines although their rows are gone, so the client learns which to
  // drop.
  EXPECT_EQ(MU(r)->ScreenLines->Lines->size(), 2u);
  // With no lines left, numbering starts again at 1.
  EXPECT_EQ(Screen(screen_)->NextLineNum, 1);
  // The running command was ended before its line went.
  sstore::WaitStoreTasks();
  EXPECT_EQ(Count("SELECT count(*) FROM cmd WHERE status = 'running'"), 0);
  EXPECT_EQ(ErrOf(Run("clear", {}, {{"screen", vnbase::GenTarnUUID()}})), "clearing screen: screen does not exist");

  struct Case {
    std::string cols, err;
  };
  // The empty entry leaves cols out altogether. Both 5 and 5000 are accepted, so an extreme width
  // is no error. The purge above left no running command to resize, and no row returns an update.
  const std::vector<Case> cases = {
      {"", "/screen:resize requires a numeric 'cols' argument"},
      {"abc", "/screen:resize requires a numeric 'cols' argument: invalid number \"abc\""},
      {"0", "/screen:resize invalid zero/negative 'cols' argument"},
      {"-3", "/screen:resize invalid zero/negative 'cols' argument"},
      {"5", ""},
      {"5000", ""},
  };
  for (const auto& c : cases) {
    Kw kw;
    if (!c.cols.empty()) kw["cols"] = c.cols;
    auto res = Run("screen:resize", {}, kw);
    EXPECT_EQ(ErrOf(res), c.err) << c.cols;
    EXPECT_EQ(res.Update, nullptr);
  }
}

}  // namespace
}  // namespace cmdrunner_test
