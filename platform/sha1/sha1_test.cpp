/*
 * Checks Hex against known digests for inputs from empty to a million bytes, then ties Sum to it
 * by length and first byte.
 */
#include "platform/sha1/sha1.h"

#include <gtest/gtest.h>

namespace {

TEST(Sha1, KnownVectors) {
  struct {
    // std::string with an explicit length keeps the input that starts with a zero byte whole.
    std::string in, hex;
  } cases[] = {
      {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
      {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
      {std::string(1000000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
      {std::string("\0\xff", 2), "aa3e5dcdd77b153f2e59bd0d8794fde33cb4e486"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sha1::Hex(c.in), c.hex) << c.in.substr(0, 20);
    std::string raw = sha1::Sum(c.in);
    ASSERT_EQ(raw.size(), 20u);
    // Two hex digits and the terminating zero.
    char h[3];
    snprintf(h, sizeof h, "%02x", static_cast<unsigned char>(raw[0]));
    EXPECT_EQ(c.hex.substr(0, 2), h);
  }
}

}  // namespace
