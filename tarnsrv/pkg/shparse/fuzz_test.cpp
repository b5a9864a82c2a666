// Random lines through the whole chain: nothing may crash, and every position stays in the line.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>

#include "platform/utf8/utf8.h"
#include "tarnsrv/pkg/shparse/shparse.h"
#include "platform/utf8/utf8.h"

namespace {

using namespace shparse;

// Pieces are joined at random, so neighbours can form tokens not listed here, such as "$" followed
// by "((". The lone \xff and \xc3 bytes make a line invalid UTF-8 on purpose.
const char* const kPieces[] = {
    "$(",  "$((", "${",  "$[",  "`",   "'",   "\"",  "$'",   "$\"",   ")",   "))",  "}",
    "]",   "((",  "\\",  " ",   "  ",  "\t",  "\n",  ";",    "&",     "|",   "<<-", ">&",
    "a",   "bc",  "=",   "A=",  "/",   "é",   "中",  "😀",   "\xff",  "\xc3", "!",   "*",
    "for", "in",  "do",  "case", "esac", "[[", "]]", "if",   "{",     "$x",  "$",   "~",
    "\u00a0", "\r", "\x01", "-", "function", "select", ";;", "\0",
};
const char* const kExts[] = {"", "a", "b c", "é", "'", "\"", "\\", "/", "\t", "x'y\"z", "😀/"};

int Chars(std::string_view s) { return static_cast<int>(utf8::char_count(s)); }

// Checks the frames of every word under w: its text stands where its offsets say.
void CheckWord(const WordType& w, int frame, const Runes& line, int& failures) {
  // Offset counts from the frame, which is 0 for a word of the line itself, so absolute positions
  // add up on the way down the tree.
  int abs = frame + w.Offset;
  int n = static_cast<int>(w.Raw.size());
  // The bounds come first because compare throws when its start lies past the end, and a negative
  // abs would turn into a huge size_t.
  if (abs < 0 || abs + n > static_cast<int>(line.size()) ||
      line.compare(static_cast<size_t>(abs), w.Raw.size(), w.Raw) != 0) {
    failures++;
    return;
  }
  // Children count from where w's content starts, not from w's first character: if w stands at 3
  // and its content starts 2 further on, a child with Offset 0 is looked for at 5.
  for (const auto& s : w.Subs) CheckWord(*s, abs + contentStartPos(w), line, failures);
}

TEST(ShparseFuzz, RandomLinesKeepPositionsInTheLine) {
  // A fixed seed gives the same lines on each run, so a failure can be repeated.
  std::mt19937 rng(20261217);
  // Gives 0 to n - 1, and n must be above zero. The plain remainder keeps the sequence the same
  // across standard libraries, which uniform_int_distribution does not promise.
  auto pick = [&rng](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  const int kLines = 200000;
  int failures = 0, extended = 0;
  for (int iter = 0; iter < kLines && failures == 0; iter++) {
    std::string line;
    int pieces = pick(14);
    for (int i = 0; i < pieces; i++) {
      const char* p = kPieces[pick(std::size(kPieces))];
      // The "\0" entry reads as an empty C string and would add nothing, so an empty piece is
      // turned into one real NUL character.
      line += *p ? std::string(p) : std::string(1, '\0');
    }
    auto toks = Tokenize(line);
    Runes runes = DecodeRunes(line);
    int len = static_cast<int>(runes.size());
    Runes joined;
    for (const auto& w : toks) {
      // Prefix and Raw together must rebuild the line with nothing lost or doubled.
      joined += w->Prefix + w->Raw;
      CheckWord(*w, 0, runes, failures);
    }
    EXPECT_EQ(joined, runes) << testing::PrintToString(line);

    auto cmds = ParseCommands(toks);
    int cursor = pick(len + 5) - 2;  // also before and past the line
    auto cp = FindCompletionPos(cmds, cursor);
    int at = cp.SuperOffset + cp.RawPos;
    // A cursor outside the line has to be pulled to its nearest end: with len 3, cursor 5 must
    // give 3 and cursor -2 must give 0.
    if (at < 0 || at > len || at != std::clamp(cursor, 0, len)) failures++;
    if (cp.CompWord) {
      const WordType& w = *cp.CompWord;
      int start = cp.SuperOffset + w.Offset;
      // The word has to lie inside the line, and its start plus the offset within it must lead
      // back to the same cursor.
      if (start < 0 || start + static_cast<int>(w.Raw.size()) > len || start + cp.CompWordOffset != at ||
          cp.CompWordOffset < 0 || cp.CompWordOffset > static_cast<int>(w.Raw.size())) {
        failures++;
      }
      // The result is dropped; the call is here only to show that no input makes it crash.
      SimpleExpandPrefix(ExpandContext{}, w, cp.CompWordOffset);
    }
    if (failures) {
      ADD_FAILURE() << testing::PrintToString(line) << " at " << cursor;
      break;
    }
    if (cp.CompType == CompTypeInvalid) continue;
    std::string_view ext = kExts[pick(std::size(kExts))];
    // The unclamped cursor is passed on, so Extend has to succeed even for a position just outside
    // the line.
    auto r = cp.Extend(utilfn::StrWithPos{line, cursor}, ext, pick(2) == 0);
    ASSERT_TRUE(r.ok()) << r.error().message() << " " << testing::PrintToString(line);
    ASSERT_GE(r->Pos, 0);
    ASSERT_LE(r->Pos, Chars(r->Str)) << testing::PrintToString(line);
    extended++;
  }
  EXPECT_EQ(failures, 0);
  // Guards against an empty pass: if most cursors came back invalid, the checks on Extend would
  // hardly run.
  EXPECT_GT(extended, kLines / 2);
}

// How deeply words nest under w (w itself counts 1).
int Depth(const WordType& w) {
  int d = 0;
  for (const auto& s : w.Subs) d = std::max(d, Depth(*s));
  return d + 1;
}

TEST(ShparseFuzz, DeeplyNestedLinesStayBounded) {
  std::mt19937 rng(7);
  const char* const openers[] = {"$(", "\"", "`", "${", "$\"", "\"$(", "a", " ", ")", "}"};
  for (int iter = 0; iter < 600; iter++) {
    std::string line;
    int n = 40 + static_cast<int>(rng() % 200);
    for (int i = 0; i < n; i++) line += openers[rng() % std::size(openers)];
    auto toks = Tokenize(line);
    Runes runes = DecodeRunes(line);
    Runes joined;
    int failures = 0;
    for (const auto& w : toks) {
      joined += w->Prefix + w->Raw;
      CheckWord(*w, 0, runes, failures);
      // Groups and the pieces of strings add a level of their own beside each nested reader.
      ASSERT_LE(Depth(*w), 3 * (MaxNesting + 1)) << line;
    }
    ASSERT_EQ(failures, 0) << line;
    ASSERT_EQ(joined, runes) << line;
    auto cmds = ParseCommands(toks);
    int len = static_cast<int>(runes.size());
    // These cursors all lie within the line, so each must come back unchanged, with no clamping.
    for (int cursor : {0, len / 2, len}) {
      auto cp = FindCompletionPos(cmds, cursor);
      ASSERT_EQ(cp.SuperOffset + cp.RawPos, cursor);
      if (cp.CompType != CompTypeInvalid) {
        ASSERT_TRUE(cp.Extend(utilfn::StrWithPos{line, cursor}, "x y", true).ok());
      }
    }
  }
}

}  // namespace
