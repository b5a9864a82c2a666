/*
 * Runs a loop on its own thread that takes queued rows through nextUpdates, convertUpdate and
 * DoWebUpdates, with one process-wide WriterState through which other threads start it, stop it or
 * cut its back-off short. A row leaves the queue as a duplicate, when it yields no update, or once
 * a send that carried it has succeeded; after a failed send it stays and is built anew on the next
 * pass. Failures to read the queue and failures to send are counted apart: a few of the first in a
 * row end the loop, the second only lengthen the wait. The state's lock is not held across store
 * calls, sends or the join.
 */
#include "tarnsrv/pkg/tcloud/webshare.h"

#include <condition_variable>
#include <mutex>
#include <set>
#include <tuple>

#include "platform/fd/fd.h"
#include "platform/json/json.h"
#include "platform/log/log.h"
#include "platform/tsa/thread_annotations.h"
#include "tarnsrv/pkg/dbutil/dbutil.h"
#include "tarnsrv/pkg/remote/remote.h"
#include "tarnsrv/pkg/rtnstate/storediff.h"
#include "tarnsrv/pkg/sstore/fileops.h"
#include "tarnsrv/pkg/sstore/lines.h"
#include "tarnsrv/pkg/sstore/screens.h"
#include "tarnsrv/pkg/sstore/screenupdate.h"
#include "tarnsrv/pkg/tcloud/tcloud.h"

namespace tcloud {

namespace {

// updateWriterLock and what it guards; the condition variable wakes a back-off wait when the
// failure count is reset.
struct WriterState {
  tsa::Mutex m;
  std::condition_variable_any cv;
  // True from StartUpdateWriter, before the task has begun, until runWebShareUpdateWriter returns
  // by whatever path.
  bool running GUARDED_BY(m) = false;
  // Failed sends since the last success or reset. Zero doubles as the signal that ends a back-off,
  // so a change to zero must be followed by a notify on cv.
  int64_t numFailures GUARDED_BY(m) = 0;
  std::unique_ptr<ctx::TaskGroup> group GUARDED_BY(m);  // owns the writer's thread
};

// One instance for the process, built on first use; the language makes that first call
// thread-safe.
WriterState& writer() {
  static WriterState s;
  return s;
}

void setUpdateWriterRunning(bool running) {
  WriterState& w = writer();
  tsa::Lock lk(w.m);
  w.running = running;
}

// Returns the new count, at least 1 after a failure, which the caller feeds straight into
// computeUpdateWriterBackoff.
int64_t incrementUpdateWriterNumFailures() {
  WriterState& w = writer();
  tsa::Lock lk(w.m);
  return ++w.numFailures;
}

std::string prefix8(const std::string& s) { return s.substr(0, std::min<size_t>(8, s.size())); }

// A duration as the log writes it: 1s, 1m0s, 1h0m0s.
std::string durationText(std::chrono::seconds d) {
  // 59 gives 59s, 300 gives 5m0s and 3661 gives 1h1m1s; smaller units are written even when zero.
  int64_t s = d.count();
  if (s < 60) return std::to_string(s) + "s";
  if (s < 3600) return std::to_string(s / 60) + "m" + std::to_string(s % 60) + "s";
  return std::to_string(s / 3600) + "h" + std::to_string((s % 3600) / 60) + "m" + std::to_string(s % 60) + "s";
}

// Sleeps a second at a time until the back-off has passed, the failure count was reset, or
// stop ended (true then).
bool updateBackoffSleep(const ctx::Context& stop, std::chrono::seconds backoff) {
  WriterState& w = writer();
  tsa::UniqueLock lk(w.m);
  std::chrono::seconds slept(0);
  // The body runs before the test, so even a zero back-off waits once. The wait gives up the lock,
  // which lets ResetUpdateWriterNumFailures take it. A back-off of 5 seconds is five rounds unless
  // the count drops to zero, and then the loop ends whatever slept says.
  do {
    bool timedOut = false;
    auto reset = [&] {
      // Thread-safety analysis does not carry the caller's lock into a lambda; this tells it that
      // m is held here, so the guarded read compiles without a warning.
      w.m.AssertHeld();
      return w.numFailures == 0;
    };
    if (stop.wait_for(lk, w.cv, std::chrono::seconds(1), reset, &timedOut)) return true;
    slept += std::chrono::seconds(1);
  } while (slept < backoff && w.numFailures != 0);
  return false;
}

std::shared_ptr<WebShareLineType> webLineFromLine(const sstore::LineType& line) {
  auto wl = std::make_shared<WebShareLineType>();
  wl->LineId = line.LineId;
  wl->Ts = line.Ts;
  wl->LineNum = line.LineNum;
  wl->LineType = line.LineType;
  wl->ContentHeight = line.ContentHeight;
  wl->Renderer = line.Renderer;
  wl->Text = line.Text;
  return wl;
}

// A screen without share options or a view key is refused with an error, which makes convertUpdate
// drop its row.
errs::Result<std::shared_ptr<WebShareScreenType>> webScreenFromScreen(const sstore::ScreenType* s) {
  if (!s || s->ScreenId.empty()) return errs::New("invalid nil screen");
  if (!s->WebShareOpts) return errs::New("invalid screen, no WebShareOpts");
  if (s->WebShareOpts->ViewKey.empty()) return errs::New("invalid screen, no ViewKey");
  auto ws = std::make_shared<WebShareScreenType>();
  ws->ScreenId = s->ScreenId;
  // The screen's own name stands in when the share was given none.
  ws->ShareName = s->WebShareOpts->ShareName.empty() ? s->Name : s->WebShareOpts->ShareName;
  ws->ViewKey = s->WebShareOpts->ViewKey;
  ws->SelectedLine = s->SelectedLine;
  return ws;
}

// Combines the stored command with the current record of its remote, so the remote must still be
// known. An error here fails the whole line update, not just its command part.
errs::Result<std::shared_ptr<WebShareCmdType>> webCmdFromCmd(const ctx::Context& c, const sstore::CmdType& cmd) {
  if (cmd.Remote.RemoteId.empty()) return errs::New("invalid cmd, remoteptr has no remoteid");
  auto remote = remote::GetRemoteCopyById(cmd.Remote.RemoteId);
  if (!remote) return errs::errorf("invalid cmd, cannot retrieve remote:%s", cmd.Remote.RemoteId);
  auto wc = std::make_shared<WebShareCmdType>();
  wc->Remote.RemoteId = remote->RemoteId;
  wc->Remote.Alias = remote->RemoteAlias;
  wc->Remote.CanonicalName = remote->RemoteCanonicalName;
  // The name comes from the command's own remote pointer; the id, alias and canonical name come
  // from the remote's record.
  wc->Remote.Name = cmd.Remote.Name;
  // Without state variables the home directory stays empty and IsRoot stays false; a missing
  // remoteuser also counts as not root.
  if (remote->StateVars) {
    auto it = remote->StateVars->find("home");
    if (it != remote->StateVars->end()) wc->Remote.HomeDir = it->second;
    it = remote->StateVars->find("remoteuser");
    wc->Remote.IsRoot = it != remote->StateVars->end() && it->second == "root";
  }
  wc->LineId = cmd.LineId;
  wc->CmdStr = cmd.CmdStr;
  wc->RawCmdStr = cmd.RawCmdStr;
  if (cmd.FeState) wc->FeState = *cmd.FeState;
  wc->TermOpts = cmd.TermOpts;
  wc->Status = cmd.Status;
  wc->CmdPid = cmd.CmdPid;
  wc->RemotePid = cmd.RemotePid;
  wc->DoneTs = cmd.DoneTs;
  wc->ExitCode = cmd.ExitCode;
  wc->DurationMs = cmd.DurationMs;
  wc->RtnState = cmd.RtnState;
  // The diff is computed only for commands flagged with a return state.
  if (cmd.RtnState) {
    auto diff = rtnstate::GetRtnStateDiff(c, cmd.ScreenId, cmd.LineId);
    if (!diff) return errs::errorf("error creating rtnstate diff for cmd:%s: %v", cmd.LineId, diff.error());
    wc->RtnStateStr = *diff;
  }
  return wc;
}

// The update for the row, or none; a failure or none removes the row for good.
std::shared_ptr<WebShareUpdateType> convertUpdate(const ctx::Context& c, const sstore::ScreenUpdateType& row) {
  auto u = makeWebShareUpdate(c, row);
  if (!u) tlog::Printf("[tcloud] error create web-share update updateid:%d: %v", row.UpdateId, u.error());
  // Two cases end here: an error, and a null update that means nothing to send. Removing the row
  // in both keeps one that cannot be converted from coming back on every pass.
  if (!u || !*u) {
    if (errs::Error e = sstore::RemoveScreenUpdate(c, row.UpdateId))
      tlog::Printf("[tcloud] error removing screen update updateid:%d: %v", row.UpdateId, e);
    return nullptr;
  }
  return *u;
}

// Run after a successful send. The output position is stored before the row is removed, so if the
// removal fails the next pass reads on from the new position. If the position cannot be stored,
// the row stays queued.
errs::Error finalizeWebScreenUpdate(const ctx::Context& c, const WebShareUpdateType& u) {
  if (u.UpdateType == sstore::UpdateType_PtyPos && u.PtyData) {
    // Data holds raw bytes here, so its size is the distance in the file: a chunk of 131072 bytes
    // from 5000 moves the position to 136072.
    int64_t newPos = u.PtyData->PtyPos + static_cast<int64_t>(u.PtyData->Data.size());
    if (errs::Error e = sstore::SetWebPtyPos(c, u.ScreenId, u.LineId, newPos)) return e;
  } else if (u.UpdateType == sstore::UpdateType_LineDel) {
    if (errs::Error e = sstore::DeleteWebPtyPos(c, u.ScreenId, u.LineId)) return e;
  }
  return sstore::RemoveScreenUpdate(c, u.UpdateId);
}

// The pending rows, each kind of change to a line or screen once; the error names the step that
// failed.
errs::Result<std::vector<std::shared_ptr<sstore::ScreenUpdateType>>> nextUpdates(const ctx::Context& c) {
  auto rows = sstore::GetScreenUpdates(c, MaxUpdatesToDeDup);
  if (!rows) return errs::errorf("error retrieving updates: %v", rows.error());
  auto kept = DeDupUpdates(c, *rows);
  if (!kept) return errs::errorf("error deduping screenupdates: %v", kept.error());
  return kept;
}

void runWebShareUpdateWriter(const ctx::Context& stop) {
  tlog::Print("[tcloud] starting update writer\n");
  // Clears the flag on each way out, including the exit after too many errors; StartUpdateWriter
  // does nothing while it is set.
  fd::ScopeGuard notRunning([] { setUpdateWriterRunning(false); });
  // Store calls run on their own context: a shutdown waits for one to end rather than cutting a
  // transaction short; the waits and the send end at once.
  ctx::Context bg;
  int numErrors = 0;
  while (!stop.done()) {
    // The count grows by one per failed pass and any successful read clears it. With a limit of 3,
    // the fourth failure in a row makes it 4 and the loop ends here.
    if (numErrors > MaxUpdateWriterErrors) {
      tlog::Print("[tcloud] update-writer, too many errors, exiting\n");
      return;
    }
    // Each pass starts with this pause, so no path through the loop can spin, and a stop during it
    // ends the writer.
    if (stop.sleep(std::chrono::milliseconds(100))) return;
    auto kept = nextUpdates(bg);
    if (!kept) {
      tlog::Printf("[tcloud] %v", kept.error());
      if (stop.sleep(std::chrono::seconds(1))) return;
      numErrors++;
      continue;
    }
    numErrors = 0;
    std::vector<std::shared_ptr<WebShareUpdateType>> batch;
    int64_t total = 0;
    for (const auto& row : *kept) {
      if (stop.done()) return;
      auto u = convertUpdate(bg, *row);
      if (!u) continue;
      batch.push_back(u);
      total += u->GetEstimatedSize();
      // Tested after the update is added, so a batch can exceed the limit by its last update, and
      // a single large one still goes out. A full output chunk of 131072 bytes is about 174,800
      // characters in Base64, so the sixth one crosses 1048576. Rows not reached stay queued for
      // the next pass.
      if (total > MaxUpdatePayloadSize) break;
    }
    // Reached when the queue was empty or when no row gave an update, since convertUpdate has then
    // removed them all or tried to.
    if (batch.empty()) {
      if (sstore::UpdateWriterCheckMoreData(stop)) return;
      continue;
    }
    if (errs::Error e = DoWebUpdates(stop, batch)) {
      // A send cut off by shutdown is not counted as a failure.
      if (stop.done()) return;
      int64_t n = incrementUpdateWriterNumFailures();
      auto backoff = computeUpdateWriterBackoff(n);
      tlog::Printf("[tcloud] error processing %d web-updates (backoff=%s): %v\n", batch.size(), durationText(backoff),
                   e);
      if (updateBackoffSleep(stop, backoff)) return;
      // The batch is thrown away, not resent: the next pass reads the rows again and builds
      // updates from the store as it is by then.
      continue;
    }
    tlog::Printf("[tcloud] sent %d web-updates\n", batch.size());
    std::string names;
    for (const auto& u : batch) names += (names.empty() ? "" : " ") + u->String();
    tlog::Printf("[tcloud] updates: %s\n", names);
    ResetUpdateWriterNumFailures();
  }
}

}  // namespace

int64_t WebShareUpdateType::GetEstimatedSize() const {
  // Encodes the whole update to measure it, so output bytes count at their Base64 length rather
  // than their raw size.
  json::Writer w;
  w.val(*this);
  return static_cast<int64_t>(w.str().size()) + EstimatedSizePadding;
}

std::string WebShareUpdateType::String() const {
  std::string ids;
  // Ids are shortened to 8 characters. A line id without a screen id is left out, giving empty
  // brackets.
  if (!ScreenId.empty() && !LineId.empty())
    ids = prefix8(ScreenId) + ":" + prefix8(LineId);
  else if (!ScreenId.empty())
    ids = prefix8(ScreenId);
  if (UpdateType == sstore::UpdateType_PtyPos && PtyData)
    return errs::sprintf("ptydata[%s][%d:%d]", ids, PtyData->PtyPos, PtyData->Data.size());
  return errs::sprintf("%s[%s]", UpdateType, ids);
}

void StartUpdateWriter() {
  WriterState& w = writer();
  tsa::Lock lk(w.m);
  if (w.running) return;
  // Set under the same lock as the test above, before the task is launched, so two callers at once
  // cannot start two writers.
  w.running = true;
  // The group outlives a writer that ended by itself, so a later start reuses it; only
  // StopUpdateWriter takes it away.
  if (!w.group) w.group = std::make_unique<ctx::TaskGroup>();
  // The task keeps a plain pointer to the group. That holds because destroying the group joins the
  // task first.
  ctx::TaskGroup* g = w.group.get();
  // Nothing else starts it again: one that cannot start now starts once a thread is free, so the
  // queued updates are sent all the same.
  g->GoEventually("webshare-update-writer", [g] { runWebShareUpdateWriter(g->context()); });
}

void StopUpdateWriter() {
  WriterState& w = writer();
  std::unique_ptr<ctx::TaskGroup> g;
  {
    tsa::Lock lk(w.m);
    // Moved out so that the join happens without the lock: the ending writer takes m to clear
    // running, and joining with m held would deadlock. The empty pointer left behind makes the
    // next start create a new group.
    g = std::move(w.group);
  }
  g.reset();  // stops the writer and joins its thread
}

void ResetUpdateWriterNumFailures() {
  WriterState& w = writer();
  tsa::Lock lk(w.m);
  w.numFailures = 0;
  // Wakes a writer in updateBackoffSleep, which then tries again at once instead of finishing its
  // wait. The writer also calls this itself after each successful send.
  w.cv.notify_all();
}

int64_t GetUpdateWriterNumFailures() {
  WriterState& w = writer();
  tsa::Lock lk(w.m);
  return w.numFailures;
}

bool IsUpdateWriterRunning() {
  WriterState& w = writer();
  tsa::Lock lk(w.m);
  return w.running;
}

// Failures in a row wait 1, 2, 5, 60 and 300 seconds, then an hour from the sixth on. The writer
// passes a count already raised, so it does not reach the zero case.
std::chrono::seconds computeUpdateWriterBackoff(int64_t numFailures) {
  switch (numFailures) {
    case 0:
      return std::chrono::seconds(0);
    case 1:
      return std::chrono::seconds(1);
    case 2:
      return std::chrono::seconds(2);
    case 3:
      return std::chrono::seconds(5);
    case 4:
      return std::chrono::seconds(60);
    case 5:
      return std::chrono::seconds(300);
    default:
      return std::chrono::seconds(3600);
  }
}

// Keeping the first row loses nothing, because an update's content is read from the store when it
// is converted, not from the row. For rows 11 (status), 12 (output) and 13 (status) of one line,
// 11 and 12 are kept and 13 is deleted.
errs::Result<std::vector<std::shared_ptr<sstore::ScreenUpdateType>>> DeDupUpdates(
    const ctx::Context& c, const std::vector<std::shared_ptr<sstore::ScreenUpdateType>>& updates) {
  std::set<std::tuple<std::string, std::string, std::string>> seen;
  std::vector<std::shared_ptr<sstore::ScreenUpdateType>> kept;
  std::vector<int64_t> dups;
  for (const auto& u : updates) {
    // The insertion reports whether the key was new, so one lookup both tests and records it.
    if (seen.emplace(u->ScreenId, u->LineId, u->UpdateType).second)
      kept.push_back(u);
    else
      dups.push_back(u->UpdateId);
  }
  if (!dups.empty()) {
    // If the deletion fails, the kept rows are not returned either; the pass counts as a read
    // error and the kept rows remain queued.
    if (errs::Error e = sstore::RemoveScreenUpdates(c, dups))
      return errs::errorf("error trying to delete screenupdates: %v\n", e);
  }
  return kept;
}

// The row supplies only ids, kind and time; the payload is looked up by kind. An error and a null
// result both cost the row its place in the queue through convertUpdate, so an error here is not
// retried.
errs::Result<std::shared_ptr<WebShareUpdateType>> makeWebShareUpdate(const ctx::Context& c,
                                                                     const sstore::ScreenUpdateType& row) {
  using namespace sstore;
  auto u = std::make_shared<WebShareUpdateType>();
  u->ScreenId = row.ScreenId;
  u->LineId = row.LineId;
  u->UpdateId = row.UpdateId;
  u->UpdateType = row.UpdateType;
  u->UpdateTs = row.UpdateTs;
  const std::string& kind = row.UpdateType;
  const errs::Error notFound = errs::New("not found");

  if (kind == "screen:new" || kind == UpdateType_ScreenShareName || kind == UpdateType_ScreenSelectedLine) {
    auto screen = GetScreenById(c, row.ScreenId);
    if (!screen) return errs::errorf("error getting screen: %v", screen.error());
    if (kind == "screen:new") {
      if (!*screen) return errs::errorf("error getting screen: %v", notFound);
      auto ws = webScreenFromScreen(screen->get());
      if (!ws) return errs::errorf("error converting screen to web-screen: %v", ws.error());
      u->Screen = *ws;
      return u;
    }
    if (!*screen || !(*screen)->WebShareOpts)
      return errs::New("invalid screen, not webshared (makeWebScreenUpdate)");
    if (kind == UpdateType_ScreenShareName)
      u->SVal = (*screen)->WebShareOpts->ShareName;
    else
      u->IVal = (*screen)->SelectedLine;
    return u;
  }
  // These kinds are complete with their ids alone. A deletion must not look anything up, as the
  // screen or line may already be gone.
  if (kind == UpdateType_ScreenDel || kind == UpdateType_LineDel || kind == UpdateType_LineState) return u;
  if (kind == UpdateType_LineNew) {
    auto [line, cmd, err] = GetLineCmdByLineId(c, row.ScreenId, row.LineId);
    if (err) return errs::errorf("error getting line/cmd: %v", err);
    if (!line) return errs::errorf("error getting line/cmd: %v", notFound);
    u->Line = webLineFromLine(*line);
    // A line may have no command, and the update then carries the line alone. The command kinds
    // further down treat the same case as an error.
    if (cmd) {
      auto wc = webCmdFromCmd(c, *cmd);
      if (!wc) return errs::errorf("error converting cmd to web-cmd: %v", wc.error());
      u->Cmd = *wc;
    }
    return u;
  }
  if (kind == UpdateType_LineRenderer || kind == UpdateType_LineContentHeight) {
    auto line = GetLineById(c, row.ScreenId, row.LineId);
    if (!line) return errs::errorf("error getting line: %v", line.error());
    if (!*line) return errs::errorf("error getting line: %v", notFound);
    if (kind == UpdateType_LineRenderer)
      u->SVal = (*line)->Renderer;
    else
      u->IVal = (*line)->ContentHeight;
    return u;
  }
  if (kind == UpdateType_CmdStatus || kind == UpdateType_CmdExitCode || kind == UpdateType_CmdDurationMs ||
      kind == UpdateType_CmdTermOpts || kind == UpdateType_CmdRtnState) {
    auto [line, cmd, err] = GetLineCmdByLineId(c, row.ScreenId, row.LineId);
    if (err) return errs::errorf("error getting cmd: %v", err);
    if (!cmd) return errs::errorf("error getting cmd: %v", notFound);
    if (kind == UpdateType_CmdStatus) {
      u->SVal = cmd->Status;
    } else if (kind == UpdateType_CmdExitCode) {
      u->IVal = cmd->ExitCode;
    } else if (kind == UpdateType_CmdDurationMs) {
      u->IVal = cmd->DurationMs;
    } else if (kind == UpdateType_CmdTermOpts) {
      u->TermOpts = std::make_shared<sstore::TermOpts>(cmd->TermOpts);
    } else {
      auto diff = rtnstate::GetRtnStateDiff(c, row.ScreenId, row.LineId);
      if (!diff) return errs::errorf("cannot compute rtnstate: %v", diff.error());
      u->SVal = *diff;
    }
    return u;
  }
  if (kind == UpdateType_PtyPos) {
    auto pos = GetWebPtyPos(c, row.ScreenId, row.LineId);
    if (!pos) return errs::errorf("error getting ptypos: %v", pos.error());
    // Asks for one byte more than may be sent, to learn whether output is left over. 131073 bytes
    // back means more remains, so the last one is cut off and Eof stays false; 131072 or fewer
    // means the read reached the end.
    auto rd = ReadPtyOutFile(c, row.ScreenId, row.LineId, *pos, MaxPtyUpdateSize + 1);
    if (!rd) return errs::errorf("error getting ptydata: %v", rd.error());
    // No output beyond the uploaded position: null without an error, which is not logged.
    if (rd->Data.empty()) return std::shared_ptr<WebShareUpdateType>();
    auto pd = std::make_shared<WebSharePtyData>();
    // The offset the read really started at, which need not be the one asked for.
    // finalizeWebScreenUpdate computes the next position from it, so it must match the first byte
    // of Data.
    pd->PtyPos = rd->RealOffset;
    if (static_cast<int64_t>(rd->Data.size()) > MaxPtyUpdateSize) {
      pd->Data = rd->Data.substr(0, MaxPtyUpdateSize);
    } else {
      pd->Data = std::move(rd->Data);
      pd->Eof = true;
    }
    u->PtyData = pd;
    return u;
  }
  return errs::errorf("unsupported update type (tcloud/makeWebScreenUpdate): %s\n", kind);
}

// An error return comes before any row is finalized, so the whole batch stays queued and output
// positions do not move.
errs::Error DoWebUpdates(const ctx::Context& stop, const std::vector<std::shared_ptr<WebShareUpdateType>>& updates) {
  if (updates.empty()) return {};
  // Store work uses a context that stop does not end, so updates already delivered are still
  // finalized during shutdown.
  ctx::Context bg;
  auto [auth, aerr] = getAuthInfo(bg);
  if (aerr) return errs::errorf("could not get authinfo for request: %v", aerr);
  // Not a structured binding: clang before 16 cannot capture one in a lambda.
  auto timed = ctx::WithTimeout(stop, TCloudWebShareUpdateTimeout);
  const ctx::Context& sendCtx = timed.first;
  // Cancels the timed context on every return, not only when the timeout runs out.
  fd::ScopeGuard cancelSend([cancel = timed.second] { cancel(); });
  std::vector<WebShareUpdateType> body;
  body.reserve(updates.size());
  for (const auto& u : updates) body.push_back(*u);
  auto req = makeAuthPostReq(sendCtx, WebShareUpdateUrl, body, auth);
  if (!req) return errs::errorf("cannot create auth-post-req for %s: %v", WebShareUpdateUrl, req.error());
  webShareResponseType resp;
  auto answer = doRequest(*req, [&resp](const boost::json::value& v) { return json::Decode(v, resp); });
  if (!answer) return answer.error();
  // Replies are matched by update id, so the order in which the service lists them does not
  // matter.
  auto byId = dbutil::MakeGenMapInt64(resp.Data);
  for (const auto& u : updates) {
    // Each update is finalized once the request as a whole succeeded, before its own reply is
    // looked at. A finalizing error is logged and the loop goes on, so one bad row does not hold
    // back the rest.
    if (errs::Error e = finalizeWebScreenUpdate(bg, *u)) tlog::Printf("[tcloud] error finalizing web-update: %v\n", e);
    // This text remains when the answer has no entry for the update. An entry with an empty error
    // text counts as accepted and logs nothing.
    std::string respErr = "resp not found";
    auto it = byId.find(u->UpdateId);
    if (it != byId.end() && it->second) respErr = it->second->Error;
    if (!respErr.empty())
      tlog::Printf("[tcloud] error updateid:%d, type:%s %s/%s err:%v\n", u->UpdateId, u->UpdateType, u->ScreenId,
                   u->LineId, respErr);
  }
  return {};
}

}  // namespace tcloud
