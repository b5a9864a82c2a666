#include "platform/shquote/shquote.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

struct Case {
  std::string in, want;
};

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
  for (const auto& c : cases()) script += "printf '%s\\0' " + shquote::Quote(c.in) + "\n";
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    dup2(out[1], 1);
    close(out[0]);
    close(out[1]);
    execl("/bin/bash", "bash", "--norc", "--noprofile", "-c", script.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  close(out[1]);
  std::string got;
  char buf[4096];
  ssize_t n;
  while ((n = read(out[0], buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
  close(out[0]);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);
  std::vector<std::string> words;
  size_t pos = 0;
  for (size_t z; (z = got.find('\0', pos)) != std::string::npos; pos = z + 1)
    words.push_back(got.substr(pos, z - pos));
  ASSERT_EQ(words.size(), cases().size());
  for (size_t i = 0; i < words.size(); i++) EXPECT_EQ(words[i], cases()[i].in);
}

}  // namespace
