// The server process entry.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

namespace mainserver {

// Runs the process for the given command line; returns the exit status.
int Main(int argc, char** argv);

// Kills the process (SIGKILL) when an orderly shutdown has not ended in time, so that a task that
// will not stop cannot keep the server alive after the front end let it go. Made first in main,
// so that it also covers the joins that run when main returns; its destructor disarms it.
class ShutdownWatchdog {
 public:
  ShutdownWatchdog();
  ~ShutdownWatchdog();
  ShutdownWatchdog(const ShutdownWatchdog&) = delete;
  ShutdownWatchdog& operator=(const ShutdownWatchdog&) = delete;

  // Starts the countdown of the process's watchdog (nothing when there is none, or when it runs
  // already).
  static void Arm(std::chrono::steady_clock::duration limit);

 private:
  void run(std::chrono::steady_clock::time_point deadline);

  std::mutex m_;
  std::condition_variable cv_;
  bool disarmed_ = false;
  std::thread thread_;
};

}  // namespace mainserver
