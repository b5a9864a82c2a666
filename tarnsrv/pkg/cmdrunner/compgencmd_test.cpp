// The completion command through the real agent on the local remote.
#include "tarnsrv/pkg/cmdrunner/compgencmd.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "tarnsrv/pkg/sstore/updatebus.h"
#include "tests/fixtures/agenttest.h"

namespace cmdrunner {
namespace {

// Pins the layout of the list without an agent: marked words ahead of plain ones, each group
// sorted, and a single marker entry when there is nothing to show.
TEST(CompGenInfoTest, MetaFirstAndEmpty) {
  auto u = makeInfoFromComps("file", {"b", "^/z", "a", "^clear"}, true);
  ASSERT_TRUE(u->Info);
  EXPECT_EQ(u->Info->InfoTitle, "file completions");
  EXPECT_EQ(u->Info->InfoComps, (std::vector<std::string>{"^/z", "^clear", "a", "b"}));
  EXPECT_TRUE(u->Info->InfoCompsMore);
  u = makeInfoFromComps("command+meta", {}, false);
  EXPECT_EQ(u->Info->InfoComps, (std::vector<std::string>{"(no completions)"}));
}

// Calls the slash completer directly with an empty context. No remote is needed, because the
// candidates come from the command table alone.
TEST(CompGenMetaTest, HiddenAndAliasNamesStayOut) {
  ctx::Context c;
  auto words = [&](std::string_view prefix) {
    auto r = simpleCompMeta(c, prefix, comp::CompContext{}, {});
    EXPECT_TRUE(r.ok());
    std::vector<std::string> w = (*r)->GetCompStrs();
    for (const auto& e : (*r)->Entries) EXPECT_TRUE(e.IsMetaCmd) << e.Word;
    std::sort(w.begin(), w.end());
    return w;
  };
  auto has = [](const std::vector<std::string>& w, std::string_view s) {
    return std::find(w.begin(), w.end(), s) != w.end();
  };
  auto all = words("/");
  EXPECT_FALSE(all.empty());
  // A bare "/" matches every slash command, yet the names starting with "_" stay out until the
  // prefix itself starts with "/_", as checked below.
  EXPECT_FALSE(has(all, "/_compgen"));
  // These names are in the table and can be typed, but their entries are flagged as aliases, so
  // getValidCommands skips them.
  for (const char* alias : {"/session:new", "/session:delete", "/screen:new", "/remote"}) EXPECT_FALSE(has(all, alias));
  EXPECT_TRUE(has(words("/_"), "/_compgen"));
  for (const auto& w : words("/scr")) EXPECT_TRUE(w.starts_with("/screen")) << w;
  EXPECT_TRUE(has(words("/scr"), "/screen"));
}

// Sends completion packets through HandleCommand, so that the table lookup, the handler and the
// registered completers are tested together. The run helper expects success and returns the
// update, which is null when the command had nothing to change.
class CompGenCommandTest : public testfix::LocalAgentTest {
 protected:
  FeCommandPacketType compgen(const std::string& line, std::map<std::string, std::string> kwargs = {}) {
    return Packet("_compgen", {line}, std::move(kwargs));
  }
  std::shared_ptr<sstore::ModelUpdate> run(const std::string& line, std::map<std::string, std::string> kwargs = {}) {
    CmdResult r = HandleCommand(c_, compgen(line, std::move(kwargs)));
    EXPECT_FALSE(r.Err) << line << ": " << r.Err.message();
    // The cast passes a null update through as null, which the tests rely on to recognise an
    // unchanged line.
    return std::dynamic_pointer_cast<sstore::ModelUpdate>(r.Update);
  }
};

// Uses one prefix in both modes: without compshow the line is extended, with it the candidates are
// listed and the line is left alone.
TEST_F(CompGenCommandTest, MetaCommandsExtendAndList) {
  auto u = run("/scr");
  ASSERT_TRUE(u && u->CmdLine);
  // The slash commands for "/scr" include "/screen" and "/screen:set", so the line grows only to
  // the text they share. "/screen" has 7 characters, which gives the cursor position.
  EXPECT_EQ(u->CmdLine->CmdLine, "/screen");
  EXPECT_EQ(u->CmdLine->CursorPos, 7);
  EXPECT_FALSE(u->Info);

  u = run("/scr", {{"compshow", "1"}});
  ASSERT_TRUE(u && u->Info);
  EXPECT_FALSE(u->CmdLine);
  EXPECT_EQ(u->Info->InfoTitle, "command+meta completions");
  const auto& comps = u->Info->InfoComps;
  EXPECT_NE(std::find(comps.begin(), comps.end(), "^/screen"), comps.end());
  EXPECT_NE(std::find(comps.begin(), comps.end(), "^/screen:set"), comps.end());
  // An alias stays out of the list although its siblings under "/screen" are in it.
  EXPECT_EQ(std::find(comps.begin(), comps.end(), "^/screen:new"), comps.end());

  u = run("/_", {{"compshow", "1"}});
  ASSERT_TRUE(u && u->Info);
  EXPECT_NE(std::find(u->Info->InfoComps.begin(), u->Info->InfoComps.end(), "^/_compgen"), u->Info->InfoComps.end());
}

TEST_F(CompGenCommandTest, CommandsJoinBareWordsAndRemote) {
  auto u = run("ech", {{"compshow", "1"}});
  ASSERT_TRUE(u && u->Info);
  EXPECT_EQ(u->Info->InfoTitle, "command+meta completions");
  EXPECT_NE(std::find(u->Info->InfoComps.begin(), u->Info->InfoComps.end(), "echo"), u->Info->InfoComps.end());
  // The bare command words come first, each marked.
  u = run("", {{"compshow", "1"}});
  ASSERT_TRUE(u && u->Info);
  ASSERT_FALSE(BareMetaCmds().empty());
  // The list is sorted with marked words in front, so an empty prefix, which matches each bare
  // command word, must put one of them first.
  EXPECT_EQ(u->Info->InfoComps.front()[0], '^');
  EXPECT_NE(std::find(u->Info->InfoComps.begin(), u->Info->InfoComps.end(), "^" + BareMetaCmds().front().CmdStr),
            u->Info->InfoComps.end());
  // Variables, at the cursor given in characters before non-ASCII text.
  u = run("echo $HOM \xc3\xa9", {{"comppos", "9"}});
  ASSERT_TRUE(u && u->CmdLine);
  // Position 9 is just after "$HOM". Completion inserts "E" and a space, moving the cursor to 11,
  // and the space typed before the last letter stays, hence the two spaces.
  EXPECT_EQ(u->CmdLine->CmdLine, "echo $HOME  \xc3\xa9");
  EXPECT_EQ(u->CmdLine->CursorPos, 11);
}

TEST_F(CompGenCommandTest, PositionsAndErrors) {
  CmdResult r = HandleCommand(c_, compgen("/scr", {{"comppos", "abc"}}));
  ASSERT_TRUE(r.Err);
  EXPECT_EQ(r.Err.message(), "/_compgen invalid comppos 'abc': invalid number \"abc\"");
  // Below 0 is the start (a command position with an empty prefix: the bare words); past the
  // end is the end.
  auto u = run("/scr", {{"comppos", "99"}});
  ASSERT_TRUE(u && u->CmdLine);
  EXPECT_EQ(u->CmdLine->CmdLine, "/screen");
  // With the cursor clamped to 0 the prefix is empty and no longer starts with a slash, so the
  // list comes from the bare words and not from the slash commands.
  u = run("/scr", {{"comppos", "-3"}, {"compshow", "1"}});
  ASSERT_TRUE(u && u->Info);
  EXPECT_EQ(u->Info->InfoTitle, "command+meta completions");
  // Nothing to change: no update.
  u = run("/screen", {});
  EXPECT_FALSE(u);
  // No candidates for display: the empty marker under the completer's name.
  u = run("cat /nonexistent-q9z/x", {{"compshow", "1"}});
  ASSERT_TRUE(u && u->Info);
  EXPECT_EQ(u->Info->InfoTitle, "file completions");
  EXPECT_EQ(u->Info->InfoComps, (std::vector<std::string>{"(no completions)"}));
  // A bad reference fails resolution.
  auto pk = compgen("ls");
  // The override names a screen that does not exist, so the handler returns before any completion
  // is tried.
  pk.Kwargs["screen"] = "no-such-screen";
  r = HandleCommand(c_, pk);
  ASSERT_TRUE(r.Err);
  EXPECT_TRUE(r.Err.message().starts_with("/_compgen error: ")) << r.Err.message();
  // The remote down: file completion fails plainly, command names still come from this side.
  agent_->Kill();
  agent_.reset();
  // Waits for the store's background tasks, so that the checks below do not race with them.
  remote::GlobalStore().Tasks.Join();
  r = HandleCommand(c_, compgen("cat x"));
  ASSERT_TRUE(r.Err);
  EXPECT_EQ(r.Err.message(), "remote is not connected");
  // simpleCompCommandMeta drops a failed "command" part and still answers, whereas the error of
  // the file completer goes straight back through CompGenCommand.
  u = run("/scr");
  ASSERT_TRUE(u && u->CmdLine);
  EXPECT_EQ(u->CmdLine->CmdLine, "/screen");
}

// Checks in both modes that such a line is answered without an error. What comes back is left
// open, except that an edited line must still begin with the typed text.
TEST_F(CompGenCommandTest, NestingPastTheBoundIsAnUnclosedConstruct) {
  // 70 substitutions deep, past the tokenizer's bound: an answer like any unclosed line's.
  std::string line = "echo ";
  for (int i = 0; i < 70; i++) line += "$(";
  line += "l";
  for (const auto& kw : std::vector<std::map<std::string, std::string>>{{}, {{"compshow", "1"}}}) {
    CmdResult r = HandleCommand(c_, compgen(line, kw));
    EXPECT_FALSE(r.Err) << r.Err.message();
    // A null update and a list are both accepted here; only a changed command line is looked at
    // further.
    if (auto u = std::dynamic_pointer_cast<sstore::ModelUpdate>(r.Update); u && u->CmdLine) {
      EXPECT_TRUE(u->CmdLine->CmdLine.starts_with(line)) << u->CmdLine->CmdLine;
    }
  }
}

}  // namespace
}  // namespace cmdrunner
