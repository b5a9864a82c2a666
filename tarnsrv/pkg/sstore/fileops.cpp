#include "tarnsrv/pkg/sstore/fileops.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "platform/b64/b64.h"
#include "platform/log/log.h"
#include "tarnsrv/pkg/sstore/screenupdate.h"
#include "tarnsrv/pkg/vnbase/vnbase.h"

namespace sstore {

// Only the creation of a file makes the screen's folder; reading, appending and removing never do,
// so a request that names no screen leaves nothing behind.
errs::Error CreateCmdPtyFile(const ctx::Context&, std::string_view screenId, std::string_view lineId,
                             int64_t maxSize) {
  auto path = vnbase::PtyOutFile(screenId, lineId);
  if (!path.ok()) return path.error();
  auto f = cirfile::CreateCirFile(*path, maxSize);
  if (!f.ok()) return f.error();
  return (*f)->Close();
}

errs::Result<cirfile::Stat> StatCmdPtyFile(const ctx::Context& c, std::string_view screenId, std::string_view lineId) {
  auto path = vnbase::PtyOutFilePath(screenId, lineId);
  if (!path.ok()) return path.error();
  return cirfile::StatCirFile(&c, *path);
}

errs::Result<std::shared_ptr<PtyDataUpdate>> AppendToCmdPtyBlob(const ctx::Context& c, std::string_view screenId,
                                                                 std::string_view lineId, std::string_view data,
                                                                 int64_t pos) {
  return AppendToCmdPtyBlob64(c, screenId, lineId, data, std::string(), pos);
}

errs::Result<std::shared_ptr<PtyDataUpdate>> AppendToCmdPtyBlob64(const ctx::Context& c, std::string_view screenId,
                                                                   std::string_view lineId, std::string_view data,
                                                                   std::string data64, int64_t pos) {
  if (screenId.empty()) return errs::New("cannot append to PtyBlob, screenid is not set");
  if (pos < 0) return errs::errorf("invalid seek pos '%d' in AppendToCmdPtyBlob", pos);
  auto path = vnbase::PtyOutFilePath(screenId, lineId);
  if (!path.ok()) return path.error();
  {
    auto f = cirfile::OpenCirFile(*path);
    if (!f.ok()) return f.error();
    // The file (and its lock) is let go before the web-share transaction below.
    errs::Error werr = (*f)->WriteAt(&c, data, pos);
    (void)(*f)->Close();  // the write's own result is what counts: the close only lets go of the lock
    if (werr) return werr;
  }
  auto update = std::make_shared<PtyDataUpdate>();
  update->ScreenId = std::string(screenId);
  update->LineId = std::string(lineId);
  update->PtyPos = pos;
  // The text of the wrong length is no encoding of data: encoded afresh rather than trusted.
  if (data64.size() == b64::EncodedLen(data.size()) && !data.empty())
    update->PtyData64 = std::move(data64);
  else
    update->PtyData64 = b64::Encode(data);
  update->PtyDataLen = static_cast<int64_t>(data.size());
  if (errs::Error e = MaybeInsertPtyPosUpdate(c, screenId, lineId)) {
    tlog::Printf("error inserting ptypos update %s/%s: %v\n", screenId, lineId, e);
  }
  return update;
}

errs::Result<cirfile::ReadResult> ReadFullPtyOutFile(const ctx::Context& c, std::string_view screenId,
                                                     std::string_view lineId) {
  auto path = vnbase::PtyOutFilePath(screenId, lineId);
  if (!path.ok()) return path.error();
  auto f = cirfile::OpenCirFile(*path);
  if (!f.ok()) return f.error();
  auto r = (*f)->ReadAll(&c);
  (void)(*f)->Close();  // only read: the read's own result is what counts
  return r;
}

errs::Result<cirfile::ReadResult> ReadPtyOutFile(const ctx::Context& c, std::string_view screenId,
                                                 std::string_view lineId, int64_t offset, int64_t maxSize) {
  auto path = vnbase::PtyOutFilePath(screenId, lineId);
  if (!path.ok()) return path.error();
  auto f = cirfile::OpenCirFile(*path);
  if (!f.ok()) return f.error();
  auto r = (*f)->ReadAtWithMax(&c, offset, maxSize);
  (void)(*f)->Close();  // only read: the read's own result is what counts
  return r;
}

errs::Error DeletePtyOutFile(const ctx::Context&, std::string_view screenId, std::string_view lineId) {
  auto path = vnbase::PtyOutFilePath(screenId, lineId);
  if (!path.ok()) return path.error();
  if (::unlink(path->c_str()) != 0 && errno != ENOENT) return errs::PathError("remove", *path, errno);
  return {};
}

errs::Error DeleteScreenDir(const ctx::Context&, std::string_view screenId) {
  auto dir = vnbase::ScreenDirPath(screenId);
  if (!dir.ok()) return errs::errorf("error getting screendir: %w", dir.error());
  tlog::Printf("remove-all %s\n", *dir);
  std::error_code ec;
  std::filesystem::remove_all(*dir, ec);
  // Forgotten after the removal: a folder remembered while it was being removed would otherwise
  // be handed out again, and a purged screen's id must not keep a path that is gone.
  vnbase::ForgetScreenDir(screenId);
  if (ec) return errs::PathError("unlinkat", *dir, ec.value());
  return {};
}

std::pair<SessionDiskSizeType, errs::Error> SessionDiskSize(std::string_view sessionId) {
  auto dir = vnbase::EnsureSessionDir(sessionId);
  if (!dir.ok()) return {SessionDiskSizeType{}, dir.error()};
  return directorySize(*dir);
}

std::pair<SessionDiskSizeType, errs::Error> directorySize(const std::string& dir) {
  SessionDiskSizeType rtn;
  rtn.Location = dir;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return {rtn, errs::PathError("open", dir, errno)};
  int dfd = ::dirfd(d);
  errs::Error err;
  while (true) {
    errno = 0;
    struct dirent* e = ::readdir(d);
    if (!e) {
      if (errno != 0) err = errs::PathError("readdirent", dir, errno);
      break;
    }
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    if (::fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISDIR(st.st_mode)) {
      rtn.ErrorCount++;
      continue;
    }
    rtn.NumFiles++;
    rtn.TotalSize += static_cast<int64_t>(st.st_size);
  }
  ::closedir(d);
  if (err) return {SessionDiskSizeType{0, 0, 0, dir}, err};
  return {rtn, {}};
}

}  // namespace sstore
