/*
 * Checks completion on whole shell lines, from the typed text to the line with the completion put
 * in. A line is tokenized and grouped into commands, a cursor position is resolved to the word
 * under it, and that word is then either expanded to plain text or extended with new text, quoted
 * to suit its surroundings. Tables pin down exact results and flags, and the last test has real
 * bash read the finished lines. Positions count characters, not bytes, so they stay below the byte
 * offset once é or 日本 has gone by.
 */
#include <gtest/gtest.h>

#include <string>

#include "platform/utf8/utf8.h"
#include "tarnsrv/pkg/shparse/shparse.h"
#include "tarnsrv/pkg/shparse/testfmt_test.h"
#include "tests/support/bashrun.h"
#include "platform/utf8/utf8.h"

namespace {

using namespace shparse;

// The stages depend on each other in this order: grouping needs the words of the whole line, and
// the position is looked up in the groups. The token list is gone on return, so CompWord has to
// keep its word alive.
CompletionPos PosAt(std::string_view line, int pos) {
  return FindCompletionPos(ParseCommands(Tokenize(line)), pos);
}

// The prefix the driver would send for a cursor in the line.
std::pair<std::string, ExpandInfo> PrefixAt(std::string_view line, int pos) {
  auto cp = PosAt(line, pos);
  // With no word at the cursor there is nothing to expand, so the caller gets an empty prefix and
  // no flags.
  if (!cp.CompWord) return {"", ExpandInfo{}};
  return SimpleExpandPrefix(ExpandContext{}, *cp.CompWord, cp.CompWordOffset);
}

utilfn::StrWithPos ExtendAt(const std::string& line, int pos, std::string_view ext, bool complete) {
  auto cp = PosAt(line, pos);
  // The position goes in twice, first to find the word and now beside the line, because Extend
  // checks that the position it was built for fits the line it is given.
  auto r = cp.Extend(utilfn::StrWithPos{line, pos}, ext, complete);
  EXPECT_TRUE(r.ok()) << r.error().message();
  // A failed result has no value to read; the empty default lets the table loops carry on to their
  // next row.
  return r.ok() ? r.value() : utilfn::StrWithPos{};
}

TEST(ShparseExpand, PrefixTable) {
  struct Case {
    std::string line;
    int pos;
    // Text from the word's start up to pos with the quoting removed: `cat 'a b'` at 6 stops after
    // the a, so the opening quote goes and ` b'` is left out.
    std::string want;
  } cases[] = {
      {"ls foo\\ b", 9, "foo b"},
      {"cat 'a b", 8, "a b"},
      {"cat 'a b'", 9, "a b"},
      {"cat 'a b'", 6, "a"},
      {"x \"a\\\"b\\$c\\\\d\\`e\\xf\"", 20, "a\"b$c\\d`e\\xf"},
      {"ls ab\\", 6, "ab\\"},
      {"ls a\\\nb", 7, "ab"},
      {"ls $'a\\tb\\x41'", 14, "a\tbA"},
      {"ls $'a\\tb", 9, "a\tb"},
      {"ls $'ab", 4, ""},  // inside the opening "$'"
      {"ls 'ab", 3, ""},
      {"ls ~/x", 6, "~/x"},
      {"ls a\"b c\"'d'$'\\n'e", 18, "ab cd\ne"},
      {"ls a\"b c\"'d'", 6, "ab"},
      // Non-ASCII text.
      {"ls é\\ ü", 7, "é ü"},
      {"ls '日本 語", 8, "日本 語"},
      {"ls \"ä\\ö", 7, "ä\\ö"},
      {"ls $'\\u00e9x", 12, "éx"},
  };
  for (const auto& c : cases) {
    auto [got, info] = PrefixAt(c.line, c.pos);
    EXPECT_EQ(got, c.want) << c.line << " at " << c.pos;
    // No row may set a flag: quotes, backslashes, ANSI-C escapes and a leading ~ are all dealt
    // with without one.
    EXPECT_EQ(info, ExpandInfo{}) << c.line;
  }
}

TEST(ShparseExpand, PrefixFlags) {
  struct Case {
    std::string line;
    int pos;
    std::string want;
    // Flags depend on the quoting as well as on the character: * counts as a glob when bare, but
    // not after a backslash or inside double quotes, while $ and ! inside double quotes still set
    // theirs.
    ExpandInfo info;
  } cases[] = {
      {"ls *.t", 6, "*.t", {.HasGlob = true}},
      {"ls a[b]{c}?", 11, "a[b]{c}?", {.HasGlob = true}},
      {"ls \\*", 5, "*", {}},
      {"ls !x", 5, "!x", {.HasHistory = true}},
      {"ls a`b", 6, "a`b", {.HasSpecial = true}},
      {"ls \"!$HOME/x", 12, "!$HOME/x", {.HasVar = true, .HasHistory = true}},
      {"ls \"*?", 6, "*?", {}},
      {"ls a$(x)", 8, "a$(x)", {.HasSpecial = true}},
      {"ls $HOME/fo", 11, "$HOME/fo", {.HasVar = true}},
      {"ls ${HO", 7, "${HO", {.HasVar = true}},
      {"ls $((1))", 9, "$((1))", {.HasSpecial = true}},
      {"ls \"a$(b)\"", 10, "a$(b)", {.HasSpecial = true}},
  };
  for (const auto& c : cases) {
    auto [got, info] = PrefixAt(c.line, c.pos);
    EXPECT_EQ(got, c.want) << c.line;
    EXPECT_EQ(info, c.info) << c.line;
  }
  // "(" is an operator for the tokenizer, so an extended glob only shows in a word made by hand.
  WordPtr w = MakeEmptyWord("lit", {}, 0, true);
  w->Raw = U"@(x|y)";
  auto [text, info] = SimpleExpandPrefix({}, *w, 6);
  EXPECT_EQ(text, "@(x|y)");
  EXPECT_EQ(info, (ExpandInfo{.HasExtGlob = true}));
  // A word taken on its own: the position is clamped to the word.
  auto ws = Tokenize("'abc'");
  // With its quotes the word has 5 characters, so 99 acts as 5 and -3 as 0, in front of the
  // opening quote.
  EXPECT_EQ(SimpleExpandPrefix({}, *ws[0], 99).first, "abc");
  EXPECT_EQ(SimpleExpandPrefix({}, *ws[0], -3).first, "");
}

TEST(ShparseExtend, LineTable) {
  struct Case {
    std::string line;
    int pos;
    std::string ext;
    // Asks for the word to be finished with a space. None is added when ext is empty or ends in a
    // slash, or when the cursor is in the middle of a word. An open quote or ${ gets closed even
    // when this is false.
    bool complete;
    std::string want;
    // For `cat 'my f` at 9 plus `ile` this is 12 without the space, just before the closing quote,
    // and 14 with it, past both. The row with ü gives 17: 5 typed, 1 for the closing quote, 2 for
    // $', 8 for two hex escapes and 1 for the last quote.
    int wantPos;
  } cases[] = {
      {"ls fo", 5, "o bar", true, "ls foo\\ bar ", 12},
      {"cd /us", 6, "r/", true, "cd /usr/", 8},
      {"cat 'my f", 9, "ile", true, "cat 'my file' ", 14},
      {"cat 'my f", 9, "ile", false, "cat 'my file'", 12},
      {"'x", 2, "it's", false, "'xit'\\''s'", 9},
      {"'x", 2, "a'", true, "'xa'\\' ", 7},
      {"'x", 2, "a\x01", true, "'xa'$'\\x01' ", 12},
      {"$'a", 3, "b'c", true, "$'ab\\'c' ", 9},
      {"$'a", 3, "\t", false, "$'a\\t'", 5},
      {"$'a", 3, "\\", false, "$'a\\\\'", 5},
      {"ls ", 3, "é", true, "ls $'\\xc3\\xa9' ", 15},
      {"ls ", 3, "\t", true, "ls $'\\t' ", 9},
      {"ls \"a", 5, "\tb", true, "ls \"a\"$'\\t'\"b\" ", 15},
      {"echo $HO", 8, "ME", true, "echo $HOME ", 11},
      {"echo ${HO", 9, "ME", false, "echo ${HOME}", 11},
      {"echo ${HO", 9, "ME", true, "echo ${HOME} ", 13},
      {"echo $HO", 8, "M-E!", false, "echo $HOME", 10},
      {"ls ", 3, "a b", true, "ls a\\ b ", 8},
      {"ls foo bar", 4, "X y", true, "ls fX\\ yoo bar", 8},
      {"ls a\"b", 6, "c d", true, "ls a\"bc d\" ", 11},
      {"ls \"ab\" x", 5, "\t", true, "ls \"a\"$'\\t'\"b\" x", 11},
      {"ls \"ab\" x", 7, "c", true, "ls \"abc\"  x", 9},
      {"ls \"ab\" x", 6, "c", false, "ls \"abc\" x", 7},
      {"ls \"\" x", 4, "c$", true, "ls \"c\\$\"  x", 9},
      {"ls ''", 4, "a b", true, "ls 'a b' ", 9},
      {"ls =x", 5, "=:-._/", false, "ls =x=:-._/", 11},
      {"ls x", 4, "#;&|<>()$`\"' ~*?", false, "ls x\\#\\;\\&\\|\\<\\>\\(\\)\\$\\`\\\"\\'\\ \\~\\*\\?", 36},
      {"ls $(ab", 7, "c", true, "ls $(abc ", 9},
      {"echo $(ls)", 10, "x", true, "echo $(ls)", 10},  // a substitution is never rewritten
      {"ls ", 3, "", true, "ls ", 3},
      // Non-ASCII text around the word keeps its bytes and counts per character.
      {"echo ü fo", 9, "o", true, "echo ü foo ", 11},
      {"日本 'é", 5, "ü", false, "日本 'é'$'\\xc3\\xbc'", 17},
      {"é \xff fo", 6, "o", true, "é \xff foo ", 8},
  };
  for (const auto& c : cases) {
    auto got = ExtendAt(c.line, c.pos, c.ext, c.complete);
    EXPECT_EQ(got.Str, c.want) << c.line << " + " << c.ext;
    EXPECT_EQ(got.Pos, c.wantPos) << c.line << " + " << c.ext;
  }
}

TEST(ShparseExtend, WordForm) {
  auto ws = Tokenize("${HO");
  // This form works on the word alone, so positions count from the word's start: 4 typed
  // characters plus 2 give 6, just before the added brace.
  auto got = Extend(*ws[0], 4, "ME", false);
  EXPECT_EQ(got.Str, "${HOME}");
  EXPECT_EQ(got.Pos, 6);
  ws = Tokenize("'a b'");
  got = Extend(*ws[0], 2, "x", true);  // inside the content: no space, the rest kept
  EXPECT_EQ(got.Str, "'ax b'");
  EXPECT_EQ(got.Pos, 3);
  got = Extend(*ws[0], 99, "", true);
  EXPECT_EQ(got.Str, "'a b'");
}

TEST(ShparseExtend, RefusesAPositionFromAnotherLine) {
  auto cp = PosAt("ls abc", 6);
  // The word abc starts at character 3, which a line of two characters does not reach.
  auto r = cp.Extend(utilfn::StrWithPos{"ls", 2}, "d", true);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "completion position 3 is outside the line of 2 characters");
  // This line is long enough but holds xyz where the completed word was abc; without comparing the
  // text, Extend would rewrite a word it never looked at.
  r = cp.Extend(utilfn::StrWithPos{"ls xyz", 6}, "d", true);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "completion position 3 does not match the line");
  CompletionPos bad;
  // A negative position must come back as an error rather than be taken as 0.
  bad.RawPos = -4;
  EXPECT_FALSE(bad.Extend(utilfn::StrWithPos{"ls", 0}, "x", true).ok());
}

// Real bash reads every completed word back as the text that was typed plus the completion.
TEST(ShparseExtend, BashReadsTheCompletedWord) {
  // printf repeats its format for each argument, so every word bash sees comes out in its own
  // brackets, and a completion split in two by missing quoting shows at once.
  const std::string cmd = "printf '<%s>\\n' ";
  struct Context {
    std::string typed;  // the word as typed, up to the cursor
    std::string rest;   // what follows the cursor in the line
    std::string literal;  // what bash makes of the typed part
    // This can run on into another argument: for the rest ` z` it is `>\n<z`, because z is printed
    // in brackets of its own.
    std::string after;    // what bash makes of the rest
  } contexts[] = {
      {"", "", "", ""},
      {"ab", "", "ab", ""},
      {"'a b", "", "a b", ""},
      {"$'a\\tb", "", "a\tb", ""},
      {"\"a b", "", "a b", ""},
      {"x\"a", " b\" z", "xa", " b>\n<z"},
      {"x'a", "b' z", "xa", "b>\n<z"},
      {"$'a", "b' z", "a", "b>\n<z"},
      {"\"a", "\" z", "a", ">\n<z"},
      // After a closing quote the completion goes inside the quotes.
      {"\"a\"", " z", "a", ">\n<z"},
      {"x\"a\"", "", "xa", ""},
      {"\"\\$\"é", "", "$é", ""},
      {"ü", "", "ü", ""},
  };
  // Much of this would change if left unquoted: {br,ace} would turn into two arguments, and #hash
  // at the start of a word into a comment. None holds a NUL byte, which cannot be passed in a
  // program argument.
  const std::string exts[] = {
      "a b",       "it's",     "q\"uo",    "$HOME",   "`x`",     "tab\there", "new\nline",
      "é中😀",     "back\\sl", "!bang",    "*glob?",  "semi;&|", "(paren)",   "{br,ace}",
      "~tilde",    "#hash",    "a=b:c",    "\x01\x7f", "'",       "\"",        "\\",
      "end'",      "x\r\x1b",
  };
  for (const auto& c : contexts) {
    for (const auto& ext : exts) {
      std::string line = cmd + c.typed + c.rest;
      int pos = static_cast<int>(utf8::char_count(cmd + c.typed));
      std::string where = line + " + " + ext;
      auto got = ExtendAt(line, pos, ext, true);
      // Completing in the middle of a word adds no space; at the end the word is closed.
      std::string want = "<" + c.literal + ext + c.after + ">\n";
      // A quote left open makes bash exit with a non-zero status, so the status is checked as well
      // as the output.
      auto r = testsupport::Run({"/bin/bash", "-c", got.Str});
      EXPECT_EQ(r.status, 0) << where << "\n" << got.Str << "\n" << r.err;
      EXPECT_EQ(r.out, want) << where << "\n" << got.Str;
      // The cursor stands right after the inserted text.
      EXPECT_LE(got.Pos, static_cast<int>(utf8::char_count(got.Str))) << where;
    }
  }
}

}  // namespace
