/*
 * Drives the line commands through Run and checks both the answer and what is left behind: rows
 * counted with SQL, and output files looked up on disk. Each test first adds its own lines, so "1"
 * and "2" name them in the order they were added. The case tables run top to bottom against one
 * database, so what an accepted row stores is still there for later rows and for the checks after
 * the loop.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "tarnsrv/pkg/cmdrunner/familytest.h"
#include "tarnsrv/pkg/sstore/fileops.h"

namespace cmdrunner_test {
namespace {

class LineCmdTest : public FamilyTest {
 protected:
  // A command line with an output file.
  sstore::LinePtr CmdWithFile(const std::string& status = "done") {
    auto l = AddCmd(screen_, status);
    // The limit of 4096 bytes is what SetShowAndView expects back as "max=4K" in the file-data
    // row. EXPECT is used because gtest's fatal ASSERT macros cannot stand in a function that
    // returns a value.
    EXPECT_FALSE(sstore::CreateCmdPtyFile(c_, screen_, l->LineId, 4096));
    return l;
  }
  std::string FileOf(const sstore::LinePtr& l) {
    auto p = vnbase::PtyOutFile(screen_, l->LineId);
    return p.ok() ? *p : "";
  }
};

TEST_F(LineCmdTest, StarArchiveHeightPin) {
  auto l = CmdWithFile();
  struct Case {
    std::string cmd;
    Args args;
    std::string err;
  };
  // An empty err means that the command must succeed. The limits are tried from both sides: star 5
  // and height 10000 pass, 6 and 10001 do not. An unknown line is an error for line:star ("9") but
  // not for line:setheight ("nope").
  const std::vector<Case> cases = {
      {"line", {}, "/line requires a subcommand: show, star, hide, purge, setheight, or set"},
      {"line:star", {}, "/line:star requires an argument (line number or id)"},
      {"line:star", {"1", "2", "3"}, "/line:star only takes up to 2 arguments (line-number and star-value)"},
      {"line:star", {"9"}, "line \"9\" not found"},
      {"line:star", {"1", "6"}, "/line:star invalid star-value must be in the range of 0-5"},
      {"line:star", {"1", "-1"}, "/line:star invalid star-value (not integer): cannot be negative"},
      {"line:star", {"1", "5"}, ""},
      {"line:star", {"1", "99999999999999999999"}, "/line:star invalid star-value (not integer): number \"99999999999999999999\" out of range"},
      {"line:archive", {}, "/line:archive requires an argument (line number or id)"},
      {"line:setheight", {"1"}, "/line:setheight requires 2 arguments (linearg and height)"},
      {"line:setheight", {"1", "10001"}, "/line:setheight invalid height val (too large): 10001"},
      {"line:setheight", {"1", "x"}, "/line:setheight invalid height val: invalid number \"x\""},
      {"line:setheight", {"1", "10000"}, ""},
      {"line:setheight", {"nope", "5"}, ""},
      {"line:pin", {"a", "b"}, ""},
      {"line:pin", {}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ErrOf(Run(c.cmd, c.args)), c.err) << c.cmd << " " << c.args.size();
  // The row after the star value 5 is refused for a number out of range, so finding 5 here shows
  // that a refused command leaves the stored star alone. In the same way the height stays at 10000
  // although a later row gave 5 for a line that does not exist.
  EXPECT_EQ(Count("SELECT star FROM line WHERE lineid = ?", l->LineId), 5);
  EXPECT_EQ(Count("SELECT contentheight FROM line WHERE lineid = ?", l->LineId), 10000);
  EXPECT_EQ(ErrOf(Run("line:setheight", {"1", ""})), "");
  EXPECT_EQ(Count("SELECT contentheight FROM line WHERE lineid = ?", l->LineId), 0);

  // Without a star value the line becomes starred. The next call names the same line by the first
  // 8 digits of its id and clears the star with 0.
  auto r = Run("line:star", {"1"});
  EXPECT_TRUE(MU(r)->Line->Star);
  r = Run("line:star", {l->LineId.substr(0, 8), "0"});
  EXPECT_FALSE(MU(r)->Line->Star);
  // The expected values alternate, so each call has to change what the one before it stored; a
  // command that ignored its value would fail on the next step.
  for (auto [arg, archived] : std::vector<std::pair<std::string, bool>>{
           {"", true}, {"0", false}, {"1", true}, {"false", false}, {"yes", true}}) {
    // The first case leaves the second argument out altogether, which archives the line.
    r = Run("line:archive", arg.empty() ? Args{"1"} : Args{"1", arg});
    ASSERT_EQ(ErrOf(r), "") << arg;
    EXPECT_EQ(MU(r)->Line->Archived, archived) << arg;
  }
}

TEST_F(LineCmdTest, PurgeIsLiteralAndAtomic) {
  auto a = CmdWithFile();
  auto b = CmdWithFile();
  auto running = CmdWithFile("running");
  ASSERT_TRUE(std::filesystem::exists(FileOf(a)));
  // Patterns are not prefixes; an unknown line among several purges nothing.
  for (std::string bad : {"________", "%%%%%%%%", "\\\\\\\\\\\\\\\\", "%", "9"}) {
    // The strings of eight characters are as long as an id prefix, and in an SQL LIKE "_" and "%"
    // would match any line. A valid "1" comes first in each call, so the count of 3 below also
    // shows that nothing is deleted until all the arguments are resolved. %q escapes the
    // backslashes in the expected text.
    EXPECT_EQ(ErrOf(Run("line:purge", {"1", bad})), errs::sprintf("line %q not found", bad)) << bad;
  }
  EXPECT_EQ(Count("SELECT count(*) FROM line"), 3);
  EXPECT_EQ(ErrOf(Run("line:purge")), "/line:purge requires at least one argument (line number or id)");

  // A failure inside the purge's transaction keeps every row and every file.
  Exec("CREATE TRIGGER failcmd BEFORE DELETE ON cmd WHEN old.lineid = '" + b->LineId +
       "' BEGIN SELECT RAISE(ABORT, 'injected'); END");
  auto r = Run("line:purge", {"1", "2"});
  // Only the first 32 characters, the fixed part of the message, are compared; the rest comes from
  // the database error.
  EXPECT_EQ(ErrOf(r).substr(0, 32), "/line:purge error purging lines:");
  EXPECT_EQ(Count("SELECT count(*) FROM line"), 3);
  EXPECT_EQ(Count("SELECT count(*) FROM cmd"), 3);
  EXPECT_TRUE(std::filesystem::exists(FileOf(a)));
  EXPECT_TRUE(std::filesystem::exists(FileOf(b)));
  Exec("DROP TRIGGER failcmd");

  // Purging a running command's line ends it; a line named twice gives two markers.
  r = Run("line:purge", {"1", a->LineId, running->LineId.substr(0, 8)});
  ASSERT_EQ(ErrOf(r), "");
  // The answer has one entry for each argument, not for each line: "1" and the whole id both give
  // a, and the prefix gives running. ASSERT stops the test here if the size is wrong, because the
  // next checks index up to 2.
  ASSERT_EQ(MU(r)->Lines.size(), 3u);
  EXPECT_EQ(MU(r)->Lines[0]->LineId, a->LineId);
  EXPECT_EQ(MU(r)->Lines[1]->LineId, a->LineId);
  EXPECT_TRUE(MU(r)->Lines[2]->Remove);
  EXPECT_FALSE(std::filesystem::exists(FileOf(a)));
  EXPECT_FALSE(std::filesystem::exists(FileOf(running)));
  EXPECT_TRUE(std::filesystem::exists(FileOf(b)));
  EXPECT_EQ(Count("SELECT count(*) FROM line"), 1);
  EXPECT_EQ(Count("SELECT count(*) FROM cmd"), 1);
}

TEST_F(LineCmdTest, SetShowAndView) {
  auto l = CmdWithFile();
  auto text = sstore::AddCommentLine(c_, screen_, "user", "hello");
  ASSERT_TRUE(text.ok());
  struct Case {
    Args args;
    Kw kw;
    std::string err, info;
  };
  // The size limit is tested before the JSON is parsed: 4097 spaces are no JSON either, yet the
  // size error is expected. In the depth case the object is level 1 and its text before the first
  // bracket takes offsets 0 to 4, so the 1000th bracket opens level 1001 at offset 5 + 999 = 1004.
  // A line number that does not exist ("77") is accepted.
  const std::vector<Case> cases = {
      {{}, {}, "/line:set requires 1 argument (linearg)", ""},
      {{"1"}, {}, "/line:set requires a value to set: view or state", ""},
      {{"1"}, {{"renderer", "9bad"}}, "invalid renderer value: invalid renderer format", ""},
      {{"1"}, {{"view", std::string(51, 'a')}}, "invalid view value: renderer name too long, max length is 50", ""},
      {{"1"}, {{"state", std::string(4097, ' ')}}, "invalid state value (too large), size[4097], max[4096]", ""},
      {{"1"}, {{"state", "[1]"}}, "invalid state value, cannot parse json: json value is not an object", ""},
      {{"1"}, {{"renderer", "markdown"}, {"view", "csv"}}, "", "line updated renderer and view"},
      // read by the common JSON rules: a lone surrogate escape, nesting up to the reader's bound
      {{"1"}, {{"state", R"({"a":"half \ud83d emoji"})"}}, "", "line updated state"},
      {{"1"}, {{"state", R"({"a":)" + std::string(40, '[') + std::string(40, ']') + "}"}}, "", "line updated state"},
      {{"1"},
       {{"state", R"({"a":)" + std::string(1000, '[') + std::string(1000, ']') + "}"}},
       "invalid state value, cannot parse json: exceeded max depth of 1000 at offset 1004",
       ""},
      {{"1"}, {{"state", "null"}}, "", "line updated state"},
      {{"1"}, {{"renderer", ""}}, "", "line updated renderer"},
      {{"77"}, {{"renderer", "x"}}, "", "line updated renderer"},
  };
  for (const auto& c : cases) {
    auto r = Run("line:set", c.args, c.kw);
    EXPECT_EQ(ErrOf(r), c.err) << (c.kw.empty() ? "" : c.kw.begin()->first);
    if (c.err.empty()) { EXPECT_EQ(MU(r)->Info->InfoMsg, c.info); }
  }
  auto r = Run("line:show", {"1"});
  ASSERT_EQ(ErrOf(r), "");
  EXPECT_EQ(MU(r)->Info->InfoTitle, "line 1 info");
  const auto& lines = MU(r)->Info->InfoLines;
  std::vector<std::string> names;
  // A row is two spaces, the name, then padding. In "  renderer        terminal" the next space
  // after position 2 is at 10, so 10 - 2 = 8 characters are taken: "renderer".
  for (const auto& ln : lines) names.push_back(ln.substr(2, ln.find(' ', 2) - 2));
  EXPECT_EQ(names, (std::vector<std::string>{"screenid", "lineid", "type", "linenum", "ts", "renderer", "remote",
                                             "status", "termopts", "file", "file-data", "state"}));
  EXPECT_EQ(lines[5], "  renderer        terminal");
  EXPECT_EQ(lines[8], "  termopts        24x80 maxbuf=4K");
  EXPECT_EQ(lines[10], "  file-data       v1 data=0 offset=0 max=4K");
  EXPECT_EQ(lines[11], "  state           {}");
  r = Run("line:show", {"2"});
  ASSERT_EQ(ErrOf(r), "");
  EXPECT_EQ(MU(r)->Info->InfoLines.size(), 7u);
  EXPECT_EQ(ErrOf(Run("line:show")), "/line:show requires an argument (line number or id)");

  // line:view switches and selects.
  EXPECT_EQ(ErrOf(Run("line:view", {"work", "s1", "1"})).substr(0, 31), "/line:view invalid session arg:");
  EXPECT_EQ(ErrOf(Run("line:view", {session_, "s1"})), "usage /line:view [session] [screen] [line]");
  r = Run("line:view", {session_, "s1", "2"});
  ASSERT_EQ(ErrOf(r), "");
  // The selection is checked twice, in the screen sent back and in the anchor of the screen as
  // stored.
  EXPECT_EQ(MU(r)->Screens[0]->SelectedLine, 2);
  EXPECT_EQ(Screen(screen_)->Anchor.AnchorLine, 2);
  r = Run("line:view", {session_, "s1", ""});
  ASSERT_EQ(ErrOf(r), "");
  EXPECT_EQ(MU(r)->ActiveSessionId, session_);
  (void)l;
}

}  // namespace
}  // namespace cmdrunner_test
