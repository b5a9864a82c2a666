// Polling, for the states no event announces (a row written by another task, a file an agent
// wrote): the condition is checked every few milliseconds until it holds or the limit passes.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace testsupport {

inline bool PollUntil(const std::function<bool()>& cond, std::chrono::seconds limit = std::chrono::seconds(120),
                      std::chrono::milliseconds every = std::chrono::milliseconds(10)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(every);
  }
  return cond();
}

}  // namespace testsupport
