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

// The word-at-a-time runs against a byte-by-byte reading, with the non-ASCII byte (or the bad
// sequence) at every position around the word and block steps.
TEST(Utf8, AsciiRunAndValidPrefix) {
  auto plainValidPrefix = [](std::string_view s) {
    size_t i = 0;
    while (i < s.size()) {
      size_t len;
      if (utf8::decode_rune(s, i, &len) < 0) break;
      i += len;
    }
    return i;
  };
  for (size_t n = 0; n <= 70; n++) {
    std::string ascii(n, 'a');
    EXPECT_EQ(utf8::ascii_run(ascii), n);
    EXPECT_EQ(utf8::valid_prefix(ascii), n);
    for (size_t at = 0; at < n; at++) {
      for (std::string_view ins : {"\x80", "\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80", "\xff", "\xe2\x82", "\x7f"}) {
        std::string s = ascii.substr(0, at) + std::string(ins) + ascii.substr(at);
        size_t wantRun = 0;
        while (wantRun < s.size() && static_cast<unsigned char>(s[wantRun]) < 0x80) wantRun++;
        ASSERT_EQ(utf8::ascii_run(s), wantRun) << n << " " << at;
        ASSERT_EQ(utf8::ascii_run(s, at / 2), wantRun - at / 2) << n << " " << at;
        ASSERT_EQ(utf8::valid_prefix(s), plainValidPrefix(s)) << n << " " << at;
      }
    }
  }
  EXPECT_EQ(utf8::ascii_run("ab", 2), 0u);
}

}  // namespace
