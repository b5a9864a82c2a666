// Leaves the process room for only a few more threads, to see what fails when none can start.
// There is no way back, so only for a child process of its own (a threadsafe death test).
#pragma once

#include <grp.h>
#include <sys/resource.h>
#include <unistd.h>

#include <fstream>
#include <string>

namespace testsupport {

// The threads this process has now.
inline rlim_t ThreadCount() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("Threads:", 0) == 0) return std::stoul(line.substr(8));
  }
  return 0;
}

// Becomes a throwaway user (root is exempt from the task limit) whose limit leaves room for
// extra more threads of this process. Empty when that holds, else what failed.
inline std::string LimitThreads(rlim_t extra) {
  const uid_t uid = 60000 + static_cast<uid_t>(::getpid() % 5000);
  if (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0) return "cannot change user";
  const rlim_t n = ThreadCount() + extra;
  struct rlimit rl = {n, n};
  if (::setrlimit(RLIMIT_NPROC, &rl) != 0) return "cannot set the task limit";
  return "";
}

}  // namespace testsupport
