// File transfers: the "streamfile", "writefile" and "filedata" packets.
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>
#include <vector>

#include "platform/ctx/ctx.h"
#include "platform/proc/proc.h"
#include "tarnshell/cmd/skiff/agent.h"
#include "tarnshell/cmd/skiff/sysutil.h"

namespace skiff {

void Agent::handleStreamFile(const std::shared_ptr<packet::StreamFilePacketType>& pk) {
  auto resp = std::make_shared<packet::StreamFileResponseType>();
  resp->RespId = pk->ReqId;
  auto failResp = [&](const std::string& e) {
    resp->Done = true;
    resp->Error = e;
    send(resp);
  };
  if (pk->Path.empty() || pk->Path[0] != '/') return failResp(errs::sprintf("path %q is not absolute", pk->Path));
  if (pk->ByteRange && !pk->ByteRange->empty()) return failResp("byterange is not supported");
  packet::FileInfo info;
  size_t slash = pk->Path.find_last_of('/');
  info.Name = slash == std::string::npos || slash + 1 == pk->Path.size() ? pk->Path : pk->Path.substr(slash + 1);
  struct stat st;
  if (::stat(pk->Path.c_str(), &st) != 0) {
    if (errno != ENOENT) return failResp(errs::sprintf("cannot stat %s: %s", pk->Path, errnoText(errno)));
    info.NotFound = true;
    resp->Info = info;
    resp->Done = true;
    return send(resp);
  }
  info.Size = st.st_size;
  info.ModTs = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
  info.IsDir = S_ISDIR(st.st_mode);
  info.Perm = st.st_mode & 0777;
  resp->Info = info;
  if (pk->StatOnly || info.IsDir) {
    resp->Done = true;
    return send(resp);
  }
  proc::Fd fd(::open(pk->Path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return failResp(errs::sprintf("cannot open %s: %s", pk->Path, errnoText(errno)));
  send(resp);
  {
    std::lock_guard<std::mutex> lk(m_);
    tasks_++;
  }
  auto fdp = std::make_shared<proc::Fd>(std::move(fd));
  std::string reqId = pk->ReqId;
  std::thread([this, fdp, reqId] {
    ctx::RunGuarded("skiff streamfile", [&] {
      std::vector<char> buf(StreamFileChunkSize);
      for (;;) {
        auto fdata = packet::MakeFileDataPacket(reqId);
        size_t got = 0;
        bool eof = false;
        while (got < buf.size()) {
          ssize_t n = ::read(fdp->get(), buf.data() + got, buf.size() - got);
          if (n < 0 && errno == EINTR) continue;
          if (n < 0) {
            fdata->Error = errs::sprintf("error reading file: %s", errnoText(errno));
            break;
          }
          if (n == 0) {
            eof = true;
            break;
          }
          got += static_cast<size_t>(n);
        }
        fdata->Data = std::string(buf.data(), got);
        fdata->Eof = eof && fdata->Error.empty();
        bool last = eof || !fdata->Error.empty();
        send(fdata);
        if (last) break;
      }
    });
    std::lock_guard<std::mutex> lk(m_);
    tasks_--;
    cv_.notify_all();
  }).detach();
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
  PendingWrite w;
  w.path = pk->Path;
  struct stat st;
  bool exists = ::stat(pk->Path.c_str(), &st) == 0;
  if (exists && S_ISDIR(st.st_mode)) return fail(errs::sprintf("cannot write %s: is a directory", pk->Path));
  if (pk->UseTemp) {
    // Write beside the file, then rename over it: readers never see a half-written file.
    size_t slash = pk->Path.find_last_of('/');
    std::string dir = pk->Path.substr(0, slash == 0 ? 1 : slash);
    std::string base = pk->Path.substr(slash + 1);
    std::string tmpl = (dir == "/" ? "" : dir) + "/." + base + ".skiff-XXXXXX";
    int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
    if (fd < 0) return fail(errs::sprintf("cannot create temp file in %s: %s", dir, errnoText(errno)));
    ::fchmod(fd, exists ? (st.st_mode & 07777) : (0666 & ~umask_));
    w.fd = fd;
    w.tmpPath = tmpl;
  } else {
    w.fd = ::open(pk->Path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (w.fd < 0) return fail(errs::sprintf("cannot open %s: %s", pk->Path, errnoText(errno)));
  }
  writes_[pk->ReqId] = std::move(w);
  send(ready);
}

void Agent::handleFileData(const std::shared_ptr<packet::FileDataPacketType>& pk) {
  auto it = writes_.find(pk->RespId);
  if (it == writes_.end()) return;
  PendingWrite& w = it->second;
  if (!pk->Error.empty() && w.err.empty()) w.err = "write aborted: " + pk->Error;
  if (w.err.empty() && pk->Data && !pk->Data->empty()) {
    if (errs::Error e = proc::WriteAll(w.fd, *pk->Data)) w.err = errs::sprintf("error writing %s: %v", w.path, e);
  }
  if (!pk->Eof && pk->Error.empty()) return;
  if (w.err.empty() && ::fsync(w.fd) != 0 && errno != EINVAL)
    w.err = errs::sprintf("error writing %s: %s", w.path, errnoText(errno));
  if (::close(w.fd) != 0 && w.err.empty()) w.err = errs::sprintf("error closing %s: %s", w.path, errnoText(errno));
  if (!w.tmpPath.empty()) {
    if (w.err.empty() && ::rename(w.tmpPath.c_str(), w.path.c_str()) != 0)
      w.err = errs::sprintf("cannot rename temp file to %s: %s", w.path, errnoText(errno));
    if (!w.err.empty()) ::unlink(w.tmpPath.c_str());
  }
  auto done = std::make_shared<packet::WriteFileDonePacketType>();
  done->RespId = pk->RespId;
  done->Error = w.err;
  writes_.erase(it);
  send(done);
}

}  // namespace skiff
