/*
 * Checks word expansion, arithmetic, $'...' decoding and pattern matching, in large part by giving
 * the same input to /bin/bash and comparing the outputs. The helper expand parses a source string
 * with ParseWord and passes the word to ExpandWord, while map-backed environments supply the
 * variables. kEnv goes both into the config and into the child process, so both sides see equal
 * values. Where bash is no guide, the tables hold fixed results instead. The last test closes the
 * loop by parsing what declare -p prints and expanding it back to the original values.
 */
#include <gtest/gtest.h>

#include <map>

#include "platform/bashsyn/bashsyn.h"
#include "tests/support/bashrun.h"

namespace bashsyn {
namespace {

// String variables from a map. A missing name gives a default Variable, which reports itself as
// not set, whereas a key with an empty value is set; the ${e-def} and ${e:-def} cases depend on
// that difference.
class MapEnv : public Environ {
 public:
  explicit MapEnv(std::map<std::string, std::string> m) : m_(std::move(m)) {}
  Variable Get(const std::string& name) const override {
    auto it = m_.find(name);
    return it == m_.end() ? Variable{} : Variable::String(it->second, true);
  }
  // Visits names in the map's sorted order and stops as soon as fn returns false, so an expansion
  // such as ${!re*} sees them in a stable order.
  void Each(const std::function<bool(const std::string&, const Variable&)>& fn) const override {
    for (const auto& [k, v] : m_) {
      if (!fn(k, Variable::String(v, true))) return;
    }
  }

 private:
  std::map<std::string, std::string> m_;
};

// The entry e is present but empty and u is left out on purpose, so the default and alternative
// operators meet both states. The value of uni is six bytes for five letters, which separates
// counting characters from counting bytes.
const std::map<std::string, std::string> kEnv = {
    {"x", "hello"},      {"e", ""},         {"sp", "a b  c"},      {"path", "/usr/local/bin/file.tar.gz"},
    {"n", "5"},          {"star", "*"},     {"q", "it's"},         {"uni", "h\xc3\xa9llo"},
    {"expr", "1+2"},     {"amp", "a&b"},    {"ref", "x"},          {"nl", "a\nb"},
};

std::vector<std::string> envList() {
  std::vector<std::string> l;
  for (const auto& [k, v] : kEnv) l.push_back(k + "=" + v);
  return l;
}

// The hook the oracle tests use: really runs the substituted command with bash, in the same
// environment, so that its output can be compared with bash's own expansion.
ExpandConfig bashRunningConfig() {
  ExpandConfig cfg;
  cfg.env = std::make_shared<MapEnv>(kEnv);
  // The status of the command is ignored and its output is handed over raw. Dropping trailing
  // newlines is the expansion's job, as the "out\n\n" case in HooksAndSettings shows.
  cfg.cmdSubst = [](std::string& out, const CmdSubst& cs) -> errs::Error {
    out = testsupport::Run({"/bin/bash", "-c", cs.body}, envList()).out;
    return {};
  };
  return cfg;
}

// Parse errors and expansion errors come back through the same Result, so a test that expects
// failure accepts it from either stage.
errs::Result<std::string> expand(const ExpandConfig& cfg, const std::string& src) {
  auto w = ParseWord(src);
  if (!w.ok()) return w.error();
  return ExpandWord(cfg, *w);
}

// Each word is expanded by bash (no field splitting, no globbing) and by the layer.
TEST(Expand, MatchesBash) {
  // The entries are C++ literals, so each shell backslash is written twice. Nothing marks a row as
  // an error case: the exit status of bash decides that in the loop below.
  const char* words[] = {
      "$x", "${x}", "\"$x\"", "'$x'", "$'a\\tb'", "a\\ b", "\"a\\ b\"", "\"a\\$b\"", "\"\\\\\"",
      "\\\\", "a\\\nb", "\"a\\\nb\"", "${#x}", "${#uni}", "${#e}", "${u:-def}", "${e:-def}",
      "${e-def}", "${u-def}", "${x:+alt}", "${e:+alt}", "${e+alt}", "${u+alt}", "${path#*/}",
      "${path##*/}", "${path%.*}", "${path%%.*}", "${path/usr/USR}", "${path//\\//:}",
      "${path/#\\/usr/X}", "${path/%gz/GZ}", "${path/#/pre}", "${path/%/suf}", "${x^^}", "${x^}",
      "${x,,}", "${x^^[lo]}", "${x~~}", "${x:1:3}", "${x: -2}", "${x:1}", "${x:0:-1}", "${uni:1:2}",
      "${x:n-3}", "${x:10}", "$((1+2*3))", "$((n*2))", "$((expr*2))", "$((0x1f + 010 + 2#101))",
      "$((64#_@))", "$(( n > 3 ? 10 : 20 ))", "$((-7 / 2))", "$((-7 % 3))", "$((2**10))",
      "$((1<<4 | 3))", "$((!0 && ~0))", "$((y=3, y+1))", "$((y=2, y*=5, y))", "$((z++ + z))",
      "$((u))", "$((0 && 1/0))", "$((1 || 1/0))", "$((1 ? 2 : 1/0))", "$(( (1+2) * 3 ))",
      "$[n+1]", "${u:=set}$u", "${star}", "\"${q}\"", "${q@Q}", "${x@U}", "${x@u}", "${x@L}",
      "${sp}", "${sp// /_}", "${#sp}", "${amp/&/and}", "${x/l/[&]}", "${x//l/\\&}",
      "${x/\"l\"/\"&\"}", "\"${x//l/&&}\"", "${path##*[/.]}", "${x#\"h\"*}", "${x%l*}",
      "${x%%l*}", "${star#\\*}", "${star#\"*\"}", "${x/[[:alpha:]]/X}", "${x//[!l]/-}", "$u",
      "a${u}b", "\"${u:-\"quoted default\"}\"", "\"${u:-'sq'}\"", "${u:-'sq'}", "${!ref}",
      "${!re*}", "$'\\x41\\u00e9\\101'", "$\"hi\"", "\"$(echo hi)\"", "$(printf 'a\\n\\n\\n')x",
      "`echo a\\`echo b\\``", "$(echo \"${x}\")", "x$(echo)y", "\"$nl\"", "${nl/$'\\n'/-}",
      "$((x))", "${e:-$x}", "\"${x:+\"$x\"}\"", "${x/h/\\\\}", "\"a'b\"", "'a\"b'",
      "\"${x#*l}\"", "${sp:+\"$sp\"}", "$#", "$?", "${#@}", "\"$*\"", "${@:-none}",
      "\"${x}\"$'\\'\\''\"'\"", "$((10#08 + 1))", "${x:${#x}-1}",
      // quoting inside ${...}, arithmetic corners, patterns
      "\"${x:-$'a'}\"", "${x:-$'a'}", "\"${u:-$'a'}\"", "${u:-$'a'}", "\"${u:-\\\"a\\\"}\"",
      "\"${u:-a\\\"b}\"", "${u:-a\\\"b}", "\"${x/l/'L'}\"", "${x/l/'L'}", "\"${x#'h'}\"",
      "\"${u:-'a'b}\"", "${x:+\"a b\"}", "\"${x:+'a'}\"", "${#x[@]}", "${x[0]}",
      "${x[1]:-none}", "${x[@]}", "\"${x[*]}\"", "${x:(-2)}", "${x:1:(2)}",
      "${x: 1 : 2 }", "$(( x ))", "$(( e + 1 ))", "$(( 'x' ))", "$(( \"1\" + 2 ))",
      "$((1,2))", "$(( 3 > 2 && 2 > 1 ))", "$(( -2**2 ))", "$(( 2**3**2 ))", "$(( 5 - - 3 ))",
      "$(( ~5 ))", "$(( 1 ? 0 ? 7 : 8 : 9 ))", "$(( 16#ff ))", "$(( 36#zz ))", "$(( 0x ))",
      "$(( 1 == 1 == 1 ))", "${x/*/Y}", "${x//?/Y}", "${x/#h/H}", "${x/%o/O}",
      "${x/l*/}", "${x//l}", "${x/}", "${x^[el]}", "${x,,[A-Z]}",
      "${x~}", "${x@Q}", "${e@Q}", "${u@Q}", "\"${x@E}\"",
      "a\"b\"'c'$'d'$\"e\"", "\\$x", "\"\\$x\"", "'\\$x'", "$'\\$x'",
      "${x%%}", "${x##}", "${x%%*}", "${x##*}", "${x#*l}",
      "${x%l*o}", "${x/l/\\/}", "${x//l/\\\\}", "\"${x//l/\\\\}\"", "${x/[a-h]/X}",
      "${x/[^a-h]/X}", "${x/[]l]/X}", "${x/\\[/X}", "$'\\u263a'", "$'\\x7f'",
      "$'\\ca\\cz\\c['", "${!x}", "${!e}", "${x:+${x:+nested}}", "${u:-${u:-${u:-deep}}}",
      "${x:0:0}", "${x:5}", "${x:6}", "${x: -10}", "${x:2:-10}",
      "${#}", "$((010))", "$((0010))", "$((1e3))", "$((1 +))",
      "$(())", "$((  ))",
      // errors in both
      "$((1/0))", "$((5%0))", "${u:?gone}", "${e:?}", "${x:}", "$((1+))", "${x!y}",
      "$((2**-1))", "$((08))", "$((1 ? 2))", "$(( (1 ))", "${!u}",
  };
  auto cfg = bashRunningConfig();
  for (const char* w : words) {
    // printf '%s' adds no newline and prints nothing when the word expands to no argument, which
    // makes bash's output comparable with an empty string from expand.
    std::string script = std::string("set -f; IFS=; printf '%s' ") + w;
    auto bash = testsupport::Run({"/bin/bash", "-c", script}, envList());
    auto ours = expand(cfg, w);
    // When bash rejects the word, expand has to reject it too, but the wording of the two messages
    // is not compared.
    if (bash.status != 0) {
      EXPECT_FALSE(ours.ok()) << w << ": bash failed (" << bash.err << "), ours gave " << ours.value();
      continue;
    }
    // The value may be read only after this check, so a failure here ends the whole test, while a
    // mere mismatch below lets the loop go on.
    ASSERT_TRUE(ours.ok()) << w << ": " << ours.error().message();
    EXPECT_EQ(*ours, bash.out) << w;
  }
}

// Same lookup as MapEnv, but it stores whole Variables, so indexed and associative arrays can be
// supplied.
class VarEnv : public Environ {
 public:
  explicit VarEnv(std::map<std::string, Variable> m) : m_(std::move(m)) {}
  Variable Get(const std::string& name) const override {
    auto it = m_.find(name);
    return it == m_.end() ? Variable{} : it->second;
  }
  void Each(const std::function<bool(const std::string&, const Variable&)>& fn) const override {
    for (const auto& [k, v] : m_) {
      if (!fn(k, v)) return;
    }
  }

 private:
  std::map<std::string, Variable> m_;
};

// Array elements read and written by arithmetic: negative indexes count from the end, and the
// subscript of an element that is both read and written is evaluated once.
TEST(Expand, ArrayElementsMatchBash) {
  Variable a, m;
  a.kind = Variable::Kind::Indexed;
  a.indexed = {{0, "1"}, {1, "2"}, {2, "3"}};
  m.kind = Variable::Kind::Assoc;
  m.assoc = {{"k", "5"}};
  ExpandConfig cfg;
  // One config serves all the words although several of them assign to a, m or i. That works
  // because assignments last for one expansion and are not written back to the environment, so
  // each word starts from a=(1 2 3) and i=0, as each new bash process does.
  cfg.env = std::make_shared<VarEnv>(
      std::map<std::string, Variable>{{"a", a}, {"m", m}, {"i", Variable::String("0")}});
  // In "$(( a[i++] += 10 ))-$i-${a[0]}" the subscript gives 0 and leaves i at 1, then a[0] becomes
  // 11, so the result is 11-1-11. Evaluating the subscript again for the write would change a[1]
  // instead and leave i at 2.
  const char* words[] = {
      "${a[-1]}",        "$(( a[-1] ))",  "$(( a[-3] + m[k] ))",  "$(( a[-1] += 4 ))-${a[2]}",
      "$(( a[i++] += 10 ))-$i-${a[0]}", "$(( a[i++]++ ))-$i-${a[0]}", "$(( ++a[i++] ))-$i-${a[0]}",
      "$(( a[-1] = 9 ))-${a[2]}-${#a[@]}",       "$(( m[k] *= 2 ))-${m[k]}",
  };
  for (const char* w : words) {
    // Arrays cannot be passed through a process environment, so the script declares the same
    // values that the VarEnv holds.
    std::string script = std::string("set -f; IFS=; a=(1 2 3); declare -A m=([k]=5); i=0; printf '%s' ") + w;
    auto bash = testsupport::Run({"/bin/bash", "-c", script});
    ASSERT_EQ(bash.status, 0) << w << ": " << bash.err;
    auto ours = expand(cfg, w);
    ASSERT_TRUE(ours.ok()) << w << ": " << ours.error().message();
    EXPECT_EQ(*ours, bash.out) << w;
  }
}

// Where the layer differs from bash on purpose: nothing runs and no word ever becomes several.
TEST(Expand, DeliberateDifferencesFromBash) {
  ExpandConfig cfg;
  cfg.env = std::make_shared<MapEnv>(kEnv);
  // The arithmetic rows sit at the edge of signed 64-bit numbers: 9223372036854775807 is the
  // largest value, and 4611686018427387904 is 2^62, so doubling it gives 2^63, one too many.
  struct Case {
    const char* word;
    const char* want;  // "" with err set: an error
    bool err;
  } cases[] = {
      {"~", "~", false},                 // bash: the home folder
      {"~/src", "~/src", false},         // bash: the home folder + /src
      {"{a,b}", "{a,b}", false},         // bash: two words, a and b
      {"*", "*", false},                 // bash: the file names of the folder
      {"@(a|b)", "@(a|b)", false},       // bash with extglob: matching file names
      {"${uni^^}", "H\xc3\xa9LLO", false},  // case changes touch ASCII letters only
      {"$((9223372036854775807 + 1))", "", true},  // bash wraps around
      {"$((-9223372036854775807 - 2))", "", true},
      {"$((4611686018427387904 * 2))", "", true},
      {"$((9223372036854775808))", "", true},
      {"$((-(-9223372036854775807-1)))", "", true},
      {"$((1 << 64))", "", true},  // bash shifts by the count modulo 64
  };
  for (const auto& c : cases) {
    auto r = expand(cfg, c.word);
    if (c.err) {
      EXPECT_FALSE(r.ok()) << c.word;
    } else {
      ASSERT_TRUE(r.ok()) << c.word << ": " << r.error().message();
      EXPECT_EQ(*r, c.want) << c.word;
    }
  }
  auto r = expand(cfg, "$((1/0))");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "1/0: division by 0 (error token is \"\")");
}

TEST(Expand, HooksAndSettings) {
  // The same config is changed step by step through this test, so the checks depend on their
  // order.
  ExpandConfig cfg;  // no environment, no hooks
  auto r = expand(cfg, "a$(date)b");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "command substitution is not supported here");
  EXPECT_FALSE(expand(cfg, "<(ls)").ok());
  EXPECT_EQ(expand(cfg, "[$HOME]").value(), "[]");  // unset variables expand to nothing

  std::vector<std::string> seen;
  cfg.cmdSubst = [&](std::string& out, const CmdSubst& cs) -> errs::Error {
    seen.push_back(cs.body);
    // The two newlines at the end must not reach the result: the expected string further down has
    // just "out" in their place.
    out = "out\n\n";
    return {};
  };
  // The flag is true for >(...) and false for <(...), and the returned path becomes the text of
  // the expansion.
  cfg.procSubst = [&](const CmdSubst& cs, bool output) -> errs::Result<std::string> {
    seen.push_back(std::string(output ? ">" : "<") + cs.body);
    return std::string("/dev/fd/9");
  };
  EXPECT_EQ(expand(cfg, "[$(date)-`id`-<(ls)->(cat)]").value(), "[out-out-/dev/fd/9-/dev/fd/9]");
  // The recorded bodies also show that the hooks run from left to right, once for each
  // substitution.
  EXPECT_EQ(seen, (std::vector<std::string>{"date", "id", "<ls", ">cat"}));

  // An error from a hook has to come out with its message unchanged.
  cfg.cmdSubst = [](std::string&, const CmdSubst&) { return errs::New("refused"); };
  r = expand(cfg, "$(x)");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "refused");

  // With noUnset a plain $nope is an error, yet ${nope:-ok} still works because the operator
  // itself deals with the unset case.
  cfg.noUnset = true;
  r = expand(cfg, "$nope");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "nope: unbound variable");
  EXPECT_EQ(expand(cfg, "${nope:-ok}").value(), "ok");
}

TEST(Expand, AssignmentsStayInsideOneWord) {
  auto env = std::make_shared<MapEnv>(kEnv);
  ExpandConfig cfg;
  cfg.env = env;
  // ${new:=v} yields v and sets new, $new reads it back, $((k=4)) yields 4 and $k reads that,
  // giving vv44. Later parts of a word therefore see what earlier parts assigned.
  EXPECT_EQ(expand(cfg, "${new:=v}$new$((k=4))$k").value(), "vv44");
  // A second call with the same config sees neither name, and the lookup below shows that the
  // environment itself was left alone.
  EXPECT_EQ(expand(cfg, "[$new$k]").value(), "[]");
  EXPECT_FALSE(env->Get("new").IsSet());
}

TEST(Expand, LiteralKeepsUnquotedBackslashes) {
  ExpandConfig cfg;
  cfg.env = std::make_shared<MapEnv>(kEnv);
  struct Case {
    const char* word;
    const char* want;
  } cases[] = {
      {"a\\ b", "a\\ b"},   {"\"a\\\"b\\$x\\\\\"", "a\"b$x\\"}, {"'x'\\y", "x\\y"},
      {"\"a\\qb\"", "a\\qb"}, {"x=$((2+3))", "x=5"},               {"name=$HOME", "name="},
  };
  for (const auto& c : cases) {
    auto w = ParseWord(c.word);
    ASSERT_TRUE(w.ok());
    auto r = ExpandLiteral(cfg, *w);
    ASSERT_TRUE(r.ok()) << c.word;
    EXPECT_EQ(*r, c.want) << c.word;
  }
}

TEST(Expand, DeepArithmeticFailsCleanly) {
  ExpandConfig cfg;
  // Recursing once for each of 100000 parentheses could exhaust the stack, so the evaluator has to
  // report an error instead.
  std::string deep(100000, '(');
  deep += "1" + std::string(100000, ')');
  auto r = EvalArith(cfg, deep);
  ASSERT_FALSE(r.ok());
  // Here a holds b and b holds a, so resolving the value never reaches a number and a limit has to
  // end it.
  cfg.env = std::make_shared<MapEnv>(std::map<std::string, std::string>{{"a", "b"}, {"b", "a"}});
  r = EvalArith(cfg, "a + 1");
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().message().find("expression recursion level exceeded"), std::string::npos);
  EXPECT_EQ(EvalArith(cfg, "").value(), 0);
}

// Right-leaning chains recurse once per link; they count against the same bound as parentheses.
TEST(Expand, LongArithmeticChainsFailCleanly) {
  ExpandConfig cfg;
  auto repeat = [](const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; i++) out += s;
    return out;
  };
  // Each chain has 50000 links and covers another right-recursive form: both branches of the
  // conditional, plain and compound assignment, powers and negation.
  for (const auto& expr : {repeat("1 ? 1 : ", 50000) + "1", repeat("0 ? 1 : ", 50000) + "1",
                           repeat("a = ", 50000) + "1", repeat("a += ", 50000) + "1",
                           repeat("2 ** ", 50000) + "1", repeat("!", 50000) + "1"}) {
    auto r = EvalArith(cfg, expr);
    ASSERT_FALSE(r.ok()) << expr.substr(0, 20);
    EXPECT_NE(r.error().message().find("expression nested too deeply"), std::string::npos)
        << r.error().message().substr(0, 80);
  }
  // A chain of 100 links stays under the bound. Every condition is 0, so evaluation falls through
  // to the final 7.
  EXPECT_EQ(EvalArith(cfg, repeat("0 ? 1 : ", 100) + "7").value(), 7);
  EXPECT_EQ(EvalArith(cfg, "a = b = c = 4").value(), 4);
  // Through $(( )) in a word as well.
  auto w = ParseWord("$((" + repeat("1 ? 1 : ", 50000) + "1))");
  // Parsing succeeds because the lexer reads arithmetic as flat text; the depth error arises when
  // the word is expanded.
  ASSERT_TRUE(w.ok());
  EXPECT_FALSE(ExpandWord(cfg, *w).ok());
  // Variables whose values are expressions add their depth to the expression that reads them.
  cfg.env = std::make_shared<MapEnv>(std::map<std::string, std::string>{
      {"v", repeat("(", 150) + "1" + repeat(")", 150)}});
  // The 150 levels inside v are accepted alone, but with 100 more around the reference the total
  // of 250 goes over the bound.
  EXPECT_EQ(EvalArith(cfg, "v").value(), 1);
  auto deep = EvalArith(cfg, repeat("(", 100) + "v" + repeat(")", 100));
  ASSERT_FALSE(deep.ok());
  EXPECT_NE(deep.error().message().find("expression nested too deeply"), std::string::npos);
}

TEST(DecodeANSIC, MatchesBash) {
  const char* bodies[] = {
      "a\\tb",        "\\x41\\x4",       "\\u00e9\\U1F600", "\\101\\0101", "\\e[0m\\E",
      "\\cA\\c?\\ca", "\\q\\x\\u\\c",    "\\'\\\"\\?\\\\", "a\\0b",       "\\777",
      "\\x41g",       "\\a\\b\\f\\v\\r\\n", "plain",        "\\u41\\U41z", "a\\x0b",
  };
  for (const char* b : bodies) {
    // The body is pasted between $' and ', so a quote within a body has to be escaped there
    // already.
    auto bash = testsupport::Run({"/bin/bash", "-c", std::string("printf '%s' $'") + b + "'"});
    ASSERT_EQ(bash.status, 0) << b;
    EXPECT_EQ(DecodeANSIC(b), bash.out) << b;
  }
}

TEST(DecodeANSIC, TruncatedAndRejected) {
  // \x takes one or two hex digits, so a single 4 before the end still makes the byte 0x04. A lone
  // backslash at the end stays as it is.
  EXPECT_EQ(DecodeANSIC("abc\\x4"), "abc\x04");
  EXPECT_EQ(DecodeANSIC("abc\\"), "abc\\");
  EXPECT_EQ(DecodeANSIC("abc\\u00"), "abc");  // U+0000 ends the text like \0 does
  errs::Error err;
  // bash writes the bytes of a surrogate or of a value above U+10FFFF; they are no text.
  EXPECT_EQ(DecodeANSIC("ok\\ud800rest", &err), "ok");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "invalid Unicode code point U+D800 in $'...' string");
  // Cleared so that the check below cannot pass on the error left from the previous call.
  err = {};
  EXPECT_EQ(DecodeANSIC("\\U110000", &err), "");
  EXPECT_TRUE(err);
}

TEST(MatchPattern, Table) {
  static const std::string manyA(60, 'a');
  // In "a?c" the question mark has to match é as one character though it takes two bytes. The
  // literal is split before c because C++ would otherwise read c as another digit of the hex
  // escape. The row with sixty a's and no b makes a matcher that retries every star combination
  // take exponential time.
  struct Case {
    const char* pat;
    const char* text;
    bool want;
  } cases[] = {
      {"*", "", true},          {"a*c", "abbbc", true},    {"a?c", "a\xc3\xa9" "c", true},
      {"[a-c]x", "bx", true},   {"[!a-c]x", "bx", false},  {"[]]", "]", true},
      {"\\*", "*", true},       {"\\*", "a", false},       {"[[:digit:]]*", "7up", true},
      {"*.tar.*", "f.tar.gz", true}, {"[", "[", true},     {"a*b*c*d", "aXbXcXdX", false},
      {"*a*a*a*a*a*b", manyA.c_str(), false},
  };
  for (const auto& c : cases) EXPECT_EQ(MatchPattern(c.pat, c.text), c.want) << c.pat << " " << c.text;
}

}  // namespace
}  // namespace bashsyn

namespace bashsyn {
namespace {

// NUL ends each piece rather than separating pieces: "a\0\0" gives "a" and "", and text after the
// last NUL is dropped. Empty values therefore survive, which the count check below needs.
std::vector<std::string> splitNul(const std::string& s) {
  std::vector<std::string> r;
  size_t start = 0;
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] == '\0') {
      r.push_back(s.substr(start, i - start));
      start = i + 1;
    }
  }
  return r;
}

// `declare -p` output parses into declaration statements whose values expand back to the values
// bash holds.
TEST(Expand, DeclarePRoundTrip) {
  // In arr the element after [5] takes index 6, so the array holds four values with a gap. The
  // strings mix quotes, dollars, control characters and newlines to exercise the different quoting
  // styles of declare -p.
  const char* setup =
      "a='it'\"'\"'s \"q\" $x \\ back'; b=$'tab\\there\\nnl\\001'; c=; export d='x=y|z'; "
      "declare -i i=42; declare -a arr=(one \"two words\" [5]=$'\\e' ''); "
      "declare -A m=([k]=v ['sp ace']='w\"x' [$'\\n']=nl); e='\xc3\xa9$`'; ";
  auto decl = testsupport::Run({"/bin/bash", "-c", std::string(setup) + "declare -p a b c d e i arr m"});
  ASSERT_EQ(decl.status, 0) << decl.err;
  // A second process runs the same setup and prints the raw values, NUL-terminated because some of
  // them contain newlines.
  auto values = testsupport::Run(
      {"/bin/bash", "-c",
       std::string(setup) + "printf '%s\\0' \"$a\" \"$b\" \"$c\" \"$d\" \"$e\" \"$i\" \"${arr[@]}\"; "
                            "for k in \"${!m[@]}\"; do printf '%s\\0%s\\0' \"$k\" \"${m[$k]}\"; done"});
  auto want = splitNul(values.out);
  // Six scalars, four elements of arr and three key and value pairs from m make sixteen pieces.
  ASSERT_EQ(want.size(), 6u + 4u + 6u);

  auto r = Parse(decl.out);
  ASSERT_TRUE(r.ok()) << r.error().message() << "\n" << decl.out;
  ASSERT_EQ(r->size(), 8u);
  // Left empty on purpose: if quoting were lost in parsing, the $x inside a would expand to
  // nothing and the comparison would fail.
  ExpandConfig cfg;
  std::vector<std::string> got;
  // The pairs of m are compared as sorted maps because bash lists associative keys in no fixed
  // order.
  std::map<std::string, std::string> assoc, wantAssoc;
  for (const auto& st : *r) {
    ASSERT_EQ(st.cmd->kind, CmdKind::Decl);
    ASSERT_EQ(st.cmd->assigns.size(), 1u);
    const auto& a = st.cmd->assigns[0];
    if (!a.isArray) {
      got.push_back(ExpandWord(cfg, a.value).value());
      continue;
    }
    for (const auto& el : a.elems) {
      std::string v = ExpandWord(cfg, el.value).value();
      if (a.name == "m") {
        assoc[ExpandWord(cfg, el.index).value()] = v;
      } else {
        got.push_back(v);
      }
    }
  }
  // The pairs begin at piece 10, after the six scalars and four array elements that got is
  // compared with.
  for (size_t i = 10; i + 1 < want.size(); i += 2) wantAssoc[want[i]] = want[i + 1];
  EXPECT_EQ(got, std::vector<std::string>(want.begin(), want.begin() + 10));
  EXPECT_EQ(assoc, wantAssoc);
}

}  // namespace
}  // namespace bashsyn
