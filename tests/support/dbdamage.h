// A damaged database file for the tests: a damage SQLite reads as "out of memory" rather than
// as a malformed file, so it shows whether a caller looks at the file itself.
#pragma once

#include <string>

#include "tests/support/files.h"

namespace testsupport {

// Overwrites bytes 100 to 139 of every 4096-byte page after the first with 0xFF, leaving the
// file's header page whole. Returns the number of pages damaged.
inline size_t DamageDBPages(const std::string& path) {
  std::string data = ReadFile(path);
  size_t pages = 0;
  for (size_t off = 4096; off + 140 <= data.size(); off += 4096) {
    data.replace(off + 100, 40, 40, '\xff');
    pages++;
  }
  WriteFile(path, data);
  return pages;
}

}  // namespace testsupport
