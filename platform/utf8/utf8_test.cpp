#include "platform/utf8/utf8.h"

#include <string>

#include <gtest/gtest.h>

namespace {

TEST(Utf8, DecodeRune) {
  struct Case {
    std::string s;
    int32_t rune;
    size_t len;
  } cases[] = {
      {"a", 'a', 1},
      {"\xc3\xa9", 0xE9, 2},
      {"\xe2\x82\xac", 0x20AC, 3},
      {"\xf0\x9f\x98\x80", 0x1F600, 4},
      {"\xf4\x8f\xbf\xbf", 0x10FFFF, 4},
      // not valid: each counts as a single stray byte
      {"\x80", -1, 1},                // continuation byte alone
      {"\xc0\xaf", -1, 1},            // overlong "/"
      {"\xe0\x80\xaf", -1, 1},        // overlong, three bytes
      {"\xed\xa0\x80", -1, 1},        // surrogate
      {"\xf4\x90\x80\x80", -1, 1},    // above U+10FFFF
      {"\xe2\x82", -1, 1},            // cut short
      {"\xc3(", -1, 1},               // bad continuation
      {"\xff", -1, 1},
  };
  for (const auto& c : cases) {
    size_t len = 0;
    EXPECT_EQ(utf8::decode_rune(c.s, 0, &len), c.rune) << c.s;
    EXPECT_EQ(len, c.len) << c.s;
    EXPECT_EQ(utf8::char_len(c.s, 0), c.len) << c.s;
  }
}

TEST(Utf8, CharCount) {
  EXPECT_EQ(utf8::char_count(""), 0u);
  EXPECT_EQ(utf8::char_count("caf\xc3\xa9"), 4u);
  EXPECT_EQ(utf8::char_count("\xff\xfe"), 2u);
  EXPECT_EQ(utf8::char_count("a\xf0\x9f\x98\x80" "b\xe2\x82"), 5u);
}

}  // namespace
