// Where the server keeps everything: the home folder and its files, the single-instance lock,
// the auth key, the per-screen and per-session folders, command output file names, and the
// folder of shell-agent binaries; plus ids and byte counts for display.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/errs/errs.h"
#include "platform/fd/fd.h"
#include "platform/proc/proc.h"

namespace vnbase {

inline constexpr const char* TarnAuthKeyFileName = "zidirara.authkey";
inline constexpr const char* TarnLockFileName = "zidirara.lock";
inline constexpr const char* ScreensDirBaseName = "screens";
inline constexpr const char* SessionsDirBaseName = "sessions";
inline constexpr const char* TarnHomeVarName = "ZIDIRARA_HOME";
inline constexpr const char* TarnDevVarName = "ZIDIRARA_DEV";
inline constexpr const char* TarnAppPathVarName = "ZIDIRARA_APP_PATH";
inline constexpr const char* LocalSkiffVersion = "v0.3.0";

// The build stamp, "-" until start-up sets it (before any task runs).
std::string GetBuildTime();
void SetBuildTime(std::string t);

// ZIDIRARA_HOME when set; else HOME (or "/") joined with ".zidirara-dev" in development mode,
// ".zidirara" otherwise. Nothing is created.
std::string GetTarnHomeDir();
bool IsDevMode();
// The system and architecture this server is built for, "linux/amd64" for example.
std::string ClientArch();
// The kernel release ("uname -r"), computed once; "-" when it cannot be had.
std::string MacOSRelease();

// ZIDIRARA_APP_PATH (or ".") joined with bin/skiff.
std::string SkiffBinaryDir();
errs::Result<std::string> SkiffBinaryPath(std::string_view version, std::string_view goos, std::string_view goarch);
errs::Result<std::string> LocalSkiffBinaryPath();

// An open file descriptor, closed when dropped. Every descriptor opened here is close-on-exec.
class File {
 public:
  File(fd::Fd fd, std::string path) : fd_(std::move(fd)), path_(std::move(path)) {}
  File(int fd, std::string path) : File(fd::Fd(fd), std::move(path)) {}
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  int fd() const { return fd_.get(); }
  const std::string& path() const { return path_; }
  // Reads everything from the current position.
  errs::Result<std::string> ReadAll();

 private:
  fd::Fd fd_;
  std::string path_;
};

// Opens the agent binary for the version, system and architecture for reading; the stream is
// what the agent install conversation takes (a shexec::SkiffBinaryReaderFn).
errs::Result<proc::FilePtr> SkiffBinaryReader(std::string_view version, std::string_view goos,
                                              std::string_view goarch);

// Reads the auth key, creating the key file (mode 0600) with a fresh id when it is missing.
errs::Result<std::string> ReadTarnAuthKey();
// Takes the single-instance lock: an exclusive advisory lock on "zidirara.lock", without
// waiting. Keep the returned file open for the life of the process.
errs::Result<std::unique_ptr<File>> AcquireTarnLock();

// The folder of a screen (a UUID) under "screens", created with mode 0700 when missing. A folder
// once made is remembered and not looked at again until ForgetScreenDir.
errs::Result<std::string> EnsureScreenDir(std::string_view screenId);
// The folder of a screen (a UUID) under "screens"; nothing is made or looked at.
errs::Result<std::string> ScreenDirPath(std::string_view screenId);
// Drops what EnsureScreenDir remembers of a screen whose folder was removed (a purged screen), so
// a later EnsureScreenDir makes the folder again instead of handing out a path that is gone.
void ForgetScreenDir(std::string_view screenId);
// The older folder of a session (a UUID) under "sessions".
errs::Result<std::string> EnsureSessionDir(std::string_view sessionId);
std::string GetSessionsDir();
// "<screen folder>/<lineid>.ptyout.cf"; both ids must be UUIDs. Makes the screen's folder: for
// creating the file.
errs::Result<std::string> PtyOutFile(std::string_view screenId, std::string_view lineId);
// The same name without making the folder: for reading, appending to and removing a file that
// either exists already or is not there at all.
errs::Result<std::string> PtyOutFilePath(std::string_view screenId, std::string_view lineId);
// "<session folder>/<cmdid>.ptyout.cf", the older layout.
errs::Result<std::string> PtyOutFile_Sessions(std::string_view sessionId, std::string_view cmdId);

// A new version-4 id whose first eight characters never read as a decimal number.
std::string GenTarnUUID();
// A byte count with K, M or G (1536 gives 1.50K).
std::string NumFormatB2(int64_t num);

// A path joined and cleaned as a path join cleans it (no doubled, trailing, "." or ".." parts).
std::string JoinPath(std::string_view a, std::string_view b);

}  // namespace vnbase
