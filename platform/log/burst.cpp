/*
 * Chooses under the lock between writing and counting, and writes after releasing it, so a slow
 * log does not hold up callers that only count.
 */
#include "platform/log/burst.h"

#include <string>

#include "platform/log/log.h"

namespace tlog {

bool Burst::Print(std::string_view msg) {
  const auto now = std::chrono::steady_clock::now();
  int64_t leftOut = 0;
  {
    tsa::Lock lk(m_);
    if (wrote_ && now - last_ < every_) {
      leftOut_++;
      return false;
    }
    wrote_ = true;
    last_ = now;
    leftOut = leftOut_;
    leftOut_ = 0;
  }
  if (leftOut == 0) {
    tlog::Print(msg);
    return true;
  }
  std::string line(msg);
  // The feed comes off first so that the count lands on the message's own line.
  if (!line.empty() && line.back() == '\n') line.pop_back();
  line += errs::sprintf(" (%d more like it not logged)\n", leftOut);
  tlog::Print(line);
  return true;
}

int64_t Burst::LeftOut() const {
  tsa::Lock lk(m_);
  return leftOut_;
}

}  // namespace tlog
