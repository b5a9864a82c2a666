/*
 * Runs tables of words through both entry points and compares the text and the complete set of
 * marks. Whole words are first parsed, partial ones are passed as raw text, which is why the same
 * characters can give different marks in the two tables. A last test takes words built purely from
 * quoting and uses a real bash as the reference.
 */
#include "tarnshell/pkg/simpleexpand/simpleexpand.h"
#include "tests/support/bashrun.h"

#include <gtest/gtest.h>

#include "platform/bashsyn/parse.h"

namespace simpleexpand {
namespace {

// Letters not named stay false, and the whole record is compared, so an unexpected mark fails a
// case just as a missing one does.
SimpleExpandInfo marks(const char* which) {
  SimpleExpandInfo i;
  std::string w = which;
  i.HasTilde = w.find('T') != std::string::npos;
  i.HasVar = w.find('V') != std::string::npos;
  i.HasGlob = w.find('G') != std::string::npos;
  i.HasExtGlob = w.find('E') != std::string::npos;
  i.HasHistory = w.find('H') != std::string::npos;
  i.HasSpecial = w.find('S') != std::string::npos;
  return i;
}

// The same src is parsed and passed on as the source, because the parts' offsets point into it. If
// parsing fails, the failure is recorded and an empty word is expanded, so the remaining cases
// still run.
std::pair<std::string, SimpleExpandInfo> word(const SimpleExpandContext& ctx, const std::string& src) {
  auto w = bashsyn::ParseWord(src);
  EXPECT_TRUE(w.ok()) << src;
  return SimpleExpandWord(ctx, w.ok() ? *w : bashsyn::Word{}, src);
}

// Several rows show the parser's influence: "$HOME/x" and "@(a|b)" become parts of their own and
// are copied unmarked, while a "!" in double-quoted literal text is still seen. A lone "~" is
// replaced without the tilde mark.
TEST(SimpleExpandWord, Table) {
  SimpleExpandContext home{"/home/u"};
  SimpleExpandContext none;
  struct Case {
    const SimpleExpandContext* ctx;
    const char* src;
    const char* want;
    const char* marks;  // letters of the expected marks: T V G E H S
  } cases[] = {
      {&home, "~/src", "/home/u/src", "T"},
      {&home, "~", "/home/u", ""},
      {&home, "~\"x\"", "~x", ""},  // the tilde is followed by more parts of the word
      {&home, "~root", "~root", ""},
      {&home, "a/~/b", "a/~/b", ""},
      {&none, "~/src", "~/src", ""},
      {&none, "$HOME/x", "$HOME/x", ""},  // expansions are copied from the source, unmarked
      {&none, "a\\ b'c d'\"e $f \\\"g\\\"\"$'\\x41'", "a bc de $f \"g\"A", ""},
      {&none, "\"$(date) `id`\"", "$(date) `id`", ""},
      {&none, "$'a\\''", "a'", ""},  // an escaped quote ends a $'...' body
      {&none, "x\\\ny", "xy", ""},
      // Inside double quotes a backslash-newline stays as written (bash drops both).
      {&none, "\"a\\\nb\"", "a\\\nb", ""},
      {&none, "*.c", "*.c", "G"},
      {&none, "\"*\\q\"", "*\\q", ""},
      {&none, "@(a|b)", "@(a|b)", ""},  // the parser makes it an extended-glob part: copied
      {&none, "\"a!b\"", "a!b", "H"},
  };
  for (const auto& c : cases) {
    auto [text, info] = word(*c.ctx, c.src);
    EXPECT_EQ(text, c.want) << c.src;
    EXPECT_EQ(info, marks(c.marks)) << c.src;
  }
}

// No parser is involved here, so "$x" sets V and "@(a|b)" sets E. Missing closing quotes are
// accepted, and text after a closing double quote is ignored: "ab"cd gives ab.
TEST(SimpleExpandPartialWord, Table) {
  SimpleExpandContext home{"/home/u"};
  SimpleExpandContext none;
  struct Case {
    const SimpleExpandContext* ctx;
    const char* text;
    bool multi;
    const char* want;
    const char* marks;
  } cases[] = {
      {&none, "", false, "", ""},
      {&none, "\"abc", false, "abc", ""},
      {&none, "\"ab\"cd", false, "ab", ""},
      {&none, "$\"x\\$y", false, "x$y", ""},
      {&none, "'it", false, "it", ""},
      {&none, "'it'", false, "it", ""},
      {&none, "$'a\\tb", false, "a\tb", ""},
      {&none, "$'a\\tb'", false, "a\tb", ""},
      {&none, "$'a\\'", false, "a'", ""},
      {&none, "a\\", false, "a\\", ""},
      {&none, "a\\ b", false, "a b", ""},
      {&none, "*.txt", false, "*.txt", "G"},
      {&none, "$x", false, "$x", "V"},
      {&none, "$(date)", false, "$(date)", "VS"},
      {&none, "${a[1]}", false, "${a[1]}", "VG"},
      {&none, "$", false, "$", ""},
      {&none, "@(a|b)", false, "@(a|b)", "E"},
      {&none, "!!", false, "!!", "H"},
      {&none, "`id`", false, "`id`", "S"},
      {&none, "\\*", false, "*", ""},
      {&none, "\"$(x)\\`\"", false, "$(x)`", "VS"},
      {&none, "\"a\\qb\\\n\"", false, "a\\qb\\\n", ""},
      {&none, "\"*?[\"", false, "*?[", ""},
      {&none, "a\0b", false, "a", ""},
      {&home, "~/x", false, "/home/u/x", "T"},
      {&home, "~", false, "/home/u", ""},
      {&home, "~", true, "~", ""},
      {&home, "~root/x", false, "~root/x", ""},
  };
  for (const auto& c : cases) {
    std::string_view text = c.text;
    // A const char* ends at its first NUL, so the row with the embedded NUL arrives as just "a".
    // It is rebuilt here with its full length of 3; no other row's text equals "a".
    if (std::string_view(c.text) == "a") text = std::string_view("a\0b", 3);
    auto [got, info] = SimpleExpandPartialWord(*c.ctx, text, c.multi);
    EXPECT_EQ(got, c.want) << c.text;
    EXPECT_EQ(info, marks(c.marks)) << c.text;
  }
}

// The word is pasted unquoted into the script so that bash itself removes the quoting. The '%s'
// format adds no newline that would have to be stripped.
std::string bashPrintf(const std::string& w) {
  return testsupport::Run({"/bin/bash", "-c", "printf '%s' " + w}).out;
}

// For words made only of quoting, the result is what bash makes of them.
TEST(SimpleExpandWord, QuotingMatchesBash) {
  const char* words[] = {"a\\ b",        "'x y'z",       "\"a\\\"b\\\\c\\$d\\`e\\qf\"", "$'\\t\\x41\\u00e9'",
                         "\"it's\"'\"'", "a\\\nb",                  "$\"hi\"x",
                         "\\\\\\'",      "''\"\"x",       "$'\\101\\cA\\E'"};
  // The empty context turns tilde expansion off, leaving quote and escape removal as the only
  // thing compared.
  for (const char* w : words) EXPECT_EQ(word({}, w).first, bashPrintf(w)) << w;
}

}  // namespace
}  // namespace simpleexpand
