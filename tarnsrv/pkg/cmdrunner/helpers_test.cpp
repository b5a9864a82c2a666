/*
 * Pins down the shared command helpers by their exact results and exact message texts, so
 * rewording a message or reordering a colour table fails here. The cases sit mainly at the edges:
 * empty input, the last accepted length and the first refused one, and the two ends of the 64-bit
 * range. The tests call the helpers directly and need no store; only the file test touches the
 * disk and the environment. The helpers that update a screen or fill the history record are not
 * exercised here.
 */
#include "tarnsrv/pkg/cmdrunner/helpers.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "tests/support/envvar.h"
#include "tests/support/tempdir.h"

namespace cmdrunner {
namespace {

// Covers each branch by list length: none, one, two, and three or more. Quoting applies to the
// items but not to "(none)", and a quote inside an item is escaped.
TEST(FormatStrs, Table) {
  EXPECT_EQ(formatStrs({}, "or", false), "(none)");
  EXPECT_EQ(formatStrs({"a"}, "or", false), "a");
  EXPECT_EQ(formatStrs({"a", "b"}, "or", false), "a or b");
  EXPECT_EQ(formatStrs({"a", "b", "c"}, "or", false), "a, b, or c");
  EXPECT_EQ(formatStrs({"a", "b", "c"}, "and", true), "\"a\", \"b\", and \"c\"");
  EXPECT_EQ(formatStrs({"x\"y"}, "or", true), "\"x\\\"y\"");
  EXPECT_EQ(formatStrs({}, "or", true), "(none)");
}

TEST(SplitLinesForInfo, Table) {
  using V = std::vector<std::string>;
  // The lone piece of empty text is itself the dropped final piece, so the result has no lines,
  // whereas "\n" below keeps one empty line.
  EXPECT_EQ(splitLinesForInfo(""), V{});
  EXPECT_EQ(splitLinesForInfo("a"), V{"a"});
  EXPECT_EQ(splitLinesForInfo("a\n"), V{"a"});
  // The parentheses keep the preprocessor from splitting the braced list into several macro
  // arguments at its commas.
  EXPECT_EQ(splitLinesForInfo("a\n\nb"), (V{"a", "", "b"}));
  EXPECT_EQ(splitLinesForInfo("\n"), V{""});
  EXPECT_EQ(splitLinesForInfo("a\nb\n\n"), (V{"a", "b", ""}));
}

// The first two cases show that the default matters only for empty text; the others pass the
// opposite default to prove it is ignored.
TEST(ResolveBool, Table) {
  EXPECT_TRUE(resolveBool("", true));
  EXPECT_FALSE(resolveBool("", false));
  EXPECT_FALSE(resolveBool("0", true));
  EXPECT_FALSE(resolveBool("false", true));
  EXPECT_TRUE(resolveBool("False", false));  // exact comparisons
  EXPECT_TRUE(resolveBool("no", false));
}

// The table holds both bounds of int64_t and the numbers one step beyond them, which must be
// refused rather than wrapped.
TEST(Numbers, ParseNeverThrowsOrWraps) {
  struct Case {
    std::string in;
    bool ok;
    int64_t want;
    std::string err;
  };
  const std::vector<Case> cases = {
      {"0", true, 0, ""},
      {"+12", true, 12, ""},
      {"-7", true, -7, ""},
      {"9223372036854775807", true, INT64_MAX, ""},
      {"-9223372036854775808", true, INT64_MIN, ""},
      {"9223372036854775808", false, 0, "number \"9223372036854775808\" out of range"},
      {"-9223372036854775809", false, 0, "number \"-9223372036854775809\" out of range"},
      {"99999999999999999999999999999999", false, 0, "number \"99999999999999999999999999999999\" out of range"},
      {"", false, 0, "invalid number \"\""},
      {"-", false, 0, "invalid number \"-\""},
      {"1e3", false, 0, "invalid number \"1e3\""},
      {" 1", false, 0, "invalid number \" 1\""},
      {"0x10", false, 0, "invalid number \"0x10\""},
  };
  for (const auto& c : cases) {
    auto r = parseInt64(c.in);
    EXPECT_EQ(r.ok(), c.ok) << c.in;
    // EXPECT does not stop the test, so the value and the error are read only when the result
    // really has that state.
    if (c.ok && r.ok()) {
      EXPECT_EQ(*r, c.want) << c.in;
    }
    if (!c.ok && !r.ok()) {
      EXPECT_EQ(r.error().message(), c.err) << c.in;
    }
  }
  bool ok = false;
  // The same kind of input that parseInt64 refuses as out of range gives the bound here, with ok
  // still true.
  EXPECT_EQ(parseInt64Saturating("99999999999999999999", &ok), INT64_MAX);
  EXPECT_TRUE(ok);
  EXPECT_EQ(parseInt64Saturating("-99999999999999999999", &ok), INT64_MIN);
  EXPECT_EQ(parseInt64Saturating("x", &ok), 0);
  EXPECT_FALSE(ok);
  EXPECT_EQ(addSaturating(INT64_MAX, 1), INT64_MAX);
  EXPECT_EQ(addSaturating(INT64_MIN, -1), INT64_MIN);
  // Opposite signs cannot overflow, so this is the plain sum.
  EXPECT_EQ(addSaturating(2, -3), -1);
}

TEST(ResolveInts, Table) {
  EXPECT_EQ(*resolvePosInt("", 7), 7);
  EXPECT_EQ(*resolvePosInt("3", 7), 3);
  EXPECT_EQ(resolvePosInt("0", 7).error().message(), "must be greater than 0");
  EXPECT_EQ(resolvePosInt("-2", 7).error().message(), "must be greater than 0");
  EXPECT_EQ(resolvePosInt("abc", 7).error().message(), "invalid number \"abc\"");
  // This number is 2 to the power 64. A parser that wrapped would read it as 0 and give the
  // "greater than 0" message instead.
  EXPECT_EQ(resolvePosInt("18446744073709551616", 7).error().message(), "number \"18446744073709551616\" out of range");
  EXPECT_EQ(*resolveNonNegInt("0", 5), 0);
  EXPECT_EQ(*resolveNonNegInt("", 5), 5);
  // Zero is the dividing line between the two resolvers: it passes above and is refused by
  // resolvePosInt.
  EXPECT_EQ(resolveNonNegInt("-1", 5).error().message(), "cannot be negative");
}

TEST(ResolveFile, Table) {
  EXPECT_EQ(*resolveFile(""), "");
  EXPECT_EQ(resolveFile("rel/path").error().message(), "must be absolute, cannot be a relative path");
  EXPECT_EQ(resolveFile("~user/x").error().message(), "must be absolute, cannot be a relative path");
  auto missing = resolveFile("/nonexistent-tarn-file");
  // The next check reads the error, so the test must stop if the open succeeded.
  ASSERT_FALSE(missing.ok());
  // Compares only the start of the message, because the rest is the system's own error text.
  EXPECT_EQ(missing.error().message().rfind("cannot open file: open /nonexistent-tarn-file: ", 0), 0u)
      << missing.error().message();

  testsupport::TempDir tmp("tarn-resolvefile");
  std::string dir = tmp.str();
  std::string file = dir + "/f.txt";
  FILE* f = fopen(file.c_str(), "w");
  ASSERT_NE(f, nullptr);
  fclose(f);
  // HOME has to point at the temporary directory before the next call, so that "~/f.txt" names the
  // file just made.
  testsupport::EnvVar home("HOME", dir);
  EXPECT_EQ(*resolveFile("~/f.txt"), file);
  // A FIFO opens without waiting for a writer.
  std::string fifo = dir + "/fifo";
  // Nothing ever opens the other end, so a blocking open for reading would hang the test.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(*resolveFile(fifo), fifo);
}

TEST(Validators, Names) {
  // Fifty characters is the last accepted length; adding one more gives the length message, not
  // the pattern message.
  std::string fifty(50, 'a');
  EXPECT_FALSE(validateName(fifty, "screen"));
  EXPECT_EQ(validateName(fifty + "a", "screen").message(), "screen name too long, max length is 50");
  EXPECT_EQ(validateName("1abc", "session").message(), "invalid session name");
  EXPECT_EQ(validateName("", "session").message(), "invalid session name");
  // Contains every punctuation character the pattern allows, so dropping one from the class fails
  // here.
  EXPECT_FALSE(validateName("my tab (2) \"x\" 'y' _.<>,/[]{}=+$@!*-", "screen"));
  EXPECT_EQ(validateName("a\nb", "screen").message(), "invalid screen name");
  EXPECT_EQ(validateName("a#b", "screen").message(), "invalid screen name");
}

TEST(Validators, ShareNames) {
  EXPECT_FALSE(validateShareName(""));
  // Unlike session and screen names, share names may hold any printable Unicode character and may
  // be empty.
  EXPECT_FALSE(validateShareName("my share – ünïcode ✓ 名前"));
  EXPECT_EQ(validateShareName("a\nb").message(), "invalid character \"\\n\" in share name");
  EXPECT_EQ(validateShareName("a\tb").message(), "invalid character \"\\t\" in share name");
  // U+200B is a format character, in none of the accepted classes, although it is neither a
  // control character nor visible.
  EXPECT_EQ(validateShareName("a\u200bb").message(), "invalid character \"\\u200b\" in share name");
  EXPECT_FALSE(validateShareName("bad\xffutf8"));  // reads as the printable replacement character
  EXPECT_EQ(validateShareName(std::string(151, 'x')).message(), "share name too long, max length is 150");
  EXPECT_FALSE(validateShareName(std::string(150, 'x')));
}

TEST(Validators, RenderersAndColors) {
  EXPECT_FALSE(validateRenderer(""));
  EXPECT_FALSE(validateRenderer("a1.b_c:d-e"));
  EXPECT_EQ(validateRenderer("-x").message(), "invalid renderer format");
  EXPECT_EQ(validateRenderer("1x").message(), "invalid renderer format");
  // All these characters are valid, so only the length check can refuse the name.
  EXPECT_EQ(validateRenderer(std::string(51, 'a')).message(), "renderer name too long, max length is 50");
  EXPECT_FALSE(validateColor("blue", "tab color"));
  EXPECT_EQ(
      validateColor("Blue", "tab color").message(),
      "invalid tab color, valid colors are: yellow, blue, pink, mint, cyan, violet, orange, green, red, or white");
  // "magenta" and "pink" each belong to only one of the two lists, which shows that the validators
  // do not share a table.
  EXPECT_FALSE(validateRemoteColor("magenta", "remote color"));
  EXPECT_EQ(validateRemoteColor("pink", "remote color").message(),
            "invalid remote color, valid colors are: red, green, yellow, blue, magenta, cyan, white, or orange");
}

TEST(Patterns, Table) {
  std::string name, sub;
  EXPECT_TRUE(re2::RE2::FullMatch("/screen:set", ValidMetaCmdRe(), &name, &sub));
  EXPECT_EQ(name, "screen");
  EXPECT_EQ(sub, "set");
  // sub still holds "set" from the match above; RE2 stores an empty string for a group that took
  // no part.
  EXPECT_TRUE(re2::RE2::FullMatch("/_compgen", ValidMetaCmdRe(), &name, &sub));
  EXPECT_EQ(sub, "");
  EXPECT_FALSE(re2::RE2::FullMatch("/Screen", ValidMetaCmdRe()));
  EXPECT_FALSE(re2::RE2::FullMatch("/s:1x", ValidMetaCmdRe()));
  // Guards the end anchor: a newline after the command must not slip through.
  EXPECT_FALSE(re2::RE2::FullMatch("/s\n", ValidMetaCmdRe()));
  // A signed number, a bare sign and a bare letter are all positions. S combines only with "+" and
  // E only with "-", so the next loop refuses "S-1", "E+1" and "S4".
  for (const char* p : {"1", "+2", "-3", "+", "-", "S", "E", "S+4", "E-5"}) {
    EXPECT_TRUE(re2::RE2::FullMatch(p, positionRe())) << p;
  }
  for (const char* p : {"S-1", "E+1", "S4", "x", "", "++", "1.5"})
    EXPECT_FALSE(re2::RE2::FullMatch(p, positionRe())) << p;
  EXPECT_TRUE(re2::RE2::FullMatch("0123abcd", partialUUIDRe()));
  EXPECT_FALSE(re2::RE2::FullMatch("0123ABCD", partialUUIDRe()));
  EXPECT_TRUE(re2::RE2::FullMatch("!12", histExpansionRe()));
  EXPECT_TRUE(re2::RE2::FullMatch("10:-3", screenAnchorRe()));
  EXPECT_TRUE(re2::RE2::FullMatch("sudo@mike@host.lan:22", userHostRe()));
  EXPECT_TRUE(re2::RE2::FullMatch("prod-1", remoteAliasRe()));
  // The filters look only at the start of a command line, hence PartialMatch; the word must end
  // there, so "lsof" does not count as "ls".
  EXPECT_TRUE(re2::RE2::PartialMatch("ls -l", cmdFilterLs()));
  EXPECT_FALSE(re2::RE2::PartialMatch("lsof", cmdFilterLs()));
  EXPECT_TRUE(re2::RE2::PartialMatch("cd", cmdFilterCd()));
  EXPECT_TRUE(re2::RE2::FullMatch("SIGTERM", sigNameRe()));
  EXPECT_TRUE(re2::RE2::FullMatch("9", sigNameRe()));
}

TEST(FixedTables, Contents) {
  // Stops the test on a wrong size, since the checks below index into the table as far as entry 8.
  ASSERT_EQ(BareMetaCmds().size(), 10u);
  EXPECT_EQ(BareMetaCmds()[1].CmdStr, "connect");
  EXPECT_EQ(BareMetaCmds()[1].MetaCmd, "cr");
  EXPECT_EQ(BareMetaCmds()[8].MetaCmd, "markdownview");
  EXPECT_EQ(SetVarNameMap().size(), 6u);
  EXPECT_EQ(SetVarNameMap().at("line"), "screen.line");
  EXPECT_EQ(SubMetaCmd("connection"), "remote");
  EXPECT_EQ(SubMetaCmd("export"), "setenv");
  EXPECT_EQ(SubMetaCmd("screen"), "screen");
}

TEST(ContextKeys, DepthAndHistory) {
  ctx::Context c;
  EXPECT_EQ(getEvalDepth(c), 0);
  EXPECT_EQ(getHistoryContext(c), nullptr);
  auto h = std::make_shared<historyContextType>();
  // The number is written as int64_t to match the type of the depth key.
  ctx::Context c2 = ctx::WithValue(ctx::WithValue(c, depthContextKey, int64_t{3}), historyContextKey, h);
  EXPECT_EQ(getEvalDepth(c2), 3);
  // Writes through the context and reads through h, proving that both refer to one record and not
  // to copies.
  getHistoryContext(c2)->LineNum = 9;
  EXPECT_EQ(h->LineNum, 9);
}

}  // namespace
}  // namespace cmdrunner
