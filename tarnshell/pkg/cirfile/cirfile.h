// A circular file: keeps the newest part of an unbounded byte stream (a command's terminal output)
// in a file of bounded size. Writers address bytes by their logical offset in the whole stream;
// the 256-byte text header records which logical range is still kept. The file is shared between
// tasks and processes through an advisory whole-file lock taken per operation (shared for reads,
// exclusive for writes); a File object itself is used by one task at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/ctx/ctx.h"
#include "platform/errs/errs.h"
#include "platform/fd/fd.h"

namespace cirfile {

constexpr int64_t HeaderLen = 256;
constexpr uint8_t CurrentVersion = 1;
// StartPos of a file that keeps nothing.
constexpr int64_t FilePosEmpty = -1;

// Lock waits: InitialLockTries waits of InitialLockDelay, then LockDelay at a time.
constexpr std::chrono::milliseconds InitialLockDelay{10};
constexpr int InitialLockTries = 5;
constexpr std::chrono::milliseconds LockDelay{100};

// Kinds of FlockStatus.
constexpr int FlockNone = 0;
constexpr int FlockShared = 1;
constexpr int FlockExclusive = 2;

// System errors returned by this package carry one of these as their cause, so callers can tell
// them apart with errs::is; the would-block error of a busy lock is ErrWouldBlock itself.
inline const errs::Error& ErrNotExist = errs::ErrNotExist;
inline const errs::Error& ErrExist = errs::ErrExist;
extern const errs::Error ErrWouldBlock;

// The summary returned by StatCirFile.
struct Stat {
  std::string Location;
  uint8_t Version = 0;
  int64_t MaxSize = 0;
  int64_t FileOffset = 0;
  int64_t DataSize = 0;
};

// Bytes read and the logical offset where they begin.
struct ReadResult {
  int64_t RealOffset = 0;
  std::string Data;
};

class File {
 public:
  ~File();
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  // Closes the underlying file; a second close fails with the system's error.
  errs::Error Close();

  // (FileOffset, kept size) under a shared lock.
  errs::Result<std::pair<int64_t, int64_t>> GetStartOffsetAndSize(const ctx::Context* c);
  // Every kept byte in logical order and the logical offset of the first one.
  errs::Result<ReadResult> ReadAll(const ctx::Context* c);
  // At most maxSize bytes from offset on (an offset whose bytes were dropped reads from the oldest
  // kept byte); RealOffset tells where the bytes begin. maxSize must not be negative.
  errs::Result<ReadResult> ReadAtWithMax(const ctx::Context* c, int64_t offset, int64_t maxSize);
  // Writes data at logical position writePos under the exclusive lock: bytes before the kept
  // window are dropped, a gap after it is filled with zero bytes, kept bytes are overwritten in
  // place and the rest is appended (dropping the oldest bytes when the region is full).
  errs::Error WriteAt(const ctx::Context* c, std::string_view data, int64_t writePos);

  // The path the file was created or opened with.
  const std::string& Path() const { return path_; }

  // The header as last read or written (plain values, valid while a lock is held or after an
  // operation returned).
  fd::Fd OSFile;
  uint8_t Version = 0;
  int64_t MaxSize = 0;
  int64_t FileOffset = 0;
  int64_t StartPos = FilePosEmpty;
  int64_t EndPos = 0;
  int64_t FileDataSize = 0;
  int FlockStatus = FlockNone;

 private:
  struct fileChunk {
    int64_t StartPos;
    int64_t Len;
  };
  using chunkList = std::vector<fileChunk>;

  File(fd::Fd fd, std::string path) : OSFile(std::move(fd)), path_(std::move(path)) {}
  friend errs::Result<std::unique_ptr<File>> CreateCirFile(const std::string& fileName, int64_t maxSize);
  friend errs::Result<std::unique_ptr<File>> OpenCirFile(const std::string& fileName);

  errs::Error flock(const ctx::Context* c, int kind);
  void unflock();
  bool hasShLock() const { return FlockStatus == FlockShared || FlockStatus == FlockExclusive; }
  bool hasExLock() const { return FlockStatus == FlockExclusive; }
  errs::Error readMeta();
  // Before a write: a wrapped file whose data region was cut short keeps only its newest stretch,
  // at its true logical offsets, and the header says so before any data is written.
  errs::Error repairCutWrap();
  errs::Error writeMeta();
  std::string headerBytes() const;

  chunkList getFileChunks() const;
  chunkList getFreeChunks() const;
  static int64_t totalChunksSize(const chunkList& chunks);
  static chunkList advanceChunks(const chunkList& chunks, int64_t n);

  errs::Result<ReadResult> internalReadNext(int64_t offset, int64_t bufSize);
  errs::Error ensureFreeSpace(int64_t n);
  // data == nullptr stands for len zero bytes.
  errs::Error internalAppendData(const char* data, int64_t len);
  errs::Error writeToChunks(const chunkList& chunks, const char* data, int64_t len, bool updatePos);
  // Reads len bytes at fileOff, fewer only at the end of the file; how many were read.
  // The positions as the header stated them, before readMeta fitted them to the region.
  int64_t headerStartPos_ = FilePosEmpty;
  int64_t headerEndPos_ = 0;

  errs::Result<int64_t> preadFull(char* buf, int64_t len, int64_t fileOff);
  errs::Error pwriteAll(const char* data, int64_t len, int64_t fileOff);

  std::string path_;
};

// Creates a new, empty circular file of the given capacity (mode 0666 before the process's
// file-creation mask). An existing path is never touched: it fails with "file[%s] already exists",
// also when another task creates the file between the check and the creation.
errs::Result<std::unique_ptr<File>> CreateCirFile(const std::string& fileName, int64_t maxSize);
// Opens an existing circular file read-write; the header is read by each operation under its lock.
errs::Result<std::unique_ptr<File>> OpenCirFile(const std::string& fileName);
// Opens the file, reads its header under a shared lock and closes it again.
errs::Result<Stat> StatCirFile(const ctx::Context* c, const std::string& fileName);

}  // namespace cirfile
