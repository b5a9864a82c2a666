#include "platform/fd/fd.h"

#include <fcntl.h>

#include <gtest/gtest.h>

namespace {

bool isOpen(int f) { return ::fcntl(f, F_GETFD) >= 0; }

TEST(Fd, OwnsMovesReleasesAndCloses) {
  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  int r = p[0], w = p[1];
  {
    fd::Fd a(r);
    fd::Fd b(w);
    fd::Fd moved(std::move(a));
    EXPECT_FALSE(a);
    EXPECT_EQ(moved.get(), r);
    // assigning over an owner closes what it held
    moved = std::move(b);
    EXPECT_FALSE(isOpen(r));
    EXPECT_EQ(moved.get(), w);
    int kept = moved.release();
    EXPECT_EQ(kept, w);
    EXPECT_FALSE(moved);
  }
  EXPECT_TRUE(isOpen(w));  // released: not closed by the owner's end
  fd::Fd again(w);
  EXPECT_EQ(again.close(), 0);
  EXPECT_FALSE(isOpen(w));
  EXPECT_EQ(again.close(), 0);  // empty: nothing to close
}

TEST(ScopeGuard, RunsOnExitUnlessDismissed) {
  int runs = 0;
  {
    auto g = fd::Defer([&] { runs++; });
    auto moved = std::move(g);  // the moved-from guard must not run too
  }
  EXPECT_EQ(runs, 1);
  {
    auto g = fd::Defer([&] { runs++; });
    g.dismiss();
  }
  EXPECT_EQ(runs, 1);
  try {
    auto g = fd::Defer([&] { runs++; });
    throw 1;
  } catch (int) {
  }
  EXPECT_EQ(runs, 2);
}

}  // namespace
