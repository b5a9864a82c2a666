/*
 * Locates the server's home folder and the files under it, and creates folders on demand. Paths
 * are worked out afresh from the environment on each call; the Ensure functions also make the
 * folder and remember it in a cache under BaseLock, while the Path functions only compute. Ids are
 * checked to be UUIDs before they become part of a path. The auth key and the lock file live
 * directly in the home folder, which is created first if needed. The rest finds the skiff
 * binaries, reports the platform, generates ids and formats sizes.
 */
#include "tarnsrv/pkg/vnbase/vnbase.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <vector>

#include "platform/log/log.h"
#include "platform/uuid/uuid.h"
#include "platform/semver/semver.h"
#include "platform/ctx/ctx.h"
#include "platform/proc/proc.h"
#include "platform/tsa/thread_annotations.h"
#include "tarnshell/pkg/base/base.h"


namespace vnbase {

namespace {
tsa::Mutex g_build_mu;
// Stays "-" until SetBuildTime is called.
std::string g_build_time GUARDED_BY(g_build_mu) = "-";

// The folder caches, by id (BaseLock is held only around map reads and writes).
using DirCache = std::map<std::string, std::string, std::less<>>;
// ensureCachedDir picks one of these maps through a pointer to member, so both kinds of folder
// share its code.
struct DirCaches {
  DirCache sessions;
  DirCache screens;
};
tsa::Mutex BaseLock;
DirCaches dirCaches GUARDED_BY(BaseLock);

// An unset variable and an empty one both read as the empty text, so callers cannot tell them
// apart.
std::string getenv_str(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

}  // namespace

std::string GetBuildTime() {
  tsa::Lock lk(g_build_mu);
  return g_build_time;
}

void SetBuildTime(std::string t) {
  tsa::Lock lk(g_build_mu);
  g_build_time = std::move(t);
}

// An empty part is left out together with its slash; otherwise an empty a would turn the relative
// b "bin" into "/bin".
std::string JoinPath(std::string_view a, std::string_view b) {
  if (a.empty()) return base::CleanPath(b);
  if (b.empty()) return base::CleanPath(a);
  std::string s(a);
  s += '/';
  s += b;
  return base::CleanPath(s);
}

// Any non-empty value switches it on, even "0".
bool IsDevMode() { return !getenv_str(TarnDevVarName).empty(); }

std::string GetTarnHomeDir() {
  std::string h = getenv_str(TarnHomeVarName);
  // An explicit home is used as it stands, and development mode then makes no difference.
  if (!h.empty()) return h;
  std::string home = getenv_str("HOME");
  if (home.empty()) home = "/";
  return JoinPath(home, IsDevMode() ? ".zidirara-dev" : ".zidirara");
}

// Fixed when the program is built, so it names the build's target. LocalSkiffBinaryPath splits the
// result at the slash and depends on that form.
std::string ClientArch() {
#if defined(__APPLE__)
  const char* os = "darwin";
#else
  const char* os = "linux";
#endif
#if defined(__aarch64__)
  const char* arch = "arm64";
#else
  const char* arch = "amd64";
#endif
  return std::string(os) + "/" + arch;
}

namespace {
// Runs argv with a time limit and returns its combined output.
errs::Result<std::string> run_output(const std::vector<std::string>& argv, std::chrono::milliseconds limit) {
  // argv must not be empty, since its first element is looked up as the program.
  auto path = proc::LookPath(argv[0]);
  if (!path.ok()) return path.error();
  proc::Cmd cmd(*path, argv);
  auto [c, cancel] = ctx::WithTimeout(ctx::Context(), limit);
  auto [out, err] = cmd.CombinedOutput(c);
  cancel();
  if (err) return err;
  return out;
}

bool is_release(std::string_view s) {
  // ^\d+\.\d+\.\d+$
  int groups = 0;
  size_t i = 0;
  while (true) {
    size_t start = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') i++;
    if (i == start) return false;
    groups++;
    if (i == s.size()) return groups == 3;
    if (s[i] != '.' || groups == 3) return false;
    i++;
  }
}

std::string trim_space(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && std::strchr(" \t\n\r\v\f", s[b])) b++;
  while (e > b && std::strchr(" \t\n\r\v\f", s[e - 1])) e--;
  return std::string(s.substr(b, e - b));
}
}  // namespace

// Asks uname once per process and keeps the answer, including the "-" of a failure, so a failed
// first call is not retried. There is no platform check: a Linux release such as 5.15.0-91-generic
// is refused at its hyphen and also gives "-".
std::string MacOSRelease() {
  static std::once_flag osReleaseOnce;
  static std::string osRelease;
  std::call_once(osReleaseOnce, [] {
    auto out = run_output({"uname", "-r"}, std::chrono::seconds(2));
    if (!out.ok()) {
      tlog::Printf("error executing uname -r: %v\n", out.error());
      osRelease = "-";
      return;
    }
    // uname ends its output with a newline, which is_release would refuse.
    std::string rel = trim_space(*out);
    if (!is_release(rel)) {
      tlog::Printf("invalid uname -r output: [%s]\n", rel);
      osRelease = "-";
      return;
    }
    osRelease = rel;
  });
  return osRelease;
}

std::string SkiffBinaryDir() {
  // Without the variable the folder is looked for relative to the current directory.
  std::string app = getenv_str(TarnAppPathVarName);
  return JoinPath(JoinPath(app.empty() ? std::string_view(".") : std::string_view(app), "bin"), "skiff");
}

errs::Result<std::string> SkiffBinaryPath(std::string_view version, std::string_view goos, std::string_view goarch) {
  if (!base::ValidGoArch(goos, goarch)) return errs::errorf("invalid goos/goarch combination: %s/%s", goos, goarch);
  // Only the major and minor numbers enter the file name, so versions that differ in the patch
  // number share one binary.
  std::string mm = semver::MajorMinor(version);
  if (mm.empty()) return errs::errorf("invalid skiff version: %q", version);
  std::string name = errs::sprintf("skiff-%s-%s.%s", mm, goos, goarch);
  return JoinPath(SkiffBinaryDir(), name);
}

errs::Result<std::string> LocalSkiffBinaryPath() {
  std::string arch = ClientArch();
  size_t slash = arch.find('/');
  return SkiffBinaryPath(LocalSkiffVersion, arch.substr(0, slash), arch.substr(slash + 1));
}

errs::Result<proc::FilePtr> SkiffBinaryReader(std::string_view version, std::string_view goos,
                                              std::string_view goarch) {
  auto path = SkiffBinaryPath(version, goos, goarch);
  if (!path.ok()) return path.error();
  fd::Fd fd(open(path->c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return errs::errorf("cannot open skiff binary %q: %v", *path, errs::PathError("open", *path, errno));
  // The shared file object takes over the descriptor, so the caller has nothing else to close.
  return std::make_shared<proc::File>(std::move(fd));
}

namespace {
// The error for a path that names nothing usable as a folder: a symbolic link whose target is
// missing reads as "no such file" to stat and as "exists" to mkdir, so it is named as what it is.
errs::Error notAFolder(const std::string& path, int statErr) {
  struct stat lst;
  if (lstat(path.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode)) {
    std::string target(4096, '\0');
    ssize_t n = readlink(path.c_str(), target.data(), target.size());
    // readlink adds no terminator and returns the length, so the buffer is cut to it; a failure
    // (-1) leaves an empty target.
    target.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return errs::errorf("%s is a symbolic link to %q, which does not exist", path, target);
  }
  return errs::PathError("stat", path, statErr);
}

// Creates missing parents first by calling itself on the path up to the last slash. stat follows
// symbolic links, so a link to a folder counts as a folder.
errs::Error mkdir_all(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return errs::New("mkdir " + path + ": not a directory");
  }
  if (errno != ENOENT) return errs::PathError("stat", path, errno);
  size_t slash = path.find_last_of('/');
  // A slash at position 0 ends the recursion: /a/b asks for /a, which is then made directly under
  // the root.
  if (slash != std::string::npos && slash > 0) {
    if (errs::Error e = mkdir_all(path.substr(0, slash))) return e;
  }
  if (mkdir(path.c_str(), 0700) != 0) {
    int err = errno;
    if (err != EEXIST) return errs::PathError("mkdir", path, err);
    // Made by someone else meanwhile, or a dangling link in the way: only a folder will do.
    if (stat(path.c_str(), &st) != 0) return notAFolder(path, errno);
    if (!S_ISDIR(st.st_mode)) return errs::New("mkdir " + path + ": not a directory");
  }
  return {};
}

errs::Error ensureDir(const std::string& dir) {
  struct stat st;
  if (stat(dir.c_str(), &st) != 0) {
    if (errno != ENOENT) return errs::PathError("stat", dir, errno);
    if (errs::Error e = mkdir_all(dir)) return e;
    tlog::Printf("[tarn] created directory %q\n", dir);
    // The first stat failed and left nothing usable in st, so it is filled again for the type
    // check below.
    if (stat(dir.c_str(), &st) != 0) return errs::PathError("stat", dir, errno);
  }
  if (!S_ISDIR(st.st_mode)) return errs::errorf("'%s' must be a directory", dir);
  return {};
}

errs::Error ensureHome(std::string& home) {
  // Set before anything can fail, so the caller has the path even with an error.
  home = GetTarnHomeDir();
  if (errs::Error e = ensureDir(home)) return errs::errorf("cannot find/create ZIDIRARA_HOME directory %q: %w", home, e);
  return {};
}

// Ids become folder and file names: only a UUID may.
errs::Error checkId(std::string_view what, std::string_view id) {
  if (!uuid::IsCanonical(id)) return errs::errorf("invalid %s %q, must be a UUID", what, id);
  return {};
}

// Returns the folder for id, creating it on the first request. The lock is dropped during the disk
// work, so two threads may both get there; mkdir_all accepts a folder that appeared meanwhile, and
// both store the same path.
errs::Result<std::string> ensureCachedDir(DirCache DirCaches::*which, std::string_view base, std::string_view id) {
  std::string path = JoinPath(JoinPath(GetTarnHomeDir(), base), id);
  {
    tsa::Lock lk(BaseLock);
    const DirCache& cache = dirCaches.*which;
    auto it = cache.find(id);
    // The stored path must equal the one just computed, so a changed home variable makes old
    // entries miss. A hit does not look at the disk: a folder deleted since is not made again
    // until its entry is forgotten.
    if (it != cache.end() && it->second == path) return it->second;
  }
  if (errs::Error e = ensureDir(path)) return e;
  tsa::Lock lk(BaseLock);
  (dirCaches.*which)[std::string(id)] = path;
  return path;
}
}  // namespace

// Returns the key stored in the home folder, or makes one, writes it and returns it when the file
// does not exist. Any other open error is reported and does not lead to a new key.
errs::Result<std::string> ReadTarnAuthKey() {
  std::string home;
  if (errs::Error e = ensureHome(home)) return e;
  std::string path = JoinPath(home, TarnAuthKeyFileName);
  fd::Fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    int err = errno;
    if (err == ENOENT) {
      // Mode 0600 lets only the owner read the key.
      fd::Fd w(open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
      if (!w) return errs::PathError("open", path, errno);
      std::string key = GenTarnUUID();
      if (errs::Error e = proc::WriteAll(w.get(), key)) return errs::errorf("%s: %v", path, e);
      return key;
    }
    return errs::errorf("error opening tarn authkey:%s: %v", path, errs::PathError("open", path, err));
  }
  auto content = proc::ReadAll(fd.get());
  if (!content.ok()) return errs::errorf("error reading tarn authkey:%s: %v", path, content.error());
  // Parsing is only a check; the content is returned as it was read.
  auto parsed = uuid::Parse(*content);
  if (!parsed.ok()) return errs::errorf("invalid authkey:%s format: %v", path, parsed.error());
  return *content;
}

// The returned descriptor is the lock: flock holds it while the open file lives, so the caller
// must keep the result for as long as it needs the lock.
errs::Result<fd::Fd> AcquireTarnLock() {
  std::string home;
  if (errs::Error e = ensureHome(home)) return e;
  std::string path = JoinPath(home, TarnLockFileName);
  tlog::Printf("[base] acquiring lock on %s\n", path);
  fd::Fd fd(open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (!fd) return errs::PathError("open", path, errno);
  // LOCK_NB makes this fail at once when the lock is held elsewhere; only a call interrupted by a
  // signal is repeated.
  while (flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    return errs::New(errs::SysText(errno));
  }
  return fd;
}

std::string GetSessionsDir() { return JoinPath(GetTarnHomeDir(), SessionsDirBaseName); }

errs::Result<std::string> EnsureScreenDir(std::string_view screenId) {
  if (screenId.empty()) return errs::New("cannot get screen dir for blank screenid");
  if (errs::Error e = checkId("screenid", screenId)) return e;
  return ensureCachedDir(&DirCaches::screens, ScreensDirBaseName, screenId);
}

// Computes the same path as EnsureScreenDir but touches neither disk nor cache, so the folder may
// not exist.
errs::Result<std::string> ScreenDirPath(std::string_view screenId) {
  if (screenId.empty()) return errs::New("cannot get screen dir for blank screenid");
  if (errs::Error e = checkId("screenid", screenId)) return e;
  return JoinPath(JoinPath(GetTarnHomeDir(), ScreensDirBaseName), screenId);
}

// Needed when a screen's folder is removed, as EnsureScreenDir would otherwise go on returning the
// cached path without creating the folder. An unknown id is ignored.
void ForgetScreenDir(std::string_view screenId) {
  tsa::Lock lk(BaseLock);
  if (auto it = dirCaches.screens.find(screenId); it != dirCaches.screens.end()) dirCaches.screens.erase(it);
}

errs::Result<std::string> EnsureSessionDir(std::string_view sessionId) {
  if (sessionId.empty()) return errs::New("cannot get session dir for blank sessionid");
  if (errs::Error e = checkId("sessionid", sessionId)) return e;
  return ensureCachedDir(&DirCaches::sessions, SessionsDirBaseName, sessionId);
}

// Creates the screen folder but not the file. The folder comes first, so it exists even when
// lineId is then refused.
errs::Result<std::string> PtyOutFile(std::string_view screenId, std::string_view lineId) {
  auto dir = EnsureScreenDir(screenId);
  if (!dir.ok()) return dir.error();
  return PtyOutFilePath(screenId, lineId);
}

errs::Result<std::string> PtyOutFilePath(std::string_view screenId, std::string_view lineId) {
  auto dir = ScreenDirPath(screenId);
  if (!dir.ok()) return dir.error();
  if (lineId.empty()) return errs::New("cannot get ptyout file for blank lineid");
  if (errs::Error e = checkId("lineid", lineId)) return e;
  return errs::sprintf("%s/%s.ptyout.cf", *dir, lineId);
}

// Like PtyOutFile, but under the session's folder and named after the command id.
errs::Result<std::string> PtyOutFile_Sessions(std::string_view sessionId, std::string_view cmdId) {
  auto dir = EnsureSessionDir(sessionId);
  if (!dir.ok()) return dir.error();
  if (cmdId.empty()) return errs::New("cannot get ptyout file for blank cmdid");
  if (errs::Error e = checkId("cmdid", cmdId)) return e;
  return errs::sprintf("%s/%s.ptyout.cf", *dir, cmdId);
}

// Draws again while the first 8 characters are all decimal digits, so such an id is never
// returned: 12345678-... is dropped, 1234567a-... is kept. About 1 random id in 43 is redrawn.
std::string GenTarnUUID() {
  for (;;) {
    std::string id = uuid::NewV4();
    bool digits = true;
    for (int i = 0; i < 8; i++) {
      if (id[i] < '0' || id[i] > '9') {
        digits = false;
        break;
      }
    }
    if (!digits) return id;
  }
}

std::string NumFormatB2(int64_t num) {
  // Negated as unsigned, because the smallest int64_t has no positive counterpart.
  uint64_t m = num < 0 ? uint64_t(0) - static_cast<uint64_t>(num) : static_cast<uint64_t>(num);
  std::string sign = num < 0 ? "-" : "";
  if (m < 1024) return sign + std::to_string(m);
  uint64_t unit;
  const char* letter;
  // The limits are powers of ten but the divisors powers of two: 1500 gives 1.46K, and 1000000
  // already counts in M and gives 0.95M.
  if (m < 1000000) {
    unit = 1024;
    letter = "K";
  } else if (m < 1000000000) {
    unit = 1024 * 1024;
    letter = "M";
  } else {
    unit = 1024 * 1024 * 1024;
    letter = "G";
  }
  // Exact multiples are written without decimals: 2048 gives 2K and -1048576 gives -1M.
  if (m % unit == 0) return sign + std::to_string(m / unit) + letter;
  return sign + errs::sprintf("%0.2f", static_cast<double>(m) / static_cast<double>(unit)) + letter;
}

}  // namespace vnbase
