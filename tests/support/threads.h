// A thread whose sleep the test can see, for the waits no event announces: a call that blocks
// (on a lock, a condition, a full queue) shows as the thread being asleep in the kernel.
#pragma once

#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

#include "tests/support/files.h"
#include "tests/support/poll.h"

namespace testsupport {

// Runs fn on a thread of its own, joined at the latest when the object goes. Whatever fn does
// before the call that is to block must not sleep itself.
class WatchedThread {
 public:
  template <class F>
  explicit WatchedThread(F fn)
      : t_([this, fn = std::move(fn)] {
          tid_ = static_cast<pid_t>(::syscall(SYS_gettid));
          fn();
        }) {}
  ~WatchedThread() { join(); }
  WatchedThread(const WatchedThread&) = delete;
  WatchedThread& operator=(const WatchedThread&) = delete;

  void join() {
    if (t_.joinable()) t_.join();
  }
  // Waits until the thread is asleep; true when seen so within the limit.
  bool WaitAsleep() {
    return PollUntil([&] {
      pid_t tid = tid_.load();
      if (tid == 0) return false;
      std::string stat = ReadFile("/proc/self/task/" + std::to_string(tid) + "/stat");
      size_t p = stat.rfind(')');
      return p != std::string::npos && p + 2 < stat.size() && stat[p + 2] == 'S';
    });
  }

 private:
  std::atomic<pid_t> tid_{0};
  std::thread t_;  // declared last: starts once tid_ exists
};

}  // namespace testsupport
