#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "tarnsrv/pkg/shparse/shparse.h"
#include "tarnsrv/pkg/shparse/testfmt_test.h"

namespace {

using namespace shparse;
using shparsetest::Fmt;

// The line back from the words: Prefix and Raw of the top-level words in order.
Runes Rejoin(const std::vector<WordPtr>& ws) {
  Runes r;
  for (const auto& w : ws) r += w->Prefix + w->Raw;
  return r;
}

TEST(ShparseTokenize, Table) {
  struct Case {
    std::string line, want;
  } cases[] = {
      {"", ""},
      {"   ", "lit@3+3«»"},
      {"ls -l", "lit@0«ls» lit@3+1«-l»"},
      {"ls ", "lit@0«ls» lit@3+1«»"},
      {"a|&b", "lit@0«a» op@1«|» op@2«&» lit@3«b»"},
      {"2>&1", "lit@0«2» op@1«>&» lit@3«1»"},
      {"cat <<-EOF", "lit@0«cat» op@4+1«<<-» lit@7«EOF»"},
      {"cat <<<x>|y<>z;;", "lit@0«cat» op@4+1«<<<» lit@7«x» op@8«>|» lit@10«y» op@11«<>» lit@13«z» op@14«;;»"},
      {"x;y", "lit@0«x» op@1«;» lit@2«y»"},
      {"x\ny", "lit@0«x» op@1«\n» lit@2«y»"},
      {"a&>b", "lit@0«a» op@1«&» op@2«>» lit@3«b»"},
      {"echo \"a $x\"", "lit@0«echo» dq@5+1«\"a $x\"»{lit@0«a » svar@2«$x»}"},
      {"foo\"bar\"baz", "grp@0«foo\"bar\"baz»{lit@0«foo» dq@3«\"bar\"»{lit@0«bar»} lit@8«baz»}"},
      {"echo 'abc", "lit@0«echo» sq@5+1*«'abc»"},
      {"echo $(ls -l", "lit@0«echo» dp@5+1*«$(ls -l»{lit@0«ls» lit@3+1«-l»}"},
      {"$(ls )", "dp@0«$(ls )»{lit@0«ls» lit@4+1«»}"},
      {"((i++))", "pp@0«((i++))»"},
      {"((i++)", "op@0«(» op@1«(» lit@2«i++» op@5«)»"},
      {"$12", "grp@0«$12»{svar@0«$1» lit@2«2»}"},
      {"${HOME}x", "grp@0«${HOME}x»{varb@0«${HOME}» lit@7«x»}"},
      {"echo $", "lit@0«echo» lit@5+1«$»"},
      {"echo $ x", "lit@0«echo» lit@5+1«$» lit@7+1«x»"},
      {"a\\ b", "lit@0«a\\ b»"},
      {"ab\\", "lit@0«ab\\»"},
      {"$(a (b) c)d", "grp@0«$(a (b) c)d»{dp@0«$(a (b) c)»{lit@0«a» op@2+1«(» lit@3«b» op@4«)» lit@6+1«c»} lit@10«d»}"},
      {"$(\"a)b\")", "dp@0«$(\"a)b\")»{dq@0«\"a)b\"»{lit@0«a)b»}}"},
      {"`ls`x", "grp@0«`ls`x»{bq@0«`ls`»{lit@0«ls»} lit@4«x»}"},
      {"echo `ls -", "lit@0«echo» bq@5+1*«`ls -»{lit@0«ls» lit@3+1«-»}"},
      {"$'a\\'b' c", "dsq@0«$'a\\'b'» lit@8+1«c»"},
      {"$\"a\"", "ddq@0«$\"a\"»{lit@0«a»}"},
      {"$((1+2)) $((3", "dpp@0«$((1+2))» dpp@9+1*«$((3»"},
      {"$[1] $[2", "db@0«$[1]» db@5+1*«$[2»"},
      {"${a:-'}'}x", "grp@0«${a:-'}'}x»{varb@0«${a:-'}'}» lit@9«x»}"},
      {"${a", "varb@0*«${a»"},
      {"\"x$\"", "dq@0*«\"x$\"»{lit@0«x» ddq@1*«$\"»}"},
      {"$@ $? $_x $/", "svar@0«$@» svar@3+1«$?» svar@6+1«$_x» lit@10+1«$/»"},
      // Non-ASCII text counts one position per character.
      {"é x", "lit@0«é» lit@2+1«x»"},
      {"echo \"日本 $x\" ü", "lit@0«echo» dq@5+1«\"日本 $x\"»{lit@0«日本 » svar@3«$x»} lit@13+1«ü»"},
      {"a\u00a0b\u3000c", "lit@0«a» lit@2+1«b» lit@4+1«c»"},
      {"😀'é", "grp@0«😀'é»{lit@0«😀» sq@1*«'é»}"},
      {"\xff x", "lit@0«\uFFFD» lit@2+1«x»"},
      // A NUL ends the line.
      {std::string("ab\0 cd", 6), "lit@0«ab»"},
  };
  for (const auto& c : cases) {
    auto ws = Tokenize(c.line);
    EXPECT_EQ(Fmt(ws), c.want) << c.line;
    EXPECT_EQ(Rejoin(ws), DecodeRunes(c.line)) << c.line;
  }
}

TEST(ShparseTokenize, QuoteContexts) {
  auto ws = Tokenize("a \"b$(c `d ${e}`)\"");
  ASSERT_EQ(ws.size(), 2u);
  EXPECT_EQ(ws[0]->QC.size(), 0u);
  const WordType& dq = *ws[1];
  ASSERT_EQ(dq.Subs.size(), 2u);
  EXPECT_EQ(dq.Subs[0]->QC.entries(), (std::vector<std::string>{"dq"}));
  const WordType& dp = *dq.Subs[1];
  EXPECT_EQ(dp.Type, "dp");
  EXPECT_EQ(dp.QC.cur(), "dq");
  ASSERT_EQ(dp.Subs.size(), 2u);
  EXPECT_EQ(dp.Subs[0]->QC.entries(), (std::vector<std::string>{"dq", "dp"}));
  const WordType& bq = *dp.Subs[1];
  EXPECT_EQ(bq.Type, "bq");
  ASSERT_EQ(bq.Subs.size(), 2u);
  EXPECT_EQ(bq.Subs[1]->Type, "varb");
  EXPECT_EQ(bq.Subs[1]->QC.entries(), (std::vector<std::string>{"dq", "dp", "bq"}));
  // Contexts are shared, never changed: pushing gives a new list.
  QuoteContext q = bq.Subs[1]->QC;
  QuoteContext q2 = q.push("varb");
  EXPECT_EQ(q.size(), 3u);
  EXPECT_EQ(q2.cur(), "varb");
  EXPECT_EQ(QuoteContext().cur(), "");
}

TEST(ShparseTokenize, WordHelpersAndTable) {
  const auto& m = wordMetaMap();
  EXPECT_EQ(m.size(), 16u);
  for (const auto& [name, row] : m) {
    EXPECT_EQ(row.Type, name);
    EXPECT_EQ(static_cast<int>(row.EmptyWord.size()), row.PrefixLen + row.SuffixLen) << name;
    EXPECT_EQ(getPrefix(row) + getSuffix(row), row.EmptyWord) << name;
  }
  EXPECT_EQ(EncodeRunes(getPrefix(metaOf("dsq"))), "$'");
  EXPECT_EQ(EncodeRunes(getSuffix(metaOf("dpp"))), "))");
  EXPECT_EQ(metaOf("nosuch").Type, "raw");

  WordPtr w = MakeEmptyWord("varb", QuoteContext().push("dq"), 4, false);
  EXPECT_EQ(w->RawText(), "${}");
  EXPECT_EQ(w->QC.cur(), "dq");
  EXPECT_EQ(contentStartPos(*w), 2);
  EXPECT_EQ(contentEndPos(*w), 3);  // incomplete: no closing brace counts
  w->Complete = true;
  EXPECT_EQ(contentEndPos(*w), 2);
  EXPECT_EQ(MakeEmptyWord("bogus", QuoteContext(), 0, true)->Type, "raw");

  auto ws = Tokenize("ls  'é\"x");
  ASSERT_EQ(ws.size(), 2u);
  EXPECT_EQ(ws[1]->String(), "sq  [  4]* __\"'é\\\"x\"");
  EXPECT_EQ(ws[0]->String(), "lit [  0]  \"ls\"");

  for (auto t : {"dp", "op", "pp", "bq", "db", "dpp", "key", "raw"}) {
    EXPECT_TRUE(uncompletable(*MakeEmptyWord(t, {}, 0, true))) << t;
  }
  for (auto t : {"lit", "grp", "svar", "varb", "dq", "ddq", "sq", "dsq"}) {
    EXPECT_FALSE(uncompletable(*MakeEmptyWord(t, {}, 0, true))) << t;
  }
  for (auto t : {"bq", "dp", "dq", "ddq", "grp"}) EXPECT_TRUE(canHaveSubs(*MakeEmptyWord(t, {}, 0, true)));
  EXPECT_FALSE(canHaveSubs(*MakeEmptyWord("varb", {}, 0, true)));
}

TEST(ShparseTokenize, AbsolutePositionsFollowTheFrames) {
  // The sum over the ancestors of Offset plus PrefixLen, plus the word's own Offset, is where
  // the word's text stands in the line.
  std::string line = "é \"ü${x}y $(ab \"c\" `dé`)\" z";
  Runes runes = DecodeRunes(line);
  auto ws = Tokenize(line);
  int checked = 0;
  std::function<void(const WordType&, int)> walk = [&](const WordType& w, int frame) {
    int abs = frame + w.Offset;
    ASSERT_LE(abs + static_cast<int>(w.Raw.size()), static_cast<int>(runes.size()));
    EXPECT_EQ(runes.substr(abs, w.Raw.size()), w.Raw) << Fmt(w);
    checked++;
    for (const auto& s : w.Subs) walk(*s, abs + contentStartPos(w));
  };
  for (const auto& w : ws) walk(*w, 0);
  EXPECT_GT(checked, 10);
}

TEST(ShparseTokenize, ConstructAtTheNestingBoundIsUnclosed) {
  auto nest = [](int n, std::string_view open) {
    std::string s;
    for (int i = 0; i < n; i++) s += open;
    return s;
  };
  // The words from w down through the last sub-word of each.
  auto chain = [](WordPtr w) {
    std::vector<WordPtr> c{w};
    while (!c.back()->Subs.empty()) c.push_back(c.back()->Subs.back());
    return c;
  };
  // Up to the bound every construct is read: the innermost of 64 closes on its own.
  auto ws = Tokenize(nest(MaxNesting, "$(") + "a)");
  ASSERT_EQ(ws.size(), 1u);
  auto c = chain(ws[0]);
  ASSERT_EQ(c.size(), static_cast<size_t>(MaxNesting + 1));
  EXPECT_EQ(c[MaxNesting - 1]->RawText(), "$(a)");
  EXPECT_TRUE(c[MaxNesting - 1]->Complete);
  EXPECT_FALSE(c[0]->Complete);
  EXPECT_EQ(c[MaxNesting]->RawText(), "a");

  // The one past it is not read into: it takes the rest of the line, incomplete, closers and all.
  ws = Tokenize(nest(MaxNesting + 1, "$(") + "a) tail");
  ASSERT_EQ(ws.size(), 1u);
  c = chain(ws[0]);
  ASSERT_EQ(c.size(), static_cast<size_t>(MaxNesting + 1));
  EXPECT_EQ(c[MaxNesting]->Type, "dp");
  EXPECT_EQ(c[MaxNesting]->RawText(), "$(a) tail");
  EXPECT_FALSE(c[MaxNesting]->Complete);
  EXPECT_EQ(c[MaxNesting]->QC.size(), static_cast<size_t>(MaxNesting));

  // Every kind of nesting keeps the whole line, one incomplete word, no failure.
  for (std::string_view open : {"$(", "\"$(", "${", "$(\"", "${\"$(", "$\"$("}) {
    std::string line = "echo " + nest(MaxNesting + 6, open) + " tail";
    ws = Tokenize(line);
    ASSERT_EQ(ws.size(), 2u) << open;
    EXPECT_EQ(EncodeRunes(ws[0]->Prefix + ws[0]->Raw + ws[1]->Prefix + ws[1]->Raw), line) << open;
    EXPECT_FALSE(ws[1]->Complete) << open;
  }
  // Far past the bound it is just as quick, and the stack stays as deep as the bound.
  ws = Tokenize(nest(200000, "$("));
  ASSERT_EQ(ws.size(), 1u);
  EXPECT_EQ(ws[0]->Raw.size(), 400000u);
  EXPECT_EQ(chain(ws[0]).size(), static_cast<size_t>(MaxNesting + 1));
}

TEST(ShparseTokenize, LongRunsStayLinear) {
  // Each "((" looks for a closing "))"; a failed search is not repeated for every "(".
  auto ws = Tokenize(std::string(200000, '('));
  EXPECT_EQ(ws.size(), 200000u);
  ws = Tokenize(std::string(100000, '(') + "))");
  ASSERT_FALSE(ws.empty());
  EXPECT_EQ(ws.back()->Type, "pp");
}

TEST(ShparseTokenize, CursorFromByteOffset) {
  std::string line = "é中x";  // bytes: 2 + 3 + 1
  EXPECT_EQ(CharPosFromByteOffset(line, 0).value(), 0);
  EXPECT_EQ(CharPosFromByteOffset(line, 2).value(), 1);
  EXPECT_EQ(CharPosFromByteOffset(line, 5).value(), 2);
  EXPECT_EQ(CharPosFromByteOffset(line, 6).value(), 3);
  EXPECT_EQ(CharPosFromByteOffset(line, 600).value(), 3);  // past the end: the end
  auto r = CharPosFromByteOffset(line, 3);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "cursor at byte 3 is inside a multi-byte character");
  EXPECT_FALSE(CharPosFromByteOffset(line, -1).ok());
  EXPECT_EQ(CharPosFromByteOffset("\xff\xfe", 1).value(), 1);  // a stray byte is one character
}

}  // namespace
