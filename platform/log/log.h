// The one process logger: "YYYY/MM/DD HH:MM:SS " (local time) + message, one write per line,
// to standard error. (The namespace is tlog: `log` is taken by the C library's function.)
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "platform/errs/errs.h"

namespace tlog {

// Writes one line: the time stamp, the text, and a line feed when the text lacks one.
void Print(std::string_view msg);

template <class... A>
void Printf(std::string_view fmt, const A&... args) {
  Print(errs::sprintf(fmt, args...));
}

// Where lines go: a file descriptor (standard error by default).
void SetOutputFd(int fd);
// Tests capture lines with a sink; an empty function restores the descriptor output.
void SetSink(std::function<void(const std::string& line)> sink);

// The time stamp prefix for now, "YYYY/MM/DD HH:MM:SS ".
std::string Stamp();

}  // namespace tlog
