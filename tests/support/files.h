// Whole files for the tests: read and written as bytes.
#pragma once

#include <fstream>
#include <ios>
#include <iterator>
#include <string>

namespace testsupport {

// The file's bytes; empty when it cannot be read, also when a read fails part way (the /proc file
// of a process that ends meanwhile fails with ESRCH, which the stream throws).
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
