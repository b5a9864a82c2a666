// Finding live processes by their arguments or group, for the tests that must show a command was
// ended.
#pragma once

#include <cstdio>
#include <filesystem>
#include <cstdint>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "tests/support/files.h"

namespace testsupport {

// The pid of a process of this machine whose arguments are exactly argv, 0 when there is none. A
// zombie (ended, not yet reaped) does not count: it runs nothing.
inline int FindProcess(const std::vector<std::string>& argv) {
  std::string want;
  for (const auto& a : argv) {
    want += a;
    want.push_back('\0');
  }
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    // Any process may end while it is looked at: its files then read as empty.
    if (ReadFile(it->path() / "cmdline") != want) continue;
    std::string stat = ReadFile(it->path() / "stat");
    size_t paren = stat.rfind(')');
    if (paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] == 'Z') continue;
    return std::stoi(name);
  }
  return 0;
}

// All the bytes process pid has written so far (its "wchar"); -1 when it cannot be read.
inline int64_t BytesWritten(int64_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/io");
  std::string key;
  int64_t val = 0;
  while (in >> key >> val) {
    if (key == "wchar:") return val;
  }
  return -1;
}

// The live processes (zombies left out) whose process group is pgid.
inline std::vector<int> GroupMembers(int pgid) {
  std::vector<int> out;
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string stat = ReadFile(it->path() / "stat");
    // "pid (name) state ppid pgrp ...": the name may hold anything, so fields count from its end
    size_t paren = stat.rfind(')');
    if (paren == std::string::npos) continue;
    char state = 0;
    int ppid = 0, pgrp = 0;
    if (std::sscanf(stat.c_str() + paren + 1, " %c %d %d", &state, &ppid, &pgrp) != 3) continue;
    if (pgrp == pgid && state != 'Z') out.push_back(std::stoi(name));
  }
  return out;
}

// A `sleep` argument no other process here uses, so a test can find its own sleep by its
// command line.
inline std::string UniqueSleepArg() {
  std::random_device rd;
  return "1234." + std::to_string(100000 + rd() % 900000);
}

}  // namespace testsupport
