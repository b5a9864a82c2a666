// Arbitrary input never crashes the parser, the expander or the decoder: every call ends in a
// result or an error. Runs under the sanitizers with a fixed seed.
#include <gtest/gtest.h>

#include <random>

#include "platform/bashsyn/bashsyn.h"

namespace bashsyn {
namespace {

TEST(Robustness, RandomTextNeverCrashes) {
  static const char kAlphabet[] = " \t\n;&|<>()$`'\"\\{}[]#=!?*+@%/:-,^~0123456789abxyEOF";
  std::mt19937 rng(20261217);
  std::uniform_int_distribution<size_t> pick(0, sizeof(kAlphabet) - 2);
  std::uniform_int_distribution<int> len(0, 40);
  ExpandConfig cfg;
  cfg.cmdSubst = [](std::string& out, const CmdSubst&) -> errs::Error {
    out.assign(1, 'o');
    return {};
  };
  cfg.procSubst = [](const CmdSubst&, bool) -> errs::Result<std::string> { return std::string("/p"); };
  size_t parsed = 0, words = 0, expanded = 0;
  for (int i = 0; i < 30000; i++) {
    std::string s;
    for (int n = len(rng); n > 0; n--) s += kAlphabet[pick(rng)];
    if (Parse(s).ok()) parsed++;
    (void)SplitWords(s);
    (void)DecodeANSIC(s);
    auto w = ParseWord(s);
    if (!w.ok()) continue;
    words++;
    if (ExpandWord(cfg, *w).ok()) expanded++;
    (void)ExpandLiteral(cfg, *w);
  }
  // The alphabet makes both outcomes common; the counts show the sample was not degenerate.
  EXPECT_GT(parsed, 1000u);
  EXPECT_GT(words, 1000u);
  EXPECT_GT(expanded, 500u);
}

}  // namespace
}  // namespace bashsyn
