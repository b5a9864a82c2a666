// Command output files: each command's terminal output in a circular file named after its screen
// and line ("<screen folder>/<lineid>.ptyout.cf"). Every operation opens its own file; the
// circular file's advisory lock (shared for reads, exclusive for appends) is what tasks share.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "platform/ctx/ctx.h"
#include "platform/errs/errs.h"
#include "tarnshell/pkg/cirfile/cirfile.h"
#include "tarnsrv/pkg/sstore/updatebus.h"

namespace sstore {

// Creates the command's empty output file with the given maximum size ("file[%s] already
// exists" when it is there).
errs::Error CreateCmdPtyFile(const ctx::Context& c, std::string_view screenId, std::string_view lineId,
                             int64_t maxSize);
errs::Result<cirfile::Stat> StatCmdPtyFile(const ctx::Context& c, std::string_view screenId, std::string_view lineId);
// Writes data at the logical position pos and gives the output update for it (the caller
// publishes it). Queues a web-share position update for shared screens; its failure is only
// logged.
errs::Result<std::shared_ptr<PtyDataUpdate>> AppendToCmdPtyBlob(const ctx::Context& c, std::string_view screenId,
                                                                 std::string_view lineId, std::string_view data,
                                                                 int64_t pos);
// The same for bytes that arrived as Base64: data64 is their canonical encoding (what b64::Decode
// accepts, and gave data from), and the update takes it as it is instead of encoding data again.
errs::Result<std::shared_ptr<PtyDataUpdate>> AppendToCmdPtyBlob64(const ctx::Context& c, std::string_view screenId,
                                                                   std::string_view lineId, std::string_view data,
                                                                   std::string data64, int64_t pos);
// Every kept byte and the logical offset of the first. A missing file fails with the system's
// not-found error (errs::ErrNotExist as its cause).
errs::Result<cirfile::ReadResult> ReadFullPtyOutFile(const ctx::Context& c, std::string_view screenId,
                                                     std::string_view lineId);
// At most maxSize bytes from offset on (from the oldest kept byte when offset was dropped).
errs::Result<cirfile::ReadResult> ReadPtyOutFile(const ctx::Context& c, std::string_view screenId,
                                                 std::string_view lineId, int64_t offset, int64_t maxSize);
// A file that does not exist counts as removed.
errs::Error DeletePtyOutFile(const ctx::Context& c, std::string_view screenId, std::string_view lineId);
// Removes the screen's folder with everything inside.
errs::Error DeleteScreenDir(const ctx::Context& c, std::string_view screenId);

// The files of one folder: its members carry no JSON keys of their own.
struct SessionDiskSizeType {
  int64_t NumFiles = 0;
  int64_t TotalSize = 0;
  int64_t ErrorCount = 0;
  std::string Location;
  static constexpr auto Fields() {
    using R = SessionDiskSizeType;
    return std::make_tuple(Field("NumFiles", &R::NumFiles).nocol(), Field("TotalSize", &R::TotalSize).nocol(),
                           Field("ErrorCount", &R::ErrorCount).nocol(), Field("Location", &R::Location).nocol());
  }
};

// The size of the session's older folder (made when missing).
std::pair<SessionDiskSizeType, errs::Error> SessionDiskSize(std::string_view sessionId);
// One level of dir: every plain file counted with its size; a sub-folder, or a file whose
// details cannot be read, counts as an error. A listing failure gives only the folder and the
// failure.
std::pair<SessionDiskSizeType, errs::Error> directorySize(const std::string& dir);

}  // namespace sstore
