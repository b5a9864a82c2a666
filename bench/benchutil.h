// What the benchmark drivers share: the clock, the median, the way they fail, and the two
// baselines the agent is measured against (output read raw from a pseudo-terminal, and spawning
// `bash -c true`).
#pragma once

#include <errno.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/errs/errs.h"
#include "platform/proc/proc.h"

namespace benchutil {

using Clock = std::chrono::steady_clock;

// The output the throughput figures are taken over: `head -c` of this many bytes of /dev/zero.
inline constexpr long kOutputBytes = 200000000;

inline double SecondsSince(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// A driver has nothing to clean up: it says what failed, under its own name, and stops.
[[noreturn]] inline void Die(const std::string& what) {
  std::fprintf(stderr, "%s: %s\n", program_invocation_short_name, what.c_str());
  std::exit(1);
}

inline double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// `head -c bytes /dev/zero` writing into a new pseudo-terminal, whose master side is ours.
struct HeadOnPty {
  proc::Fd master;
  proc::Cmd cmd{"head", {}};
  Clock::time_point started;

  explicit HeadOnPty(long bytes) {
    auto pty = proc::OpenPty();
    if (!pty.ok()) Die(pty.error().message());
    cmd.Args = {"head", "-c", std::to_string(bytes), "/dev/zero"};
    cmd.Stdin = cmd.Stdout = cmd.Stderr = pty->slave.get();
    cmd.Setsid = true;
    cmd.Setctty = true;
    started = Clock::now();
    if (errs::Error e = cmd.Start()) Die(e.message());
    master = std::move(pty->master);
  }
};

// Bytes per second of `head -c bytes /dev/zero` read raw from the master side of a
// pseudo-terminal.
inline double RawPtyThroughput(long bytes) {
  HeadOnPty head(bytes);
  std::vector<char> buf(65536);
  long got = 0;
  for (;;) {
    ssize_t n = ::read(head.master.get(), buf.data(), buf.size());
    if (n > 0) {
      got += n;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    break;  // EIO once head has gone and the terminal is empty
  }
  double s = SecondsSince(head.started);
  (void)head.cmd.Wait();
  if (got != bytes) Die("raw pty read " + std::to_string(got) + " bytes");
  return static_cast<double>(got) / s;
}

// Seconds to spawn `bash -c true` and reap it.
inline double BashTrueSeconds() {
  proc::Cmd c("bash", {"bash", "-c", "true"});
  auto t0 = Clock::now();
  if (errs::Error e = c.Start()) Die(e.message());
  (void)c.Wait();
  return SecondsSince(t0);
}

}  // namespace benchutil
