/*
 * Checks the logger in two ways: through a capturing sink for the exact text of lines, and through
 * a temporary file for lines written by several threads at once. Both rely on the stamp being 20
 * characters wide, so that the message starts at offset 20. The output descriptor is process-wide
 * state, so the second test puts it back before reading its file.
 */
#include "platform/log/log.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/logcapture.h"

namespace {

// "YYYY/MM/DD HH:MM:SS " at the front of s.
bool has_stamp(const std::string& s) {
  const std::string pat = "dddd/dd/dd dd:dd:dd ";
  if (s.size() < pat.size()) return false;
  for (size_t i = 0; i < pat.size(); i++) {
    // A 'd' in the pattern stands for one digit and any other character for itself, so "2024/01/02
    // 03:04:05 hello" passes; what follows the stamp is not looked at.
    if (pat[i] == 'd' ? !(s[i] >= '0' && s[i] <= '9') : s[i] != pat[i]) return false;
  }
  return true;
}

using Capture = testsupport::LogCapture;

std::string stamp_at(time_t t) {
  struct tm tmv;
  localtime_r(&t, &tmv);
  char buf[32];
  strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &tmv);
  return buf;
}

TEST(Log, LineFormatAndLineFeed) {
  Capture cap;
  time_t before = time(nullptr);
  tlog::Print("hello");
  tlog::Print("with feed\n");
  tlog::Print("");
  tlog::Printf("[tarn] %s=%d\n", "n", 5);
  // A feed inside the text is kept and starts no new stamp: one Print gives one captured line.
  tlog::Print("two\nlines");
  time_t after = time(nullptr);

  auto lines = cap.Lines();
  ASSERT_EQ(lines.size(), 5u);
  const std::string want[] = {"hello\n", "with feed\n", "\n", "[tarn] n=5\n", "two\nlines\n"};
  for (size_t i = 0; i < lines.size(); i++) {
    ASSERT_GE(lines[i].size(), 20u);
    EXPECT_EQ(lines[i].substr(20), want[i]);
    std::string stamp = lines[i].substr(0, 20);
    // local time, taken while the line was written
    bool in_range = false;
    // The clock may tick while the lines are written, so the stamp of any second from before to
    // after is accepted.
    for (time_t t = before; t <= after; t++) in_range = in_range || stamp == stamp_at(t);
    EXPECT_TRUE(in_range) << stamp;
  }
  EXPECT_TRUE(has_stamp(lines[0])) << lines[0];
  EXPECT_TRUE(has_stamp(tlog::Stamp()));
  EXPECT_EQ(tlog::Stamp().size(), 20u);
}

// Concurrent writers to a descriptor never interleave inside a line.
TEST(Log, OneWritePerLineToDescriptor) {
  char path[] = "/tmp/tlog_test_XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  tlog::SetOutputFd(fd);
  const int threads = 4, per = 200;
  std::vector<std::thread> ts;
  for (int t = 0; t < threads; t++) {
    ts.emplace_back([t] {
      for (int i = 0; i < per; i++) tlog::Printf("[test] thread %d line %d %s", t, i, std::string(50, 'x'));
    });
  }
  // The writers must be done before the descriptor changes, or their last lines would go to
  // standard error and the count would fall short.
  for (auto& t : ts) t.join();
  tlog::SetOutputFd(2);

  std::string all;
  char buf[4096];
  ssize_t n;
  ASSERT_EQ(lseek(fd, 0, SEEK_SET), 0);
  while ((n = read(fd, buf, sizeof buf)) > 0) all.append(buf, static_cast<size_t>(n));
  close(fd);
  unlink(path);

  size_t count = 0, pos = 0;
  while (pos < all.size()) {
    size_t nl = all.find('\n', pos);
    // Every line ends in a feed, so leftover text without one means a line was cut.
    ASSERT_NE(nl, std::string::npos);
    std::string line = all.substr(pos, nl - pos);
    EXPECT_TRUE(has_stamp(line)) << line;
    EXPECT_EQ(line.substr(20, 14), "[test] thread ") << line;
    EXPECT_EQ(line.size() - line.rfind(' '), 51u) << line;  // the 50 x's end it, whole
    count++;
    pos = nl + 1;
  }
  EXPECT_EQ(count, static_cast<size_t>(threads * per));
}

}  // namespace
