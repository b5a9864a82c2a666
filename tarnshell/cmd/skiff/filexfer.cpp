// File transfers: the "streamfile", "writefile" and "filedata" packets.
//
// Paths are opened without blocking (a FIFO with no peer would otherwise stop the dispatch
// thread inside open) and then checked on the descriptor: data moves only to and from regular
// files. A streamed file is read on a task of its own; written data arrives in order on the
// dispatch thread and goes straight into a regular file.
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "platform/ctx/ctx.h"
#include "platform/proc/proc.h"
#include "tarnshell/cmd/skiff/agent.h"
#include "tarnshell/cmd/skiff/sysutil.h"

namespace skiff {

namespace {

std::string kindOf(mode_t m) {
  if (S_ISDIR(m)) return "a directory";
  if (S_ISFIFO(m)) return "a named pipe";
  if (S_ISCHR(m)) return "a character device";
  if (S_ISBLK(m)) return "a block device";
  if (S_ISSOCK(m)) return "a socket";
  return "not a regular file";
}

// "<what> <path>: it is a named pipe, not a regular file".
std::string notRegular(std::string_view what, const std::string& path, mode_t m) {
  return errs::sprintf("%s %s: it is %s, not a regular file", what, path, kindOf(m));
}

// Clears O_NONBLOCK again: it only had to keep open() from waiting.
void setBlocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK); }

}  // namespace

void Agent::handleStreamFile(const std::shared_ptr<packet::StreamFilePacketType>& pk) {
  auto resp = std::make_shared<packet::StreamFileResponseType>();
  resp->RespId = pk->ReqId;
  auto failResp = [&](const std::string& e) {
    resp->Done = true;
    resp->Error = e;
    send(resp);
  };
  if (pk->Path.empty() || pk->Path[0] != '/') return failResp(errs::sprintf("path %q is not absolute", pk->Path));
  // The range bounds what is read and sent: a reader that wants a part of a file (or refuses a
  // file past its bound) never makes the agent read the rest.
  int64_t start = 0, end = -1;  // end -1: to the end of the file
  if (pk->ByteRange && !pk->ByteRange->empty()) {
    const auto& r = *pk->ByteRange;
    if (r.size() != 2 || r[0] < 0 || r[1] < r[0]) {
      std::string text;
      for (size_t i = 0; i < r.size(); i++) text += (i ? "," : "") + std::to_string(r[i]);
      return failResp(errs::sprintf("invalid byterange [%s]: want [start,end] with 0 <= start <= end", text));
    }
    start = r[0];
    end = r[1];
  }
  packet::FileInfo info;
  size_t slash = pk->Path.find_last_of('/');
  info.Name = slash == std::string::npos || slash + 1 == pk->Path.size() ? pk->Path : pk->Path.substr(slash + 1);
  auto fill = [&](const struct stat& st) {
    info.Size = st.st_size;
    info.ModTs = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
    info.IsDir = S_ISDIR(st.st_mode);
    info.Perm = st.st_mode & 0777;
  };
  struct stat st;
  if (::stat(pk->Path.c_str(), &st) != 0) {
    if (errno != ENOENT) return failResp(errs::sprintf("cannot stat %s: %s", pk->Path, errs::SysText(errno)));
    info.NotFound = true;
    resp->Info = info;
    resp->Done = true;
    return send(resp);
  }
  fill(st);
  resp->Info = info;
  if (pk->StatOnly || info.IsDir) {
    resp->Done = true;
    return send(resp);
  }
  // A pipe or a device has no end to stream to (or would block the reader): only files.
  if (!S_ISREG(st.st_mode)) return failResp(notRegular("cannot stream", pk->Path, st.st_mode));
  proc::Fd fd(::open(pk->Path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd) return failResp(errs::sprintf("cannot open %s: %s", pk->Path, errs::SysText(errno)));
  // The path may have changed between stat and open.
  if (::fstat(fd.get(), &st) != 0) return failResp(errs::sprintf("cannot stat %s: %s", pk->Path, errs::SysText(errno)));
  if (!S_ISREG(st.st_mode)) return failResp(notRegular("cannot stream", pk->Path, st.st_mode));
  setBlocking(fd.get());
  fill(st);
  resp->Info = info;
  send(resp);
  auto fdp = std::make_shared<proc::Fd>(std::move(fd));
  errs::Error started = tasks_.Go("skiff streamfile", [self = shared_from_this(), reqId = pk->ReqId, fdp, start, end] {
    self->streamFile(reqId, std::move(*fdp), start, end);
  });
  if (started) {
    // The reader waits for data: end its stream with the failure.
    auto fdata = packet::MakeFileDataPacket(pk->ReqId);
    fdata->Error = errs::sprintf("cannot stream file: %v", started);
    (void)sendCtx(life_, fdata);  // a closed output means the server is gone: nobody is left to tell
  }
}

void Agent::streamFile(const std::string& reqId, proc::Fd fd, int64_t start, int64_t end) {
  std::vector<char> buf(StreamFileChunkSize);
  // Bytes left to send; -1 for no bound.
  int64_t left = end < 0 ? -1 : end - start;
  if (start > 0 && ::lseek(fd.get(), start, SEEK_SET) < 0) {
    auto fdata = packet::MakeFileDataPacket(reqId);
    fdata->Error = errs::sprintf("error reading file: %s", errs::SysText(errno));
    (void)sendCtx(life_, fdata);  // a closed output means the server is gone: nobody is left to tell
    return;
  }
  for (;;) {
    auto fdata = packet::MakeFileDataPacket(reqId);
    size_t want = buf.size();
    if (left >= 0 && static_cast<uint64_t>(left) < want) want = static_cast<size_t>(left);
    size_t got = 0;
    bool eof = left == 0;
    while (got < want) {
      ssize_t n = ::read(fd.get(), buf.data() + got, want - got);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        fdata->Error = errs::sprintf("error reading file: %s", errs::SysText(errno));
        break;
      }
      if (n == 0) {
        eof = true;
        break;
      }
      got += static_cast<size_t>(n);
    }
    if (left > 0) {
      left -= static_cast<int64_t>(got);
      if (left == 0) eof = true;
    }
    fdata->Data = std::string(buf.data(), got);
    fdata->Eof = eof && fdata->Error.empty();
    bool last = eof || !fdata->Error.empty();
    // A send that fails (the agent shuts down, the server is gone) ends the stream: nobody is
    // left to read the rest.
    if (sendCtx(life_, fdata) || last) return;
  }
}

void Agent::handleWriteFile(const std::shared_ptr<packet::WriteFilePacketType>& pk) {
  auto ready = std::make_shared<packet::WriteFileReadyPacketType>();
  ready->RespId = pk->ReqId;
  auto fail = [&](const std::string& e) {
    ready->Error = e;
    send(ready);
  };
  if (pk->Path.empty() || pk->Path[0] != '/') return fail(errs::sprintf("path %q is not absolute", pk->Path));
  if (writes_.count(pk->ReqId)) return fail("duplicate writefile request");
  auto w = std::make_unique<PendingWrite>();
  w->path = pk->Path;
  struct stat st;
  bool exists = ::stat(pk->Path.c_str(), &st) == 0;
  if (exists && S_ISDIR(st.st_mode)) return fail(errs::sprintf("cannot write %s: is a directory", pk->Path));
  if (exists && !S_ISREG(st.st_mode)) return fail(notRegular("cannot write", pk->Path, st.st_mode));
  if (pk->UseTemp) {
    // Write beside the file, then rename over it: readers never see a half-written file.
    size_t slash = pk->Path.find_last_of('/');
    std::string dir = pk->Path.substr(0, slash == 0 ? 1 : slash);
    std::string base = pk->Path.substr(slash + 1);
    std::string tmpl = (dir == "/" ? "" : dir) + "/." + base + ".skiff-XXXXXX";
    w->fd.reset(::mkostemp(tmpl.data(), O_CLOEXEC));
    if (!w->fd) return fail(errs::sprintf("cannot create temp file in %s: %s", dir, errs::SysText(errno)));
    ::fchmod(w->fd.get(), exists ? (st.st_mode & 07777) : (0666 & ~umask_));
    w->tmpPath = tmpl;
  } else {
    // Not truncated until it is known to be a regular file: opening a pipe or a device must
    // neither block nor touch it.
    w->fd.reset(::open(pk->Path.c_str(), O_WRONLY | O_CREAT | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0666));
    if (!w->fd) return fail(errs::sprintf("cannot open %s: %s", pk->Path, errs::SysText(errno)));
    if (::fstat(w->fd.get(), &st) != 0) return fail(errs::sprintf("cannot stat %s: %s", pk->Path, errs::SysText(errno)));
    if (!S_ISREG(st.st_mode)) return fail(notRegular("cannot write", pk->Path, st.st_mode));
    setBlocking(w->fd.get());
    if (::ftruncate(w->fd.get(), 0) != 0)
      return fail(errs::sprintf("cannot truncate %s: %s", pk->Path, errs::SysText(errno)));
  }
  writes_[pk->ReqId] = std::move(w);
  send(ready);
}

void Agent::handleFileData(const std::shared_ptr<packet::FileDataPacketType>& pk) {
  auto it = writes_.find(pk->RespId);
  if (it == writes_.end()) return;
  PendingWrite& w = *it->second;
  if (!pk->Error.empty() && w.err.empty()) w.err = "write aborted: " + pk->Error;
  if (w.err.empty() && pk->Data && !pk->Data->empty()) {
    if (errs::Error e = proc::WriteAll(w.fd.get(), *pk->Data)) w.err = errs::sprintf("error writing %s: %v", w.path, e);
  }
  if (!pk->Eof && pk->Error.empty()) return;
  if (w.err.empty() && ::fsync(w.fd.get()) != 0 && errno != EINVAL)
    w.err = errs::sprintf("error writing %s: %s", w.path, errs::SysText(errno));
  if (::close(w.fd.release()) != 0 && w.err.empty())
    w.err = errs::sprintf("error closing %s: %s", w.path, errs::SysText(errno));
  if (!w.tmpPath.empty() && w.err.empty() && ::rename(w.tmpPath.c_str(), w.path.c_str()) == 0) w.tmpPath.clear();
  if (!w.tmpPath.empty() && w.err.empty())
    w.err = errs::sprintf("cannot rename temp file to %s: %s", w.path, errs::SysText(errno));
  endWrite(pk->RespId, w.err);
}

void Agent::abandonWrites() {
  for (auto& [id, w] : writes_) w->abandon();
  writes_.clear();
}

void PendingWrite::abandon() {
  fd.reset();
  if (!tmpPath.empty()) ::unlink(tmpPath.c_str());
  tmpPath.clear();
}

void Agent::endWrite(const std::string& reqId, std::string err) {
  auto it = writes_.find(reqId);
  if (it == writes_.end()) return;
  it->second->abandon();
  writes_.erase(it);
  auto done = std::make_shared<packet::WriteFileDonePacketType>();
  done->RespId = reqId;
  done->Error = std::move(err);
  send(done);
}

}  // namespace skiff
