/*
 * Checks the text helpers with fixed inputs and expected outputs, and ShellQuote also over a range
 * of maximum lengths. The cases concentrate on the edges: empty texts and lists, results that just
 * miss a match, JSON members of the wrong type and characters longer than one byte.
 */
#include "tarnsrv/pkg/utilfn/utilfn.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

namespace {

TEST(UtilfnShellQuote, Cases) {
  // One call and its expected result per row; together the rows reach the quoted, forced and plain
  // paths, each both whole and shortened.
  struct Case {
    std::string val;
    bool force;
    int max;
    std::string want;
  } cases[] = {
      {"a b", false, 20, "'a b'"},
      {"it's", false, 20, "'it'\"'\"'s'"},
      {"abcdefghij", true, 8, "\"abc...\""},
      {"abcdefghij", false, 8, "abcde..."},
      {"abcdefghij", false, 2, "abc..."},  // a maximum below 6 counts as 6
      {"abc", true, 20, "\"abc\""},
      {"abc", false, 20, "abc"},
      {"a@b%c:d,e.f/g=h+i-j_k", false, 40, "a@b%c:d,e.f/g=h+i-j_k"},
      {"x y z w v", false, 8, "'x y...'"},
      {"café", false, 20, "'café'"},
      {"", false, 20, ""},
  };
  for (const auto& c : cases) {
    std::string got = utilfn::ShellQuote(c.val, c.force, c.max);
    EXPECT_EQ(got, c.want) << c.val;
    // The bound uses 6 for smaller maxima, as ShellQuote does.
    EXPECT_LE(got.size(), static_cast<size_t>(std::max(c.max, 6)));
  }
  // Every shortened result is exactly the maximum long.
  for (int max = 6; max < 30; max++) {
    // Both values are 40 bytes, longer than any maximum tried, so each is shortened. The letters
    // need no quotes and take the plain or forced path; the spaces need them and take the quoted
    // path whatever force says.
    for (const std::string& v : {std::string(40, 'a'), std::string(40, ' ')}) {
      EXPECT_EQ(utilfn::ShellQuote(v, false, max).size(), static_cast<size_t>(max));
      EXPECT_EQ(utilfn::ShellQuote(v, true, max).size(), static_cast<size_t>(max));
    }
  }
}

TEST(UtilfnLongestPrefix, Cases) {
  using V = std::vector<std::string>;
  EXPECT_EQ(utilfn::LongestPrefix("ab", V{"abcd", "abce"}), "abc");
  EXPECT_EQ(utilfn::LongestPrefix("ab", V{"xa", "xb"}), "ab");
  EXPECT_EQ(utilfn::LongestPrefix("ab", V{"abz/"}), "abz/");
  EXPECT_EQ(utilfn::LongestPrefix("ab", V{"zz"}), "ab");
  EXPECT_EQ(utilfn::LongestPrefix("ab", V{}), "ab");
  // With an empty root every common prefix qualifies: foo and fob leave fo, and the last candidate
  // keeps it.
  EXPECT_EQ(utilfn::LongestPrefix("", V{"foo", "fob", "fo"}), "fo");
}

TEST(UtilfnHelpers, ListsTextsAndJson) {
  std::vector<std::string> arr{"ab", "abc"};
  EXPECT_TRUE(utilfn::ContainsStr(arr, "ab"));
  EXPECT_FALSE(utilfn::ContainsStr(arr, "a"));
  EXPECT_TRUE(utilfn::IsPrefix(arr, "ab"));
  // The element abc equals the text, and IsPrefix wants a strictly longer one.
  EXPECT_FALSE(utilfn::IsPrefix(arr, "abc"));
  EXPECT_EQ(utilfn::EllipsisStr("hello world", 8), "hello...");
  EXPECT_EQ(utilfn::EllipsisStr("hello", 8), "hello");
  auto v = boost::json::parse(R"({"on":true,"off":1,"list":["a",2,"b"],"notlist":"x"})");
  EXPECT_TRUE(utilfn::GetBool(v, "on"));
  // The member is the number 1, which does not count as true.
  EXPECT_FALSE(utilfn::GetBool(v, "off"));
  EXPECT_FALSE(utilfn::GetBool(boost::json::value(true), "on"));
  auto l = utilfn::GetStrArr(v, "list");
  ASSERT_TRUE(l.has_value());
  // The 2 between the texts is skipped.
  EXPECT_EQ(*l, (std::vector<std::string>{"a", "b"}));
  EXPECT_FALSE(utilfn::GetStrArr(v, "notlist").has_value());
  EXPECT_FALSE(utilfn::GetStrArr(v, "missing").has_value());
}

TEST(UtilfnStrWithPos, PositionsCountCharacters) {
  utilfn::StrWithPos sp{"bc", 1};
  sp.Append("d");
  EXPECT_EQ(sp.Str, "bcd");
  EXPECT_EQ(sp.Pos, 1);
  // é is two bytes but one character, so the position goes from 1 to 2.
  sp.Prepend("é");
  EXPECT_EQ(sp.Str, "ébcd");
  EXPECT_EQ(sp.Pos, 2);
}

}  // namespace
