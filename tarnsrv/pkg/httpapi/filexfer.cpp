// The file routes: "/api/read-file" streams a file of a remote to the front end, "/api/write-file"
// writes an uploaded file to a remote. Both find the remote and the working folder through the
// command of a screen's line.
//
// A read answers 200 only when every byte of the file arrived: the status is decided after the
// stream ends, so an editor can never receive (and save back) a cut-off file. A missing path or
// a folder answers 200 with no bytes, its file information telling which. A write sends whole
// pieces and stops at the first failure or when the request ends, telling the agent with an error
// piece so the target file keeps its old content.

#include <re2/re2.h>

#include <chrono>
#include <vector>

#include "platform/b64/b64.h"
#include "platform/json/json.h"
#include "platform/log/log.h"
#include "platform/uuid/uuid.h"
#include "tarnsrv/pkg/cmdrunner/viewcmds.h"
#include "tarnsrv/pkg/httpapi/api.h"
#include "tarnsrv/pkg/httpapi/multipart.h"
#include "tarnsrv/pkg/remote/readfile.h"
#include "tarnsrv/pkg/remote/remote.h"
#include "tarnsrv/pkg/sstore/lines.h"

namespace httpapi {

namespace {

// One piece of a write, and the pause after each full one.
constexpr size_t WriteFilePieceSize = 16384;
constexpr auto WriteFilePiecePause = std::chrono::milliseconds(10);

const re2::RE2& ContentTypeHeaderValidRe() {
  static const re2::RE2 re(R"(\w+/[\w.+\-]+)");
  return re;
}

// The message of a read that failed (the request answers 500 with it).
std::string readFailure(const remote::RemoteFileRead& r) {
  using Fail = remote::RemoteFileRead::Fail;
  switch (r.fail) {
    case Fail::None:
      break;
    case Fail::Send:
      return errs::sprintf("error trying to stream file: %v", r.cause);
    case Fail::Response:
      return errs::sprintf("error getting streamfile response: %v", r.cause);
    case Fail::PacketType:
      return errs::sprintf("bad response packet type: %s", r.detail);
    case Fail::ErrorText:
      return errs::sprintf("error response: %s", r.detail);
    case Fail::NoInfo:
      return "error response: no file info";
    case Fail::TooLarge:
      return errs::sprintf("file too large: %d bytes (at most %d)", r.info->Size, cmdrunner::MaxReadFileSize);
    case Fail::Data:
      return errs::sprintf("error in read-file while getting data: %v", r.cause);
    case Fail::DataType:
      return errs::sprintf("error in read-file, invalid data packet type: %s", r.detail);
    case Fail::DataError:
      return errs::sprintf("in read-file, data packet error: %s", r.detail);
    case Fail::Changed:
      return errs::sprintf("in read-file, read %d bytes but the file has %d (changed while reading)", r.data.size(),
                           r.info->Size);
  }
  return "";
}

// Sends the upload as pieces of the write request; the message of the first failure, if any.
errs::Error sendFilePieces(const ctx::Context& c, remote::SkiffProc& proc, const std::string& reqId, FormFile& data) {
  std::vector<char> buf(WriteFilePieceSize);
  auto abort = [&](const errs::Error& why) {
    // Best effort: the agent drops the partial file on an error piece.
    auto epk = packet::MakeFileDataPacket(reqId);
    epk->Error = why.message();
    if (auto e = proc.SendFileData(epk)) tlog::Printf("[error] write-file cannot abort the write: %v\n", e);
    return why;
  };
  for (;;) {
    size_t got = 0;
    bool eof = false;
    while (got < buf.size()) {
      auto n = data.Read(buf.data() + got, buf.size() - got);
      if (!n.ok()) return abort(errs::errorf("error reading file data: %v", n.error()));
      if (*n == 0) {
        eof = true;
        break;
      }
      got += *n;
    }
    if (auto e = c.err()) return abort(errs::errorf("error sending file data: %v", e));
    auto dpk = packet::MakeFileDataPacket(reqId);
    dpk->Data = std::string(buf.data(), got);
    dpk->Eof = eof;
    if (auto e = proc.SendFileData(dpk)) return abort(errs::errorf("error sending file data: %v", e));
    if (eof) return {};
    if (auto e = c.sleep(WriteFilePiecePause)) return abort(errs::errorf("error sending file data: %v", e));
  }
}

void handleWriteFile(const ctx::Context& c, const Request& req, Response& res) {
  auto form = parseWriteFileParams(req);
  if (!form.ok()) return WriteJsonError(res, errs::errorf("error parsing multipart form params: %w", form.error()));
  const auto& params = form->Params;
  if (params.ScreenId.empty() || params.LineId.empty() || params.Path.empty()) {
    return WriteJsonError(res, errs::New("invalid params, must set screenid, lineid, and path"));
  }
  if (auto u = uuid::Parse(params.ScreenId); !u) return WriteJsonError(res, errs::errorf("invalid screenid: %v", u.error()));
  if (auto u = uuid::Parse(params.LineId); !u) return WriteJsonError(res, errs::errorf("invalid lineid: %v", u.error()));
  auto [line, cmd, err] = sstore::GetLineCmdByLineId(c, params.ScreenId, params.LineId);
  if (err) return WriteJsonError(res, errs::errorf("cannot retrieve line/cmd: %v", err));
  if (!cmd) return WriteJsonError(res, errs::New("line not found"));
  if (cmd->Remote.RemoteId.empty()) return WriteJsonError(res, errs::New("invalid line, no remote"));
  auto proc = remote::GetRemoteById(cmd->Remote.RemoteId);
  if (!proc) return WriteJsonError(res, errs::New("invalid line, cannot resolve remote"));
  auto fullPath = cmdrunner::remoteFilePath(proc->GetRemoteRuntimeState(), cmdrunner::feStateCwd(cmd->FeState),
                                            params.Path);
  if (!fullPath.ok()) return WriteJsonError(res, errs::errorf("error expanding homedir: %v", fullPath.error()));
  auto wpk = packet::MakeWriteFilePacket();
  wpk->ReqId = uuid::NewV4();
  wpk->UseTemp = params.UseTemp;
  wpk->Path = *fullPath;
  // The handle owns the registration: every way out below closes it.
  auto iter = proc->PacketRpcIter(c, wpk);
  if (!iter.ok()) return WriteJsonError(res, errs::errorf("error: %v", iter.error()));
  auto ready = iter->Next(c);
  if (!ready.ok()) return WriteJsonError(res, errs::errorf("error while getting ready response: %w", ready.error()));
  if (!*ready) return WriteJsonError(res, errs::errorf("error while getting ready response: %w", packet::Err(nullptr)));
  auto rpk = std::dynamic_pointer_cast<packet::WriteFileReadyPacketType>(*ready);
  if (!rpk) {
    return WriteJsonError(res, errs::errorf("bad ready packet received: %s", remote::PacketTypeName(ready->get())));
  }
  if (!rpk->Error.empty()) return WriteJsonError(res, errs::errorf("ready error: %s", rpk->Error));
  if (auto e = sendFilePieces(c, *proc, wpk->ReqId, *form->Data)) {
    // The agent answers the error piece with its done packet; taken here while the request
    // lives, so it does not land in the connection's main queue.
    cmdrunner::drainStream(c, *iter);
    return WriteJsonError(res, e);
  }
  auto done = iter->Next(c);
  if (!done.ok()) return WriteJsonError(res, errs::errorf("error while getting done response: %w", done.error()));
  if (!*done) return WriteJsonError(res, errs::errorf("error while getting done response: %w", packet::Err(nullptr)));
  auto dpk = std::dynamic_pointer_cast<packet::WriteFileDonePacketType>(*done);
  if (!dpk) return WriteJsonError(res, errs::errorf("bad done packet received: %s",
                                                    remote::PacketTypeName(done->get())));
  if (!dpk->Error.empty()) return WriteJsonError(res, errs::errorf("dne error: %s", dpk->Error));
  WriteJsonSuccess(res);
}

}  // namespace

void HandleReadFile(const ctx::Context& c, const Request& req, Response& res) {
  std::string screenId = req.QueryValue("screenid");
  std::string lineId = req.QueryValue("lineid");
  std::string path = req.QueryValue("path");
  std::string mimeType = req.QueryValue("mimetype");
  if (screenId.empty() || lineId.empty()) return plainError(res, "must specify sessionid, screenid, and lineid");
  if (path.empty()) return plainError(res, "must specify path");
  if (auto u = uuid::Parse(screenId); !u) return plainError(res, errs::sprintf("invalid screenid: %v", u.error()));
  if (auto u = uuid::Parse(lineId); !u) return plainError(res, errs::sprintf("invalid lineid: %v", u.error()));
  if (mimeType.empty()) mimeType = "application/octet-stream";
  if (!re2::RE2::FullMatch(mimeType, ContentTypeHeaderValidRe())) return plainError(res, "invalid mimetype specified");
  auto [line, cmd, err] = sstore::GetLineCmdByLineId(c, screenId, lineId);
  if (err) return plainError(res, errs::sprintf("invalid lineid: %v", err));
  if (!cmd) return plainError(res, "invalid line, no cmd");
  if (cmd->Remote.RemoteId.empty()) return plainError(res, "invalid line, no remote");
  auto proc = remote::GetRemoteById(cmd->Remote.RemoteId);
  if (!proc) return plainError(res, "invalid line, cannot resolve remote");
  auto fullPath = cmdrunner::remoteFilePath(proc->GetRemoteRuntimeState(), cmdrunner::feStateCwd(cmd->FeState), path);
  // The one failure of this route that is answered in the JSON envelope.
  if (!fullPath.ok()) return WriteJsonError(res, errs::errorf("error expanding homedir: %v", fullPath.error()));
  auto r = remote::ReadRemoteFile(c, *proc, *fullPath, cmdrunner::MaxReadFileSize);
  if (r.fail != remote::RemoteFileRead::Fail::None) {
    std::string msg = readFailure(r);
    tlog::Printf("%s\n", msg);
    return plainError(res, msg);
  }
  // A missing path or a folder is no failure: the information says so and the body is empty
  // (the front end opens an editor on a new file from "notfound").
  json::Writer w;
  w.val(r.info);
  res.SetHeader("X-FileInfo", b64::Encode(w.str()));
  res.SetHeader("Content-Type", mimeType);
  res.Status = 200;
  res.Body = std::move(r.data);
}

void HandleWriteFile(const ctx::Context& c, const Request& req, Response& res) {
  res.SetHeader("Cache-Control", "no-cache");
  if (auto what = recoverRoute("write-file", res, [&] { handleWriteFile(c, req, res); })) {
    res.SetHeader("Cache-Control", "no-cache");
    WriteJsonError(res, errs::errorf("panic: %v", *what));
  }
}

}  // namespace httpapi
