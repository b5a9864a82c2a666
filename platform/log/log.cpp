/*
 * Builds each line whole, stamp first, then hands it to the sink or the descriptor under one
 * mutex, which also guards the settings that choose between them.
 */
#include "platform/log/log.h"

#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "platform/tsa/thread_annotations.h"

namespace tlog {
namespace {
// Also keeps each line's write(2) calls together.
tsa::Mutex g_mu;
int g_fd GUARDED_BY(g_mu) = 2;
std::function<void(const std::string&)> g_sink GUARDED_BY(g_mu);
}  // namespace

std::string Stamp() {
  time_t now = time(nullptr);
  struct tm tmv;
  localtime_r(&now, &tmv);
  char buf[32];
  strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &tmv);
  return buf;
}

void Print(std::string_view msg) {
  std::string line = Stamp();
  line.append(msg);
  if (line.empty() || line.back() != '\n') line += '\n';
  tsa::Lock lk(g_mu);
  // The sink runs with g_mu held, so it must not call back into Print, SetSink or SetOutputFd.
  if (g_sink) {
    g_sink(line);
    return;
  }
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    // write may take only part of the line; the next round starts at the first byte not taken.
    ssize_t n = ::write(g_fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
}

void SetOutputFd(int fd) {
  tsa::Lock lk(g_mu);
  g_fd = fd;
}

void SetSink(std::function<void(const std::string&)> sink) {
  tsa::Lock lk(g_mu);
  g_sink = std::move(sink);
}

}  // namespace tlog
