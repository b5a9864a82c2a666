// The server process: its whole start-up, serving and shutdown in one function that main calls.
// Whatever needs a running server (the binary, a test host, a benchmark) goes through Run, so
// what is tested is what ships.
#pragma once

#include <chrono>
#include <functional>

#include "platform/ctx/ctx.h"
#include "platform/tsa/thread_annotations.h"
#include "tarnsrv/pkg/httpapi/server.h"

namespace mainserver {

// What a test host may set that the command line and the environment cannot. Left empty, the
// server runs exactly as shipped.
struct Options {
  // Changes the API listener's settings (the standard limits; an empty handler is the API
  // router) before it starts: a test host shortens the time limit and holds requests with it.
  std::function<void(httpapi::ServerOptions&)> TuneAPI;
};

// Runs the whole process for the given command line and returns its exit status: the load-time
// tables (the packet registry with the front end's packets, the command table), the start-up
// sequence (lock, auth key, store, remotes, listeners), serving until a shutdown is asked for,
// and the shutdown. Call it once, from main, and return what it returns.
int Run(int argc, char** argv, const Options& opts = {});

// Kills the process (SIGKILL) when an orderly shutdown has not ended in time, so that a task that
// will not stop cannot keep the server alive after the front end let it go. Made first in Run,
// so that it also covers the joins that run when Run returns; its destructor disarms it.
class ShutdownWatchdog {
 public:
  ShutdownWatchdog();
  ~ShutdownWatchdog();
  ShutdownWatchdog(const ShutdownWatchdog&) = delete;
  ShutdownWatchdog& operator=(const ShutdownWatchdog&) = delete;

  // Starts the countdown of the process's watchdog (nothing when there is none, or when it runs
  // already).
  static void Arm(std::chrono::steady_clock::duration limit) EXCLUDES(mu_);

 private:
  // The process's watchdog lock: guards which watchdog is the process's and whether it is armed.
  static tsa::Mutex mu_;
  static ShutdownWatchdog* current_ GUARDED_BY(mu_);
  bool armed_ GUARDED_BY(mu_) = false;
  ctx::TaskGroup task_;  // the countdown; stopping it disarms the watchdog
};

}  // namespace mainserver
