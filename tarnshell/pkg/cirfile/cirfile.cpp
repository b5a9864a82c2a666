/*
 * Keeps the newest MaxSize bytes of a growing stream in a file made of a text header and a data
 * region used as a ring. Positions count from the start of that region; logical offsets count from
 * the start of the stream, and FileOffset is the logical offset of the byte at StartPos. Reads and
 * WriteAt take the file lock, reload the header with readMeta, work on lists of chunks and unlock
 * on return. Writes make room with ensureFreeSpace, store bytes with writeToChunks and save the
 * new positions with writeMeta.
 */
#include "tarnshell/pkg/cirfile/cirfile.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <functional>
#include <stdexcept>
#include <system_error>

namespace cirfile {

const errs::Error ErrWouldBlock(errs::SysText(EWOULDBLOCK));

namespace {

// Used both when the file is found beforehand and when the creation loses a race, so callers see
// the same error.
errs::Error alreadyExists(const std::string& path) {
  return errs::Error(errs::sprintf("file[%s] already exists", path), ErrExist);
}

// Scans a header as the pattern "CBUF%02d %19d %19d %19d %19d\n" does: widths bound each field
// (blanks skipped before a number count toward its width), a blank in the pattern matches one or
// more blanks, and the newline may be preceded by blanks. Whatever follows the newline is ignored.
class headerScanner {
 public:
  explicit headerScanner(std::string_view s) : s_(s) {}

  errs::Error literal(std::string_view lit) {
    for (char ch : lit) {
      if (i_ >= s_.size()) return errs::New("unexpected EOF");
      if (s_[i_] != ch) return errs::New("input does not match format");
      i_++;
    }
    return {};
  }

  errs::Error blanks() {
    // At the end of the input this passes; the number that follows then reports the unexpected
    // EOF.
    if (i_ >= s_.size()) return {};
    if (!isBlank(s_[i_])) return errs::New("expected space in input to match format");
    while (i_ < s_.size() && isBlank(s_[i_])) i_++;
    return {};
  }

  errs::Error newline() {
    while (i_ < s_.size() && isBlank(s_[i_])) i_++;
    if (i_ >= s_.size()) return {};  // the end of the input stands for the newline
    if (s_[i_] != '\n') return errs::New("newline in format does not match input");
    i_++;
    return {};
  }

  errs::Error number(size_t width, bool allowMinus, int64_t* out) {
    // The width covers blanks, sign and digits together: a 5 printed in a field of 19 uses 18
    // blanks and one digit.
    size_t end = std::min(s_.size(), i_ + width);
    while (i_ < end && isBlank(s_[i_])) i_++;
    if (i_ >= s_.size()) return errs::New("unexpected EOF");
    bool neg = false;
    if (i_ < end && (s_[i_] == '+' || (allowMinus && s_[i_] == '-'))) {
      neg = s_[i_] == '-';
      i_++;
    }
    size_t start = i_;
    uint64_t v = 0;
    bool overflow = false;
    while (i_ < end && s_[i_] >= '0' && s_[i_] <= '9') {
      // After an overflow the digits are still consumed, so the error can show the whole number.
      if (v > (UINT64_MAX - 9) / 10) overflow = true;
      if (!overflow) v = v * 10 + static_cast<uint64_t>(s_[i_] - '0');
      i_++;
    }
    if (i_ == start) return errs::New("expected integer");
    // The negative range reaches one further than the positive one.
    const uint64_t limit = neg ? uint64_t(INT64_MAX) + 1 : uint64_t(INT64_MAX);
    if (overflow || v > limit) return errs::errorf("value out of range: %s", s_.substr(start, i_ - start));
    *out = neg ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
    return {};
  }

 private:
  static bool isBlank(char ch) { return ch == ' ' || ch == '\t' || ch == '\r'; }
  std::string_view s_;
  size_t i_ = 0;
};

// vals is filled in header order: maximum size, file offset, start position, end position.
// headerBytes must print the same order.
errs::Error scanHeader(std::string_view hdr, int64_t* version, int64_t vals[4]) {
  headerScanner sc(hdr);
  if (auto e = sc.literal("CBUF")) return e;
  if (auto e = sc.number(2, false, version)) return e;
  for (int k = 0; k < 4; k++) {
    if (auto e = sc.blanks()) return e;
    if (auto e = sc.number(19, true, &vals[k])) return e;
  }
  return sc.newline();
}

// Zero bytes for filling gaps without allocating the gap.
constexpr size_t kZeroBlock = 64 * 1024;
const char kZeros[kZeroBlock] = {};

}  // namespace

File::~File() = default;

errs::Error File::Close() {
  if (!OSFile) return errs::PathError("close", path_, EBADF);
  // Closing the descriptor gives up the lock as well, so the status is cleared with it.
  FlockStatus = FlockNone;
  if (OSFile.close() != 0 && errno != EINTR) return errs::PathError("close", path_, errno);
  return {};
}

// The system call never blocks; waiting is done by sleeping on c between tries, so ending the
// context ends the wait. The first InitialLockTries waits use InitialLockDelay and later ones
// LockDelay. With a null c, a lock held elsewhere gives ErrWouldBlock at once.
errs::Error File::flock(const ctx::Context* c, int kind) {
  const int op = (kind == FlockExclusive ? LOCK_EX : LOCK_SH) | LOCK_NB;
  int waits = 0;
  for (;;) {
    if (::flock(OSFile.get(), op) == 0) {
      FlockStatus = kind;
      return {};
    }
    int e = errno;
    // An interrupted call is tried again at once and does not count as a wait.
    if (e == EINTR) continue;
    if (e != EWOULDBLOCK) return errs::New(errs::SysText(e));
    if (c == nullptr) return ErrWouldBlock;
    waits++;
    auto delay = waits <= InitialLockTries ? InitialLockDelay : LockDelay;
    if (auto err = c->sleep(delay)) return err;
  }
}

void File::unflock() {
  // Without a held lock this does nothing, so a second call is harmless.
  if (FlockStatus == FlockNone) return;
  ::flock(OSFile.get(), LOCK_UN);
  FlockStatus = FlockNone;
}

std::string File::headerBytes() const {
  std::string line = errs::sprintf("CBUF%02d %19d %19d %19d %19d\n", Version, MaxSize, FileOffset, StartPos, EndPos);
  // The line takes 87 bytes: 6 for the tag and version, four times 20 for a blank and a number,
  // and the newline. Padding it to 255 and adding a newline gives 256 whatever the values, so a
  // rewrite covers the old header completely.
  return errs::sprintf("%-255s\n", line);
}

errs::Error File::readMeta() {
  // A missing lock is a mistake in the calling code, not a condition of the file, so it throws
  // instead of returning an error.
  if (!hasShLock()) throw std::logic_error("cirfile: header read without holding the file lock");
  struct stat st {};
  if (::fstat(OSFile.get(), &st) != 0) return errs::errorf("cannot stat file: %w", errs::PathError("stat", path_, errno));
  if (st.st_size < HeaderLen) return errs::errorf("invalid cbuf file size[%d] < 256", int64_t(st.st_size));
  FileDataSize = st.st_size - HeaderLen;

  char buf[HeaderLen];
  auto got = preadFull(buf, HeaderLen, 0);
  if (!got) return errs::errorf("error reading header: %w", got.error());
  if (*got < HeaderLen) return errs::errorf("error reading header: %w", errs::New("unexpected EOF"));
  int64_t version = 0;
  int64_t vals[4] = {0, 0, 0, 0};
  if (auto e = scanHeader(std::string_view(buf, sizeof buf), &version, vals)) {
    return errs::errorf("sscanf error: %w", e);
  }
  if (version != CurrentVersion) return errs::errorf("invalid cbuf version[%d]", version);
  Version = uint8_t(version);
  MaxSize = vals[0];
  FileOffset = vals[1];
  StartPos = vals[2];
  EndPos = vals[3];
  // The positions as stored are kept before the clamping below, because repairCutWrap needs them
  // to recognise a wrapped range.
  headerStartPos_ = StartPos;
  headerEndPos_ = EndPos;

  // The region never legitimately grows past MaxSize; bytes beyond it are not data.
  if (MaxSize > 0 && FileDataSize > MaxSize) FileDataSize = MaxSize;
  // A data region shorter than the header claims (a file cut short): clamp in memory only.
  if (FileDataSize == 0) {
    StartPos = FilePosEmpty;
    EndPos = 0;
  } else if (StartPos >= FileDataSize && EndPos >= FileDataSize) {
    StartPos = FilePosEmpty;
    EndPos = 0;
  } else if (StartPos >= FileDataSize && EndPos < FileDataSize) {
    StartPos = 0;
  } else if (StartPos < FileDataSize && EndPos >= FileDataSize) {
    EndPos = FileDataSize - 1;
  }

  // FileOffset must leave room for a full region so logical offsets never overflow.
  bool valid = MaxSize > 0 && FileOffset >= 0 && FileOffset <= INT64_MAX - MaxSize &&
               (StartPos == FilePosEmpty || (StartPos >= 0 && StartPos < MaxSize)) && EndPos >= 0 &&
               EndPos < MaxSize;
  // The check runs after the clamping, so a file that was merely cut short still opens, while
  // positions outside the ring are refused before any chunk is computed from them.
  if (!valid) {
    return errs::errorf(
        "invalid cbuf metadata version[%d] filedatasize[%d] maxsize[%d] fileoffset[%d] startpos[%d] endpos[%d]",
        Version, FileDataSize, MaxSize, FileOffset, StartPos, EndPos);
  }
  return {};
}

errs::Error File::repairCutWrap() {
  // A wrapped range only arises once the region has been filled to MaxSize. With a shorter region
  // the free space found between the end and the start would be empty, and appended bytes would
  // be reported written while going nowhere. The bytes from position 0 on are the newest ones:
  // they lie MaxSize - start past FileOffset, so keep those and drop what the cut lost.
  int64_t start = headerStartPos_, end = headerEndPos_;
  bool wrapped = start >= 0 && end >= 0 && end < start && start < MaxSize;
  // A full region lost nothing, and an empty one has no bytes to keep.
  if (!wrapped || FileDataSize >= MaxSize || FileDataSize == 0) return {};
  // With MaxSize 10, FileOffset 100, start 6 and end 3, positions 6 to 9 hold offsets 100 to 103
  // and positions 0 to 3 hold 104 to 107. If the region is cut to 8 bytes, FileOffset becomes 104
  // and the range 0 to 3.
  FileOffset += MaxSize - start;
  StartPos = 0;
  EndPos = std::min(end, FileDataSize - 1);
  headerStartPos_ = StartPos;
  headerEndPos_ = EndPos;
  return writeMeta();
}

errs::Error File::writeMeta() {
  // Requires the exclusive lock, since a reader holding the shared one could otherwise see a
  // half-written header.
  if (!hasExLock()) throw std::logic_error("cirfile: header write without holding the exclusive lock");
  std::string hdr = headerBytes();
  if (auto e = pwriteAll(hdr.data(), int64_t(hdr.size()), 0)) return errs::errorf("write error: %w", e);
  return {};
}

// Lists the stored bytes from oldest to newest. With a full region of 10, start 7 and end 2 give
// {7, 3} and then {0, 3}.
File::chunkList File::getFileChunks() const {
  if (StartPos == FilePosEmpty) return {};
  if (StartPos <= EndPos) return {{StartPos, EndPos - StartPos + 1}};
  return {{StartPos, FileDataSize - StartPos}, {0, EndPos + 1}};
}

File::chunkList File::getFreeChunks() const {
  if (StartPos == FilePosEmpty) return {{0, MaxSize}};
  // An end just behind the start means a full ring, so emptiness cannot be read from the two
  // positions and has its own mark, FilePosEmpty.
  if (StartPos == EndPos + 1 || (StartPos == 0 && EndPos == MaxSize - 1)) return {};
  if (EndPos < StartPos) return {{EndPos + 1, StartPos - EndPos - 1}};
  chunkList rtn;
  // The tail comes before the front, so that appended bytes follow the newest one and then wrap.
  // With MaxSize 10, start 3 and end 6 this gives {7, 3} and {0, 3}.
  if (EndPos < MaxSize - 1) rtn.push_back({EndPos + 1, MaxSize - EndPos - 1});
  if (StartPos > 0) rtn.push_back({0, StartPos});
  return rtn;
}

int64_t File::totalChunksSize(const chunkList& chunks) {
  int64_t total = 0;
  for (const auto& ch : chunks) total += ch.Len;
  return total;
}

// Drops the first n bytes of a chunk list: {7, 3}, {0, 3} advanced by 4 loses the first chunk and
// one byte of the second, leaving {1, 2}. An n of the total size or more leaves an empty list.
File::chunkList File::advanceChunks(const chunkList& chunks, int64_t n) {
  if (n < 0) throw std::invalid_argument(errs::sprintf("invalid negative offset: %d", n));
  if (n == 0) return chunks;
  chunkList rtn;
  for (const auto& ch : chunks) {
    if (n >= ch.Len) {
      n -= ch.Len;
      continue;
    }
    rtn.push_back({ch.StartPos + n, ch.Len - n});
    n = 0;
  }
  return rtn;
}

errs::Result<ReadResult> File::internalReadNext(int64_t offset, int64_t bufSize) {
  chunkList chunks = getFileChunks();
  int64_t size = totalChunksSize(chunks);
  // Bytes before FileOffset are gone, so the read starts at the oldest one kept. The returned
  // offset tells the caller where the data really begins.
  if (offset < FileOffset) offset = FileOffset;
  // A read at or past the end is no error: it gives no data and the offset where the stream ends
  // now.
  if (offset >= FileOffset + size) return ReadResult{FileOffset + size, {}};
  chunks = advanceChunks(chunks, offset - FileOffset);
  std::string buf(size_t(bufSize), '\0');
  int64_t nread = 0;
  for (const auto& ch : chunks) {
    if (nread >= bufSize) break;
    int64_t want = std::min(ch.Len, bufSize - nread);
    auto got = preadFull(buf.data() + nread, want, HeaderLen + ch.StartPos);
    if (!got) return got.error();
    // The chunks lie inside the size measured by readMeta, so a short read means the file shrank
    // in the meantime.
    if (*got < want) return errs::New("EOF");
    nread += want;
  }
  buf.resize(size_t(nread));
  return ReadResult{offset, std::move(buf)};
}

// Returns fewer than len bytes only at the end of the file; callers decide whether that is an
// error.
errs::Result<int64_t> File::preadFull(char* buf, int64_t len, int64_t fileOff) {
  int64_t got = 0;
  while (got < len) {
    ssize_t n = ::pread(OSFile.get(), buf + got, size_t(len - got), fileOff + got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errs::PathError("read", path_, errno);
    }
    if (n == 0) break;
    got += n;
  }
  return got;
}

// A null data writes len zero bytes, taken from the shared block in pieces of at most kZeroBlock.
errs::Error File::pwriteAll(const char* data, int64_t len, int64_t fileOff) {
  int64_t done = 0;
  while (done < len) {
    size_t want = size_t(len - done);
    const char* src;
    if (data != nullptr) {
      src = data + done;
    } else {
      src = kZeros;
      want = std::min(want, kZeroBlock);
    }
    ssize_t n = ::pwrite(OSFile.get(), src, want, fileOff + done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errs::PathError("write", path_, errno);
    }
    done += n;
  }
  return {};
}

// Fills the chunks in order with data, or with zeros when data is null. The chunks must have room
// for len bytes, which callers arrange first. updatePos is set for appends and clear for
// overwriting bytes that are already counted.
errs::Error File::writeToChunks(const chunkList& chunks, const char* data, int64_t len, bool updatePos) {
  int64_t written = 0;
  for (const auto& ch : chunks) {
    if (written >= len) break;
    if (ch.Len == 0) continue;
    int64_t n = std::min(ch.Len, len - written);
    if (auto e = pwriteAll(data != nullptr ? data + written : nullptr, n, HeaderLen + ch.StartPos)) return e;
    if (updatePos) {
      // Without this, a range that wraps later in the same call would be measured against the old,
      // shorter region.
      FileDataSize = std::max(FileDataSize, ch.StartPos + n);
      if (StartPos == FilePosEmpty) StartPos = ch.StartPos;
      EndPos = ch.StartPos + n - 1;
    }
    written += n;
  }
  return {};
}

// Drops the oldest bytes until n more fit. With MaxSize 10, 8 bytes kept and n of 5, the overflow
// is 3, so StartPos and FileOffset both move on by 3. When n is MaxSize or more nothing old
// survives, yet FileOffset still moves by the full overflow: 8 kept and n of 12 advance it by 10.
errs::Error File::ensureFreeSpace(int64_t n) {
  int64_t kept = totalChunksSize(getFileChunks());
  if (MaxSize - kept >= n) return {};
  int64_t overflow = n + kept - MaxSize;
  if (n < MaxSize) {
    StartPos = (StartPos + overflow) % MaxSize;
  } else {
    StartPos = FilePosEmpty;
    EndPos = 0;
  }
  FileOffset += overflow;
  // Saved before the freed bytes are overwritten, so an interrupted write does not leave a header
  // that still claims them.
  return writeMeta();
}

errs::Error File::internalAppendData(const char* data, int64_t len) {
  if (auto e = ensureFreeSpace(len)) return e;
  if (len >= MaxSize) {
    // Only the last MaxSize bytes can stay. ensureFreeSpace has already moved FileOffset by the
    // full length, so skipping the front keeps the offsets right.
    if (data != nullptr) data += len - MaxSize;
    len = MaxSize;
  }
  if (auto e = writeToChunks(getFreeChunks(), data, len, true)) return e;
  // The new end is stored after the data, so the header does not announce bytes that are not yet
  // written.
  return writeMeta();
}

errs::Result<std::pair<int64_t, int64_t>> File::GetStartOffsetAndSize(const ctx::Context* c) {
  if (auto e = flock(c, FlockShared)) return e;
  auto unlock = fd::Defer([this] { unflock(); });
  if (auto e = readMeta()) return e;
  return std::make_pair(FileOffset, totalChunksSize(getFileChunks()));
}

errs::Result<ReadResult> File::ReadAll(const ctx::Context* c) {
  if (auto e = flock(c, FlockShared)) return e;
  auto unlock = fd::Defer([this] { unflock(); });
  if (auto e = readMeta()) return e;
  // Offset 0 is raised to FileOffset, so this reads everything still kept.
  return internalReadNext(0, totalChunksSize(getFileChunks()));
}

errs::Result<ReadResult> File::ReadAtWithMax(const ctx::Context* c, int64_t offset, int64_t maxSize) {
  if (maxSize < 0) throw std::invalid_argument(errs::sprintf("cirfile: negative read size[%d]", maxSize));
  if (auto e = flock(c, FlockShared)) return e;
  auto unlock = fd::Defer([this] { unflock(); });
  if (auto e = readMeta()) return e;
  // The cap at the stored size keeps a huge maxSize from allocating a huge buffer.
  return internalReadNext(offset, std::min(totalChunksSize(getFileChunks()), maxSize));
}

errs::Error File::WriteAt(const ctx::Context* c, std::string_view dataIn, int64_t writePos) {
  const char* data = dataIn.data();
  int64_t len = int64_t(dataIn.size());
  // The end of the write must stay a representable logical offset.
  if (writePos < 0 || len > INT64_MAX - writePos) return errs::errorf("WriteAt got invalid writePos[%d]", writePos);
  if (auto e = flock(c, FlockExclusive)) return e;
  auto unlock = fd::Defer([this] { unflock(); });
  if (auto e = readMeta()) return e;
  // Must follow readMeta, which supplies the stored positions, and come before the size is taken,
  // since it changes the range and FileOffset.
  if (auto e = repairCutWrap()) return e;
  int64_t size = totalChunksSize(getFileChunks());

  // The part of the write that falls before the kept range is skipped; if that is all of it, the
  // call succeeds without writing.
  if (writePos < FileOffset) {
    int64_t skip = FileOffset - writePos;
    if (len <= skip) return {};
    data += skip;
    len -= skip;
    writePos = FileOffset;
  }
  // A write past the end fills the gap with zeros. With MaxSize 10, FileOffset 0, 4 bytes stored
  // and writePos 20, the gap is 16: ensureFreeSpace moves FileOffset to 10 and empties the ring,
  // then 10 zeros bring the end to 20.
  if (writePos > FileOffset + size) {
    int64_t gap = writePos - FileOffset - size;
    if (auto e = ensureFreeSpace(gap)) return e;
    if (auto e = internalAppendData(nullptr, std::min(gap, MaxSize))) return e;
    size = totalChunksSize(getFileChunks());
  }
  if (writePos < FileOffset || writePos > FileOffset + size) {
    return errs::errorf("invalid writePos, invariant violated writepos[%d] fileoffset[%d] currentsize[%d]", writePos,
                        FileOffset, size);
  }
  // The part that overlaps stored bytes is overwritten in place. No position changes, so a write
  // that ends here needs no new header; the rest is appended.
  if (writePos < FileOffset + size) {
    chunkList chunks = advanceChunks(getFileChunks(), writePos - FileOffset);
    int64_t n = std::min(len, FileOffset + size - writePos);
    if (auto e = writeToChunks(chunks, data, n, false)) return e;
    if (n == len) return {};
    data += n;
    len -= n;
  }
  return internalAppendData(data, len);
}

errs::Result<std::unique_ptr<File>> CreateCirFile(const std::string& fileName, int64_t maxSize) {
  if (maxSize <= 0) return errs::errorf("invalid maxsize[%d]", maxSize);
  struct stat st {};
  if (::stat(fileName.c_str(), &st) == 0) return alreadyExists(fileName);
  if (errno != ENOENT) return errs::errorf("cannot stat: %w", errs::PathError("stat", fileName, errno));
  // Exclusive creation: a file another task made since the check above is never truncated.
  fd::Fd fd(::open(fileName.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
  if (!fd) {
    if (errno == EEXIST) return alreadyExists(fileName);
    return errs::PathError("open", fileName, errno);
  }
  std::unique_ptr<File> f(new File(std::move(fd), fileName));
  f->Version = CurrentVersion;
  f->MaxSize = maxSize;
  f->FileOffset = 0;
  f->StartPos = FilePosEmpty;
  f->EndPos = 0;
  // The null context means that creation does not wait for a lock.
  if (auto e = f->flock(nullptr, FlockExclusive)) return e;
  // The result is held back so that the lock is released before a failure is returned.
  errs::Error werr = f->writeMeta();
  f->unflock();
  if (werr) return werr;
  return f;
}

// Checks only that a header could fit. The header itself is read under the lock by each later
// operation, so a malformed one shows up there.
errs::Result<std::unique_ptr<File>> OpenCirFile(const std::string& fileName) {
  fd::Fd fd(::open(fileName.c_str(), O_RDWR | O_CLOEXEC));
  if (!fd) return errs::PathError("open", fileName, errno);
  std::unique_ptr<File> f(new File(std::move(fd), fileName));
  struct stat st {};
  if (::fstat(f->OSFile.get(), &st) != 0) return errs::PathError("stat", fileName, errno);
  if (st.st_size < HeaderLen) {
    return errs::errorf("invalid cirfile, file length[%d] less than HeaderLen[%d]", int64_t(st.st_size), HeaderLen);
  }
  return f;
}

errs::Result<Stat> StatCirFile(const ctx::Context* c, const std::string& fileName) {
  auto fr = OpenCirFile(fileName);
  if (!fr) return fr.error();
  std::unique_ptr<File> f = std::move(fr).value();
  auto so = f->GetStartOffsetAndSize(c);
  (void)f->Close();  // only read: the read's own result is what counts
  if (!so) return so.error();
  // Version and MaxSize were filled in by the header read inside GetStartOffsetAndSize, so they
  // are valid only after it has succeeded.
  return Stat{fileName, f->Version, f->MaxSize, so->first, so->second};
}

}  // namespace cirfile
