/*
 * Checks generation, the accepted written forms and the rejected ones through the public
 * functions. Each accepted spelling must give the same 16 bytes, and each rejected one must give
 * its exact message, so rewording an error breaks these tests. The validity check is run beside
 * the parser on the same inputs, to keep the two in agreement.
 */
#include "platform/uuid/uuid.h"

#include <gtest/gtest.h>

#include <set>

namespace {

TEST(Uuid, NewV4Bits) {
  std::set<std::string> seen;
  for (int i = 0; i < 2000; i++) {
    std::string id = uuid::NewV4();
    // Asserted rather than expected, because the fixed indexes 14 and 19 below need the full
    // length.
    ASSERT_EQ(id.size(), 36u);
    for (size_t k = 0; k < id.size(); k++) {
      char c = id[k];
      if (k == 8 || k == 13 || k == 18 || k == 23) {
        ASSERT_EQ(c, '-') << id;
      } else {
        ASSERT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << id;
      }
    }
    // Character 14 is the high digit of byte 6, and character 19 that of byte 8.
    EXPECT_EQ(id[14], '4') << id;                                  // version 4
    EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;  // RFC 4122 variant
    EXPECT_TRUE(uuid::IsCanonical(id));
    seen.insert(id);
  }
  // A set drops repeats, so one duplicate id would leave 1999.
  EXPECT_EQ(seen.size(), 2000u);
}

TEST(Uuid, ParseForms) {
  const uuid::Bytes want = {0x6b, 0xa7, 0xb8, 0x10, 0x9d, 0xad, 0x11, 0xd1,
                            0x80, 0xb4, 0x00, 0xc0, 0x4f, 0xd4, 0x30, 0xc8};
  const char* good[] = {
      "6ba7b810-9dad-11d1-80b4-00c04fd430c8",
      "6BA7B810-9DAD-11D1-80B4-00C04FD430C8",
      "{6ba7b810-9dad-11d1-80b4-00c04fd430c8}",
      "(6ba7b810-9dad-11d1-80b4-00c04fd430c8)",
      "urn:uuid:6ba7b810-9dad-11d1-80b4-00c04fd430c8",
      "URN:UUID:6ba7b810-9dad-11d1-80b4-00c04fd430c8",
      "6ba7b8109dad11d180b400c04fd430c8",
  };
  for (const char* s : good) {
    auto r = uuid::Parse(s);
    // Stops before value() is read from a failed result.
    ASSERT_TRUE(r.ok()) << s << ": " << r.error().message();
    EXPECT_EQ(r.value(), want) << s;
    EXPECT_TRUE(uuid::Valid(s));
  }
  EXPECT_EQ(uuid::ToString(want), "6ba7b810-9dad-11d1-80b4-00c04fd430c8");
  EXPECT_TRUE(uuid::IsCanonical("6BA7B810-9DAD-11D1-80B4-00C04FD430C8"));
  // Parse takes this and the next form, but their lengths, 38 and 32, rule them out here.
  EXPECT_FALSE(uuid::IsCanonical("{6ba7b810-9dad-11d1-80b4-00c04fd430c8}"));
  EXPECT_FALSE(uuid::IsCanonical("6ba7b8109dad11d180b400c04fd430c8"));
}

TEST(Uuid, ParseRejects) {
  // Several inputs have an accepted length but misplaced hyphens, so they get past the length
  // switch and must fail on format: a leading plus sign with the last digit dropped is still 36
  // characters, yet index 8 then holds a digit.
  struct {
    std::string in;
    std::string err;
  } bad[] = {
      {"", "invalid UUID length: 0"},
      {"6ba7b810-9dad-11d1-80b4-00c04fd430c", "invalid UUID length: 35"},
      {"6ba7b810-9dad-11d1-80b4-00c04fd430c8a", "invalid UUID length: 37"},
      {"6ba7b8109dad-11d1-80b4-00c04fd430c8-", "invalid UUID format"},
      {"6ba7b810-9dad-11d1-80b4-00c04fd430cg", "invalid UUID format"},
      {"6ba7b810_9dad_11d1_80b4_00c04fd430c8", "invalid UUID format"},
      {"{6ba7b810-9dad-11d180b4-00c04fd430c8-}", "invalid UUID format"},
      {"urn:uuix:6ba7b810-9dad-11d1-80b4-00c04fd430c8", "invalid urn prefix: \"urn:uuix:\""},
      {"6ba7b8109dad11d180b400c04fd430cz", "invalid UUID format"},
      {"+6ba7b810-9dad-11d1-80b4-00c04fd430c", "invalid UUID format"},
      {"6ba7b810-9dad-11d1-80b4-00c04fd430c8 ", "invalid UUID length: 37"},
  };
  for (const auto& c : bad) {
    auto r = uuid::Parse(c.in);
    ASSERT_FALSE(r.ok()) << c.in;
    EXPECT_EQ(r.error().message(), c.err) << c.in;
    EXPECT_FALSE(uuid::Valid(c.in));
  }
}

}  // namespace
