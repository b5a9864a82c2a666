// The packet loop of a connection: the agent's output into the output files with updates and
// acknowledgements, command ends with their returned state, hang-ups, console lines; and the
// upkeep of the connection's shell state.
#include <boost/core/demangle.hpp>

#include "platform/b64/b64.h"
#include "platform/fd/fd.h"
#include "platform/log/log.h"
#include "tarnshell/pkg/shexec/decls.h"
#include "tarnshell/pkg/statediff/statediff.h"
#include "tarnsrv/pkg/remote/cmdend.h"
#include "tarnsrv/pkg/remote/remote.h"
#include "tarnsrv/pkg/sstore/cmds.h"
#include "tarnsrv/pkg/sstore/fileops.h"
#include "tarnsrv/pkg/sstore/screens.h"
#include "tarnsrv/pkg/sstore/states.h"
#include "tarnsrv/pkg/sstore/updatebus.h"

namespace remote {

// The position at which the next output chunk of each command is written, per run of a packet
// loop, and the chunks that could not be written. Shared by the loop and the update-queue drains;
// the handlers of one key never overlap, so the lock only guards the maps themselves.
struct OffsetTable {
  // A refusal repeats for every chunk while it lasts (a full disk): its first chunk is logged
  // with the reason, the rest are counted and logged together when the burst ends (a chunk is
  // written again, the command ends, the agent goes) or every UnwrittenReportEvery while it lasts.
  static constexpr std::chrono::seconds UnwrittenReportEvery{30};
  struct Unwritten {
    int64_t Chunks = 0;  // after the first, not logged yet
    int64_t Bytes = 0;
    errs::Error Last;
    std::chrono::steady_clock::time_point Since;  // of the last line logged
  };

  explicit OffsetTable(std::string remoteId) : RemoteId(std::move(remoteId)) {}

  const std::string RemoteId;
  tsa::Mutex Lock;
  std::map<CommandKey, int64_t> Offsets GUARDED_BY(Lock);
  std::map<CommandKey, Unwritten> Failed GUARDED_BY(Lock);

  int64_t get(const CommandKey& ck) EXCLUDES(Lock) {
    tsa::Lock lk(Lock);
    auto it = Offsets.find(ck);
    return it == Offsets.end() ? 0 : it->second;
  }
  void add(const CommandKey& ck, int64_t n) EXCLUDES(Lock) {
    tsa::Lock lk(Lock);
    Offsets[ck] += n;
  }

  // A chunk of ck of n bytes that could not be written.
  void failed(const CommandKey& ck, int64_t n, const errs::Error& err) EXCLUDES(Lock) {
    tsa::Lock lk(Lock);
    const auto now = std::chrono::steady_clock::now();
    auto [it, first] = Failed.try_emplace(ck);
    Unwritten& u = it->second;
    if (first) {
      tlog::Printf("[error] remote %s: cannot write output of command %s: %v\n", RemoteId, ck, err);
      u.Since = now;
      return;
    }
    u.Chunks++;
    u.Bytes += n;
    u.Last = err;
    if (now - u.Since >= UnwrittenReportEvery) {
      report_nolock(it->first, u);
      u = Unwritten{0, 0, {}, now};
    }
  }
  // The burst of ck, if any, is over.
  void endBurst(const CommandKey& ck) EXCLUDES(Lock) {
    tsa::Lock lk(Lock);
    auto it = Failed.find(ck);
    if (it == Failed.end()) return;
    report_nolock(it->first, it->second);
    Failed.erase(it);
  }
  void endAllBursts() EXCLUDES(Lock) {
    tsa::Lock lk(Lock);
    for (const auto& [ck, u] : Failed) report_nolock(ck, u);
    Failed.clear();
  }

 private:
  void report_nolock(const CommandKey& ck, const Unwritten& u) REQUIRES(Lock) {
    if (u.Chunks == 0) return;
    tlog::Printf(
        "[error] remote %s: %d more pieces of output of command %s (%d bytes) were not written, the last: %v\n",
        RemoteId, u.Chunks, ck, u.Bytes, u.Last);
  }
};

std::string PacketTypeName(const packet::PacketType* p) {
  if (!p) return "<nil>";
  std::string n = boost::core::demangle(typeid(*p).name());
  if (auto pos = n.rfind("::"); pos != std::string::npos) n = n.substr(pos + 2);
  return "*packet." + n;
}

// ---------------------------------------------------------------- marker variables

std::shared_ptr<packet::ShellState> stripVnVarsFromState(const std::shared_ptr<packet::ShellState>& state) {
  if (!state) return nullptr;
  auto out = std::make_shared<packet::ShellState>(*state);
  out->HashVal.clear();
  shexec::DeclMap decls = shexec::DeclMapFromState(state.get()).value_or(shexec::DeclMap{});
  decls.erase(PindleVarName);
  decls.erase(PindleVersionVarName);
  out->ShellVars = shexec::SerializeDeclMap(decls);
  return out;
}

std::shared_ptr<packet::ShellStateDiff> stripVnVarsFromStateDiff(const std::shared_ptr<packet::ShellStateDiff>& diff) {
  if (!diff || diff->VarsDiff.empty()) return diff;
  statediff::MapDiffType md;
  if (auto err = md.Decode(diff->VarsDiff)) {
    tlog::Printf("error decoding statediff in stripVnVarsFromStateDiff: %v\n", err);
    return diff;
  }
  md.ToAdd.erase(PindleVarName);
  md.ToAdd.erase(PindleVersionVarName);
  auto out = std::make_shared<packet::ShellStateDiff>(*diff);
  out->HashVal.clear();
  out->VarsDiff = md.Encode();
  return out;
}

std::shared_ptr<packet::DataAckPacketType> makeDataAckPacket(const CommandKey& ck, int64_t fdNum, int64_t ackLen,
                                                             const errs::Error& err) {
  auto ack = packet::MakeDataAckPacket();
  ack->CK = ck;
  ack->FdNum = fdNum;
  ack->AckLen = ackLen;
  if (err) ack->Error = err.message();
  return ack;
}

void sendScreenUpdates(const std::vector<std::shared_ptr<sstore::ScreenType>>& screens) {
  for (const auto& s : screens) {
    auto u = std::make_shared<sstore::ModelUpdate>();
    u->Screens = {s};
    sstore::MainBus().SendUpdate(u);
  }
}

// ---------------------------------------------------------------- connect

errs::Error SkiffProc::SetConnectedAgent(const ctx::Context& c, std::shared_ptr<shexec::ClientProc> proc) {
  if (!proc) return errs::New("no agent process");
  auto ipk = proc->InitPk;
  std::string hash;
  if (ipk && ipk->State) {
    hash = ipk->State->GetHashVal(false);
    if (auto err = sstore::StoreStateBase(c, *ipk->State)) return err;
  }
  uint64_t gen;
  {
    tsa::Lock lk(Lock);
    gen = ++ConnectGen;
    ServerProc = proc;
    Status = StatusConnected;
    Err = {};
    ErrNoInitPk = false;
    if (ipk) UName = ipk->UName;
    if (!hash.empty()) {
      StateMap[hash] = ipk->State;
      CurrentState = hash;
    }
  }
  updateRemoteStateVars(c, RemoteId, ipk);
  Store& s = GlobalStore();
  if (errs::Error e = s.Tasks.Go("ProcessPackets", [self = shared_from_this(), proc, gen, &s] {
        self->ProcessPackets(proc, gen, s.Tasks.context());
      })) {
    return errs::errorf("cannot read the agent's packets: %v", e);
  }
  goNotifyRemoteUpdate();
  return {};
}

// ---------------------------------------------------------------- the loop

void SkiffProc::ProcessPackets(std::shared_ptr<shexec::ClientProc> proc, uint64_t gen, const ctx::Context& stop) {
  auto offsets = std::make_shared<OffsetTable>(RemoteId);
  auto self = shared_from_this();
  auto snd = proc->Input;
  auto out = proc->Output;
  for (;;) {
    auto r = out->MainCh().recv(stop);
    // Stopped: the server is going away, and nothing more is applied.
    if (!r.ok()) {
      offsets->endAllBursts();
      return;
    }
    if (!r->has_value()) break;
    packet::PacketPtr pk = std::move(**r);
    const std::string type = pk->GetType();

    if (type == packet::DataAckPacketType::kTypeStr) continue;
    if (type == packet::DataPacketType::kTypeStr || type == packet::CmdDonePacketType::kTypeStr ||
        type == packet::CmdFinalPacketType::kTypeStr || type == packet::CmdErrorPacketType::kTypeStr) {
      // The key becomes a file path and names store rows: only well-formed keys of commands this
      // agent runs for this connection are acted on.
      auto cp = std::dynamic_pointer_cast<packet::CommandPacketType>(pk);
      CommandKey ck = cp ? cp->GetCK() : CommandKey();
      if (auto err = ck.Validate("ck")) {
        tlog::Printf("[error] remote %s: dropping %s packet: %v\n", RemoteId, type, err);
        continue;
      }
      const bool ends = type == packet::CmdDonePacketType::kTypeStr || type == packet::CmdFinalPacketType::kTypeStr;
      if (!ownsCmd(ck, gen, ends)) {
        tlog::Printf("[error] remote %s: dropping %s packet for a command this connection does not run (ck=%s)\n",
                     RemoteId, type, ck);
        continue;
      }
      if (auto d = std::dynamic_pointer_cast<packet::DataPacketType>(pk)) {
        runCmdUpdateFn(ck, [self, d, offsets, snd] { self->handleDataPacket(d, *offsets, snd); });
      } else if (auto done = std::dynamic_pointer_cast<packet::CmdDonePacketType>(pk)) {
        runCmdUpdateFn(ck, [self, done, offsets, ck] {
          offsets->endBurst(ck);
          self->handleCmdDonePacket(done);
        });
      } else if (auto fin = std::dynamic_pointer_cast<packet::CmdFinalPacketType>(pk)) {
        runCmdUpdateFn(ck, [self, fin, offsets, ck] {
          offsets->endBurst(ck);
          self->handleCmdFinalPacket(fin);
        });
      } else if (auto ce = std::dynamic_pointer_cast<packet::CmdErrorPacketType>(pk)) {
        // Through the queue as well: while the command's creator has not stored it yet there is
        // no row to append the error to, and it would be lost.
        runCmdUpdateFn(ck, [self, ce] { self->handleCmdErrorPacket(ce); });
      }
      continue;
    }
    if (type == packet::FileDataPacketType::kTypeStr || type == packet::StreamFileResponseType::kTypeStr) {
      // The rest of a file stream whose reader let go of it (a failure midway, the request's
      // time ran out): nobody waits for it, and its range bounds it. Dropped without a trace
      // per piece, so a given-up stream costs this loop next to nothing.
      continue;
    }
    if (auto cd = std::dynamic_pointer_cast<packet::CmdDataPacketType>(pk)) {
      WriteToPtyBuffer("cmd-data> [remote %s] [%s] pty=%d run=%d\n", GetRemoteName(), cd->CK, cd->PtyDataLen,
                       cd->RunDataLen);
    } else if (auto m = std::dynamic_pointer_cast<packet::MessagePacketType>(pk)) {
      WriteToPtyBuffer("msg> [remote %s] [%s] %s\n", GetRemoteName(), m->CK, m->Message);
    } else if (auto raw = std::dynamic_pointer_cast<packet::RawPacketType>(pk)) {
      WriteToPtyBuffer("stderr> [remote %s] %s\n", GetRemoteName(), raw->Data);
    } else if (auto cs = std::dynamic_pointer_cast<packet::CmdStartPacketType>(pk)) {
      WriteToPtyBuffer("start> [remote %s] reqid=%s (%s)\n", GetRemoteName(), cs->RespId,
                       errs::sprintf("0x%x", reinterpret_cast<uintptr_t>(out.get())));
    } else {
      WriteToPtyBuffer("SKF> [remote %s] unhandled packet %s\n", GetRemoteName(), packet::AsString(pk));
    }
  }
  offsets->endAllBursts();
  agentEnded(gen);
}

void SkiffProc::handleDataPacket(const std::shared_ptr<packet::DataPacketType>& pk, OffsetTable& offsets,
                                 const std::shared_ptr<packet::PacketSender>& snd) {
  const CommandKey& ck = pk->CK;
  if (isUnkept(ck)) return;  // given up: no line shows it, and its file is gone
  std::shared_ptr<packet::DataAckPacketType> ack;
  auto data = b64::Decode(pk->Data64);
  if (!data.ok()) {
    ack = makeDataAckPacket(ck, pk->FdNum, 0, data.error());
  } else {
    if (data->empty()) return;
    const ctx::Context bg;
    const int64_t len = static_cast<int64_t>(data->size());
    // The packet's Base64 decoded, so it is the canonical text of these bytes: the update
    // carries it on instead of a new encoding.
    auto upd = sstore::AppendToCmdPtyBlob64(bg, ck.GetGroupId(), ck.GetCmdId(), *data, std::move(pk->Data64),
                                            offsets.get(ck));
    if (upd.ok()) {
      ack = makeDataAckPacket(ck, pk->FdNum, len, {});
      offsets.endBurst(ck);
    } else {
      ack = makeDataAckPacket(ck, pk->FdNum, 0, upd.error());
      offsets.failed(ck, len, upd.error());
    }
    // A chunk that could not be written still moves the offset, so later chunks keep their places.
    offsets.add(ck, len);
    if (upd.ok() && *upd) sstore::MainBus().SendScreenUpdate(ck.GetGroupId(), *upd);
  }
  // A closed sender means the agent is gone; its acknowledgement has nowhere to go.
  if (snd) (void)snd->SendPacket(ack);
}

namespace {

// A store failure while a command's end is applied: the console line the user sees (text as the
// console takes it, "*" first), and the same in the server's log with the remote and the command.
void storeFailed(SkiffProc& p, const CommandKey& ck, const std::string& text) {
  p.WriteToPtyBuffer("%s", text);
  std::string_view t = text;
  if (t.starts_with('*')) t.remove_prefix(1);
  while (t.ends_with('\n')) t.remove_suffix(1);
  tlog::Printf("[error] remote %s: command %s: %s\n", p.GetRemoteId(), ck, t);
}

// The command as its watchers see it once it ended with status while the store could not record
// that: the row as last read (null when it could not be), else what the running entry knows.
std::shared_ptr<sstore::CmdType> endedCmd(const CommandKey& ck, const std::shared_ptr<sstore::CmdType>& row,
                                          const std::optional<RunCmdType>& rc, const char* status) {
  auto cmd = row ? std::make_shared<sstore::CmdType>(*row) : std::make_shared<sstore::CmdType>();
  if (!row) {
    cmd->ScreenId = ck.GetGroupId();
    cmd->LineId = ck.GetCmdId();
    if (rc) {
      cmd->Remote = rc->RemotePtr;
      if (rc->RunPacket) {
        cmd->CmdStr = cmd->RawCmdStr = rc->RunPacket->Command;
        cmd->RtnState = rc->RunPacket->ReturnState;
      }
    }
  }
  cmd->Status = status;
  return cmd;
}

// One more try at what a "cmddone" records in the command's own row, after the store refused it:
// its end, then the screen's focus and the returned-state pointer; the command as stored is
// published. (The shell state the command returned was stored, or refused, at the time: a later
// command may have returned a newer one since.)
CmdEndTry storeCmdDone(const std::string& remoteId, const CommandKey& ck,
                       const std::shared_ptr<const packet::CmdDonePacketType>& end,
                       const std::optional<sstore::ShellStatePtr>& rtnPtr) {
  const ctx::Context bg;
  auto done = sstore::UpdateCmdDoneInfo(bg, ck, end.get(), sstore::CmdStatusDone);
  if (!done.ok()) {
    auto row = sstore::GetCmdByScreenId(bg, ck.GetGroupId(), ck.GetCmdId());
    if (row.ok() && !*row) return {{}, "the command is gone"};
    return {done.error(), {}};
  }
  auto update = *done ? *done : std::make_shared<sstore::ModelUpdate>();
  auto scr = sstore::UpdateScreenFocusForDoneCmd(bg, ck.GetGroupId(), ck.GetCmdId());
  if (!scr.ok())
    tlog::Printf("[error] remote %s: command %s: error trying to update screen focus type: %v\n", remoteId, ck,
                 scr.error());
  else if (*scr)
    update->Screens = {*scr};
  if (rtnPtr) {
    if (auto err = sstore::UpdateCmdRtnState(bg, ck, *rtnPtr))
      tlog::Printf("[error] remote %s: command %s: error trying to update cmd rtnstate: %v\n", remoteId, ck, err);
  }
  sstore::MainBus().SendUpdate(update);
  return {};
}

// One more try at hanging ck up; moot once the command is gone or no longer running. The command
// as stored is published, with the screen whose focus went back to the input.
CmdEndTry storeCmdHangup(const CommandKey& ck) {
  const ctx::Context bg;
  auto cmd = sstore::GetCmdByScreenId(bg, ck.GetGroupId(), ck.GetCmdId());
  if (!cmd.ok()) return {cmd.error(), {}};
  if (!*cmd) return {{}, "the command is gone"};
  if (!(*cmd)->IsRunning()) return {{}, "its status is " + (*cmd)->Status + " now"};
  auto scr = sstore::HangupCmd(bg, ck);
  if (!scr.ok()) return {scr.error(), {}};
  auto u = std::make_shared<sstore::ModelUpdate>();
  if (auto cmd2 = sstore::GetCmdByScreenId(bg, ck.GetGroupId(), ck.GetCmdId()); cmd2.ok() && *cmd2) u->Cmd = *cmd2;
  if (*scr) u->Screens = {*scr};
  sstore::MainBus().SendUpdate(u);
  return {};
}

// The store refused to hang ck up (why, when set, is logged): the hang-up is stored later, and
// the update that tells the watchers now is returned (row: the command as last read).
std::shared_ptr<sstore::ModelUpdate> hangupLater(const std::string& remoteId, const CommandKey& ck,
                                                 const std::shared_ptr<sstore::CmdType>& row, const errs::Error& why) {
  if (why)
    tlog::Printf("[error] remote %s: cannot store the hang-up of command %s: %v; trying again until it is stored\n",
                 remoteId, ck, why);
  StoreCmdEndLater(ck, "hang-up", [ck] { return storeCmdHangup(ck); });
  auto u = std::make_shared<sstore::ModelUpdate>();
  u->Cmd = endedCmd(ck, row, std::nullopt, sstore::CmdStatusHangup);
  return u;
}

}  // namespace

void SkiffProc::handleCmdDonePacket(const std::shared_ptr<packet::CmdDonePacketType>& pk) {
  const CommandKey ck = pk->CK;
  fd::ScopeGuard removeAtEnd([this, &ck] { RemoveRunningCmd(ck); });
  if (isUnkept(ck)) return;  // given up: it only leaves the tables
  const ctx::Context bg;

  if (pk->FinalState)
    pk->FinalState = stripVnVarsFromState(pk->FinalState);
  else if (pk->FinalStateDiff)
    pk->FinalStateDiff = stripVnVarsFromStateDiff(pk->FinalStateDiff);

  std::shared_ptr<sstore::ModelUpdate> update;
  // Whether the end is in the store; when not, the rest of the command's own row waits with it.
  bool stored = true;
  auto done = sstore::UpdateCmdDoneInfo(bg, ck, pk.get(), sstore::CmdStatusDone);
  if (done.ok()) {
    update = *done ? *done : std::make_shared<sstore::ModelUpdate>();
  } else {
    WriteToPtyBuffer("*error updating cmddone: %v\n", done.error());
    // A command without a row has no end to record (its line went while it ran).
    auto row = sstore::GetCmdByScreenId(bg, ck.GetGroupId(), ck.GetCmdId());
    if (row.ok() && !*row) return;
    // Any other refusal (a full disk) may pass: the watchers learn the end from memory now, and
    // it is stored once the store takes it.
    tlog::Printf("[error] remote %s: cannot store the end of command %s: %v; trying again until it is stored\n",
                 RemoteId, ck, done.error());
    stored = false;
    auto cmd = endedCmd(ck, row.ok() ? *row : nullptr, GetRunningCmd(ck), sstore::CmdStatusDone);
    cmd->DoneTs = pk->Ts;
    cmd->ExitCode = pk->ExitCode;
    cmd->DurationMs = pk->DurationMs;
    update = std::make_shared<sstore::ModelUpdate>();
    update->Cmd = cmd;
  }
  if (stored) {
    auto scr = sstore::UpdateScreenFocusForDoneCmd(bg, ck.GetGroupId(), ck.GetCmdId());
    if (!scr.ok())
      storeFailed(*this, ck, errs::sprintf("*error trying to update screen focus type: %v\n", scr.error()));
    else if (*scr)
      update->Screens = {*scr};
  }

  std::optional<sstore::ShellStatePtr> rtnPtr;
  if (auto rc = GetRunningCmd(ck)) {
    if (pk->FinalState) {
      auto fe = sstore::FeStateFromShellState(pk->FinalState.get()).value_or(sstore::FeStateType{});
      auto [ri, rerr] = sstore::UpdateRemoteState(bg, rc->SessionId, rc->ScreenId, rc->RemotePtr, fe,
                                                  pk->FinalState.get(), nullptr);
      if (rerr)
        storeFailed(*this, ck, errs::sprintf("*error trying to update remotestate: %v\n", rerr));
      else if (ri)
        update->Sessions = sstore::MakeSessionsUpdateForRemote(rc->SessionId, ri);
      rtnPtr = sstore::ShellStatePtr{pk->FinalState->GetHashVal(false), std::vector<std::string>{}};
    } else if (pk->FinalStateDiff) {
      auto fe = getFeStateFromDiff(*pk->FinalStateDiff);
      if (!fe.ok()) {
        storeFailed(*this, ck, errs::sprintf("*error trying to update remotestate: %v\n", fe.error()));
      } else {
        auto [ri, rerr] = sstore::UpdateRemoteState(bg, rc->SessionId, rc->ScreenId, rc->RemotePtr, *fe, nullptr,
                                                    pk->FinalStateDiff.get());
        if (rerr)
          storeFailed(*this, ck, errs::sprintf("*error trying to update remotestate: %v\n", rerr));
        else if (ri)
          update->Sessions = sstore::MakeSessionsUpdateForRemote(rc->SessionId, ri);
        std::vector<std::string> diffs = pk->FinalStateDiff->DiffHashArr.value_or(std::vector<std::string>{});
        diffs.push_back(pk->FinalStateDiff->GetHashVal(false));
        rtnPtr = sstore::ShellStatePtr{pk->FinalStateDiff->BaseHash, std::move(diffs)};
      }
    }
  }
  if (!stored) {
    // The end alone is kept for the next tries, not the returned state.
    auto end = packet::MakeCmdDonePacket(ck);
    end->Ts = pk->Ts;
    end->ExitCode = pk->ExitCode;
    end->DurationMs = pk->DurationMs;
    StoreCmdEndLater(ck, "end", [remoteId = RemoteId, ck, end = std::shared_ptr<const packet::CmdDonePacketType>(end),
                                 rtnPtr] { return storeCmdDone(remoteId, ck, end, rtnPtr); });
  } else if (rtnPtr) {
    if (auto err = sstore::UpdateCmdRtnState(bg, ck, *rtnPtr))
      storeFailed(*this, ck, errs::sprintf("*error trying to update cmd rtnstate: %v\n", err));
  }
  // Whoever sees the command done may act on it at once (a disconnect without force, say): by
  // then it no longer counts as running.
  RemoveRunningCmd(ck);
  sstore::MainBus().SendUpdate(update);
}

void SkiffProc::handleCmdFinalPacket(const std::shared_ptr<packet::CmdFinalPacketType>& pk) {
  const CommandKey ck = pk->CK;
  fd::ScopeGuard removeAtEnd([this, &ck] { RemoveRunningCmd(ck); });
  if (isUnkept(ck)) return;
  // Its end is known already and waits to be stored: the row's missing done time says nothing.
  if (CmdEndPending(ck)) return;
  const ctx::Context bg;
  auto cmd = sstore::GetCmdByScreenId(bg, ck.GetGroupId(), ck.GetCmdId());
  if (!cmd.ok()) {
    tlog::Printf("error calling GetCmdById in handleCmdFinalPacket: %v\n", cmd.error());
    return;
  }
  if (!*cmd || (*cmd)->DoneTs > 0) return;
  tlog::Printf("finalpk %s (hangup): %s\n", ck, pk->Error);
  auto scr = sstore::HangupCmd(bg, ck);
  if (!scr.ok()) {
    tlog::Printf("error in hangup-cmd in handleCmdFinalPacket: %v\n", scr.error());
    auto u = hangupLater(RemoteId, ck, *cmd, scr.error());
    RemoveRunningCmd(ck);
    sstore::MainBus().SendUpdate(u);
    return;
  }
  auto cmd2 = sstore::GetCmdByScreenId(bg, ck.GetGroupId(), ck.GetCmdId());
  if (!cmd2.ok()) {
    tlog::Printf("error getting cmd(2) in handleCmdFinalPacket: %v\n", cmd2.error());
    return;
  }
  if (!*cmd2) {
    tlog::Printf("error getting cmd(2) in handleCmdFinalPacket (not found)\n");
    return;
  }
  auto u = std::make_shared<sstore::ModelUpdate>();
  u->Cmd = *cmd2;
  if (*scr) u->Screens = {*scr};
  RemoveRunningCmd(ck);  // as for a done command: not running once the update says so
  sstore::MainBus().SendUpdate(u);
}

void SkiffProc::handleCmdErrorPacket(const std::shared_ptr<packet::CmdErrorPacketType>& pk) {
  if (isUnkept(pk->CK)) return;
  if (auto err = sstore::AppendCmdErrorPk(ctx::Context(), pk.get())) {
    WriteToPtyBuffer("cmderr> [remote %s] [error] adding cmderr: %v\n", GetRemoteName(), err);
    tlog::Printf("[error] remote %s: command %s: adding cmderr: %v\n", RemoteId, pk->CK, err);
  }
}

// ---------------------------------------------------------------- end of stream

void SkiffProc::notifyHangups_nolock() {
  const ctx::Context bg;
  for (const auto& [ck, rc] : RunningCmds) {
    if (CmdEndPending(ck)) continue;  // its watchers have its end, which waits to be stored
    auto cmd = sstore::GetCmdByScreenId(bg, ck.GetGroupId(), ck.GetCmdId());
    if (!cmd.ok() || !*cmd) continue;
    auto u = std::make_shared<sstore::ModelUpdate>();
    u->Cmd = *cmd;
    // Still "running": the store refused the hang-up (a full disk), or the command's row came
    // after it. Its watchers learn it from memory, and the hang-up is stored later.
    if ((*cmd)->Status == sstore::CmdStatusRunning) u = hangupLater(RemoteId, ck, *cmd, {});
    sstore::MainBus().SendScreenUpdate(ck.GetGroupId(), u);
  }
  RunningCmds.clear();
  PendingStateCmds.clear();
  WaitingCmds.clear();
  OwnCmds.clear();
  CmdEndCv.notify_all();
}

void SkiffProc::agentEnded(uint64_t gen) {
  const ctx::Context bg;
  std::vector<std::shared_ptr<sstore::ScreenType>> screens;
  std::vector<CommandKey> oldKeys;
  bool current;
  {
    tsa::Lock lk(Lock);
    current = gen == ConnectGen;
    if (current) {
      if (Status == StatusConnected) Status = StatusDisconnected;
      auto hs = sstore::HangupRunningCmdsByRemoteId(bg, RemoteId);
      if (!hs.ok()) {
        writeToPtyBuffer_nolock(errs::sprintf("error calling HUP on cmds %v\n", hs.error()));
        tlog::Printf("[error] remote %s: cannot store the hang-up of its running commands: %v; trying each again "
                     "until it is stored\n",
                     RemoteId, hs.error());
      } else {
        screens = *hs;
      }
      notifyHangups_nolock();
    } else {
      // A newer agent serves this connection now: only the commands of this one end here.
      for (auto it = OwnCmds.begin(); it != OwnCmds.end();) {
        if (it->second.Gen != gen) {
          ++it;
          continue;
        }
        oldKeys.push_back(it->first);
        RunningCmds.erase(it->first);
        const CommandKey ck = it->first;
        std::erase_if(PendingStateCmds, [&](const auto& kv) { return kv.second == ck; });
        it = OwnCmds.erase(it);
      }
      if (!oldKeys.empty()) CmdEndCv.notify_all();
    }
  }
  if (!current) {
    for (const auto& ck : oldKeys) {
      auto cmd = sstore::GetCmdByScreenId(bg, ck.GetGroupId(), ck.GetCmdId());
      if (!cmd.ok() || !*cmd || !(*cmd)->IsRunning()) continue;
      auto scr = sstore::HangupCmd(bg, ck);
      if (!scr.ok()) {
        tlog::Printf("error in hangup-cmd for an ended agent: %v\n", scr.error());
        sstore::MainBus().SendScreenUpdate(ck.GetGroupId(), hangupLater(RemoteId, ck, *cmd, scr.error()));
        continue;
      }
      if (*scr) screens.push_back(*scr);
      auto cmd2 = sstore::GetCmdByScreenId(bg, ck.GetGroupId(), ck.GetCmdId());
      if (cmd2.ok() && *cmd2) {
        auto u = std::make_shared<sstore::ModelUpdate>();
        u->Cmd = *cmd2;
        sstore::MainBus().SendScreenUpdate(ck.GetGroupId(), u);
      }
    }
    if (!screens.empty()) sendScreenUpdates(screens);
    return;
  }
  goNotifyRemoteUpdate();
  if (!screens.empty()) {
    // Once a thread is free, if none is now: the screens' hung-up commands are not left unshown.
    GlobalStore().Tasks.GoEventually("sendScreenUpdates", [screens] { sendScreenUpdates(screens); });
  }
}

// ---------------------------------------------------------------- shell state

errs::Result<sstore::FeStateType> SkiffProc::getFeStateFromDiff(const packet::ShellStateDiff& diff) {
  auto base = GetStateByHash(diff.BaseHash);
  std::optional<packet::ShellState> newState;
  if (base && (!diff.DiffHashArr || diff.DiffHashArr->empty())) {
    auto r = shexec::ApplyShellStateDiff(*base, diff);
    if (!r.ok()) return r.error();
    newState = std::move(*r);
  } else {
    sstore::ShellStatePtr ptr{diff.BaseHash, diff.DiffHashArr.value_or(std::vector<std::string>{})};
    auto full = sstore::GetFullState(ctx::Context(), ptr);
    if (!full.ok()) return full.error();
    auto r = shexec::ApplyShellStateDiff(**full, diff);
    if (!r.ok()) return r.error();
    newState = std::move(*r);
  }
  return sstore::FeStateFromShellState(&*newState).value_or(sstore::FeStateType{});
}

errs::Result<std::shared_ptr<packet::InitPacketType>> SkiffProc::ReInit(const ctx::Context& c) {
  auto req = packet::MakeReInitPacket();
  auto r = PacketRpcRaw(c, req);
  if (!r.ok()) return r.error();
  if (!*r) return errs::New("no response");
  auto ipk = std::dynamic_pointer_cast<packet::InitPacketType>(*r);
  if (!ipk) return errs::errorf("invalid reinit response (not an initpacket): %s", PacketTypeName(r->get()));
  if (!ipk->State) return errs::New("invalid reinit response initpk does not contain remote state");
  const std::string hash = ipk->State->GetHashVal(false);
  // Only a cache of a state the agent can report again: its failure changes nothing here.
  (void)sstore::StoreStateBase(c, *ipk->State);
  {
    tsa::Lock lk(Lock);
    CurrentState = hash;
    StateMap[hash] = ipk->State;
  }
  updateRemoteStateVars(c, RemoteId, ipk);
  return ipk;
}

void SkiffProc::updateRemoteStateVars(const ctx::Context& c, const std::string& remoteId,
                                      const std::shared_ptr<packet::InitPacketType>& initPk) {
  tsa::Lock lk(Lock);
  if (!initPk || initPk->NotFound) return;
  std::map<std::string, std::string> vars{{"home", initPk->HomeDir},
                                          {"remoteuser", initPk->User},
                                          {"remotehost", initPk->HostName},
                                          {"remoteuname", initPk->UName}};
  Remote.StateVars = vars;
  if (auto err = sstore::UpdateRemoteStateVars(c, remoteId, vars)) {
    tlog::Printf("error updating remote statevars: %v\n", err);
  }
}

}  // namespace remote
