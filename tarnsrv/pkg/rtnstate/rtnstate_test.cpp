/*
 * Checks the diff text and the two parsers in two ways: against hand-written states with the
 * expected output spelled out, and against states that a real bash produced. The hand-written part
 * compares table rows with one base state and covers order, cutting, quoting, ignored names and
 * text that does not parse. The bash part runs one script that captures the state before and after
 * a change and then writes out bash's own view of its aliases and functions. That part needs
 * /bin/bash and a temporary folder.
 */
#include "tarnsrv/pkg/rtnstate/rtnstate.h"
#include "tests/support/bashrun.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/bashsyn/parse.h"
#include "tarnshell/cmd/skiff/shellenv.h"
#include "tests/support/tempdir.h"

namespace rtnstate {
namespace {

// Builds the text of a state's variables, where each entry ends in a NUL, the last one included.
// Flags stand before the bar, x for exported and r for read-only: "x|HOME=/" is an exported
// variable and "|A=1" one without flags.
std::string vars(std::initializer_list<std::string> lines) {
  std::string s;
  for (const auto& l : lines) {
    s += l;
    // Added as a character on purpose: appending the literal "\0" would add nothing, as it reads
    // as an empty C string.
    s += '\0';
  }
  return s;
}

// Aliases and functions default to empty text, so a state made from two arguments can differ from
// another just in folder and variables.
packet::ShellState state(std::string cwd, std::string shellVars, std::string aliases = "",
                         std::string funcs = "") {
  packet::ShellState st;
  st.Version = "bash v5.2";
  st.Cwd = std::move(cwd);
  st.ShellVars = std::move(shellVars);
  st.Aliases = std::move(aliases);
  st.Funcs = std::move(funcs);
  return st;
}

std::string diff(const packet::ShellState& a, const packet::ShellState& b) {
  std::string buf;
  displayStateUpdateDiff(buf, a, b);
  return buf;
}

// Laid out as `declare -f` prints it, with a space after "()" and after the opening brace. The
// body compared by the diff starts at that brace, on the second line.
const std::string kFuncF = "f () \n{ \n    echo one\n}";

TEST(RtnStateDiff, Table) {
  // Both are over their limits of 40 and 50 bytes, so they come out as 37 N's and 47 v's, each
  // followed by dots.
  std::string name45(45, 'N'), val60(60, 'v');
  // The base holds an ignored variable, so rows that leave PINDLE out also check that no unset
  // line appears for it.
  packet::ShellState base = state("/home/u", vars({"x|HOME=/home/u", "|A=1", "x|PINDLE=1"}),
                                  "alias ls='ls --color'", kFuncF);
  // Each row gives the complete returned state, not just the change, so whatever it leaves out
  // counts as removed. The row that drops "|A=1", for example, expects "unset A". Within one part,
  // new and changed names come in name order before the removed ones, which is why Z=1 stands
  // ahead of "unset A".
  struct Case {
    const char* what;
    packet::ShellState rtn;
    std::string want;
  } cases[] = {
      {"nothing changed", base, ""},
      {"new exported variable",
       state("/home/u", vars({"x|EDITOR=vim", "x|HOME=/home/u", "|A=1", "x|PINDLE=1"}), base.Aliases, base.Funcs),
       "export EDITOR=vim\n"},
      {"export flag lost", state("/home/u", vars({"|HOME=/home/u", "|A=1", "x|PINDLE=1"}), base.Aliases, base.Funcs),
       "HOME=/home/u\n"},
      {"value changed, other flags ignored",
       state("/home/u", vars({"x|HOME=/home/u", "r|A=2", "x|PINDLE=1"}), base.Aliases, base.Funcs), "A=2\n"},
      {"read-only flag alone is no change",
       state("/home/u", vars({"x|HOME=/home/u", "r|A=1", "x|PINDLE=1"}), base.Aliases, base.Funcs), ""},
      {"unset, and ignored names in one state only",
       state("/home/u", vars({"x|HOME=/home/u", "x|PINDLE_VERSION=v1", "x|SKIFF=1"}), base.Aliases, base.Funcs),
       "unset A\n"},
      {"long name and value cut",
       state("/home/u", vars({"x|HOME=/home/u", "|A=1", "x|PINDLE=1", "|" + name45 + "=" + val60}), base.Aliases,
             base.Funcs),
       std::string(37, 'N') + "...=" + std::string(47, 'v') + "...\n"},
      {"value of exactly 50 bytes and name of 40 kept",
       state("/home/u", vars({"x|HOME=/home/u", "|A=1", "x|PINDLE=1", "|" + std::string(40, 'K') + "=" + std::string(50, 'w')}),
             base.Aliases, base.Funcs),
       std::string(40, 'K') + "=" + std::string(50, 'w') + "\n"},
      {"cwd first, then changes before removals",
       state("/tmp/a b", vars({"x|HOME=/", "|Z=1", "x|PINDLE=1"}), base.Aliases, base.Funcs),
       "cwd /tmp/a b\nexport HOME=/\nZ=1\nunset A\n"},
      {"alias added", state("/home/u", base.ShellVars, "alias ll='ls -l'\nalias ls='ls --color'", base.Funcs),
       "alias ll\n"},
      {"alias with a space in its name, alias removed",
       state("/home/u", base.ShellVars, "alias 'a b'='x'\nalias q\"'\"z=y", base.Funcs),
       "alias 'a b'\nalias 'q'\"'\"'z'\nunalias ls\n"},
      {"alias changed, aliases of other shapes skipped",
       state("/home/u", base.ShellVars, "alias ls='ls -F'\nalias\nalias x y\necho hi\nalias noeq\nalias =v", base.Funcs),
       "alias ls\n"},
      {"unparsable alias text defines nothing",
       state("/home/u", base.ShellVars, "alias ls='ls --color", base.Funcs), "unalias ls\n"},
      {"function body gained a line", state("/home/u", base.ShellVars, base.Aliases, "f () \n{ \n    echo one;\n    echo two\n}"),
       "function f\n"},
      {"agent functions never listed, new function listed",
       state("/home/u", base.ShellVars, base.Aliases, kFuncF + "\n_skiff_x () \n{ \n    :\n}\ng () \n{ \n    :\n}"),
       "function g\n"},
      {"function removed", state("/home/u", base.ShellVars, base.Aliases, "g () \n{ \n    :\n}"),
       "function g\nunset -f f\n"},
      {"only the layout of the text changed", state("/home/u", base.ShellVars, base.Aliases, kFuncF + "\n\n"), ""},
      {"unparsable function text defines nothing", state("/home/u", base.ShellVars, base.Aliases, "f () {"),
       "unset -f f\n"},
  };
  // EXPECT lets the remaining rows run after a failure, and the row's description tells which one
  // it was.
  for (const auto& c : cases) EXPECT_EQ(diff(base, c.rtn), c.want) << c.what;
}

TEST(RtnStateDiff, NamesQuotedThenCut) {
  // This state has no aliases or functions, so whatever the other one defines shows up as new when
  // it comes second, and as removed when the order is turned round.
  packet::ShellState a = state("/", "");
  std::string longName(45, 'q');
  packet::ShellState b = state("/", "", "alias " + longName + "=x\nalias 'x=y'=z\nalias ''=e",
                               "function a=b { :; }\nfunction c,d { :; }");
  // An empty alias name is skipped; the name ends at the first "="; "=" stays bare in a listed
  // name; a name that needs quotes is quoted before it is cut.
  EXPECT_EQ(diff(a, b), "alias " + std::string(37, 'q') + "...\nalias x\nfunction a=b\nfunction c,d\n");
  // The name is 39 z's and a space, 40 bytes, which would fit bare. Its two quotes make it 42, so
  // 37 bytes are kept: the opening quote and 36 z's.
  EXPECT_EQ(diff(state("/", "", "alias '" + std::string(39, 'z') + " '=x"), a),
            "unalias '" + std::string(36, 'z') + "...\n");
}

TEST(RtnStateDiff, LoaderFailures) {
  auto ok = [] { return errs::Result<packet::ShellState>(state("/a", "")); };
  auto bad = [] { return errs::Result<packet::ShellState>(errs::New("no base")); };
  // Counts the loads, to show that a failed initial state keeps the returned one from being loaded
  // at all.
  int rtnCalls = 0;
  auto counted = [&] {
    rtnCalls++;
    return errs::Result<packet::ShellState>(state("/b", ""));
  };
  auto r = GetRtnStateDiffOfStates(bad, counted);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "getting initial full state: no base");
  EXPECT_EQ(rtnCalls, 0);
  r = GetRtnStateDiffOfStates(ok, bad);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "getting rtn full state: no base");
  r = GetRtnStateDiffOfStates(ok, counted);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, "cwd /b\n");
  // Two equal states are a success with empty text, not an error.
  r = GetRtnStateDiffOfStates(ok, ok);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, "");
}

TEST(ParseAliases, Failures) {
  auto r = ParseAliases("alias a='x");
  ASSERT_FALSE(r.ok());
  // Just the front of the message is checked, which is the name handed to the parser; the rest is
  // the parser's own wording.
  EXPECT_EQ(r.error().message().rfind("aliases:", 0), 0u) << r.error().message();
  auto f = ParseFuncs("f () {");
  ASSERT_FALSE(f.ok());
  EXPECT_EQ(f.error().message().rfind("funcs:", 0), 0u) << f.error().message();

  // These texts all parse as bash, so the refusal comes from parseAliasStmt itself. There is one
  // text for each of its checks, in the order it makes them: kind of command, number of words,
  // command word, "=".
  struct Case {
    const char* text;
    const char* err;
  } cases[] = {
      {"(alias a=b)", "wrong cmd type for alias"},
      {"alias a=b c=d", "wrong number of words in alias expr wordslen=3"},
      {"\\alias a=b", "invalid alias cmd word (not 'alias')"},
      {"alias ab", "no '=' in alias definition"},
  };
  for (const auto& c : cases) {
    auto stmts = bashsyn::Parse(c.text);
    ASSERT_TRUE(stmts.ok()) << c.text;
    auto d = parseAliasStmt(stmts->at(0), c.text);
    ASSERT_FALSE(d.ok()) << c.text;
    EXPECT_EQ(d.error().message(), c.err);
  }
  // An alias statement is a plain call, so the function parser has to refuse it by its kind.
  auto stmts = bashsyn::Parse("alias a=b");
  auto d = parseFuncStmt(stmts->at(0), "alias a=b");
  ASSERT_FALSE(d.ok());
  EXPECT_EQ(d.error().message(), "cmd not FuncDecl");
}

// Real bash is the oracle: the states are captured by bash as the agent captures them, the
// alias definitions must be bash's own, and each function body must be what bash prints for it.
class BashStates : public ::testing::Test {
 protected:

  // Runs setup, captures, runs change, captures; also writes every alias and function as bash
  // sees them after the change.
  void Run(const std::string& setup, const std::string& change) {
    // One bash process runs the whole script, so the change starts from exactly the state that the
    // first capture recorded. Output paths are built from dir_, which keeps them in place when the
    // change moves to another folder. Names and definitions are ended by NUL because they may hold
    // line breaks but can never hold a NUL.
    std::string script = "cd " + dir_ + "\n" + setup + "\n" + skiff::CaptureCommands(dir_ + "/st1") + "\n" + change +
                         "\n" + skiff::CaptureCommands(dir_ + "/st2") +
                         "\nfor k in \"${!BASH_ALIASES[@]}\"; do printf '%s\\0%s\\0' \"$k\" \"${BASH_ALIASES[$k]}\"; done"
                         " >" + dir_ + "/aliases"
                         "\nfor f in $(compgen -A function); do printf '%s\\0' \"$f\"; declare -f \"$f\"; printf '\\0'; "
                         "done >" + dir_ + "/funcs";
    // No startup files are read, so aliases and functions from the machine's own setup cannot get
    // into the states.
    auto r = testsupport::Run({"/bin/bash", "--noprofile", "--norc", "-c", script}, {"HOME=" + dir_});
    // A failed ASSERT returns from Run and not from the calling test, which then goes on with the
    // states as they were.
    ASSERT_EQ(r.status, 0) << r.err;
    auto s1 = skiff::ParseCapture(testsupport::ReadFile(dir_ + "/st1"));
    auto s2 = skiff::ParseCapture(testsupport::ReadFile(dir_ + "/st2"));
    ASSERT_TRUE(s1.ok() && s2.ok());
    before_ = *s1;
    after_ = *s2;
  }

  // A piece counts once its NUL is seen: "a\0\0b" gives "a" and "", and the unfinished "b" is
  // dropped. Empty pieces must be kept, or an alias with an empty definition would shift the name
  // and value pairs after it.
  static std::vector<std::string> nulSplit(const std::string& s) {
    std::vector<std::string> out;
    size_t start = 0;
    for (size_t i = 0; i < s.size(); i++) {
      if (s[i] == '\0') {
        out.push_back(s.substr(start, i - start));
        start = i + 1;
      }
    }
    return out;
  }

  // Must stay ahead of dir_: members are initialised in the order they are declared, and dir_
  // reads its path from this one.
  testsupport::TempDir tmp_{"rtnstate"};
  std::string dir_ = tmp_.str();
  packet::ShellState before_, after_;
};

TEST_F(BashStates, DiffOfOneCommand) {
  // PINDLE is set before and unset after, and _skiff_hook is new, yet neither may appear below, so
  // both ignore rules are tried on states from a real shell.
  Run("export KEEP=1; OLD=x; alias ll='ls -l'; f() { echo one; }; g() { :; }; export PINDLE=1",
      "cd /tmp; export EDITOR=vim; export -n KEEP; unset OLD; unset PINDLE; alias gs='git status'; unalias ll; "
      "f() { echo one; echo two; }; unset -f g; _skiff_hook() { :; }");
  // OLDPWD is listed though the command never names it, because cd sets it to the folder just
  // left. KEEP appears without export since it lost that flag and kept its value. The quotes
  // around values are part of the captured text.
  EXPECT_EQ(diff(before_, after_),
            "cwd /tmp\nexport EDITOR=\"vim\"\n"
            "KEEP=\"1\"\nexport OLDPWD=\"" + dir_ + "\"\nunset OLD\nalias gs\nunalias ll\nfunction f\nunset -f g\n")
;
}

TEST_F(BashStates, AliasesAndFunctionsReadAsBashReadsThem) {
  // One alias command defines five aliases here, but bash prints each in a statement of its own,
  // which is the shape the parser accepts. 'o=p=q' is the name o with the definition p=q. The
  // functions put closing braces inside quotes and a here-document, where merely counting braces
  // would end the body too early, and m has a subshell for its body.
  Run("",
      "alias a='echo '\"'\"'q'\"'\"' \"$HOME\"' b='x\\y' c=$'tab\\there' 'd.e'=z 'o=p=q'\n"
      "h() { local x=$(date); case $x in *) echo \"${x}}\";; esac; }\n"
      "function k { for i in 1 2; do echo $i; done >/dev/null; }\n"
      "m() ( cd / && pwd )\n"
      "n() { cat <<'EOF'\n} not the end\nEOF\n}\n"
      "p() { echo \"a\n}\"; }");
  auto aliases = ParseAliases(after_.Aliases);
  ASSERT_TRUE(aliases.ok()) << aliases.error().message();
  auto want = nulSplit(testsupport::ReadFile(dir_ + "/aliases"));
  // The file holds a name and then its definition for each alias, so an odd count would mean the
  // pairs are out of step.
  ASSERT_EQ(want.size() % 2, 0u);
  AliasMap wantMap;
  for (size_t i = 0; i < want.size(); i += 2) wantMap[want[i]] = want[i + 1];
  EXPECT_EQ(*aliases, wantMap);
  // Keeps the comparison above from passing just because both maps are empty.
  EXPECT_EQ(wantMap.size(), 5u);

  auto funcs = ParseFuncs(after_.Funcs);
  ASSERT_TRUE(funcs.ok()) << funcs.error().message();
  auto printed = nulSplit(testsupport::ReadFile(dir_ + "/funcs"));
  FuncMap wantFuncs;
  for (size_t i = 0; i + 1 < printed.size(); i += 2) {
    // declare -f prints "name () " on its own line, then the body.
    std::string text = printed[i + 1];
    while (!text.empty() && text.back() == '\n') text.pop_back();
    // The first line break ends the header line, so what follows it is the body, even when the
    // body has quoted line breaks of its own. This matches the range that parseFuncStmt copies.
    size_t nl = text.find('\n');
    ASSERT_NE(nl, std::string::npos) << text;
    wantFuncs[printed[i]] = text.substr(nl + 1);
  }
  // As with the aliases, a fixed count shows that bash really listed the functions, so two empty
  // maps cannot pass.
  EXPECT_EQ(wantFuncs.size(), 5u);
  EXPECT_EQ(*funcs, wantFuncs);
}

}  // namespace
}  // namespace rtnstate
