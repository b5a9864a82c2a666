/*
 * Thin wrappers over POSIX calls, in which the file helpers open with O_CLOEXEC, so that programs
 * started later do not inherit the descriptor, and turn a failed open into an error with the
 * system's text.
 */
#include "tarnshell/cmd/skiff/sysutil.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <random>
#include <system_error>

#include "platform/proc/proc.h"

namespace skiff {

// stat follows symbolic links, so a link to a folder counts as one.
bool isDir(const std::string& p) {
  struct stat st;
  return !p.empty() && ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The current flags are read first so that the others stay set.
void setNonBlock(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

// Each thread seeds its own generator once, so no lock is needed.
std::string randomHex(size_t n) {
  static thread_local std::mt19937_64 rng(std::random_device{}());
  const char* hex = "0123456789ABCDEF";
  std::string s;
  for (size_t i = 0; i < n; i++) s += hex[rng() % 16];
  return s;
}

// The mode applies only on creation; an existing file keeps its permissions.
errs::Error writeFile(const std::string& path, std::string_view data) {
  proc::Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!fd) return errs::errorf("cannot write %s: %s", path, errs::SysText(errno));
  return proc::WriteAll(fd.get(), data);
}

errs::Result<std::string> readFile(const std::string& path) {
  proc::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return errs::errorf("cannot read %s: %s", path, errs::SysText(errno));
  return proc::ReadAll(fd.get());
}

// The result is ignored because a refused size leaves the pipe usable as it was.
void growPipe(int fd, int size) {
#ifdef F_SETPIPE_SZ
  struct stat st;
  if (::fstat(fd, &st) == 0 && S_ISFIFO(st.st_mode)) (void)::fcntl(fd, F_SETPIPE_SZ, size);
#else
  (void)fd;
  (void)size;
#endif
}

std::string tempRoot() {
  const char* tmp = ::getenv("TMPDIR");
  std::string root = tmp && *tmp ? tmp : "/tmp";
  return isDir(root) ? root : "/tmp";
}


}  // namespace skiff
