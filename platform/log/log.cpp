#include "platform/log/log.h"

#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <mutex>

namespace tlog {
namespace {
std::mutex g_mu;
int g_fd = 2;
std::function<void(const std::string&)> g_sink;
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
  std::lock_guard<std::mutex> lk(g_mu);
  if (g_sink) {
    g_sink(line);
    return;
  }
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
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
  std::lock_guard<std::mutex> lk(g_mu);
  g_fd = fd;
}

void SetSink(std::function<void(const std::string&)> sink) {
  std::lock_guard<std::mutex> lk(g_mu);
  g_sink = std::move(sink);
}

}  // namespace tlog
