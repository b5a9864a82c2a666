/*
 * Checks the capture and restore of shell state, first on fixed text and then against a real bash.
 * The parsing test feeds hand-written declare output through ParseDeclareOutput and
 * DeclsToShellVars. The other two tests run generated scripts in a bash started without profile or
 * rc files, so that a user's own startup files cannot change the result. One compares two
 * successive captures, the other looks at what a command prints after a state with a damaged
 * variable was restored.
 */
#include "tarnshell/cmd/skiff/shellenv.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/proc/proc.h"
#include "tests/support/tempdir.h"

namespace skiff {
namespace {

TEST(ShellEnv, ParseDeclareOutput) {
  std::string out =
      "declare -- a=$'x\\ty\\nz'\n"
      "declare -- b=\"q\\\"\\$\\`\\\\\"\n"
      "declare -a arr=([0]=\"1\" [1]=\"two\nlines\" [2]=$'n\\nl')\n"
      "declare -A m=([k]=\"v v\" [\"k 2\"]=\"x\" )\n"
      "declare -ix n=\"5\"\n"
      "declare -- u\n"
      "declare -x multi=\"line one\ndeclare -x FAKE=1\"\n";
  auto d = ParseDeclareOutput(out);
  ASSERT_TRUE(d.ok()) << d.error().message();
  // Seven variables are declared but u has no value, so six remain. FAKE is not one of them: its
  // line stands inside the double quotes of multi, where a newline does not end the value.
  ASSERT_EQ(d->size(), 6u);
  EXPECT_EQ((*d)[0].flags, "");
  EXPECT_EQ((*d)[0].value, "$'x\\ty\\nz'");
  EXPECT_EQ((*d)[1].value, "\"q\\\"\\$\\`\\\\\"");
  EXPECT_EQ((*d)[2].flags, "a");
  EXPECT_EQ((*d)[2].value, "([0]=\"1\" [1]=\"two\nlines\" [2]=$'n\\nl')");
  EXPECT_EQ((*d)[3].value, "([k]=\"v v\" [\"k 2\"]=\"x\" )");
  EXPECT_EQ((*d)[4].flags, "ix");
  EXPECT_EQ((*d)[5].name, "multi");
  EXPECT_EQ((*d)[5].value, "\"line one\ndeclare -x FAKE=1\"");

  std::string vars = DeclsToShellVars({{"x", "PATH", "\"/bin\""}, {"", "BASHPID", "\"1\""}, {"", "A", "\"1\""},
                                       {"x", "bad name", "\"1\""}});
  // The explicit length keeps the NUL bytes, at which a plain literal would be cut: 7 bytes for A
  // and 14 for PATH. BASHPID is a skipped variable, and a name with a space is refused.
  EXPECT_EQ(vars, std::string("|A=\"1\"\0x|PATH=\"/bin\"\0", 21));
  // The last two lines end before a space that would close the word or its flags, so both are
  // skipped whole.
  auto odd = ParseDeclareOutput("garbage\ndeclare -x OK=\"1\"\ndeclare\ndeclare -x\n");
  ASSERT_TRUE(odd.ok());
  ASSERT_EQ(odd->size(), 1u);
  EXPECT_EQ((*odd)[0].name, "OK");
}

// What bash captures, restored in a fresh bash and captured again, is the same state.
TEST(ShellEnv, RoundTripThroughBash) {
  testsupport::TempDir tmp("skiffenv");
  const std::string dir = tmp.str();
  // The script must itself write its state to the file st in dir; its printed output only serves
  // as the failure message.
  auto capture = [&](const std::string& script) -> packet::ShellState {
    proc::Cmd c("bash", {"bash", "--noprofile", "--norc", "-c", script});
    c.Dir = dir;
    c.Env = std::vector<std::string>{"PATH=/usr/bin:/bin", "HOME=" + dir};
    auto [out, err] = c.CombinedOutput(ctx::Context());
    EXPECT_FALSE(err) << out;
    proc::Fd f(::open((dir + "/st").c_str(), O_RDONLY | O_CLOEXEC));
    auto data = proc::ReadAll(f.get());
    auto st = ParseCapture(data.value_or(""));
    EXPECT_TRUE(st.ok()) << st.error().message();
    return st.value_or(packet::ShellState{});
  };
  auto st1 = capture(
      "shopt -s expand_aliases; mkdir -p 'd ✓'; cd 'd ✓'; export E='a b'; T=$'t\\tn\\n'; declare -a A=(1 '2 3'); "
      "declare -A M=([k]=v); declare -i I=7; declare -r R=ro; alias ll='ls -l'; f() { echo \"$1\"; }; " +
      CaptureCommands(dir + "/st"));
  EXPECT_EQ(st1.Cwd, dir + "/d ✓");
  // bash writes values back in its own quoting, so 'a b' returns in double quotes.
  EXPECT_NE(st1.ShellVars.find(std::string("x|E=\"a b\"\0", 10)), std::string::npos);
  EXPECT_NE(st1.ShellVars.find("a|A=([0]=\"1\" [1]=\"2 3\")"), std::string::npos);
  EXPECT_NE(st1.ShellVars.find("r|R=\"ro\""), std::string::npos);
  EXPECT_EQ(st1.Aliases, "alias ll='ls -l'");
  EXPECT_NE(st1.Funcs.find("f ()"), std::string::npos);

  RunScriptOpts o;
  o.state = &st1;
  o.command = ":";
  o.stateFile = dir + "/st";
  // RestoreCommands leaves the folder out, so RunScript needs it separately.
  o.cdTo = st1.Cwd;
  // Without this, a second run that wrote nothing would be compared with the first capture and
  // pass.
  std::filesystem::remove(dir + "/st");
  auto st2 = capture(RunScript(o));
  EXPECT_EQ(st2.Cwd, st1.Cwd);
  EXPECT_EQ(st2.ShellVars, st1.ShellVars);
  EXPECT_EQ(st2.Aliases, st1.Aliases);
  EXPECT_EQ(st2.Funcs, st1.Funcs);
}

// Values bash cannot read cost only their own variable, wherever they stand among the others;
// values that leave something open never take the variables after them along.
TEST(ShellEnv, UnreadableValuesCostOnlyTheirVariable) {
  testsupport::TempDir tmp("skiffenv");
  const std::string dir = tmp.str();
  struct Case {
    const char* name;
    std::string value;
  } bad[] = {
      {"syntax error", "a;;b"},
      {"open double quote", "\"open"},
      {"open single quote", "'open"},
      {"open parenthesis", "(1 2"},
      {"stray parenthesis", "x)"},
      {"trailing escape", "abc\\"},
      {"here-document", "x<<EOF"},
  };
  // The value a;;b closes all it opens, so it joins the shared eval and makes that fail over to
  // one eval per variable. The other values are rejected by selfContained and get an eval of their
  // own.
  for (const auto& c : bad) {
    for (bool badFirst : {true, false}) {
      packet::ShellState st;
      std::string good1 = std::string("x|A1=\"one\"") + '\0';
      std::string odd = std::string("|BAD=") + c.value + '\0';
      std::string good2 = std::string("a|A2=([0]=\"x y\")") + '\0' + "|A3=$'t\\tu'" + '\0';
      st.ShellVars = badFirst ? odd + good1 + good2 : good1 + odd + good2;
      RunScriptOpts o;
      o.state = &st;
      o.command = "echo \"[$A1|${A2[0]}|$A3]\"; echo ran";
      proc::Cmd cmd("bash", {"bash", "--noprofile", "--norc", "-c", RunScript(o)});
      cmd.Dir = dir;
      cmd.Env = std::vector<std::string>{"PATH=/usr/bin:/bin"};
      auto [out, err] = cmd.CombinedOutput(ctx::Context());
      EXPECT_FALSE(err) << c.name;
      // The tab shows that bash evaluated the $'...' quoting of A3, and "ran" that the script went
      // on to its end.
      EXPECT_EQ(out, "[one|x y|t\tu]\nran\n") << c.name << (badFirst ? " first" : " between");
    }
  }
}

}  // namespace
}  // namespace skiff
