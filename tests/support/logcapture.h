// Every log line written while a LogCapture lives, in order (it is the log's only sink then).
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "platform/log/log.h"

namespace testsupport {

class LogCapture {
 public:
  LogCapture() {
    tlog::SetSink([this](const std::string& line) {
      std::lock_guard<std::mutex> lk(m_);
      lines_.push_back(line);
      cv_.notify_all();
    });
  }
  ~LogCapture() { tlog::SetSink(nullptr); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> lk(m_);
    return lines_;
  }
  // The lines as one text.
  std::string Text() {
    std::string out;
    for (const auto& l : Lines()) out += l;
    return out;
  }
  // Whether some line contains s.
  bool Contains(const std::string& s) {
    for (const auto& l : Lines())
      if (l.find(s) != std::string::npos) return true;
    return false;
  }
  // Waits until at least n lines were written (or limit passes); gives the lines.
  std::vector<std::string> WaitLines(size_t n, std::chrono::seconds limit) {
    std::unique_lock<std::mutex> lk(m_);
    cv_.wait_for(lk, limit, [&] { return lines_.size() >= n; });
    return lines_;
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

}  // namespace testsupport
