/*
 * Feeds typed lines through evaluation and compares the packets, printed dumps, masked lines and
 * error messages that come back. Most tests wrap a line in an "eval" packet and check the command,
 * arguments and keywords it evaluates to. The masking tests take one step more: evaluation also
 * fills in where each argument word stood, and those spans, the packet and the same line go
 * together into the masking. The last test enters through EvalCommand instead, where the length
 * and depth limits apply before a handler is looked up.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "tarnsrv/pkg/cmdrunner/cmdrunner.h"
#include "tarnsrv/pkg/cmdrunner/eval.h"
#include "tests/support/tempdir.h"

namespace cmdrunner {
namespace {

using Kw = std::map<std::string, std::string>;
using Args = std::vector<std::string>;

// The whole line travels as one argument, so its spaces, quotes and backslashes reach the
// evaluator untouched. The keywords stand for those given to the eval itself, not for any written
// in the line.
FeCommandPacketType evalPacket(const std::string& line, Kw kwargs = {}) {
  FeCommandPacketType pk;
  pk.MetaCmd = "eval";
  pk.Args = {line};
  pk.Kwargs = std::move(kwargs);
  return pk;
}

// One row of the evaluation table. An empty cmd marks a line that must fail; then only errPrefix
// is compared and the other expectations are ignored.
struct EvalCase {
  std::string line;
  std::string cmd, sub;
  Args args;
  Kw kwargs;
  std::string errPrefix;  // non-empty: evaluation fails with a message beginning so
};

TEST(EvalMetaCommand, Table) {
  const std::vector<EvalCase> cases = {
      {"ls -l", "run", "", {"ls -l"}, {}, ""},
      {"/run ls -l", "run", "", {"ls -l"}, {}, ""},
      {"/r ls -l", "run", "", {"ls -l"}, {}, ""},
      {"/run", "run", "", {""}, {}, ""},
      {"/", "run", "", {"/"}, {}, ""},
      {"x", "run", "", {"x"}, {}, ""},
      {"ls   'a;b' | wc", "run", "", {"ls   'a;b' | wc"}, {}, ""},
      {"/screen:set name=foo", "screen", "set", {}, {{"name", "foo"}}, ""},
      {"/s:set name=foo", "screen", "set", {}, {{"name", "foo"}}, ""},
      {"/screen:set \"name=foo\"", "screen", "set", {"name=foo"}, {}, ""},
      {"/screen:set 'name=foo'", "screen", "set", {"name=foo"}, {}, ""},
      {"/screen:set =x", "screen", "set", {"=x"}, {}, ""},
      {"/screen:set a\\ b", "screen", "set", {"a b"}, {}, ""},
      {"/set a\\ b", "set", "", {"a\\ b"}, {}, ""},
      {"/set x=1 \"y=2\"", "set", "", {"x=1", "y=2"}, {}, ""},
      {"/screen:set x=a\\ b", "screen", "set", {}, {{"x", "a\\ b"}}, ""},
      {"/screen:set a\\\\b c\\", "screen", "set", {"a\\b", "c"}, {}, ""},
      {"/screen:set name=$HOME", "screen", "set", {}, {{"name", ""}}, ""},
      {"/screen:set name=$(date)", "screen", "set", {}, {{"name", ""}}, ""},
      {"/screen:set name=`date`x", "screen", "set", {}, {{"name", "x"}}, ""},
      {"/screen:set name=$((2+3))", "screen", "set", {}, {{"name", "5"}}, ""},
      {"/screen:set \"a\\\"b\\$c\"", "screen", "set", {"a\"b$c"}, {}, ""},
      {"/screen:set $'a\\tb'", "screen", "set", {"a\tb"}, {}, ""},
      {"/screen:set ~ ~/x", "screen", "set", {"~", "~/x"}, {}, ""},
      {"/screen:set x=1 x=2", "screen", "set", {}, {{"x", "2"}}, ""},
      {"/screen:set a ; b", "", "", {}, {}, "parsing metacmd, position "},
      {"/screen:set a | b", "", "", {}, {}, "parsing metacmd, position "},
      {"/screen:set a > f", "", "", {}, {}, "parsing metacmd, position "},
      {"/screen:set 'open", "", "", {}, {}, "parsing metacmd, position "},
      {"/screen:set ${x:?boom}", "", "", {}, {}, "error evaluating metacmd argument 1 [${x:?boom}]: "},
      {"/screen:set ok $((1/0))", "", "", {}, {}, "error evaluating metacmd argument 2 [$((1/0))]: "},
      {" /screen:set x=1", "screen", "set", {}, {{"nohist", "1"}, {"x", "1"}}, ""},
      {"[nohist] /screen:set", "screen", "set", {}, {{"nohist", "1"}}, ""},
      {"[a b=2 c=] /screen", "screen", "", {}, {{"a", "1"}, {"b", "2"}, {"c", "1"}}, ""},
      {"  [a]   ls -l  ", "run", "", {"ls -l"}, {{"a", "1"}, {"nohist", "1"}}, ""},
      {"[1x] /screen", "", "", {}, {}, "invalid identifier \"1x\" in bracket args"},
      {"[a-b=1] /screen", "", "", {}, {}, "invalid identifier \"a-b\" in bracket args"},
      {"[averyveryverylongname-with-dash] /screen",
       "",
       "",
       {},
       {},
       "invalid identifier \"averyveryverylo...\" in bracket args"},
      {"[a /screen", "", "", {}, {}, "unmatched '[' found in command"},
      {"[a;b] /screen", "", "", {}, {}, ""},  // the bracket parser's own error
      {"cr", "cr", "", {}, {}, ""},
      {"connect foo", "cr", "", {"foo"}, {}, ""},
      {"/connect", "connect", "", {}, {}, ""},
      {"mdview /tmp/x.md", "markdownview", "", {"/tmp/x.md"}, {}, ""},
      {"export X=1", "run", "", {"export X=1"}, {}, ""},
      {"/export X=1", "setenv", "", {"X=1"}, {}, ""},
      {"/connection:show", "remote", "show", {}, {}, ""},
      {"/comment   hi there  ", "comment", "", {"hi there"}, {}, ""},
      {"/c", "comment", "", {""}, {}, ""},
      {"/chat what is $HOME?", "chat", "", {"what is $HOME?"}, {}, ""},
      {"/Screen:set", "run", "", {"/Screen:set"}, {}, ""},
      {"/screen:set\tname=x", "run", "", {"/screen:set\tname=x"}, {}, ""},
      {"   ", "", "", {}, {}, "empty command"},
  };
  for (const auto& c : cases) {
    auto r = EvalMetaCommand(ctx::Context(), evalPacket(c.line));
    if (c.cmd.empty()) {
      ASSERT_FALSE(r.ok()) << c.line;
      // Searching backwards from position 0 can match only at the start, which makes this a prefix
      // test. The rest of the message, such as the parser's exact position, may change without
      // failing the row.
      EXPECT_EQ(r.error().message().rfind(c.errPrefix, 0), 0u) << c.line << " -> " << r.error().message();
      // A failed result holds no packet, so the checks below must be skipped.
      continue;
    }
    // Must be an ASSERT, since the packet is dereferenced next. The message operands are evaluated
    // only on failure, so error() is not called on a good result.
    ASSERT_TRUE(r.ok()) << c.line << ": " << r.error().message();
    const auto& pk = **r;
    EXPECT_EQ(pk.Type, "fecmd") << c.line;
    EXPECT_EQ(pk.MetaCmd, c.cmd) << c.line;
    EXPECT_EQ(pk.MetaSubCmd, c.sub) << c.line;
    EXPECT_EQ(pk.Args, c.args) << c.line;
    EXPECT_EQ(pk.Kwargs, c.kwargs) << c.line;
    EXPECT_FALSE(pk.Interactive) << c.line;
  }
}

TEST(EvalMetaCommand, EmptyPackets) {
  FeCommandPacketType pk;
  pk.MetaCmd = "eval";
  // A packet with no argument at all has its own message, distinct from one whose argument is
  // blank.
  EXPECT_EQ(EvalMetaCommand(ctx::Context(), pk).error().message(), "empty command (no fields)");
  EXPECT_EQ(EvalMetaCommand(ctx::Context(), evalPacket("")).error().message(), "empty command");
  EXPECT_EQ(EvalMetaCommand(ctx::Context(), evalPacket("\t\n")).error().message(), "empty command");
}

// Three sources are laid over each other: the eval packet's own keywords, then the bracket prefix,
// then the words after the command. Here b goes from "eval" to "bracket", c from "bracket" to
// "word", and a keeps "eval" because nothing later names it.
TEST(EvalMetaCommand, KeywordSourcesOverrideInOrder) {
  auto pk = evalPacket("[b=bracket c=bracket] /screen:set c=word", {{"a", "eval"}, {"b", "eval"}});
  pk.RawStr = "raw text";
  pk.UIContext = std::make_shared<vnpacket::UIContextType>();
  pk.Interactive = true;
  auto r = EvalMetaCommand(ctx::Context(), pk);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ((*r)->Kwargs, (Kw{{"a", "eval"}, {"b", "bracket"}, {"c", "word"}}));
  EXPECT_EQ((*r)->RawStr, "raw text");
  EXPECT_EQ((*r)->UIContext, pk.UIContext);  // the same record
  // The eval packet was interactive, but the flag must not carry over to the evaluated packet,
  // unlike the raw text and the UI context.
  EXPECT_FALSE((*r)->Interactive);
}

// Each line would create a file in the temporary directory if its command or process substitution
// were really run. The lines must also evaluate without error, so a substitution is accepted and
// left unexecuted, not rejected.
TEST(EvalMetaCommand, ExpansionRunsNothing) {
  testsupport::TempDir tmp("tarn-evalrun");
  std::string dir = tmp.str();
  const std::vector<std::string> lines = {
      "/screen:set x=$(touch " + dir + "/a)",
      "/screen:set `touch " + dir + "/b`",
      "/screen:set <(touch " + dir + "/c) >(touch " + dir + "/d)",
      "/screen:set \"$(touch " + dir + "/e)\"",
      "[x=$(touch " + dir + "/f)] /screen",
      "/set y=$(touch " + dir + "/g)",
  };
  for (const auto& line : lines) {
    auto r = EvalMetaCommand(ctx::Context(), evalPacket(line));
    EXPECT_TRUE(r.ok()) << line << ": " << r.error().message();
  }
  EXPECT_TRUE(std::filesystem::is_empty(dir));
  std::filesystem::remove_all(dir);
}

TEST(EvalMetaCommand, HostileLines) {
  // Deep nesting and long lines fail or evaluate; they never crash.
  std::string deep = "/screen:set x=" + std::string(5000, '(');
  auto r1 = EvalMetaCommand(ctx::Context(), evalPacket(deep));
  EXPECT_FALSE(r1.ok());
  std::string nested = "/screen:set x=";
  for (int i = 0; i < 300; i++) nested += "$(";
  // 300 substitutions are opened and none closed, so this has to end in an error and not in
  // runaway recursion.
  auto r2 = EvalMetaCommand(ctx::Context(), evalPacket(nested));
  EXPECT_FALSE(r2.ok());
  std::string many = "/screen:set";
  for (int i = 0; i < 1000; i++) many += " a" + std::to_string(i);
  auto r3 = EvalMetaCommand(ctx::Context(), evalPacket(many));
  // The line is 4901 bytes (11 for the command, then 30 + 360 + 4500 for the words), above
  // MaxCommandLen, and still evaluates. The length limit belongs to EvalCommand, so a direct
  // caller of EvalMetaCommand does not get it.
  ASSERT_TRUE(r3.ok());
  EXPECT_EQ((*r3)->Args.size(), 1000u);
  // The explicit length of 15 (12 bytes of text and 3 odd ones) keeps the NUL byte, where a plain
  // C string would end. Either outcome is accepted.
  auto r4 = EvalMetaCommand(ctx::Context(), evalPacket(std::string("/screen:set \x00\xff\xfe", 15)));
  (void)r4;
}

TEST(EvalMetaCommand, RandomLinesNeverCrash) {
  // Fixed seed: lines built from the characters the evaluation treats specially.
  const std::string alphabet = "/:[]= \t\\'\"$(){}`<>|;&!~*?#abcx019-_\n";
  // The shift-and-xor generator needs a nonzero state, because zero would only ever produce zero.
  uint64_t state = 0x9e3779b97f4a7c15ULL;
  auto next = [&state] {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  };
  for (int i = 0; i < 3000; i++) {
    // A third of the lines start as a meta command, a third inside an open bracket and a third
    // with random text, so that each parsing path gets reached.
    std::string line = (i % 3 == 0) ? "/screen:set " : ((i % 3 == 1) ? "[" : "");
    size_t len = next() % 40;
    for (size_t j = 0; j < len; j++) line += alphabet[next() % alphabet.size()];
    std::vector<ArgSpan> spans;
    auto r = evalMetaCommandSpans(ctx::Context(), evalPacket(line), &spans);
    if (!r.ok()) continue;
    EXPECT_FALSE((*r)->MetaCmd.empty()) << line;
    for (const auto& sp : spans) {
      EXPECT_LE(sp.Pos, sp.End) << line;
      // Spans are half-open byte ranges in the typed line, so End may equal the line's size when
      // the word is the last thing in it.
      EXPECT_LE(sp.End, line.size()) << line;
    }
    std::string masked = maskTypedLine(line, **r, spans);
    // The alphabet's only letters are a, b, c and x, so random text cannot spell a command or key
    // that holds a secret. Adding letters to it could break this expectation.
    EXPECT_EQ(masked, line) << line;  // no secrets among these commands
  }
}

TEST(DumpPacket, Format) {
  // Capture has to begin before evaluation, because the dump is printed during it when the dump
  // keyword is set.
  testing::internal::CaptureStdout();
  auto r = EvalMetaCommand(ctx::Context(), evalPacket("/screen:set 'a b' name=foo dump=1"));
  std::string out = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(r.ok());
  // Keywords come out sorted by name, not as typed: dump precedes name here. Positional words are
  // quoted and come first.
  EXPECT_EQ(out, "/screen:set\n  \"a b\"\n  [dump]=\"1\"\n  [name]=\"foo\"\n");

  testing::internal::CaptureStdout();
  r = EvalMetaCommand(ctx::Context(), evalPacket("/screen dump=1"));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "/screen\n  [dump]=\"1\"\n");

  // The raw modes never dump.
  testing::internal::CaptureStdout();
  r = EvalMetaCommand(ctx::Context(), evalPacket("[dump] /comment hi"));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");

  testing::internal::CaptureStdout();
  DumpPacket(nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "[no metacmd]\n");
}

TEST(DumpPacket, SecretsMasked) {
  testing::internal::CaptureStdout();
  auto r = EvalMetaCommand(ctx::Context(), evalPacket("/client:set openaiapitoken=sk-secret dump=1"));
  std::string out = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(out, "/client:set\n  [dump]=\"1\"\n  [openaiapitoken]=\"--apitoken--\"\n");
  EXPECT_EQ((*r)->Kwargs.at("openaiapitoken"), "sk-secret");  // the handler still gets the value

  testing::internal::CaptureStdout();
  r = EvalMetaCommand(ctx::Context(), evalPacket("/set connection.password=hunter2 [dump]"));
  (void)r;
  // Fetching the output also ends the capture, and googletest allows only one stdout capture at a
  // time, so this must come before the next one starts.
  testing::internal::GetCapturedStdout();
  testing::internal::CaptureStdout();
  // Words of "/set" stay positional, so the dump keyword has to come from the bracket prefix at
  // the start of the line. The secret is then inside a "name=value" argument and not in the
  // keywords.
  r = EvalMetaCommand(ctx::Context(), evalPacket("[dump] /set connection.password=hunter2"));
  out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out.find("hunter2"), std::string::npos) << out;
  EXPECT_NE(out.find("connection.password=--unchanged--"), std::string::npos) << out;

  // Through an eval: the keywords and the line it runs.
  testing::internal::CaptureStdout();
  r = EvalMetaCommand(ctx::Context(), evalPacket("/eval /client:set openaiapitoken=sk-secret dump=1"));
  out = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(out, "/eval\n  \"/client:set\"\n  [dump]=\"1\"\n  [openaiapitoken]=\"--apitoken--\"\n");
  testing::internal::CaptureStdout();
  // The secret is hidden inside a single quoted argument, so masking has to look into the inner
  // line. Only the outer dump=1 prints: the inner [dump] is shown as text and produces no second
  // dump.
  r = EvalMetaCommand(ctx::Context(), evalPacket("/eval '[dump] /remote:set password=hunter2' dump=1"));
  out = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(out, "/eval\n  \"[dump] /remote:set password=--unchanged--\"\n  [dump]=\"1\"\n");
}

TEST(MaskTypedLine, Table) {
  struct Case {
    std::string line, want;
  };
  // A masked word is replaced whole, quotes included, so password='p w' becomes
  // password=--unchanged--. When the secret lies within an eval's quoted line, that line is masked
  // and written back in single quotes, even if it was typed in double ones. The key decides, not
  // the value: alias=password is left alone.
  const std::vector<Case> cases = {
      {"/client:set openaiapitoken=sk-abc termfontsize=12", "/client:set openaiapitoken=--apitoken-- termfontsize=12"},
      {"[openaiapitoken=sk-abc]   /client:set", "[openaiapitoken=--apitoken--]   /client:set"},
      {"/remote:set password='p w' alias=x", "/remote:set password=--unchanged-- alias=x"},
      {"/connection:set alias=x password=\"a b\"", "/connection:set alias=x password=--unchanged--"},
      {"/remote:new u@h password=$'x\\ty' alias=p", "/remote:new u@h password=--unchanged-- alias=p"},
      {"/set connection.password=hunter2 tabcolor=red", "/set connection.password=--unchanged-- tabcolor=red"},
      {"/set 'connection.password=hunter2'", "/set connection.password=--unchanged--"},
      // An eval hands its keywords on to the line it runs: they are that command's secrets.
      {"/eval /remote:set password=hunter2", "/eval /remote:set password=--unchanged--"},
      {"/e /client:set openaiapitoken=sk-abc", "/e /client:set openaiapitoken=--apitoken--"},
      {"[openaiapitoken=sk-abc] /eval /client:set", "[openaiapitoken=--apitoken--] /eval /client:set"},
      {"/eval '/eval /client:set' openaiapitoken=sk-abc", "/eval '/eval /client:set' openaiapitoken=--apitoken--"},
      {"/eval '/remote:set password=hunter2' alias=x", "/eval '/remote:set password=--unchanged--' alias=x"},
      {"/eval \"[openaiapitoken=sk-abc] /client:set\"", "/eval '[openaiapitoken=--apitoken--] /client:set'"},
      {"/eval /remote:set alias=password", "/eval /remote:set alias=password"},
      {"/eval /screen:set password=x", "/eval /screen:set password=x"},
      {"/eval '/comment password=x'", "/eval '/comment password=x'"},
      // Other commands and other keys keep their text.
      {"/screen:set name=password", "/screen:set name=password"},
      {"/remote:set alias=password", "/remote:set alias=password"},
      {"/client:set termfontsize=12", "/client:set termfontsize=12"},
      {"/comment password=x", "/comment password=x"},
  };
  for (const auto& c : cases) {
    // A new vector for each row keeps offsets from one line from being applied to another.
    std::vector<ArgSpan> spans;
    auto r = evalMetaCommandSpans(ctx::Context(), evalPacket(c.line), &spans);
    ASSERT_TRUE(r.ok()) << c.line << ": " << r.error().message();
    EXPECT_EQ(maskTypedLine(c.line, **r, spans), c.want) << c.line;
  }
}

TEST(EvalCommand, ChecksInOrder) {
  // Reduces a run to its error message, which shows which check stopped it. Without a context
  // argument no depth is set.
  auto run = [](const FeCommandPacketType& pk, const ctx::Context& c = ctx::Context()) {
    return EvalCommand(c, pk).Err.message();
  };
  FeCommandPacketType none;
  none.MetaCmd = "eval";
  EXPECT_EQ(run(none), "usage: /eval [command], no command passed to eval");
  // "/bogus " takes 7 bytes, so 4089 more make exactly 4096. That length is still allowed and gets
  // as far as the handler lookup; one byte more is refused.
  std::string exact = "/bogus " + std::string(4096 - 7, 'x');
  ASSERT_EQ(exact.size(), 4096u);
  EXPECT_EQ(run(evalPacket(exact)), "invalid command '/bogus', no handler");
  EXPECT_EQ(run(evalPacket(exact + "x")), "command length too long len:4097, max:4096");
  // The length check comes before the depth check.
  ctx::Context deep = ctx::WithValue(ctx::Context(), depthContextKey, int64_t{6});
  EXPECT_EQ(run(evalPacket(exact + "x"), deep), "command length too long len:4097, max:4096");
  // The depth error wins although "/bogus" has no handler, so the depth is checked before the
  // lookup. The limit is inclusive: 6 is refused here, while 5 passes below.
  EXPECT_EQ(run(evalPacket("/bogus", {{"nohist", "1"}}), deep), "alias/history expansion max-depth exceeded");
  ctx::Context five = ctx::WithValue(ctx::Context(), depthContextKey, int64_t{5});
  EXPECT_EQ(run(evalPacket("/bogus", {{"nohist", "1"}}), five), "invalid command '/bogus', no handler");
  EXPECT_EQ(run(evalPacket("[x /bogus", {{"nohist", "1"}})), "unmatched '[' found in command");
  // The lookup uses the resolved name, so the message says "/setenv" although "/export" was typed.
  EXPECT_EQ(run(evalPacket("/export X=1", {{"nohist", "1"}})), "invalid command '/setenv', no handler");
}

}  // namespace
}  // namespace cmdrunner
