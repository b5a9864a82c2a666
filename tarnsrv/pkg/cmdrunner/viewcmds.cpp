// File views and the file test commands.

#include "tarnsrv/pkg/cmdrunner/viewcmds.h"


#include "platform/log/log.h"
#include "platform/uuid/uuid.h"
#include "tarnsrv/pkg/cmdrunner/answers.h"
#include "tarnsrv/pkg/cmdrunner/runcmd.h"
#include "tarnsrv/pkg/sstore/fileops.h"
#include "tarnsrv/pkg/sstore/lines.h"
#include "tarnsrv/pkg/remote/readfile.h"
#include "tarnsrv/pkg/vnbase/vnbase.h"

namespace cmdrunner {

namespace {

// Serves two groups of commands on files of a connected remote. The view commands differ only in
// the fileViewKind they pass to fileViewCommand, which adds a line holding the file name in its
// state and reads nothing from the file itself. The stat, test and edit commands take their path
// from makeStreamFilePk, talk to the remote before they return, and answer with an info panel. In
// both groups the session, screen and remote must resolve before anything is made or sent.
struct fileViewKind {
  const char* Renderer;
  bool SetFocus;
  bool CodeOpts;  // "mode" and "lang"
};

// One file-view command: a finished line whose renderer fetches the file through the routes.
CmdResult fileViewCommand(const ctx::Context& c, const FeCommandPacketType& pk, const fileViewKind& kind) {
  // The name does more than label errors: it becomes the command text, and for code views it also
  // picks the mode.
  const std::string name = GetCmdStr(pk);
  if (pk.Args.empty()) return {nullptr, errs::errorf("%s requires an argument (file name)", name)};
  const std::string& fileName = pk.Args[0];
  if (fileName.empty()) return {nullptr, errs::errorf("%s argument cannot be empty", name)};
  std::string lang = kind.CodeOpts ? getLangArg(pk) : "";
  auto ids = resolveUiIds(c, pk, R_Session | R_Screen | R_RemoteConnected);
  if (!ids.ok()) return {nullptr, ids.error()};
  // The command comes before its line because addLineForCmd needs it; from here on, a failure must
  // also undo its output file.
  auto cmd = makeStaticCmd(c, name, *ids, pk.GetRawStr(), errs::sprintf("%s %q", name, fileName));
  if (!cmd.ok()) return {nullptr, cmd.error()};
  sstore::LineStateMap state;
  state["pindle:source"] = "file";
  // The name is stored as typed: neither "~" nor the current folder is applied to it here.
  state["pindle:file"] = fileName;
  if (kind.CodeOpts) {
    // Viewing and editing share one handler, so the command name decides: "codeview" gives "view",
    // any other name gives "edit".
    state["mode"] = name == "codeview" ? "view" : "edit";
    if (!lang.empty()) state["lang"] = lang;
  }
  auto upd = addLineForCmd(c, "/" + name, kind.SetFocus, *ids, *cmd, kind.Renderer, state);
  if (!upd.ok()) {
    // The output file was made for a line that never came to be.
    if (auto e = sstore::DeletePtyOutFile(c, (*cmd)->ScreenId, (*cmd)->LineId)) {
      tlog::Printf("[error] %s cannot remove output file of line %s: %v\n", name, (*cmd)->LineId, e);
    }
    // The answer carries the error of the failed add; a failed removal is only logged, so it can't
    // hide the first cause.
    return {nullptr, upd.error()};
  }
  (*upd)->Interactive = pk.Interactive;
  return {*upd, {}};
}

// "  name           value": the field name left-aligned in 15 columns.
std::string statLine(std::string_view name, std::string_view value) {
  // The width pads but does not cut: "size" gets eleven spaces and then the separating one, while
  // a name over 15 characters would push its value to the right.
  return errs::sprintf("  %-15s %s", name, value);
}

// The nine permission characters of a mode.
std::string permString(int64_t perm) {
  static const char kRwx[] = "rwx";
  std::string s(9, '-');
  for (int i = 0; i < 9; i++) {
    // Position 0 tests bit 8, the owner's read bit, and position 8 tests bit 0. Octal 0644 thus
    // gives "rw-r--r--". Bits above the lowest nine, such as setuid, do not show.
    if (perm & (int64_t{1} << (8 - i))) s[i] = kRwx[i % 3];
  }
  return s;
}

}  // namespace

void drainStream(const ctx::Context& c, packet::RpcResponseIter& iter) {
  for (;;) {
    auto r = iter.Next(c);
    // An error, a null packet and a response marked done all end the loop alike, and the caller is
    // not told which it was.
    if (!r.ok() || !*r || (*r)->GetResponseDone()) return;
  }
}

// A missing state and a state without "cwd" both give "", so callers can't tell them apart.
std::string feStateCwd(const std::optional<sstore::FeStateType>& feState) {
  if (!feState) return "";
  auto it = feState->find("cwd");
  return it == feState->end() ? "" : it->second;
}

errs::Result<std::string> remoteFilePath(const remote::RemoteRuntimeState& rstate, std::string_view cwd,
                                         std::string_view path) {
  // Expansion must come before the test for a leading slash: a path under the home folder is
  // absolute only once "~" is replaced, and would otherwise be joined to cwd.
  auto expanded = rstate.ExpandHomeDir(path);
  if (!expanded.ok()) return expanded.error();
  // An absolute path skips JoinPath, so "/a/../b" stays as it is, while "notes.txt" with cwd
  // "/tmp" becomes "/tmp/notes.txt".
  if (expanded->starts_with("/")) return *expanded;
  return vnbase::JoinPath(cwd, *expanded);
}

// The path depends only on the resolved remote and the first argument; the session and screen ids
// have no effect on it. StatOnly is left for the caller to set. The view test and edit test
// commands take only Path from the result and make their exchange in another way.
errs::Result<std::shared_ptr<packet::StreamFilePacketType>> makeStreamFilePk(std::string_view sessionId,
                                                                              std::string_view screenId,
                                                                              const ResolvedRemote& remote,
                                                                              const FeCommandPacketType& pk) {
  (void)sessionId;
  (void)screenId;
  const std::string name = "/" + GetCmdStr(pk);
  std::string fileArg = firstArg(pk);
  // Callers have already refused a missing argument; this catches one that is present but empty.
  if (fileArg.empty()) return errs::errorf("%s file argument must be set (cannot be empty)", name);
  auto path = remoteFilePath(remote.RState, feStateCwd(remote.FeState), fileArg);
  if (!path.ok()) return errs::errorf("%s error expanding homedir: %v", name, path.error());
  auto spk = packet::MakeStreamFilePacket();
  spk->ReqId = uuid::NewV4();
  spk->Path = *path;
  return spk;
}

// Takes focus and accepts a language; fileViewCommand tells viewing from editing by the name
// typed.
CmdResult CodeEditCommand(const ctx::Context& c, const FeCommandPacketType& pk) {
  return fileViewCommand(c, pk, {"code", true, true});
}

CmdResult CSVViewCommand(const ctx::Context& c, const FeCommandPacketType& pk) {
  return fileViewCommand(c, pk, {"csv", true, false});
}

// Image and markdown lines leave the focus where it is, unlike the code and CSV ones.
CmdResult ImageViewCommand(const ctx::Context& c, const FeCommandPacketType& pk) {
  return fileViewCommand(c, pk, {"image", false, false});
}

CmdResult MarkdownViewCommand(const ctx::Context& c, const FeCommandPacketType& pk) {
  return fileViewCommand(c, pk, {"markdown", false, false});
}

// Sends a single stat-only request and reads one response. The checks run from the outside in:
// transport error, no packet, wrong packet type, error reported by the remote, and last a missing
// info block, so each failure keeps its own message.
CmdResult ViewStatCommand(const ctx::Context& c, const FeCommandPacketType& pk) {
  if (pk.Args.empty()) return {nullptr, errs::New("/view:stat requires an argument (file name)")};
  auto ids = resolveUiIds(c, pk, R_Session | R_Screen | R_RemoteConnected);
  if (!ids.ok()) return {nullptr, ids.error()};
  auto spk = makeStreamFilePk(ids->SessionId, ids->ScreenId, *ids->Remote, pk);
  if (!spk.ok()) return {nullptr, spk.error()};
  (*spk)->StatOnly = true;
  auto iter = ids->Remote->Skiff->PacketRpcIter(c, *spk);
  if (!iter.ok()) return {nullptr, errs::errorf("/view:stat error: %v", iter.error())};
  auto resp = iter->Next(c);
  if (!resp.ok()) return {nullptr, errs::errorf("/view:stat error getting response: %v", resp.error())};
  // A null packet without an error means the stream gave no response; packet::Err supplies the
  // wording for it.
  if (!*resp) return {nullptr, errs::errorf("/view:stat error getting response: %v", packet::Err(nullptr))};
  auto sresp = std::dynamic_pointer_cast<packet::StreamFileResponseType>(*resp);
  if (!sresp) {
    return {nullptr, errs::errorf("/view:stat error, bad response packet type: %s",
                                  remote::PacketTypeName(resp->get()))};
  }
  // The error text is tested before Info, so the remote's own reason is shown rather than "no file
  // info".
  if (!sresp->Error.empty()) return {nullptr, errs::errorf("/view:stat error: %s", sresp->Error)};
  if (!sresp->Info) return {nullptr, errs::New("/view:stat error, no file info")};
  const auto& info = *sresp->Info;
  std::string out;
  out += statLine("path", info.Name) + "\n";
  out += statLine("size", std::to_string(info.Size)) + "\n";
  out += statLine("modts", formatLocalTs(info.ModTs)) + "\n";
  out += statLine("isdir", info.IsDir ? "true" : "false") + "\n";
  out += statLine("perms", permString(info.Perm)) + "\n";
  // The title shows the resolved path, so a relative argument can be checked against the folder it
  // was joined to.
  return infoReportAnswer(errs::sprintf("view stat %q", (*spk)->Path), out);
}

// Reads the whole file into memory and shows it in the info panel. The request built here is never
// sent: it only supplies the path, and ReadRemoteFile runs the exchange under the size limit.
CmdResult ViewTestCommand(const ctx::Context& c, const FeCommandPacketType& pk) {
  if (pk.Args.empty()) return {nullptr, errs::New("/view:test requires an argument (file name)")};
  auto ids = resolveUiIds(c, pk, R_Session | R_Screen | R_RemoteConnected);
  if (!ids.ok()) return {nullptr, ids.error()};
  auto spk = makeStreamFilePk(ids->SessionId, ids->ScreenId, *ids->Remote, pk);
  if (!spk.ok()) return {nullptr, spk.error()};
  // Read bounded, as the read route does: a file past the bound is refused before its bytes move.
  auto r = remote::ReadRemoteFile(c, *ids->Remote->Skiff, (*spk)->Path, MaxReadFileSize);
  using Fail = remote::RemoteFileRead::Fail;
  // Each stage of the read has its own failure code, turned here into a message that names the
  // stage. Depending on the code, the explanation is in cause, in detail, or in the sizes of info
  // and data.
  switch (r.fail) {
    case Fail::None:
      break;
    case Fail::Send:
      return {nullptr, errs::errorf("/view:test error: %v", r.cause)};
    case Fail::Response:
      return {nullptr, errs::errorf("/view:test error getting response: %v", r.cause)};
    case Fail::PacketType:
      return {nullptr, errs::errorf("/view:test error, bad response packet type: %s", r.detail)};
    case Fail::ErrorText:
      return {nullptr, errs::errorf("/view:test error: %s", r.detail)};
    case Fail::NoInfo:
      return {nullptr, errs::New("/view:test error, no file info")};
    case Fail::TooLarge:
      // The limit prints as 67108864, which is 64 << 20.
      return {nullptr, errs::errorf("/view:test error, file is too large (%d bytes, at most %d)", r.info->Size,
                                    MaxReadFileSize)};
    case Fail::Data:
      return {nullptr, errs::errorf("/view:test error while getting data: %w", r.cause)};
    case Fail::DataType:
      return {nullptr, errs::errorf("/view:test invalid data packet type: %s", r.detail)};
    case Fail::DataError:
      return {nullptr, errs::errorf("/view:test error returned while getting data: %s", r.detail)};
    case Fail::Changed:
      // Here data holds the bytes that did arrive, and their count is set against the size the
      // remote reported.
      return {nullptr, errs::errorf("/view:test error, read %d bytes but the file has %d (changed while reading)",
                                    r.data.size(), r.info->Size)};
  }
  // A missing path or a folder shows no bytes and no packets.
  std::string buf = std::move(r.data);
  int64_t numPackets = r.packets;
  // The count is appended to the file's own text, so the last lines of the panel are not part of
  // the file.
  buf += errs::sprintf("\n\ntotal packets: %d\n", numPackets);
  return infoReportAnswer(errs::sprintf("view file %q", (*spk)->Path), buf);
}

// Writes the "content" argument to a remote file in a fixed order: write request, ready answer,
// one data packet, done answer. Each answer is checked before the next step, so no content leaves
// before the remote has said it is ready.
CmdResult EditTestCommand(const ctx::Context& c, const FeCommandPacketType& pk) {
  if (pk.Args.empty()) return {nullptr, errs::New("/edit:test requires an argument (file name)")};
  auto ids = resolveUiIds(c, pk, R_Session | R_Screen | R_RemoteConnected);
  if (!ids.ok()) return {nullptr, ids.error()};
  auto content = pk.Kwargs.find("content");
  // Only a missing "content" is refused; an empty one goes on and is sent as a data packet without
  // bytes.
  if (content == pk.Kwargs.end()) return {nullptr, errs::New("/edit:test no content for file specified")};
  // The path is formed as for the view commands.
  auto spk = makeStreamFilePk(ids->SessionId, ids->ScreenId, *ids->Remote, pk);
  if (!spk.ok()) return {nullptr, spk.error()};
  auto wpk = packet::MakeWriteFilePacket();
  wpk->ReqId = uuid::NewV4();
  wpk->UseTemp = true;
  wpk->Path = (*spk)->Path;
  auto iter = ids->Remote->Skiff->PacketRpcIter(c, wpk);
  if (!iter.ok()) return {nullptr, errs::errorf("/edit:test error: %v", iter.error())};
  auto ready = iter->Next(c);
  if (!ready.ok()) return {nullptr, errs::errorf("/edit:test error while getting ready response: %w", ready.error())};
  if (!*ready) {
    return {nullptr, errs::errorf("/edit:test error while getting ready response: %w", packet::Err(nullptr))};
  }
  auto rpk = std::dynamic_pointer_cast<packet::WriteFileReadyPacketType>(*ready);
  if (!rpk) return {nullptr, errs::errorf("/edit:test bad ready packet received: %s",
                                          remote::PacketTypeName(ready->get()))};
  if (!rpk->Error.empty()) return {nullptr, errs::errorf("/edit:test %s", rpk->Error)};
  // The data packet reuses the id of the write request, which ties the content to that exchange.
  auto dpk = packet::MakeFileDataPacket(wpk->ReqId);
  dpk->Data = content->second;
  // All the content travels in this one packet, so it is also the last.
  dpk->Eof = true;
  if (auto e = ids->Remote->Skiff->SendFileData(dpk)) {
    return {nullptr, errs::errorf("/edit:test error sending data packet: %v", e)};
  }
  // A send without an error does not show that the file was written; only a done packet with no
  // error text does.
  auto done = iter->Next(c);
  if (!done.ok()) return {nullptr, errs::errorf("/edit:test error while getting done response: %w", done.error())};
  if (!*done) return {nullptr, errs::errorf("/edit:test error while getting done response: %w", packet::Err(nullptr))};
  auto dnpk = std::dynamic_pointer_cast<packet::WriteFileDonePacketType>(*done);
  if (!dnpk) return {nullptr, errs::errorf("/edit:test bad done packet received: %s",
                                           remote::PacketTypeName(done->get()))};
  if (!dnpk->Error.empty()) return {nullptr, errs::errorf("/edit:test %s", dnpk->Error)};
  auto upd = std::make_shared<sstore::ModelUpdate>();
  upd->Info = std::make_shared<sstore::InfoMsgType>();
  upd->Info->InfoTitle = errs::sprintf("edit test, wrote %q", wpk->Path);
  return {upd, {}};
}

}  // namespace cmdrunner
