// Helpers for tests that use real bash as the oracle: run a program, collect its output.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/files.h"

namespace testsupport {

struct RunResult {
  int status = -1;
  std::string out;
  std::string err;
};

// Runs argv (no shell in between) with env added to a clean environment, collecting stdout.
inline RunResult Run(const std::vector<std::string>& argv, const std::vector<std::string>& env = {}) {
  int fds[2], efds[2];
  RunResult r;
  // Close-on-exec, so that the child keeps only its dup2'd copies and sees no stray pipe ends.
  if (pipe2(fds, O_CLOEXEC) != 0) return r;
  if (pipe2(efds, O_CLOEXEC) != 0) {
    close(fds[0]);
    close(fds[1]);
    return r;
  }
  // posix_spawn rather than fork: copying a sanitizer-sized address space per run is slow.
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  posix_spawn_file_actions_adddup2(&fa, efds[1], 2);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  std::vector<char*> a, e;
  for (const auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
  a.push_back(nullptr);
  std::vector<std::string> envs = {"PATH=/usr/bin:/bin", "LC_ALL=C.UTF-8"};
  envs.insert(envs.end(), env.begin(), env.end());
  for (const auto& s : envs) e.push_back(const_cast<char*>(s.c_str()));
  e.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, argv[0].c_str(), &fa, nullptr, a.data(), e.data());
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) {
    close(fds[0]);
    close(fds[1]);
    close(efds[0]);
    close(efds[1]);
    return r;
  }
  close(fds[1]);
  close(efds[1]);
  // Outputs here are small; stderr is read after stdout reaches its end.
  char buf[4096];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) r.out.append(buf, static_cast<size_t>(n));
  while ((n = read(efds[0], buf, sizeof buf)) > 0) r.err.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  close(efds[0]);
  int st = 0;
  waitpid(pid, &st, 0);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

// Whether `bash -n` accepted the text: a failed [[ ]] is reported on stderr with status 0.
inline bool BashAccepts(const RunResult& r) {
  if (r.status != 0) return false;
  for (const char* m : {"syntax error", "unexpected", "expected"}) {
    if (r.err.find(m) != std::string::npos) return false;
  }
  return true;
}

}  // namespace testsupport
