#include "platform/log/burst.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/logcapture.h"

namespace {

using namespace std::chrono_literals;

// The text of a captured line after its time stamp.
std::string BurstText(const std::string& line) { return line.size() < 20 ? line : line.substr(20); }

// A burst from many threads is one line, and every line of it is counted.
TEST(Burst, ABurstIsOneLineAndEveryLineIsCounted) {
  testsupport::LogCapture cap;
  tlog::Burst b(1h);
  EXPECT_TRUE(b.Printf("[error] refused %s\n", "first"));
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; t++) {
    ts.emplace_back([&b] {
      for (int i = 0; i < 1000; i++) EXPECT_FALSE(b.Printf("[error] refused %d\n", i));
    });
  }
  for (auto& t : ts) t.join();
  auto lines = cap.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(BurstText(lines[0]), "[error] refused first\n");
  EXPECT_EQ(b.LeftOut(), 4000);
}

// Once the window has passed, the next line is written with the count of those left out; lines
// with none left out before them are written as they are.
TEST(Burst, TheLineAfterABurstCarriesItsCount) {
  testsupport::LogCapture cap;
  tlog::Burst b(300ms);
  EXPECT_TRUE(b.Print("[error] refused a"));
  for (int i = 0; i < 5; i++) EXPECT_FALSE(b.Print("[error] refused b\n"));
  // The window is a time that passes: that is what this waits for.
  std::this_thread::sleep_for(400ms);
  EXPECT_TRUE(b.Print("[error] refused c\n"));
  EXPECT_EQ(b.LeftOut(), 0);
  std::this_thread::sleep_for(400ms);
  EXPECT_TRUE(b.Print("[error] refused d\n"));
  auto lines = cap.Lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(BurstText(lines[0]), "[error] refused a\n");
  EXPECT_EQ(BurstText(lines[1]), "[error] refused c (5 more like it not logged)\n");
  EXPECT_EQ(BurstText(lines[2]), "[error] refused d\n");

  tlog::Burst every(0ms);
  for (int i = 0; i < 3; i++) EXPECT_TRUE(every.Printf("line %d", i));
  EXPECT_EQ(cap.Lines().size(), 6u);
}

}  // namespace
