// The one way to ask for the server's orderly end. Whoever wants the server gone (the
// standard-input watch, the SIGHUP watch, the "_killserver" command) asks here; the server's
// entry waits for the first request and runs the shutdown on its own thread, so every listener,
// task and connection is stopped and joined before the process ends.
//
// A package of its own below both the entry and command processing, so that a command can ask for
// the shutdown without reaching up into the program that runs it.
#pragma once

#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "platform/tsa/thread_annotations.h"

namespace stopreq {

namespace detail {
struct State {
  tsa::Mutex m;
  std::condition_variable_any cv;
  std::optional<std::string> reason GUARDED_BY(m);
};
inline State& state() {
  static State s;
  return s;
}
}  // namespace detail

// Asks the server to shut down; reason completes the log line "[tarn] local server %v, start
// shutdown" (e.g. "got signal hangup"). Only the first request counts; later ones change nothing.
// Returns at once; safe on any thread (not in a signal handler).
inline void RequestShutdown(std::string reason) {
  auto& s = detail::state();
  tsa::Lock lk(s.m);
  if (s.reason) return;
  s.reason = std::move(reason);
  s.cv.notify_all();
}

// The reason of the first request; nothing while none was made.
inline std::optional<std::string> ShutdownReason() {
  auto& s = detail::state();
  tsa::Lock lk(s.m);
  return s.reason;
}

// Blocks until a shutdown is requested and returns its reason (the server's entry).
inline std::string WaitShutdownRequest() {
  auto& s = detail::state();
  tsa::UniqueLock lk(s.m);
  s.cv.wait(lk, [&] {
    s.m.AssertHeld();
    return s.reason.has_value();
  });
  return *s.reason;
}

}  // namespace stopreq
