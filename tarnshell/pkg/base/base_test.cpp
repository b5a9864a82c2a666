/*
 * Checks the key, path, clamping and platform helpers, mostly through tables that pair an input
 * with its exact result, error texts included. Most table checks print the input of a failing row,
 * so the row can be found from the output.
 */
#include "tarnshell/pkg/base/base.h"
#include "tests/support/envvar.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <unordered_set>

namespace {

const char* kU1 = "6b2f1b2a-0c9e-4a43-9f1e-1a2b3c4d5e6f";
const char* kU2 = "0d8a7c3e-5f41-4b7a-8c2d-9e0f1a2b3c4d";

TEST(BaseCommandKey, PartsAndMake) {
  struct Case {
    std::string key, group, cmd;
  } cases[] = {
      {"", "", ""},
      {"abc", "", ""},
      {"a/b", "a", "b"},
      {"a/", "a", ""},
      {"/b", "", "b"},
      {"a/b/c", "a", "b/c"},
  };
  for (const auto& c : cases) {
    base::CommandKey ck(c.key);
    EXPECT_EQ(ck.GetGroupId(), c.group) << c.key;
    EXPECT_EQ(ck.GetSessionId(), c.group) << c.key;
    EXPECT_EQ(ck.GetCmdId(), c.cmd) << c.key;
    EXPECT_EQ(ck.Split(), std::make_pair(c.group, c.cmd)) << c.key;
    EXPECT_EQ(ck.IsEmpty(), c.key.empty());
  }
  // Two empty ids give the empty key; a single empty id still leaves the slash in the text.
  EXPECT_TRUE(base::MakeCommandKey("", "").IsEmpty());
  EXPECT_EQ(base::MakeCommandKey("g", "").str(), "g/");
  EXPECT_EQ(base::MakeCommandKey("", "c").str(), "/c");
  EXPECT_EQ(base::MakeCommandKey(kU1, kU2).str(), std::string(kU1) + "/" + kU2);
  // A key made from two ids and one made from the joined text must compare and hash alike, or
  // table lookups would miss.
  std::unordered_set<base::CommandKey> set{base::MakeCommandKey("a", "b")};
  EXPECT_EQ(set.count(base::CommandKey("a/b")), 1u);
}

// The second row shows that braced and "urn:uuid:" spellings pass as UUIDs. The last shows that
// the command part runs to the end of the key, slash included.
TEST(BaseCommandKey, Validate) {
  std::string u1 = kU1, u2 = kU2;
  struct Case {
    std::string key, kind, want;
  } cases[] = {
      {u1 + "/" + u2, "", ""},
      {"{" + u1 + "}/urn:uuid:" + u2, "", ""},
      {"", "", "ck has empty commandkey"},
      {"", "runpk", "runpk has empty commandkey"},
      {"abc", "", "ck does not have sessionid"},
      {"/" + u2, "x", "x does not have sessionid"},
      {"nope/" + u2, "", "ck has invalid sessionid 'nope'"},
      {u1 + "/", "", "ck does not have cmdid"},
      {u1 + "/zz", "", "ck has invalid cmdid 'zz'"},
      {u1 + "/" + u2 + "/x", "", "ck has invalid cmdid '" + u2 + "/x'"},
  };
  for (const auto& c : cases) {
    errs::Error e = base::CommandKey(c.key).Validate(c.kind);
    EXPECT_EQ(e.message(), c.want) << c.key;
  }
}

// "~x" and "a/~" stay as they are, since only a leading "~" that stands alone or before a slash is
// expanded. "~/../../.." joins to "/home/u/../../..", which stops at "/". A relative home stays
// relative: "rel/a/.." gives "rel".
TEST(BaseExpandHomeDir, Table) {
  struct Case {
    std::string home, path, want;
  } cases[] = {
      {"/home/u", "~", "/home/u"},
      {"/home/u", "~/a//b/../c", "/home/u/a/c"},
      {"/home/u", "~/", "/home/u"},
      {"/home/u/", "~/", "/home/u"},
      {"/home/u", "~/../../..", "/"},
      {"/home/u", "~/./x/", "/home/u/x"},
      {"/home/u", "~x", "~x"},
      {"/home/u", "a/~", "a/~"},
      {"/home/u", "/abs//path/", "/abs//path/"},
      {"", "~/a", "/a"},
      {"", "~", "/"},
      {"rel", "~/a/..", "rel"},
  };
  for (const auto& c : cases) {
    // ExpandHomeDir reads HOME on each call, so every row can run with its own value.
    testsupport::EnvVar home("HOME", c.home);
    EXPECT_EQ(base::ExpandHomeDir(c.path), c.want) << c.home << " " << c.path;
  }
}

TEST(BaseHelpers, BoundAndArch) {
  EXPECT_EQ(base::BoundInt(5, 1, 10), 5);
  EXPECT_EQ(base::BoundInt(-5, 1, 10), 1);
  EXPECT_EQ(base::BoundInt(50, 1, 10), 10);
  EXPECT_EQ(base::BoundInt(1, 1, 1), 1);
  EXPECT_EQ(base::BoundInt64(INT64_MAX, 0, 1 << 20), 1 << 20);
  EXPECT_EQ(base::BoundInt64(INT64_MIN, -3, 3), -3);
  EXPECT_TRUE(base::ValidGoArch("darwin", "amd64"));
  EXPECT_TRUE(base::ValidGoArch("linux", "arm64"));
  EXPECT_FALSE(base::ValidGoArch("windows", "amd64"));
  EXPECT_FALSE(base::ValidGoArch("linux", "386"));
  // The names are compared exactly, so a capital letter is enough to fail.
  EXPECT_FALSE(base::ValidGoArch("Linux", "amd64"));
}

}  // namespace
