/*
 * Quoting is checked in two ways: against exact expected text, and by what bash makes of it. For
 * the second, a generated script prints each word with printf and ends it with a zero byte, since
 * the words themselves may hold newlines. The first two tests share one table of cases, and the
 * test of the styles has its own.
 */
#include "platform/shquote/shquote.h"
#include "tests/support/bashrun.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct Case {
  std::string in, want;
};

// The inputs must not contain a zero byte, because it separates the words in bash's output.
const std::vector<Case>& cases() {
  static const std::vector<Case> c = {
      {"", "''"},
      {"abc", "abc"},
      {"a-b_c.d/e,f:g@h%i+j", "a-b_c.d/e,f:g@h%i+j"},
      {"/usr/local/bin", "/usr/local/bin"},
      {"a b", "'a b'"},
      {"it's", "'it'\"'\"'s'"},
      {"'", "''\"'\"''"},
      {"''", "''\"'\"''\"'\"''"},
      {"$HOME", "'$HOME'"},
      {"~", "'~'"},
      {"~/x", "'~/x'"},
      {"a*", "'a*'"},
      {"`id`", "'`id`'"},
      {"$(id)", "'$(id)'"},
      {"a;b&c|d", "'a;b&c|d'"},
      {"x=1", "'x=1'"},
      {"#c", "'#c'"},
      {"a\"b\\c", "'a\"b\\c'"},
      {"line\nbreak", "'line\nbreak'"},
      {"!x", "'!x'"},
      {"caf\xC3\xA9", "'caf\xC3\xA9'"},
      {std::string("\x01\t", 2), std::string("'\x01\t'", 4)},
  };
  return c;
}

TEST(ShQuote, Table) {
  for (const auto& c : cases()) EXPECT_EQ(shquote::Quote(c.in), c.want) << c.in;
}

// What bash reads back from each quoted word is the original text.
TEST(ShQuote, BashReadsBackTheWord) {
  std::string script;
  // The script holds \0 inside single quotes, which printf turns into a zero byte. An empty word
  // still prints its separator, so it counts as a word.
  for (const auto& c : cases()) script += "printf '%s\\0' " + shquote::Quote(c.in) + "\n";
  auto bash = testsupport::Run({"/bin/bash", "--norc", "--noprofile", "-c", script});
  ASSERT_EQ(bash.status, 0) << bash.err;
  const std::string& got = bash.out;
  std::vector<std::string> words;
  size_t pos = 0;
  // Each word ends at its separator; after the last one find returns npos and the loop stops.
  for (size_t z; (z = got.find('\0', pos)) != std::string::npos; pos = z + 1)
    words.push_back(got.substr(pos, z - pos));
  // The loop below indexes both lists with one i, so a lost or extra word has to end the test
  // first.
  ASSERT_EQ(words.size(), cases().size());
  for (size_t i = 0; i < words.size(); i++) EXPECT_EQ(words[i], cases()[i].in);
}

// The other styles differ from Word only where named: "=" bare for Display; always quoted, with
// '\'' for a quote, for Bash.
TEST(ShQuote, Styles) {
  struct StyleCase {
    std::string in, display, bash;
  };
  const std::vector<StyleCase> table = {
      {"", "''", "''"},
      {"abc", "abc", "'abc'"},
      {"x=1", "x=1", "'x=1'"},
      {"a b=c", "'a b=c'", "'a b=c'"},
      {"it's", "'it'\"'\"'s'", "'it'\\''s'"},
  };
  std::string script;
  for (const auto& c : table) {
    EXPECT_EQ(shquote::Quote(c.in, shquote::Style::Display), c.display) << c.in;
    EXPECT_EQ(shquote::Quote(c.in, shquote::Style::Bash), c.bash) << c.in;
    // Quoting always changes the text, even the empty one, so a form that differs from the input
    // means that quotes were needed.
    EXPECT_EQ(shquote::NeedsQuotes(c.in, shquote::Style::Display), c.display != c.in) << c.in;
    // The expected texts go into the script, so bash checks the table itself. printf reuses its
    // format for the second argument, which gives two zero-ended words per line.
    script += "printf '%s\\0' " + c.display + " " + c.bash + "\n";
  }
  auto bash = testsupport::Run({"/bin/bash", "--norc", "--noprofile", "-c", script});
  ASSERT_EQ(bash.status, 0) << bash.err;
  std::string want;
  // Added as a char, the zero byte is kept; a "\0" literal would append nothing.
  for (const auto& c : table) want += c.in + '\0' + c.in + '\0';
  EXPECT_EQ(bash.out, want);
}

}  // namespace
