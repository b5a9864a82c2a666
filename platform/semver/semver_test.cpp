/*
 * Table-driven checks of parsing and of ordering. The first test runs each input through
 * Canonical, MajorMinor and IsValid, with an empty canonical text marking an invalid input, so one
 * table covers both outcomes. The other two feed pairs to Compare in both directions, which also
 * catches an order whose sign does not flip when the arguments are swapped.
 */
#include "platform/semver/semver.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

TEST(Semver, ParseCanonicalMajorMinor) {
  // The row with the long run of nines has a major number too large for 64 bits, so it fails if
  // the parts are ever converted to integers.
  struct {
    const char* in;
    const char* canonical;  // "" when invalid
    const char* major_minor;
  } cases[] = {
      {"v0.3.0", "v0.3.0", "v0.3"},
      {"v0.3", "v0.3.0", "v0.3"},
      {"v1", "v1.0.0", "v1.0"},
      {"v0.3.7", "v0.3.7", "v0.3"},
      {"v10.20.30", "v10.20.30", "v10.20"},
      {"v1.2.3-rc.1", "v1.2.3-rc.1", "v1.2"},
      {"v1.2.3-rc.1+build.5", "v1.2.3-rc.1", "v1.2"},
      {"v1.2.3+build.005", "v1.2.3", "v1.2"},
      {"v1.2.3-0.a-b.0x", "v1.2.3-0.a-b.0x", "v1.2"},
      {"v99999999999999999999.0.0", "v99999999999999999999.0.0", "v99999999999999999999.0"},
      // invalid
      {"", "", ""},
      {"v", "", ""},
      {"0.3.0", "", ""},
      {"V0.3.0", "", ""},
      {" v0.3.0", "", ""},
      {"v0.3.0 ", "", ""},
      {"v01.2.3", "", ""},
      {"v1.02.3", "", ""},
      {"v1.2.03", "", ""},
      {"v1.2.3.4", "", ""},
      {"v1.", "", ""},
      {"v1..3", "", ""},
      {"v1-pre", "", ""},
      {"v1.2-pre", "", ""},
      {"v1.2+build", "", ""},
      {"v1.2.3-", "", ""},
      {"v1.2.3-01", "", ""},
      {"v1.2.3-a..b", "", ""},
      {"v1.2.3-a_b", "", ""},
      {"v1.2.3+", "", ""},
      {"v1.2.3+a..b", "", ""},
      {"v1.2.x", "", ""},
      {"v-1.2.3", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(semver::Canonical(c.in), c.canonical) << c.in;
    EXPECT_EQ(semver::MajorMinor(c.in), c.major_minor) << c.in;
    // The first character of "" is its terminating zero, so validity is expected exactly where the
    // canonical text is not empty.
    EXPECT_EQ(semver::IsValid(c.in), *c.canonical != 0) << c.in;
  }
  auto p = semver::Parse("v1.2.3-rc.1+b");
  // Stops the test here when parsing fails, before p is dereferenced below.
  ASSERT_TRUE(p);
  EXPECT_EQ(p->major, "1");
  EXPECT_EQ(p->minor, "2");
  EXPECT_EQ(p->patch, "3");
  EXPECT_EQ(p->prerelease, "-rc.1");
  EXPECT_EQ(p->build, "+b");
  EXPECT_EQ(semver::Major("v2.1"), "v2");
  EXPECT_EQ(semver::Major("2.1"), "");
}

TEST(Semver, CompareOrdersAList) {
  // strictly ascending precedence
  const std::vector<const char*> order = {
      "v1.0.0-0",         "v1.0.0-1",       "v1.0.0-2",          "v1.0.0-10",
      "v1.0.0-alpha",     "v1.0.0-alpha.1", "v1.0.0-alpha.beta", "v1.0.0-beta",
      "v1.0.0-beta.2",    "v1.0.0-beta.11", "v1.0.0-rc.1",       "v1.0.0",
      "v1.0.1",           "v1.2.0",         "v1.10.0",           "v2.0.0",
      "v10.0.0",          "v123456789012345678901.0.0",
  };
  // All 18 by 18 pairs are compared, each entry with itself included. The expected sign comes from
  // the positions alone: "v1.0.0-10" at index 3 against "v1.0.0-2" at index 2 wants 1. A new entry
  // must therefore go in its sorted place and must not equal another in precedence.
  for (size_t i = 0; i < order.size(); i++) {
    for (size_t j = 0; j < order.size(); j++) {
      int want = i < j ? -1 : (i > j ? 1 : 0);
      EXPECT_EQ(semver::Compare(order[i], order[j]), want) << order[i] << " vs " << order[j];
    }
  }
}

TEST(Semver, CompareEqualsAndInvalid) {
  struct {
    const char* a;
    const char* b;
    int want;
  } cases[] = {
      {"v0.3", "v0.3.0", 0},
      {"v1", "v1.0.0", 0},
      {"v1.2.3+a", "v1.2.3+b", 0},  // build ignored
      {"v1.2.3-rc+a", "v1.2.3-rc", 0},
      {"bad", "v0.0.0-0", -1},  // invalid below every valid one
      {"v0.0.0-0", "", 1},
      {"bad", "", 0},  // invalid ones are equal
      {"v01.0.0", "x", 0},
      {"v0.3.7", "v0.3", 1},
      {"v0.4.0", "v0.3.99", 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(semver::Compare(c.a, c.b), c.want) << c.a << " vs " << c.b;
    // Swapping the arguments negates the result, and 0 stays 0, so each row needs only one
    // direction.
    EXPECT_EQ(semver::Compare(c.b, c.a), -c.want) << c.b << " vs " << c.a;
  }
}

}  // namespace
