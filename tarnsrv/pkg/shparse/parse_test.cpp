/*
 * Checks, table by table, how a typed line is split into commands and what a cursor in that line
 * rests on. Lines pass through the tokenizer and then the grouper; the result is either rendered
 * to one string by Fmt and compared, or handed to FindCompletionPos with a cursor. The assignment
 * test stops after tokenizing and asks about the single word directly. Rows share no state: each
 * one tokenizes its line afresh, which matters because grouping retypes reserved words in place.
 */
#include <gtest/gtest.h>

#include <string>

#include "tarnsrv/pkg/shparse/shparse.h"
#include "tarnsrv/pkg/shparse/testfmt_test.h"

namespace {

using namespace shparse;
using shparsetest::Fmt;

std::vector<CmdPtr> Parse(std::string_view line) { return ParseCommands(Tokenize(line)); }

// The expected strings pin down where commands split. In "ls ; pwd" the space before the separator
// becomes a blank word of the first command, giving "simple(ls _)", while "ls;" has no space and
// so gives "simple(ls)". A reserved word is marked only in command position: "echo if" keeps a
// plain "if", and quoting it, as in "\"if\" x", makes it an ordinary command name.
TEST(ShparseParse, Table) {
  struct Case {
    // A "none" without "!" in want is a head still open at the end of the line: "for i in a b" has
    // no "do" yet, whereas "for x do" is complete.
    std::string line, want;
  } cases[] = {
      {"", ""},
      {"ls -l", "simple(ls -l)"},
      {"A=1 B=2 make all", "simple(A=1 B=2 | make all)"},
      {"make A=1", "simple(make A=1)"},
      {"=x 1A=2 a-b=3", "simple(=x 1A=2 a-b=3)"},
      {"A=\"x y\" b", "simple(A=\"x y\" | b)"},
      {"_a9=é ü=1", "simple(_a9=é | ü=1)"},
      {"ls ; pwd", "simple(ls _) none!(;) simple(pwd)"},
      {"ls;", "simple(ls) none!(;)"},
      {"if true; then ls; fi", "none!(#if) simple(true) none!(;) none!(#then) simple(ls) none!(;) none!(#fi)"},
      {"for i in 1 2; do echo $i; done",
       "none!(#for i #in 1 2 ; #do) simple(echo $i) none!(;) none!(#done)"},
      {"for i in a b", "none(#for i #in a b)"},
      {"for x do", "none!(#for x #do)"},
      {"echo if", "simple(echo if)"},
      {"\"if\" x", "simple(\"if\" x)"},
      {"[[ -f x ]] && ls", "none!(#[[ -f x #]] &&) simple(ls)"},
      {"a |& b", "simple(a _) none!(|) none!(&) simple(b)"},
      {"case x in a) echo a;; esac; ls", "none(#case x #in a ) echo a ;; esac ; ls)"},
      {"case x in a) echo a;;\nesac; ls", "none!(#case x #in a ) echo a ;; \n #esac ;) simple(ls)"},
      {"select x in a b; do", "none!(#select x in a b ; #do)"},
      // "{" after a function name is not in command position, so the head never closes.
      {"function f { ls; }", "none(#function f { ls ; #})"},
      {"ls > out", "simple(ls > out)"},
      {"ls ", "simple(ls _)"},
      {"! ls && time ls", "none!(#!) simple(ls _) none!(&&) none!(#time) simple(ls)"},
      {"x ]]", "simple(x ]])"},
      {"; ]] in", "none!(;) none!(#]]) none(#in)"},
      {"coproc { é; }", "none!(#coproc) none!(#{) simple(é) none!(;) none!(#})"},
  };
  for (const auto& c : cases) EXPECT_EQ(Fmt(Parse(c.line)), c.want) << c.line;
}

TEST(ShparseParse, WhitespaceBelongsToTheSimpleCommandBefore) {
  // The token list is kept in its own variable so that the words can be compared with those in the
  // commands after grouping.
  auto words = Tokenize("ls  ;  pwd");
  auto cmds = ParseCommands(words);
  // Fatal on mismatch, because the checks below index up to cmds[2].
  ASSERT_EQ(cmds.size(), 3u);
  // The blank word sits after the whitespace, where a further argument would start.
  const WordType& blank = *cmds[0]->Words.back();
  EXPECT_EQ(blank.Offset, 4);
  EXPECT_EQ(blank.Prefix.size(), 2u);
  EXPECT_TRUE(blank.Raw.empty());
  // The separator lost its prefix in the command; the input list keeps the original word.
  EXPECT_TRUE(cmds[1]->Words[0]->Prefix.empty());
  EXPECT_EQ(words[1]->Prefix.size(), 2u);
  // Compares pointers, not text: the command must hold a separate word object, or clearing its
  // prefix would also drop whitespace from the input list.
  EXPECT_NE(cmds[1]->Words[0], words[1]);
  // The next simple command keeps its whitespace: only a simple command takes what follows it.
  EXPECT_EQ(cmds[2]->Words[0]->Prefix.size(), 2u);
  // An offset names the first code point after the prefix: two letters, two spaces, the separator
  // and two more spaces put "pwd" at 7.
  EXPECT_EQ(cmds[2]->offset(), 7);
  // The empty blank word at 4 ends the command there, so its range covers the trailing spaces
  // instead of stopping at 2, right after "ls".
  EXPECT_EQ(cmds[0]->endOffset(), 4);
}

// The name must be unquoted ASCII and directly followed by a bare "=". Quoting in the value does
// no harm, but an escaped "=" or a quoted name turns the word into an ordinary one.
TEST(ShparseParse, AssignmentWords) {
  struct Case {
    std::string word;
    bool want;
  } cases[] = {{"A=1", true},   {"A=", true},     {"_=x", true},  {"a9_b=$(x)", true},
               {"=x", false},   {"1A=2", false},  {"a-b=3", false}, {"é=1", false},
               {"A", false},    {"A\\=1", false}, {"A=\"x y\"", true}, {"'A'=1", false}};
  for (const auto& c : cases) {
    auto ws = Tokenize(c.word);
    // A row must form exactly one word, since ws[0] is dereferenced next; the space in "x y" is
    // allowed only because it is quoted.
    ASSERT_EQ(ws.size(), 1u) << c.word;
    EXPECT_EQ(isAssignmentWord(*ws[0]), c.want) << c.word;
  }
}

TEST(ShparsePosition, Table) {
  // cmd: "-" for none, otherwise the first word of the command; word: "-" for none.
  struct Case {
    std::string line;
    // Counted in code points, and deliberately out of range in some rows: 99 on "ls é" is expected
    // to act as 4, and -5 as 0.
    int pos;
    std::string type;
    // super is where the enclosing quote or substitution's contents start, and raw is the cursor
    // counted from there. For "echo $(ls -" at 11 they are 7 and 4. cmdWordPos skips leading
    // assignments, is -1 on an assignment, and counts a redirection operator as a word, so "ls
    // >out" gives 2.
    int super, raw, cmdWordPos;
    // In the "echo $(ls -" row at 11 the word "-" is the real dash; its wordOff of 1 tells it from
    // the marker for none.
    std::string cmd, word;
    int wordOff;
  } cases[] = {
      {"", 0, "command", 0, 0, 0, "-", "-", 0},
      {"ls", 0, "command", 0, 0, 0, "-", "-", 0},
      {"ls", 2, "command", 0, 2, 0, "ls", "ls", 2},
      {"ls -l", 3, "command-arg", 0, 3, 1, "ls", "-", 0},
      {"ls -l", 5, "command-arg", 0, 5, 1, "ls", "-l", 2},
      {"ls ", 3, "command-arg", 0, 3, 1, "ls", "-", 0},
      {"ls   -l", 3, "command-arg", 0, 3, 1, "ls", "-", 0},
      {"ls   -l", 4, "command-arg", 0, 4, 1, "ls", "-", 0},
      {"ls   -l", 5, "command-arg", 0, 5, 1, "ls", "-", 0},
      {" ls", 0, "command", 0, 0, 0, "-", "-", 0},
      {" ls", 1, "command", 0, 1, 0, "-", "-", 0},
      {"ls ;", 3, "command-arg", 0, 3, 1, "ls", "-", 0},
      {"ls ;", 4, "command", 0, 4, 0, "-", "-", 0},
      {"ls;", 2, "command", 0, 2, 0, "ls", "ls", 2},
      {"ls;", 3, "command", 0, 3, 0, "-", "-", 0},
      {"ls | gr", 7, "command", 0, 7, 0, "gr", "gr", 2},
      {"A=1 ls", 2, "assignment", 0, 2, -1, "A=1", "A=1", 2},
      {"A=1 ls", 4, "command", 0, 4, 0, "A=1", "-", 0},
      {"A=1 B=2 ls", 4, "assignment", 0, 4, -1, "A=1", "-", 0},
      {"echo $HO", 8, "var", 0, 8, 0, "-", "$HO", 3},
      {"echo $HO", 5, "command-arg", 0, 5, 1, "echo", "-", 0},
      {"echo \"$HO", 9, "var", 6, 3, 0, "-", "$HO", 3},
      {"echo \"$HO", 6, "command-arg", 0, 6, 1, "echo", "\"$HO", 1},
      {"ls ${A}b", 6, "var", 3, 3, 0, "-", "${A}", 3},
      {"ls ${A}b", 8, "command-arg", 0, 8, 1, "ls", "${A}b", 5},
      {"echo $(ls -", 11, "command-arg", 7, 4, 1, "ls", "-", 1},
      {"echo $(ls -", 7, "command", 7, 0, 0, "-", "-", 0},
      {"echo $(ls)", 9, "command", 7, 2, 0, "ls", "ls", 2},
      {"echo $(ls)", 10, "invalid", 0, 10, 1, "echo", "$(ls)", 5},
      {"echo $(ls)", 6, "invalid", 0, 6, 1, "echo", "$(ls)", 1},
      {"echo `gi", 8, "command", 6, 2, 0, "gi", "gi", 2},
      {"a\"b$(c d)\"", 8, "command-arg", 5, 3, 1, "c", "d", 1},
      {"/scr", 4, "command-meta", 0, 4, 0, "/scr", "/scr", 4},
      {"/scr", 1, "command-meta", 0, 1, 0, "/scr", "/scr", 1},
      {"/scr", 0, "command", 0, 0, 0, "-", "-", 0},
      {" /scr", 5, "command", 0, 5, 0, "/scr", "/scr", 4},
      {"echo a && /x", 12, "command", 0, 12, 0, "/x", "/x", 2},
      {"ls >", 4, "command-arg", 0, 4, 2, "ls", "-", 0},
      {"ls >out", 7, "command-arg", 0, 7, 2, "ls", "out", 3},
      {"if ls", 2, "command", 0, 2, 0, "-", "-", 0},
      {"for x in ab", 11, "basic", 0, 11, 0, "-", "-", 0},
      {"for x in ab", 10, "basic", 0, 10, 0, "-", "ab", 1},
      {"for x in ab", 1, "invalid", 0, 1, 0, "-", "for", 1},
      {"for x in 'ab", 10, "basic", 0, 10, 0, "-", "'ab", 1},
      {"echo a; if", 10, "command", 0, 10, 0, "-", "-", 0},
      {"((x))", 2, "invalid", 0, 2, 0, "((x))", "((x))", 2},
      {"echo $((1+", 10, "invalid", 0, 10, 1, "echo", "$((1+", 5},
      {"[[ -f x", 7, "basic", 0, 7, 0, "-", "-", 0},
      {"[[ -f $'x", 7, "invalid", 0, 7, 0, "-", "$'x", 1},  // inside the opening "$'"
      {"[[ -f $'x", 8, "basic", 0, 8, 0, "-", "$'x", 2},
      // Non-ASCII text: positions count characters.
      {"é ü", 3, "command-arg", 0, 3, 1, "é", "ü", 1},
      {"日本 \"ä$HÖ", 6, "var", 4, 2, 0, "-", "$H", 1},
      {"日本 \"ä$HÖ", 5, "command-arg", 0, 5, 1, "日本", "\"ä$HÖ", 2},
      {"日本 \"ä$HO", 8, "var", 4, 4, 0, "-", "$HO", 3},
      {"echo $(ü é", 10, "command-arg", 7, 3, 1, "ü", "é", 1},
      // A cursor outside the line is clamped to it.
      {"ls é", 99, "command-arg", 0, 4, 1, "ls", "é", 1},
      {"ls", -5, "command", 0, 0, 0, "-", "-", 0},
      {std::string("ls\0xyz", 6), 5, "command", 0, 2, 0, "ls", "ls", 2},
  };
  for (const auto& c : cases) {
    // Many rows repeat a line with another cursor, so the failure label needs both.
    std::string where = c.line + " at " + std::to_string(c.pos);
    // The command list is a temporary that dies with this statement; cp stays usable because it
    // holds shared pointers to its command and word.
    auto cp = FindCompletionPos(Parse(c.line), c.pos);
    EXPECT_EQ(cp.CompType, c.type) << where;
    EXPECT_EQ(cp.SuperOffset, c.super) << where;
    EXPECT_EQ(cp.RawPos, c.raw) << where;
    EXPECT_EQ(cp.CmdWordPos, c.cmdWordPos) << where;
    // For "A=1 ls" the first word is the assignment, so cmd is "A=1" even with the cursor at the
    // command name.
    EXPECT_EQ(cp.Cmd ? cp.Cmd->firstWord()->RawText() : "-", c.cmd) << where;
    EXPECT_EQ(cp.CompWord ? cp.CompWord->RawText() : "-", c.word) << where;
    EXPECT_EQ(cp.CompWordOffset, c.wordOff) << where;
    if (cp.CompWord) {
      // The identities: the word's first code point, plus the offset inside it, is the cursor.
      EXPECT_EQ(cp.SuperOffset + cp.CompWord->Offset + cp.CompWordOffset,
                cp.SuperOffset + cp.RawPos)
          << where;
      // Decoded again because the offsets are code points; slicing the UTF-8 bytes would land in
      // the wrong place after "日本".
      Runes line = DecodeRunes(c.line);
      // Cuts the whole word out of the line, not just the part before the cursor. For "echo $(ls)"
      // at 9, start 7 + 0 and length 2 must give "ls".
      EXPECT_EQ(line.substr(cp.SuperOffset + cp.CompWord->Offset, cp.CompWord->Raw.size()),
                cp.CompWord->Raw)
          << where;
    }
  }
}

}  // namespace
