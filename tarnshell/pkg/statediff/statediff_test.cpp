/*
 * Checks both diff formats against handwritten bytes, then applies them to small maps and texts.
 * Failure tables compare full error messages, so they also fix which check fires first and which
 * numbers it reports. Diffs are put together with two small helpers, while malformed ones are
 * assembled byte by byte. The closing tests cover the bound on a line diff's result and the
 * decoded fields themselves.
 */
#include "tarnshell/pkg/statediff/statediff.h"

#include <gtest/gtest.h>

#include "tarnshell/pkg/binpack/binpack.h"
#include "tests/support/bytes.h"

namespace statediff {
namespace {

using namespace std::string_literals;

using testsupport::Bytes;

// One number in the variable-length form the diffs use for versions, counts, line numbers and
// runs.
std::string uv(uint64_t v) {
  std::string s;
  binpack::PutUVarint(s, v);
  return s;
}

// Line diff bytes: version, count, the entries, then the new lines joined by newlines.
std::string lineDiff(std::vector<std::pair<uint64_t, uint64_t>> entries, std::string rest) {
  // The count is taken from the entries, so it always matches them; cases with a wrong count have
  // to spell out their bytes.
  std::string s = uv(0) + uv(entries.size());
  for (auto [line, run] : entries) s += uv(line) + uv(run);
  return s + rest;
}

TEST(MapDiff, DecodeAndApplyKnownBytes) {
  // Version 0, one added entry (A with value 1), then B as a removed key. Applied below to B and
  // C, it adds A, drops B and leaves C alone.
  std::string diff = Bytes({0x00, 0x01, 'A', 0x00, '1', 0x00, 'B', 0x00});
  MapDiffType d;
  ASSERT_FALSE(d.Decode(diff));
  EXPECT_EQ(d.ToAdd, (StrMap{{"A", "1"}}));
  EXPECT_EQ(d.ToRemove, (std::vector<std::string>{"B"}));

  auto got = ApplyMapDiff({{"B", "2"}, {"C", "3"}}, diff);
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(*got, (StrMap{{"A", "1"}, {"C", "3"}}));
}

TEST(MapDiff, EncodeLayoutAndRoundTrip) {
  MapDiffType d;
  d.ToAdd = {{"x|K", "v=1|2"}};
  d.ToRemove = {"gone"};
  // The s suffix makes a std::string of the literal's full length; as a plain C string it would
  // stop at the first NUL.
  EXPECT_EQ(d.Encode(), Bytes({0x00, 0x01}) + "x|K\0v=1|2\0gone\0"s);

  MapDiffType big;
  big.ToAdd = {
      {"\xc3\xa9t\xc3\xa9", "\xe2\x9c\x93"}, {"EMPTY", ""}, {"LARGE", std::string(200000, 'z')}};
  // Together with the three entries above this makes 203, more than the 127 that fit in one byte
  // of the count, so a two-byte count is exercised too.
  for (int i = 0; i < 200; i++) big.ToAdd["K" + std::to_string(i)] = std::to_string(i);
  big.ToRemove = {"R1", "R2"};
  MapDiffType back;
  ASSERT_FALSE(back.Decode(big.Encode()));
  EXPECT_EQ(back.ToAdd, big.ToAdd);
  EXPECT_EQ(back.ToRemove, big.ToRemove);

  MapDiffType none;
  EXPECT_EQ(none.Encode(), Bytes({0x00, 0x00}));
  ASSERT_FALSE(back.Decode(none.Encode()));  // decoding replaces what was there
  EXPECT_TRUE(back.ToAdd.empty());
  EXPECT_TRUE(back.ToRemove.empty());
}

// Splitting at NUL also yields the empty piece after the last one, so "a", NUL, "b", NUL counts as
// 3 fields and has room for one pair, not two. The huge count is 2^63 + 1: doubled in 64 bits it
// would wrap to 2 and appear to fit, but compared with half the field count it is refused.
TEST(MapDiff, DecodeFailures) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  } cases[] = {
      {"empty", "", "invalid diff, cannot read version: EOF"},
      {"bad version", Bytes({0x01, 0x00}), "invalid diff, bad version: 1"},
      {"no length", Bytes({0x00}), "invalid diff, cannot map length: EOF"},
      {"cut length", Bytes({0x00, 0x80}), "invalid diff, cannot map length: unexpected EOF"},
      {"too few fields", Bytes({0x00, 0x02, 'a', 0x00, 'b', 0x00}),
       "invalid diff, not enough fields, maplen:2 fields:3"},
      {"no fields", Bytes({0x00, 0x01}), "invalid diff, not enough fields, maplen:1 fields:1"},
      {"huge count", Bytes({0x00}) + uv((uint64_t{1} << 63) + 1) + "a\0b\0"s,
       "invalid diff, not enough fields, maplen:9223372036854775809 fields:3"},
  };
  for (const auto& c : cases) {
    MapDiffType d;
    auto err = d.Decode(c.in);
    ASSERT_TRUE(err) << c.name;
    EXPECT_EQ(err.message(), c.want) << c.name;
    auto applied = ApplyMapDiff({{"k", "v"}}, c.in);
    // Empty bytes are an error for Decode but mean "no change" for ApplyMapDiff, so that case is
    // left out here.
    if (!c.in.empty()) {
      ASSERT_FALSE(applied.ok()) << c.name;
      EXPECT_EQ(applied.error().message(), c.want) << c.name;
    }
  }
}

TEST(MapDiff, ApplyEdgeCases) {
  StrMap base{{"A", "1"}, {"B", "2"}};
  // Empty diff bytes keep the map as it is.
  auto same = ApplyMapDiff(base, "");
  ASSERT_TRUE(same.ok());
  EXPECT_EQ(*same, base);

  // Added and removed at once ends up absent; a repeated key keeps its last value; empty removal
  // fields are skipped; an empty value is allowed.
  std::string diff = Bytes({0x00, 0x03}) + "C\0x\0C\0y\0E\0\0\0A\0\0C\0"s;
  // The bytes split into eleven fields. The first six are the pairs C=x, C=y and E with an empty
  // value; of the five left, three are empty and only A and C remain as removals.
  MapDiffType d;
  ASSERT_FALSE(d.Decode(diff));
  EXPECT_EQ(d.ToAdd, (StrMap{{"C", "y"}, {"E", ""}}));
  EXPECT_EQ(d.ToRemove, (std::vector<std::string>{"A", "C"}));
  // C is set to "y" and then erased, because removals are applied after all additions.
  auto got = ApplyMapDiff(base, diff);
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(*got, (StrMap{{"B", "2"}, {"E", ""}}));
  EXPECT_EQ(base, (StrMap{{"A", "1"}, {"B", "2"}}));  // the old map is left alone
}

TEST(MapDiff, DiffThenApplyGivesTarget) {
  StrMap from{
      {"HOME", "|HOME=/home/u"}, {"OLD", "|OLD=1"}, {"SAME", "x|SAME=s"}, {"U", "|U=\xc3\xa9"}};
  StrMap to{{"HOME", "|HOME=/home/u"},
            {"NEW", "x|NEW=\"a b\""},
            {"SAME", "x|SAME=s"},
            {"U", "|U=\xe2\x9c\x93"},
            {"BIG", "|BIG=" + std::string(100000, 'b')}};
  // Builds the smallest diff: entries that are new or changed are added, keys absent from the
  // target are removed. HOME and SAME appear in neither list, so they can reach the result only
  // from the old map.
  MapDiffType d;
  for (const auto& [k, v] : to) {
    auto it = from.find(k);
    if (it == from.end() || it->second != v) d.ToAdd[k] = v;
  }
  for (const auto& [k, v] : from) {
    if (!to.count(k)) d.ToRemove.push_back(k);
  }
  auto got = ApplyMapDiff(from, d.Encode());
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(*got, to);
}

// Each pair is a line number and a run. In "copy then new", {1, 2} copies "a" and "b", {0, 1}
// takes "z", and one newline joins the two pieces. New data "b\n" is two lines, "b" and an empty
// one, so taking both restores the final newline. New lines are used up in order across entries,
// and leftover ones are ignored.
TEST(LineDiff, Apply) {
  struct Case {
    const char* name;
    std::string old;
    std::string diff;
    std::string want;
  } cases[] = {
      {"replace anything", "a\nb", lineDiff({{0, 1}}, "x"), "x"},
      {"replace empty", "", lineDiff({{0, 1}}, "x"), "x"},
      {"copy then new", "a\nb\nc", lineDiff({{1, 2}, {0, 1}}, "z"), "a\nb\nz"},
      {"empty old is one empty line", "", lineDiff({{1, 1}}, ""), ""},
      {"trailing newline is a last empty line", "a\n", lineDiff({{1, 2}}, ""), "a\n"},
      {"new data with final newline", "a", lineDiff({{1, 1}, {0, 2}}, "b\n"), "a\nb\n"},
      {"cursor runs across entries", "m", lineDiff({{0, 1}, {1, 1}, {0, 1}}, "p\nq\nleft over"),
       "p\nm\nq"},
      {"reorder", "1\n2\n3", lineDiff({{3, 1}, {1, 2}}, ""), "3\n1\n2"},
      {"no entries", "a\nb", lineDiff({}, ""), ""},
      {"unicode", "\xc3\xa9\n\xe2\x9c\x93", lineDiff({{2, 1}, {0, 1}}, "\xf0\x9f\x98\x80"),
       "\xe2\x9c\x93\n\xf0\x9f\x98\x80"},
      {"empty diff keeps old", "keep\nme", "", "keep\nme"},
  };
  for (const auto& c : cases) {
    auto got = ApplyLineDiff(c.old, c.diff);
    ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.name;
  }
}

TEST(LineDiff, Failures) {
  struct Case {
    const char* name;
    std::string old;
    std::string diff;
    std::string want;
  } cases[] = {
      {"bad version", "a", Bytes({0x01, 0x00}), "invalid diff, bad version: 1"},
      {"no count", "a", Bytes({0x00}), "invalid diff, cannot read lines length: EOF"},
      {"cut line", "a", Bytes({0x00, 0x01}), "invalid diff, cannot read line 0: EOF"},
      {"cut run", "a", Bytes({0x00, 0x01, 0x01}), "invalid diff, cannot read line-run 0: EOF"},
      {"huge count two entries", "a",
       Bytes({0x00}) + uv(uint64_t{1} << 62) + uv(1) + uv(1) + uv(0) + uv(1),
       "invalid diff, cannot read line 2: EOF"},
      {"past the end", "a\nb", lineDiff({{3, 1}}, ""), "diff index out of bounds 2 old-data-len:2"},
      {"run past the end", "a\nb", lineDiff({{2, 5}}, ""),
       "diff index out of bounds 2 old-data-len:2"},
      {"huge line number", "a", lineDiff({{UINT64_MAX, 1}}, ""),
       "diff index out of bounds 18446744073709551614 old-data-len:1"},
      {"huge run", "a", lineDiff({{1, UINT64_MAX}}, ""),
       "diff index out of bounds 1 old-data-len:1"},
      {"not enough new", "a", lineDiff({{0, 2}}, "x"), "not enough newdata for diff"},
      {"no new data", "a", lineDiff({{0, 1}}, ""), "not enough newdata for diff"},
  };
  // Decoding errors pass through ApplyLineDiff unchanged, so one loop covers both malformed bytes
  // and entries that do not fit the old text.
  for (const auto& c : cases) {
    auto got = ApplyLineDiff(c.old, c.diff);
    ASSERT_FALSE(got.ok()) << c.name;
    EXPECT_EQ(got.error().message(), c.want) << c.name;
  }
}

// A few bytes of diff that copy the whole old text again and again would build hundreds of
// megabytes; the result's size is known before anything is copied, and a size above the bound is
// refused. Just below the bound the same repetition still applies.
TEST(LineDiff, AmplificationIsRefused) {
  std::string old;
  for (int i = 0; i < 1000; i++) old += std::string(99, 'a' + i % 26) + "\n";
  old.pop_back();  // 1000 lines of 99 bytes: 99999 bytes
  // Each entry takes three bytes, one for the line number and two for the run of 1000. With three
  // bytes for version and count the diff is 9003 bytes, yet it asks for about 300 million bytes of
  // text.
  std::vector<std::pair<uint64_t, uint64_t>> entries(3000, {1, 1000});
  std::string diff = lineDiff(entries, "");
  ASSERT_LT(diff.size(), 10000u);
  auto got = ApplyLineDiff(old, diff);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(), "line diff result too large: more than 33554432 bytes");

  // 335 copies and the newlines between them: 335 * 99999 + 334 bytes, within the bound.
  entries.resize(335);
  // That is 33499999 bytes, below the bound of 33554432. One more copy would make 33599999 and be
  // refused.
  got = ApplyLineDiff(old, lineDiff(entries, ""));
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(got->size(), 335u * 99999u + 334u);
  EXPECT_EQ(got->substr(0, 100), old.substr(0, 99) + "\n");

  // New lines count as well.
  std::string many(1 << 20, 'n');
  // Every entry takes one new line of 1 MiB. The 32nd brings the text to exactly 32 MiB, and the
  // 31 newlines between the pieces push it over, so the joining newlines count towards the bound
  // too.
  std::vector<std::pair<uint64_t, uint64_t>> newRuns(40, {0, 1});
  std::string newData;
  // Newlines go only between the lines; one at the end would add an empty 41st line.
  for (int i = 0; i < 40; i++) newData += (i ? "\n" : "") + many;
  got = ApplyLineDiff("", lineDiff(newRuns, newData));
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(), "line diff result too large: more than 33554432 bytes");
}

TEST(LineDiff, DecodeFields) {
  LineDiffType d;
  // A run of 300 is far more than the four new lines present. Decode accepts it, since only
  // ApplyLineDiff compares runs with the data they draw on.
  ASSERT_FALSE(d.Decode(lineDiff({{1, 2}, {0, 300}}, "x\n\ny\n")));
  ASSERT_EQ(d.Lines.size(), 2u);
  EXPECT_EQ(d.Lines[0].LineVal, 1u);
  EXPECT_EQ(d.Lines[0].Run, 2u);
  EXPECT_EQ(d.Lines[1].LineVal, 0u);
  EXPECT_EQ(d.Lines[1].Run, 300u);
  EXPECT_EQ(d.NewData, (std::vector<std::string>{"x", "", "y", ""}));

  // The same record is decoded into again, so leftovers from the first diff would show up here.
  ASSERT_FALSE(d.Decode(lineDiff({}, "")));
  EXPECT_TRUE(d.Lines.empty());
  EXPECT_TRUE(d.NewData.empty());
}

}  // namespace
}  // namespace statediff
