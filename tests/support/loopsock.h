// Blocking loopback sockets for the tests' own clients (HTTP and WebSocket): nothing of the
// server's code, so they check the server from outside.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>

namespace testsock {

// A loopback TCP connection whose reads give up after readTimeoutSec (a hung server fails the
// caller instead of hanging it; 0 waits without limit); -1 when the connect fails.
inline int Dial(uint16_t port, int readTimeoutSec = 30) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    close(fd);
    return -1;
  }
  if (readTimeoutSec > 0) {
    timeval tv{readTimeoutSec, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  return fd;
}

// Whether something accepts connections on the loopback port.
inline bool Accepts(uint16_t port) {
  int fd = Dial(port, 0);
  if (fd < 0) return false;
  close(fd);
  return true;
}

// Reads and writes that go on after a signal: the store's tasks run child processes.
inline ssize_t ReadSome(int fd, char* p, size_t n) {
  for (;;) {
    ssize_t r = read(fd, p, n);
    if (r >= 0 || errno != EINTR) return r;
  }
}

inline bool SendAll(int fd, const std::string& s) {
  for (size_t off = 0; off < s.size();) {
    ssize_t n = send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    off += n;
  }
  return true;
}

}  // namespace testsock
