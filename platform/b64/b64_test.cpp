#include "platform/b64/b64.h"

#include <string>

#include <gtest/gtest.h>

namespace {

// The coding spelled out a bit at a time: the oracle for the bulk paths.
const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string plainEncode(const std::string& data) {
  std::string out;
  size_t bits = 0, nbits = 0;
  for (unsigned char c : data) {
    bits = (bits << 8) | c;
    nbits += 8;
    while (nbits >= 6) {
      nbits -= 6;
      out += kAlphabet[(bits >> nbits) & 63];
    }
  }
  if (nbits > 0) out += kAlphabet[(bits << (6 - nbits)) & 63];
  while (out.size() % 4) out += '=';
  return out;
}

TEST(B64, Rfc4648Vectors) {
  struct {
    std::string plain, enc;
  } cases[] = {{"", ""},          {"f", "Zg=="},         {"fo", "Zm8="},
               {"foo", "Zm9v"},   {"foob", "Zm9vYg=="},  {"fooba", "Zm9vYmE="},
               {"foobar", "Zm9vYmFy"}};
  for (const auto& c : cases) {
    EXPECT_EQ(b64::Encode(c.plain), c.enc);
    EXPECT_EQ(b64::EncodedLen(c.plain.size()), c.enc.size());
    auto d = b64::Decode(c.enc);
    ASSERT_TRUE(d.ok()) << c.enc << ": " << d.error().message();
    EXPECT_EQ(d.value(), c.plain);
  }
}

TEST(B64, BinaryRoundTrip) {
  std::string all;
  for (int i = 0; i < 256; i++) all += static_cast<char>(i);
  for (size_t n = 0; n <= all.size(); n += 37) {
    std::string part = all.substr(all.size() - n);
    std::string enc = b64::Encode(part);
    EXPECT_EQ(enc.find_first_not_of(
                  "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/="),
              std::string::npos);
    EXPECT_EQ(b64::Decode(enc).value(), part);
  }
  EXPECT_EQ(b64::Encode("\xfb\xff\xbf"), "+/+/");
}

TEST(B64, StrictDecodingRejects) {
  const char* bad[] = {
      "Zg",            // missing padding
      "Zg=",           // short padding
      "Zm9",           // truncated quantum
      "Z===",          // too much padding
      "====",          //
      "Zg=a",          // data after a pad character
      "Zg==Zm9v",      // data after the padded quantum
      "Zm9vYg==\n",    // trailing newline
      "Zm9v\nYmFy",    // embedded newline
      "Zm-v",          // URL alphabet
      "Zm_v",          //
      "Zm9 v",         // space
      "Zh==",          // non-zero bits after the last byte
      "Zm9=",          //
      "Zm8",           //
  };
  for (const char* s : bad) {
    auto r = b64::Decode(s);
    ASSERT_FALSE(r.ok()) << s;
    EXPECT_EQ(r.error().message().rfind("illegal base64 data at input byte ", 0), 0u)
        << r.error().message();
  }
  EXPECT_EQ(b64::Decode("Zm-v").error().message(), "illegal base64 data at input byte 2");
}

// Every length and every byte value round-trips, and a bad byte anywhere is reported at its own
// position, also inside the long runs that decode in bulk.
TEST(B64, LongInputsAndErrorPositions) {
  std::string data;
  for (int i = 0; i < 5000; i++) data += static_cast<char>((i * 131 + 7) & 0xFF);
  for (size_t n : {0, 1, 2, 3, 4, 5, 6, 7, 8, 100, 1001, 4095, 4096, 4097, 5000}) {
    std::string part = data.substr(0, n);
    std::string enc = b64::Encode(part);
    ASSERT_EQ(enc.size(), b64::EncodedLen(n));
    auto dec = b64::Decode(enc);
    ASSERT_TRUE(dec.ok()) << n;
    EXPECT_EQ(dec.value(), part) << n;
    if (enc.size() < 8) continue;
    for (size_t at : {size_t(0), size_t(5), enc.size() / 2, enc.size() - 5}) {
      std::string broken = enc;
      broken[at] = '*';
      auto r = b64::Decode(broken);
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message(), "illegal base64 data at input byte " + std::to_string(at));
    }
  }
}

// The bulk paths take six bytes (eight characters) at a time: every length around those steps,
// every byte value at every offset, and a stray byte at every position decode as the plain
// coding does.
TEST(B64, BulkPathsMatchPlainCoding) {
  std::string all;
  for (int r = 0; r < 7; r++)
    for (int i = 0; i < 256; i++) all += static_cast<char>((i + r) & 0xFF);
  for (size_t n = 0; n <= 80; n++) {
    for (size_t off : {size_t(0), size_t(1), size_t(5), size_t(250)}) {
      std::string part = all.substr(off, n);
      std::string enc = b64::Encode(part);
      ASSERT_EQ(enc, plainEncode(part)) << n << " at " << off;
      auto dec = b64::Decode(enc);
      ASSERT_TRUE(dec.ok()) << n;
      ASSERT_EQ(dec.value(), part) << n;
    }
  }
  std::string enc = b64::Encode(all);
  ASSERT_EQ(enc, plainEncode(all));
  ASSERT_EQ(b64::Decode(enc).value(), all);

  for (size_t n : {3, 6, 9, 12, 24, 30, 31, 32}) {
    std::string good = b64::Encode(all.substr(0, n));
    for (size_t at = 0; at < good.size(); at++) {
      for (char c : {'*', '=', '\0', '\x80'}) {
        std::string broken = good;
        if (broken[at] == c) continue;
        broken[at] = c;
        auto r = b64::Decode(broken);
        // A pad character may end the input early (its error names where the data should have
        // ended), or be the last quantum's own padding.
        if (c == '=') {
          if (at < good.size() - 2) {
            EXPECT_FALSE(r.ok()) << broken;
          }
          continue;
        }
        ASSERT_FALSE(r.ok()) << broken;
        EXPECT_EQ(r.error().message(), "illegal base64 data at input byte " + std::to_string(at)) << broken;
      }
    }
  }
}


// Text cut short of a whole quantum: the bulk decoder must not store past the output it sized from
// the text's length (long enough that the output lives on the heap, where the sanitizer sees it).
TEST(B64, TruncatedTextIsRefusedWithoutOverrun) {
  std::string all;
  for (int i = 0; i < 300; i++) all += static_cast<char>(i * 7 & 0xFF);
  const std::string enc = b64::Encode(all);
  for (size_t n = 1; n < 120; n++) {
    if (n % 4 == 0) continue;
    auto r = b64::Decode(enc.substr(0, n));
    ASSERT_FALSE(r.ok()) << n;
  }
  auto r = b64::Decode("taIt" + std::string(97, 'b') + "e");
  EXPECT_FALSE(r.ok());
}

}  // namespace
