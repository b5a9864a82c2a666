/*
 * Checks lookups and iteration over the map, then expands whole words through GetParserConfig to
 * show which forms change and which stay as written.
 */
#include "tarnshell/pkg/shexec/environ.h"

#include <gtest/gtest.h>

#include "platform/bashsyn/parse.h"

namespace shexec {
namespace {

TEST(ParseEnviron, GetAndEach) {
  ParseEnviron env({{"A", "1"}, {"B", "two"}, {"C", ""}});
  auto a = env.Get("A");
  EXPECT_EQ(a.kind, bashsyn::Variable::Kind::String);
  EXPECT_EQ(a.str, "1");
  EXPECT_TRUE(a.exported);
  EXPECT_FALSE(a.local);
  EXPECT_FALSE(a.readonly);
  EXPECT_TRUE(env.Get("C").IsSet());
  EXPECT_FALSE(env.Get("missing").IsSet());

  int calls = 0;
  env.Each([&](const std::string&, const bashsyn::Variable& v) {
    EXPECT_TRUE(v.exported);
    // True on the first call and false on the second, so the walk stops before the third variable.
    return ++calls < 2;
  });
  EXPECT_EQ(calls, 2);
}

std::string expand(const bashsyn::ExpandConfig& cfg, const std::string& src) {
  auto w = bashsyn::ParseWord(src);
  EXPECT_TRUE(w.ok()) << src;
  auto r = bashsyn::ExpandWord(cfg, *w);
  EXPECT_TRUE(r.ok()) << src << ": " << r.error().message();
  return r.ok() ? *r : "<error>";
}

TEST(GetParserConfig, ExpandsWithoutRunningAnything) {
  auto cfg = GetParserConfig({});
  EXPECT_EQ(expand(cfg, "name=$HOME"), "name=");
  EXPECT_EQ(expand(cfg, "name=$(touch /tmp/never-made-by-expansion)"), "name=");
  EXPECT_EQ(expand(cfg, "name=$((2+3))"), "name=5");
  EXPECT_EQ(expand(cfg, "[<(ls)]"), "[]");
  EXPECT_EQ(expand(cfg, "*.c"), "*.c");
  EXPECT_EQ(expand(cfg, "~/x"), "~/x");
  // A is in the map and gives v; B is unset, so its default d is used.
  EXPECT_EQ(expand(GetParserConfig({{"A", "v"}}), "${A}-${B:-d}"), "v-d");
  // The file would exist if the touch in the substitution above had run.
  EXPECT_EQ(access("/tmp/never-made-by-expansion", F_OK), -1);
}

}  // namespace
}  // namespace shexec
