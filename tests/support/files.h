// Whole files for the tests: read and written as bytes.
#pragma once

#include <fstream>
#include <iterator>
#include <string>

namespace testsupport {

// The file's bytes; empty when it cannot be read. That includes a read that fails midway, as one
// of /proc/PID does once the process is reaped (ESRCH): the stream throws that, and the tests that
// look at other processes must see it as "gone", not end in an exception.
inline std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  try {
    return std::string(std::istreambuf_iterator<char>(f), {});
  } catch (const std::ios_base::failure&) {
    return {};
  }
}

// Replaces the file's content with data.
inline void WriteFile(const std::string& path, const std::string& data) {
  std::ofstream f(path, std::ios::binary);
  f << data;
}

}  // namespace testsupport
