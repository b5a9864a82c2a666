// Leaves the process room for only a few more threads, to see what fails when none can start.
// There is no way back, so only for a child process of its own (a threadsafe death test).
#pragma once

#include <grp.h>
#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/ctx/ctx.h"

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
// extra more threads of this process. A test that goes on writing in a folder of its own (a
// temporary home) names it as ownDir: the user is given it, and all in it, first. Empty when that
// holds, else what failed.
inline std::string LimitThreads(rlim_t extra, const std::string& ownDir = "") {
  const uid_t uid = 60000 + static_cast<uid_t>(::getpid() % 5000);
  if (!ownDir.empty()) {
    std::error_code ec;
    if (::lchown(ownDir.c_str(), uid, uid) != 0) return "cannot give " + ownDir + " away";
    for (std::filesystem::recursive_directory_iterator it(ownDir, ec), end; !ec && it != end; it.increment(ec)) {
      if (::lchown(it->path().c_str(), uid, uid) != 0) return "cannot give " + it->path().string() + " away";
    }
    if (ec) return "cannot list " + ownDir + ": " + ec.message();
  }
  if (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0) return "cannot change user";
  const rlim_t n = ThreadCount() + extra;
  struct rlimit rl = {n, n};
  if (::setrlimit(RLIMIT_NPROC, &rl) != 0) return "cannot set the task limit";
  return "";
}

// Starts tasks of holders that wait for its stop until one cannot start: from then on (under
// LimitThreads) no thread of the process starts until holders stops. False when the limit did not
// hold.
inline bool FillThreads(ctx::TaskGroup& holders) {
  for (int i = 0; i < 200; i++) {
    if (holders.Go("held", [&holders] { holders.context().wait_done(); })) return true;
  }
  return false;
}

}  // namespace testsupport
