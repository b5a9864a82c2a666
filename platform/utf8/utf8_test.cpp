#include "platform/utf8/utf8.h"

#include <string>
#include <vector>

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

TEST(Utf8, AppendRune) {
  const std::string fffd = "\xef\xbf\xbd";
  struct Case {
    int64_t r;
    std::string want;
  } cases[] = {
      {0, std::string(1, '\0')},
      {0x7F, "\x7f"},
      {0x80, "\xc2\x80"},
      {0x7FF, "\xdf\xbf"},
      {0x800, "\xe0\xa0\x80"},
      {0xD7FF, "\xed\x9f\xbf"},
      {0xE000, "\xee\x80\x80"},
      {0xFFFF, "\xef\xbf\xbf"},
      {0x10000, "\xf0\x90\x80\x80"},
      {0x1F600, "\xf0\x9f\x98\x80"},
      {0x10FFFF, "\xf4\x8f\xbf\xbf"},
      // no scalar values
      {0xD800, fffd},
      {0xDFFF, fffd},
      {0x110000, fffd},
      {-1, fffd},
      {int64_t{1} << 40, fffd},
  };
  for (const auto& c : cases) {
    std::string out = "x";
    utf8::append_rune(out, c.r);
    EXPECT_EQ(out, "x" + c.want) << c.r;
    EXPECT_EQ(utf8::encode_rune(c.r), c.want) << c.r;
    size_t len = 0;
    int32_t back = utf8::decode_rune(c.want, 0, &len);
    EXPECT_EQ(len, c.want.size()) << c.r;
    EXPECT_EQ(back, c.want == fffd && c.r != 0xFFFD ? 0xFFFD : c.r) << c.r;
  }
}

TEST(Utf8, CutLen) {
  const std::string euro = "\xe2\x82\xac", smile = "\xf0\x9f\x98\x80";
  struct Case {
    std::string s;
    size_t n, want;
  } cases[] = {
      {"", 0, 0},
      {"abc", 2, 2},
      {"abc", 9, 3},  // n past the end
      // cutting inside a 2, 3 and 4 byte character leaves it out; at its end keeps it
      {"a\xc3\xa9", 2, 1},
      {"a\xc3\xa9", 3, 3},
      {"a" + euro, 2, 1},
      {"a" + euro, 3, 1},
      {"a" + euro, 4, 4},
      {"a" + smile, 2, 1},
      {"a" + smile, 3, 1},
      {"a" + smile, 4, 1},
      {"a" + smile, 5, 5},
      {smile + smile, 7, 4},
      // a text already cut short loses its unfinished character
      {"ab\xe2\x82", 4, 2},
      {"ab\xf0", 3, 2},
      // stray bytes are characters of their own and stay
      {"a\x80\x80\x80\x80", 5, 5},
      {euro + "\x80", 4, 4},
      {"a\xff", 2, 2},
      {"a\xc0", 2, 2},           // a lead of overlong forms only
      {"a\xf5", 2, 2},           // a lead past U+10FFFF
      {"a\xe0\x80", 3, 3},       // overlong however it goes on
      {"a\xed\xa0", 3, 3},       // a surrogate however it goes on
      {"a\xf4\x90", 3, 3},       // past U+10FFFF however it goes on
      {"a\xe0\xa0", 3, 1},       // U+0800 and up may follow
      {"a\xf4\x8f\xbf", 4, 1},   // up to U+10FFFF may follow
      {"a\xc3(", 2, 1},           // only the bytes before n are looked at
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf8::cut_len(c.s, c.n), c.want) << ::testing::PrintToString(c.s) << " at " << c.n;
  }
  // Every cut of a mixed text ends on a character boundary and is as long as it can be.
  std::string mixed = "a\xc3\xa9" + euro + smile + "b\xff" + euro;
  std::vector<size_t> bounds;
  for (size_t i = 0; i <= mixed.size(); i += i < mixed.size() ? utf8::char_len(mixed, i) : 1) bounds.push_back(i);
  for (size_t n = 0; n <= mixed.size(); n++) {
    size_t want = 0;
    for (size_t b : bounds)
      if (b <= n) want = b;
    EXPECT_EQ(utf8::cut_len(mixed, n), want) << n;
  }
}

}  // namespace
