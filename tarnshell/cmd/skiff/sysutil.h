// Small system helpers shared by the agent's dispatch, running commands and file transfers.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/errs/errs.h"

namespace skiff {

bool isDir(const std::string& p);
void setNonBlock(int fd);
// n random uppercase hexadecimal digits.
std::string randomHex(size_t n);
// Writes data to path (created 0600, or truncated).
errs::Error writeFile(const std::string& path, std::string_view data);
errs::Result<std::string> readFile(const std::string& path);
// Asks for a pipe buffer of the given size when fd is a pipe; keeps what it has otherwise (or
// when the system refuses).
void growPipe(int fd, int size);
// The folder the agent's temp folders go in: TMPDIR when it is a folder, else /tmp.
std::string tempRoot();

}  // namespace skiff
