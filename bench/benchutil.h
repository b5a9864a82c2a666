// What the benchmark drivers share: the clock, the median, the way they fail, and the two
// baselines the agent is measured against (output read raw from a pseudo-terminal, and spawning
// `bash -c true`).
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <utility>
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

// With BENCH_IDLE_POLL=1 in the environment, asks the kernel for no idle-exit latency while the
// driver runs (a request on /dev/cpu_dma_latency, held as long as the descriptor is open; it needs
// root), so that idle CPUs poll instead of halting. On a virtual machine whose idle CPUs halt,
// every wake-up of a sleeping thread costs the host's round trip; the figures with and without
// tell that cost apart from the code's own.
struct IdlePollRequest {
  proc::Fd fd;
  IdlePollRequest() {
    const char* want = std::getenv("BENCH_IDLE_POLL");
    if (!want || std::string(want) != "1") return;
    fd.reset(::open("/dev/cpu_dma_latency", O_WRONLY | O_CLOEXEC));
    int32_t none = 0;
    if (!fd || ::write(fd.get(), &none, sizeof none) != static_cast<ssize_t>(sizeof none))
      Die("BENCH_IDLE_POLL: /dev/cpu_dma_latency: " + errs::SysText(errno));
    std::fprintf(stderr, "%s: idle CPUs poll (BENCH_IDLE_POLL=1)\n", program_invocation_short_name);
  }
};

// A command (argv) writing into a new pseudo-terminal, whose master side is ours.
struct CmdOnPty {
  proc::Fd master;
  proc::Cmd cmd;
  Clock::time_point started;

  explicit CmdOnPty(std::vector<std::string> argv) {
    auto pty = proc::OpenPty();
    if (!pty.ok()) Die(pty.error().message());
    cmd.Path = argv[0];
    cmd.Args = std::move(argv);
    cmd.Stdin = cmd.Stdout = cmd.Stderr = pty->slave.get();
    cmd.Setsid = true;
    cmd.Setctty = true;
    started = Clock::now();
    if (errs::Error e = cmd.Start()) Die(e.message());
    master = std::move(pty->master);
  }
};

// `head -c bytes /dev/zero` on a new pseudo-terminal.
struct HeadOnPty : CmdOnPty {
  explicit HeadOnPty(long bytes) : CmdOnPty({"head", "-c", std::to_string(bytes), "/dev/zero"}) {}
};

// Reads c's terminal raw until the command has gone and the terminal is empty, then reaps it:
// the bytes read and the seconds from the start to the last of them.
inline std::pair<long, double> ReadPtyRaw(CmdOnPty& c) {
  std::vector<char> buf(65536);
  long got = 0;
  for (;;) {
    ssize_t n = ::read(c.master.get(), buf.data(), buf.size());
    if (n > 0) {
      got += n;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    break;  // EIO once the command has gone and the terminal is empty
  }
  double s = SecondsSince(c.started);
  (void)c.cmd.Wait();  // its exit status does not matter here
  return {got, s};
}

// Bytes per second of `head -c bytes /dev/zero` read raw from the master side of a
// pseudo-terminal.
inline double RawPtyThroughput(long bytes) {
  HeadOnPty head(bytes);
  auto [got, s] = ReadPtyRaw(head);
  if (got != bytes) Die("raw pty read " + std::to_string(got) + " bytes");
  return static_cast<double>(got) / s;
}

// A field of /proc/<pid>/status ("VmRSS" gives "18884 kB"); "?" when there is none.
inline std::string StatusField(int pid, const std::string& name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(name + ":", 0) == 0) return line.substr(line.find_first_not_of(" \t", name.size() + 1));
  return "?";
}

// Seconds to spawn `bash -c true` and reap it.
inline double BashTrueSeconds() {
  proc::Cmd c("bash", {"bash", "-c", "true"});
  auto t0 = Clock::now();
  if (errs::Error e = c.Start()) Die(e.message());
  (void)c.Wait();  // its exit status does not matter here: only the time
  return SecondsSince(t0);
}

}  // namespace benchutil
