// A log line that a peer can make the server write again and again, as fast as it can send: a
// refusal of what it sends, a connection it opens and drops. Written one per burst with a count,
// so that a flood costs the log a line now and then instead of a line per message.
#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>

#include "platform/errs/errs.h"
#include "platform/log/log.h"
#include "platform/tsa/thread_annotations.h"

namespace tlog {

// One kind of such line (give each kind its own). The first line of a burst is written at once;
// the lines after it are only counted until `every` has passed since it was written, and the
// next line written then carries how many were left out: "<line> (N more like it not logged)".
// Thread-safe.
class Burst {
 public:
  explicit Burst(std::chrono::steady_clock::duration every = std::chrono::seconds(10)) : every_(every) {}
  Burst(const Burst&) = delete;
  Burst& operator=(const Burst&) = delete;

  // Writes msg as Print does, or counts it; true when it was written.
  bool Print(std::string_view msg) EXCLUDES(m_);
  template <class... A>
  bool Printf(std::string_view fmt, const A&... args) {
    return Print(errs::sprintf(fmt, args...));
  }
  // As Printf for a peer that may repeat the line at will; a trusted one (it has shown the key)
  // has its line written at once, outside any burst.
  template <class... A>
  bool PrintfUnlessTrusted(bool trusted, std::string_view fmt, const A&... args) {
    if (!trusted) return Printf(fmt, args...);
    tlog::Printf(fmt, args...);
    return true;
  }

  // The lines left out since the last one written.
  int64_t LeftOut() const EXCLUDES(m_);

 private:
  const std::chrono::steady_clock::duration every_;
  mutable tsa::Mutex m_;
  bool wrote_ GUARDED_BY(m_) = false;
  std::chrono::steady_clock::time_point last_ GUARDED_BY(m_);  // when the last line was written
  int64_t leftOut_ GUARDED_BY(m_) = 0;
};

}  // namespace tlog
