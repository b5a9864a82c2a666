#include "tarnshell/cmd/skiff/groupguard.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <set>
#include <thread>

namespace skiff {

namespace {

using Clock = std::chrono::steady_clock;

// Hangs up every group, and kills what is left of them once the grace has passed.
void endGroups(std::set<pid_t>& groups) {
  for (pid_t g : groups) {
    ::kill(-g, SIGHUP);
    ::kill(-g, SIGCONT);  // a stopped process takes its hang-up only once it runs
  }
  auto until = Clock::now() + HangupGrace;
  while (!groups.empty() && Clock::now() < until) {
    std::erase_if(groups, [](pid_t g) { return ::kill(-g, 0) != 0 && errno == ESRCH; });
    if (!groups.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  for (pid_t g : groups) ::kill(-g, SIGKILL);
}

// The guard's whole life, in the forked child. The fork happened while the agent had a single
// thread, so the child may allocate and use the library as any program does.
[[noreturn]] void guardMain(int in) {
  // A session of its own: a hang-up or interrupt meant for the agent's session or group must not
  // end the guard before it has done its work.
  ::setsid();
  // It keeps none of the agent's descriptors: whoever waits for the agent's output to close must
  // not wait for the guard. The pipe becomes its standard input.
  if (in != 0) {
    ::dup2(in, 0);
    ::close(in);
  }
  int nul = ::open("/dev/null", O_RDWR);
  if (nul >= 0) {
    ::dup2(nul, 1);
    ::dup2(nul, 2);
  }
  ::syscall(SYS_close_range, 3u, ~0u, 0u);

  // Records are 4-byte process group ids, positive to watch, negative to forget; the agent writes
  // each in one write, which a pipe keeps whole.
  std::set<pid_t> groups;
  char buf[4096];
  size_t have = 0;
  for (;;) {
    ssize_t n = ::read(0, buf + have, sizeof buf - have);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // the agent has ended: nothing writes here any more
    have += static_cast<size_t>(n);
    size_t whole = have - have % sizeof(int32_t);
    for (size_t i = 0; i < whole; i += sizeof(int32_t)) {
      int32_t r;
      ::memcpy(&r, buf + i, sizeof r);
      if (r > 0)
        groups.insert(r);
      else if (r < 0)
        groups.erase(-r);
    }
    ::memmove(buf, buf + whole, have - whole);
    have -= whole;
  }
  endGroups(groups);
  ::_exit(0);
}

}  // namespace

errs::Result<GroupGuard> GroupGuard::Start() {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return errs::SysError("group guard: pipe", errno);
  proc::Fd r(p[0]), w(p[1]);
  pid_t pid = ::fork();
  if (pid < 0) return errs::SysError("group guard: fork", errno);
  if (pid == 0) {
    w.reset();
    guardMain(r.release());
  }
  // The agent must never wait on a guard that stopped reading: a record that does not fit is
  // dropped (the guard then misses that command).
  ::fcntl(w.get(), F_SETFL, ::fcntl(w.get(), F_GETFL) | O_NONBLOCK);
  GroupGuard g;
  g.w_ = std::move(w);
  g.pid_ = pid;
  return g;
}

void GroupGuard::tell(int32_t rec) const {
  if (!w_) return;
  ssize_t n;
  do {
    n = ::write(w_.get(), &rec, sizeof rec);
  } while (n < 0 && errno == EINTR);
  // A guard that is gone (EPIPE) or stuck (EAGAIN) takes nothing; the command runs all the same.
}

}  // namespace skiff
