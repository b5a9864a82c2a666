/*
 * Exercises the declaration-line helpers and the merging of a state diff into a base state.
 * Variable fields hold NUL bytes, so each literal with an embedded NUL carries the s suffix or an
 * explicit length; a plain C string would end at the first NUL. One test takes the values of a
 * real bash as its reference. The diff tests encode variable changes with MapDiffType and build
 * alias and function changes byte by byte with lineDiff.
 */
#include "tarnshell/pkg/shexec/decls.h"
#include "tests/support/bashrun.h"

#include <gtest/gtest.h>

#include "tarnshell/pkg/statediff/statediff.h"

namespace shexec {
namespace {

using namespace std::string_literals;

TEST(Decls, ParseDeclLine) {
  // Only the first "|" and the first "=" split a line: "x|V=a|b=c" gives the name V and the value
  // "a|b=c". In "x=1|A" the "|" comes after the "=", so the line is refused.
  struct Case {
    const char* line;
    bool ok;
    const char* args;
    const char* name;
    const char* value;
  } cases[] = {
      {"x|PATH=/usr/bin", true, "x", "PATH", "/usr/bin"},
      {"|A=1", true, "", "A", "1"},
      {"a|ARR=([0]=1)", true, "a", "ARR", "([0]=1)"},
      {"x|V=a|b=c", true, "x", "V", "a|b=c"},
      {"xr|E=", true, "xr", "E", ""},
      {"A=1", false, "", "", ""},
      {"x|A", false, "", "", ""},
      {"x=1|A", false, "", "", ""},
      {"", false, "", "", ""},
  };
  for (const auto& c : cases) {
    auto d = ParseDeclLine(c.line);
    ASSERT_EQ(d.has_value(), c.ok) << c.line;
    // Refused lines stop here, so the empty strings in their rows are not compared.
    if (!d) continue;
    EXPECT_EQ(d->Args, c.args);
    EXPECT_EQ(d->Name, c.name);
    EXPECT_EQ(d->Value, c.value);
  }
  auto d = ParseDeclLine("|A=1");
  EXPECT_FALSE(d->IsExport());
  EXPECT_EQ(d->DataType(), "normal");
}

TEST(Decls, DataType) {
  // Flag letters without a type, such as x and r, do not count. With two type letters the order of
  // the tests decides, not the order of the letters: "ai" and "aA" are both arrays.
  std::pair<const char*, const char*> cases[] = {{"ai", "array"}, {"xi", "int"},   {"x", "normal"},
                                                 {"aA", "array"}, {"Ax", "assoc"}, {"r", "normal"}};
  for (auto [args, want] : cases) EXPECT_EQ((DeclareDeclType{args, "N", "v"}.DataType()), want) << args;
}

TEST(Decls, SerializeAndReadBack) {
  // B is inserted first, yet A leads the written field, because the map is walked in name order.
  DeclMap m;
  m["B"] = {"x", "B", "2"};
  m["A"] = {"", "A", "\"a b\""};
  std::string field = SerializeDeclMap(m);
  EXPECT_EQ(field, "|A=\"a b\"\0x|B=2\0"s);
  packet::ShellState st;
  st.ShellVars = field;
  EXPECT_EQ(DeclMapFromState(&st), m);
  EXPECT_EQ(SerializeDeclMap({}), "");
  EXPECT_FALSE(DeclMapFromState(nullptr).has_value());
  EXPECT_EQ(getOrderedKeysDeclMap(m), (std::vector<std::string>{"A", "B"}));

  // Lines that are no declarations are skipped; a later line of a name replaces an earlier one.
  st.ShellVars = std::string("junk\0x|A=1\0|A=2\0", 16);
  // The 16 bytes above are 5 for junk, 6 for x|A=1 and 5 for |A=2, each with its NUL.
  auto got = DeclMapFromState(&st);
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ(got->at("A").Value, "2");
}

TEST(Decls, DeclsEqual) {
  // Against a, b changes the name and adds the r flag, so the two match only while names are left
  // out. Values are compared as shell text, so 1 and "1" differ although bash reads them alike.
  DeclareDeclType a{"x", "A", "1"}, b{"xr", "B", "1"}, c{"", "A", "1"}, q{"x", "A", "\"1\""},
      arr{"xa", "A", "1"};
  EXPECT_TRUE(DeclsEqual(false, a, b));
  EXPECT_FALSE(DeclsEqual(true, a, b));
  EXPECT_FALSE(DeclsEqual(false, a, c));
  EXPECT_FALSE(DeclsEqual(false, a, q));
  EXPECT_FALSE(DeclsEqual(false, a, arr));
  EXPECT_TRUE(DeclsEqual(true, a, a));
}

TEST(Decls, IsValidBashIdentifier) {
  for (const char* s : {"a", "_", "A_1", "_9x", "abcXYZ"}) EXPECT_TRUE(IsValidBashIdentifier(s)) << s;
  // The "x\n" case rules out a "$" that would match before a final newline.
  for (const char* s : {"", "1x", "a-b", "a b", "é", "a=", "x\n"}) EXPECT_FALSE(IsValidBashIdentifier(s)) << s;
}

TEST(Decls, EnvMapFromState) {
  packet::ShellState st;
  st.ShellVars = std::string("x|G=\"hello world\"") + '\0' + "x|H='$HOME'" + '\0' + "|N=1" + '\0' +
                 "xr|T=$'a\\tb'" + '\0';
  // N is missing from the result because it lacks the x flag. The single quotes keep $HOME as
  // text, and the $'...' form turns the backslash and t into a real tab.
  auto env = EnvMapFromState(&st);
  ASSERT_TRUE(env.has_value());
  EXPECT_EQ(*env, (std::map<std::string, std::string>{{"G", "hello world"}, {"H", "$HOME"}, {"T", "a\tb"}}));
  EXPECT_FALSE(EnvMapFromState(nullptr).has_value());
}

// Values quoted as bash prints them come back as bash's own values.
TEST(Decls, EnvMapMatchesBashValues) {
  // The output has two parts: the declare lines up to the first NUL, then the seven raw values,
  // each ended by its own NUL.
  const char* script =
      "export A='plain' B='two words' C='q\"uo\\te$`x' D=$'tab\\tnl\\nend' E='' F='it'\"'\"'s' "
      "G=$'\\e\\001'; declare -px A B C D E F G; printf '\\0'; printf '%s\\0' \"$A\" \"$B\" \"$C\" "
      "\"$D\" \"$E\" \"$F\" \"$G\"";
  std::string out = testsupport::Run({"/bin/bash", "-c", script}).out;

  size_t cut = out.find('\0');
  ASSERT_NE(cut, std::string::npos);
  // "declare -x NAME=value" lines become the state's "x|NAME=value" lines.
  packet::ShellState state;
  std::istringstream decls(out.substr(0, cut));
  std::string line;
  while (std::getline(decls, line)) {
    // Each declaration must fit on one line; the second line of a value printed with a raw newline
    // would lack the prefix and fail here.
    ASSERT_EQ(line.rfind("declare -x ", 0), 0u) << line;
    // 11 is the length of "declare -x ".
    state.ShellVars += "x|" + line.substr(11) + '\0';
  }
  std::vector<std::string> want;
  size_t start = cut + 1;
  for (size_t i = start; i < out.size(); i++) {
    // Two NULs in a row give an empty string, which is how the empty value of E keeps its place in
    // the list.
    if (out[i] == '\0') {
      want.push_back(out.substr(start, i - start));
      start = i + 1;
    }
  }
  auto env = EnvMapFromState(&state);
  ASSERT_TRUE(env.has_value());
  std::vector<std::string> got;
  // The placeholder keeps at() from throwing and shows in the comparison which name was lost.
  for (const char* k : {"A", "B", "C", "D", "E", "F", "G"}) got.push_back(env->count(k) ? env->at(k) : "<missing>");
  EXPECT_EQ(got, want);
}

// Encodes a line diff as a zero byte, the number of entries, two bytes per entry and then the new
// text. The count is cast to a single byte, so it holds at most 255 entries.
std::string lineDiff(std::vector<std::pair<uint8_t, uint8_t>> entries, const std::string& data) {
  std::string b(1, '\0');
  b += static_cast<char>(entries.size());
  for (auto [v, r] : entries) {
    b += static_cast<char>(v);
    b += static_cast<char>(r);
  }
  return b + data;
}

TEST(ApplyShellStateDiff, EmptyDiff) {
  packet::ShellState base;
  base.Version = "bash v5";
  base.Cwd = "/home/u";
  base.ShellVars = std::string("x|B=2\0junk\0|A=1\0", 16);
  base.Aliases = "alias ll='ls -l'";
  base.Funcs = "f () \n{ \n    :\n}";
  base.Error = "old error";
  base.HashVal = "stale";
  // Even an empty diff rewrites the variables: junk is dropped and A moves before B. Error and
  // HashVal come out empty instead of being carried over from the base.
  auto r = ApplyShellStateDiff(base, packet::ShellStateDiff{});
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->Version, "bash v5");
  EXPECT_EQ(r->Cwd, "/home/u");
  EXPECT_EQ(r->ShellVars, "|A=1\0x|B=2\0"s);
  EXPECT_EQ(r->Aliases, base.Aliases);
  EXPECT_EQ(r->Funcs, base.Funcs);
  EXPECT_EQ(r->Error, "");
  EXPECT_EQ(r->HashVal, "");
}

TEST(ApplyShellStateDiff, AppliesEachPart) {
  packet::ShellState base;
  base.Version = "v";
  base.Cwd = "/a";
  base.ShellVars = std::string("|A=1\0|B=2\0", 10);
  base.Aliases = "a\nb\nc";
  packet::ShellStateDiff diff;
  diff.Version = "ignored";
  diff.Cwd = "/b";
  diff.Error = "new error";
  statediff::MapDiffType md;
  md.ToAdd["C"] = "x|C=3";
  md.ToRemove = {"A"};
  diff.VarsDiff = md.Encode();
  diff.AliasesDiff = lineDiff({{1, 2}, {0, 1}}, "z");
  diff.FuncsDiff = lineDiff({{0, 1}}, "g () { :; }");
  auto r = ApplyShellStateDiff(base, diff);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->Version, "v");
  EXPECT_EQ(r->Cwd, "/b");
  EXPECT_EQ(r->Error, "new error");
  EXPECT_EQ(r->ShellVars, "|B=2\0x|C=3\0"s);
  EXPECT_EQ(r->Aliases, "a\nb\nz");
  EXPECT_EQ(r->Funcs, "g () { :; }");

  // An empty directory in the diff means unchanged, so the base's /a remains.
  diff.Cwd = "";
  EXPECT_EQ(ApplyShellStateDiff(base, diff)->Cwd, "/a");
}

// A diff entry that is no declaration line, or is filed under another name, is read back as the
// next reader would, so applying an empty diff to the result changes nothing.
TEST(ApplyShellStateDiff, ResultIsStable) {
  packet::ShellState base;
  base.ShellVars = std::string("|A=1\0bad\0", 9);
  packet::ShellStateDiff diff;
  statediff::MapDiffType md;
  md.ToAdd["B"] = "B";        // not a declaration line
  md.ToAdd["C"] = "x|D=4";    // filed under another name
  diff.VarsDiff = md.Encode();
  auto r = ApplyShellStateDiff(base, diff);
  ASSERT_TRUE(r.ok()) << r.error().message();
  // The line's own name counts, not the key it was filed under, so D appears and C does not.
  EXPECT_EQ(r->ShellVars, "|A=1\0x|D=4\0"s);
  auto again = ApplyShellStateDiff(*r, packet::ShellStateDiff{});
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->ShellVars, r->ShellVars);
}

TEST(ApplyShellStateDiff, Failures) {
  packet::ShellState base;
  base.Aliases = "a\nb";
  packet::ShellStateDiff diff;
  diff.VarsDiff = std::string("\x01", 1);
  auto r = ApplyShellStateDiff(base, diff);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "applying mapdiff 'vars': invalid diff, bad version: 1");

  // Cleared so that the next failure can only come from the aliases.
  diff.VarsDiff = "";
  diff.AliasesDiff = lineDiff({{3, 1}}, "");
  r = ApplyShellStateDiff(base, diff);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "applying diff 'aliases': diff index out of bounds 2 old-data-len:2");

  diff.AliasesDiff = "";
  diff.FuncsDiff = lineDiff({{0, 1}}, "");
  // The full diff is 4 bytes (0, 1, 0, 1), so keeping 3 removes the second byte of its only entry.
  diff.FuncsDiff.resize(3);  // cut inside the first entry
  r = ApplyShellStateDiff(base, diff);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message().rfind("applying diff 'funcs': ", 0), 0u) << r.error().message();
}

}  // namespace
}  // namespace shexec
