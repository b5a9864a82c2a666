// The file routes: "/api/read-file" streams a file of a remote to the front end, "/api/write-file"
// writes an uploaded file to a remote. Both find the remote and the working folder through the
// command of a screen's line.
//
// A read answers 200 only when every byte of the file arrived: the status is decided after the
// stream ends, so an editor can never receive (and save back) a cut-off file. A missing path or
// a folder answers 200 with no bytes, its file information telling which. A write sends whole
// pieces and stops at the first failure, telling the agent with an error piece so that a
// temporary file is dropped. A write still sending when its request ends (answered "Timeout")
// goes on to the end on a task of the process, so the agent completes the file; the shutdown
// cuts such a write off the same way as a failure.

#include <re2/re2.h>

#include <chrono>
#include <memory>
#include <vector>

#include "platform/b64/b64.h"
#include "platform/json/json.h"
#include "platform/log/log.h"
#include "platform/tsa/thread_annotations.h"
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
// Writes that go on after their requests ended, at most at once, and the most time one of them
// gets: a whole upload (40 MiB at most) needs about 26 s at the pace, and still less than this
// over a link of 50 kB/s; only a stalled agent takes longer.
constexpr size_t MaxLateWrites = 4;
constexpr auto LateWriteLimit = std::chrono::minutes(15);
// Telling the agent to drop a write and taking its answer, when the write's own time is over.
constexpr auto WriteAbortWait = std::chrono::seconds(2);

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

// ---- writes ----

// One upload on its way to the agent: owned by the request's handler and, once the request has
// ended, by the task that finishes it, so everything it reads is its own.
struct fileWrite {
  remote::SkiffProcPtr proc;
  std::string path;
  std::string reqId;
  packet::RpcResponseIter iter;  // the request's registration, for its done answer
  std::unique_ptr<FormFile> data;
  int64_t size = 0;
  int64_t sent = 0;
  std::shared_ptr<packet::FileDataPacketType> next;  // read, not queued yet
  bool pause = false;                                // a full piece went out: pause first
  bool lastSent = false;                             // the end-of-file piece is queued
};

// Tells the agent to drop the write with an error piece and takes its done answer, so that it does
// not land in the connection's main queue. Bounded by its own short limits: it also runs when the
// write's context has ended.
void abortWrite(fileWrite& w, const errs::Error& why) {
  auto [c, cancel] = ctx::WithTimeout(ctx::Context(), WriteAbortWait);
  auto epk = packet::MakeFileDataPacket(w.reqId);
  epk->Error = why.message();
  if (auto e = w.proc->SendFileData(c, epk)) {
    tlog::Printf("[error] write-file cannot abort the write: %v\n", e);
  } else {
    cmdrunner::drainStream(c, w.iter);
  }
  cancel();
  w.iter.Close();
}

struct sendOutcome {
  bool interrupted = false;  // c ended first; w holds what is left
  errs::Error err;           // the write failed and was aborted
};

// Sends w's pieces at the pace: a full piece, then a pause before the next read; a short or empty
// piece is the last, with the end-of-file flag. A read or queueing failure aborts the write.
sendOutcome sendPieces(const ctx::Context& c, fileWrite& w) {
  std::vector<char> buf(WriteFilePieceSize);
  while (!w.lastSent) {
    if (w.pause) {
      if (c.sleep(WriteFilePiecePause)) return {true, {}};
      w.pause = false;
    }
    if (!w.next) {
      size_t got = 0;
      bool eof = false;
      while (got < buf.size()) {
        auto n = w.data->Read(buf.data() + got, buf.size() - got);
        if (!n.ok()) {
          auto e = errs::errorf("error reading file data: %v", n.error());
          abortWrite(w, e);
          return {false, e};
        }
        if (*n == 0) {
          eof = true;
          break;
        }
        got += *n;
      }
      w.next = packet::MakeFileDataPacket(w.reqId);
      w.next->Data = std::string(buf.data(), got);
      w.next->Eof = eof;
    }
    if (c.err()) return {true, {}};
    if (auto e = w.proc->SendFileData(c, w.next)) {
      // A send cut off by c placed nothing: the piece goes out with the rest.
      if (c.err()) return {true, {}};
      auto err = errs::errorf("error sending file data: %v", e);
      abortWrite(w, err);
      return {false, err};
    }
    w.sent += static_cast<int64_t>(w.next->Data ? w.next->Data->size() : 0);
    w.lastSent = w.next->Eof;
    w.pause = !w.lastSent;
    w.next.reset();
  }
  return {};
}

// The agent's answer after the last piece: no error when it wrote the file. *ended tells that c
// ended before the answer came (it is still to be taken then).
errs::Error writeDone(const ctx::Context& c, fileWrite& w, bool* ended = nullptr) {
  auto done = w.iter.Next(c);
  if (ended) *ended = !done.ok() && c.err();
  if (!done.ok()) return errs::errorf("error while getting done response: %w", done.error());
  if (!*done) return errs::errorf("error while getting done response: %w", packet::Err(nullptr));
  auto dpk = std::dynamic_pointer_cast<packet::WriteFileDonePacketType>(*done);
  if (!dpk) return errs::errorf("bad done packet received: %s", remote::PacketTypeName(done->get()));
  if (!dpk->Error.empty()) return errs::errorf("dne error: %s", dpk->Error);
  return {};
}

// ---- writes that outlive their requests ----

// A write still sending when its request ends goes on here, so the agent completes the file. The
// tasks belong to a group that the server's shutdown stops (StopFileWrites), made again on the
// first write after that. At most MaxLateWrites run at once: a peer cannot pile them up.
tsa::Mutex lateMu;
std::shared_ptr<ctx::TaskGroup> lateGroup GUARDED_BY(lateMu);
size_t lateRunning GUARDED_BY(lateMu) = 0;

// Whether the write ended as it should have; logged either way, as nobody waits for it now.
void finishLateWrite(const ctx::Context& stop, fileWrite& w) {
  auto [c, cancel] = ctx::WithTimeout(stop, LateWriteLimit);
  sendOutcome r = sendPieces(c, w);
  errs::Error err = r.err;
  if (r.interrupted) {
    using std::chrono::duration_cast, std::chrono::seconds;
    err = stop.err() ? errs::New("cut by the shutdown")
                     : errs::errorf("cut after %ds", duration_cast<seconds>(LateWriteLimit).count());
    abortWrite(w, errs::errorf("error sending file data: %v", err));
    err = errs::errorf("%v after %d of %d bytes", err, w.sent, w.size);
  } else if (!err) {
    err = writeDone(c, w);
    if (err && stop.err()) err = errs::errorf("cut by the shutdown before the agent's answer: %v", err);
  }
  cancel();
  if (err) {
    tlog::Printf("[error] write-file %q after its request ended: %v\n", w.path, err);
  } else {
    tlog::Printf("write-file %q: %d bytes written after its request ended\n", w.path, w.size);
  }
}

// Hands a write whose request ended to a task of its own; a write that cannot go on (the bound is
// reached, no task starts) is aborted, as it would be at any other failure.
void goLateWrite(fileWrite&& w) {
  std::shared_ptr<ctx::TaskGroup> g;
  {
    tsa::Lock lk(lateMu);
    if (lateRunning < MaxLateWrites) {
      lateRunning++;
      if (!lateGroup) lateGroup = std::make_shared<ctx::TaskGroup>();
      g = lateGroup;
    }
  }
  auto refuse = [&](const errs::Error& why) {
    abortWrite(w, errs::errorf("error sending file data: %v", why));
    tlog::Printf("[error] write-file %q: cut at the end of its request after %d of %d bytes: %v\n", w.path, w.sent,
                 w.size, why);
  };
  if (!g) {
    return refuse(
        errs::errorf("%d writes go on after their requests already", static_cast<int64_t>(MaxLateWrites)));
  }
  // The request's body goes when the handler returns; the task reads a copy of what is left.
  w.data = w.data->TakeRest();
  tlog::Printf("write-file %q: the request ended after %d of %d bytes, the write goes on\n", w.path, w.sent, w.size);
  auto owned = std::make_shared<fileWrite>(std::move(w));
  // The task holds the group's context, never the group: a group must not be destroyed by its own task.
  errs::Error e = g->Go("write-file", [owned, stop = g->context()] {
    finishLateWrite(stop, *owned);
    tsa::Lock lk(lateMu);
    lateRunning--;
  });
  if (e) {
    {
      tsa::Lock lk(lateMu);
      lateRunning--;
    }
    w = std::move(*owned);
    refuse(errs::errorf("cannot go on: %v", e));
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
  if (!ready.ok()) {
    auto err = errs::errorf("error while getting ready response: %w", ready.error());
    if (c.err()) {
      // The request ended first; the agent may still begin the write (and make its temporary
      // file) and would then wait for pieces for ever: it is told to drop it.
      fileWrite w;
      w.proc = proc;
      w.path = *fullPath;
      w.reqId = wpk->ReqId;
      w.iter = std::move(*iter);
      abortWrite(w, err);
    }
    return WriteJsonError(res, err);
  }
  if (!*ready) return WriteJsonError(res, errs::errorf("error while getting ready response: %w", packet::Err(nullptr)));
  auto rpk = std::dynamic_pointer_cast<packet::WriteFileReadyPacketType>(*ready);
  if (!rpk) {
    return WriteJsonError(res, errs::errorf("bad ready packet received: %s", remote::PacketTypeName(ready->get())));
  }
  if (!rpk->Error.empty()) return WriteJsonError(res, errs::errorf("ready error: %s", rpk->Error));
  fileWrite w;
  w.proc = proc;
  w.path = *fullPath;
  w.reqId = wpk->ReqId;
  w.iter = std::move(*iter);
  w.size = form->Data->Size();
  w.data = std::move(form->Data);
  sendOutcome r = sendPieces(c, w);
  if (r.err) return WriteJsonError(res, r.err);
  errs::Error done;
  // The request may also end while the agent finishes: its answer is then taken by the task below.
  if (!r.interrupted) done = writeDone(c, w, &r.interrupted);
  if (r.interrupted) {
    // The request is answered "Timeout" (or its listener is stopping); the write goes on.
    goLateWrite(std::move(w));
    return WriteJsonError(res, errs::errorf("error sending file data: %v", c.err()));
  }
  if (done) return WriteJsonError(res, done);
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

void StopFileWrites() {
  std::shared_ptr<ctx::TaskGroup> g;
  {
    tsa::Lock lk(lateMu);
    g = std::move(lateGroup);
  }
  if (!g) return;
  g->Stop();
  g->Join();
}

void HandleWriteFile(const ctx::Context& c, const Request& req, Response& res) {
  res.SetHeader("Cache-Control", "no-cache");
  if (auto what = recoverRoute("write-file", res, [&] { handleWriteFile(c, req, res); })) {
    res.SetHeader("Cache-Control", "no-cache");
    WriteJsonError(res, errs::errorf("panic: %v", *what));
  }
}

}  // namespace httpapi
