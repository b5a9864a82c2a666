// A network namespace of the test's own, with its loopback up, for tests that run servers on the
// fixed ports: a server a developer has running, or a test beside this one, cannot hold them.
// Only the calling thread moves (threads started before stay outside); the threads and child
// processes it starts afterwards are inside. Making one needs CAP_SYS_ADMIN (root, as in CI).
#pragma once

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>

namespace testsupport {

// Moves the calling thread into a new network namespace and brings its loopback interface up.
// "" on success; otherwise why it could not, for the test to report as its reason to skip.
inline std::string EnterOwnNetNamespace() {
  auto why = [](const char* what) {
    return std::string("no network namespace of the test's own (") + what + ": " +
           std::error_code(errno, std::system_category()).message() + "); it needs root";
  };
  if (::unshare(CLONE_NEWNET) != 0) return why("unshare");
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return why("socket");
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  bool ok = ::ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
  if (ok) {
    ifr.ifr_flags |= IFF_UP;
    ok = ::ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
  }
  std::string err = ok ? "" : why("bringing up lo");
  ::close(fd);
  return err;
}

}  // namespace testsupport

// In a test or its SetUp: moves the test into a network namespace of its own, or skips it,
// saying why.
#define TARN_OWN_NETNS_OR_SKIP()                                           \
  do {                                                                     \
    if (std::string tarnNetnsErr = ::testsupport::EnterOwnNetNamespace(); \
        !tarnNetnsErr.empty())                                             \
      GTEST_SKIP() << tarnNetnsErr;                                        \
  } while (0)
