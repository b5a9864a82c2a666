// A small disk for the tests of a full one: a tmpfs of a few megabytes, mounted in a mount
// namespace of the calling thread's own, so that the store really answers "database or disk is
// full" and no mount is ever seen (or left behind) outside the test. Only the calling thread
// moves; the threads and child processes it starts afterwards see the mount too. Making one
// needs CAP_SYS_ADMIN (root, as in CI).
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

namespace testsupport {

inline std::string SysText(int err) { return std::error_code(err, std::system_category()).message(); }

// Moves the calling thread into a mount namespace of its own whose mounts are all private, so a
// mount made here never propagates back to the machine's. "" on success; otherwise why it could
// not, for the test to report as its reason to skip.
inline std::string EnterOwnMountNamespace() {
  if (::unshare(CLONE_NEWNS) != 0)
    return "no mount namespace of the test's own (unshare: " + SysText(errno) + "); it needs root";
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    return "cannot make the test's mounts private (" + SysText(errno) + ")";
  return "";
}

// A tmpfs of a given size on a folder, in the calling thread's own mount namespace (entered by
// the constructor), with a filler file that takes every free byte while the disk is "full".
class SmallDisk {
 public:
  SmallDisk(std::string dir, int64_t bytes) : dir_(std::move(dir)) {
    err_ = EnterOwnMountNamespace();
    if (!err_.empty()) return;
    std::error_code ec;
    std::filesystem::create_directories(dir_, ec);
    const std::string opts = "size=" + std::to_string(bytes) + ",mode=0700";
    if (::mount("tarn-small-disk", dir_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, opts.c_str()) != 0) {
      err_ = "cannot mount a tmpfs on " + dir_ + " (" + SysText(errno) + ")";
      return;
    }
    mounted_ = true;
  }
  ~SmallDisk() {
    if (mounted_) (void)::umount2(dir_.c_str(), MNT_DETACH);
  }
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;

  // "" once mounted, else why not.
  const std::string& Err() const { return err_; }
  const std::string& Dir() const { return dir_; }

  // Writes the filler until the disk refuses more: "" when it is full, else what went wrong.
  std::string Fill() {
    int fd = ::open(filler().c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return "open filler: " + SysText(errno);
    std::vector<char> block(64 * 1024, 'f');
    std::string why;
    for (;;) {
      ssize_t n = ::write(fd, block.data(), block.size());
      if (n > 0) continue;
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno != ENOSPC) why = "write filler: " + SysText(errno);
      break;
    }
    ::close(fd);
    if (why.empty() && FreeBytes() != 0) why = "the disk still has " + std::to_string(FreeBytes()) + " bytes free";
    return why;
  }
  // Gives the filler's space back.
  void Free() {
    std::error_code ec;
    std::filesystem::remove(filler(), ec);
  }
  int64_t FreeBytes() const {
    struct statvfs st {};
    if (::statvfs(dir_.c_str(), &st) != 0) return -1;
    return static_cast<int64_t>(st.f_bavail) * static_cast<int64_t>(st.f_frsize);
  }

 private:
  std::string filler() const { return dir_ + "/filler"; }

  std::string dir_;
  std::string err_;
  bool mounted_ = false;
};

}  // namespace testsupport
