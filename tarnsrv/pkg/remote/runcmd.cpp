// Running commands on a connection: RunCommand, the tables of running and pending commands,
// input for running commands, requests to the agent, and the command update queue.
#include <atomic>

#include "platform/log/log.h"
#include "tarnshell/pkg/shexec/decls.h"
#include "tarnshell/pkg/shexec/shexec.h"
#include "tarnsrv/pkg/remote/remote.h"
#include "tarnsrv/pkg/sstore/fileops.h"
#include "tarnsrv/pkg/sstore/lines.h"
#include "tarnsrv/pkg/sstore/states.h"
#include "tarnsrv/pkg/vnbase/vnbase.h"

namespace remote {

// ---------------------------------------------------------------- marker variables

std::shared_ptr<packet::ShellState> addVnVarsToState(const std::shared_ptr<packet::ShellState>& state) {
  if (!state) return nullptr;
  auto out = std::make_shared<packet::ShellState>(*state);
  out->HashVal.clear();
  shexec::DeclMap decls = shexec::DeclMapFromState(state.get()).value_or(shexec::DeclMap{});
  decls[PindleVarName] = shexec::DeclareDeclType{"x", PindleVarName, "\"1\""};
  decls[PindleVersionVarName] =
      shexec::DeclareDeclType{"x", PindleVersionVarName, std::string("\"") + PindleVersion + "\""};
  out->ShellVars = shexec::SerializeDeclMap(decls);
  return out;
}

// ---------------------------------------------------------------- tables

std::pair<bool, std::optional<CommandKey>> SkiffProc::testAndSetPendingStateCmd(
    const std::string& screenId, const sstore::RemotePtrType& rptr, const std::optional<CommandKey>& ck) {
  tsa::Lock lk(Lock);
  pendingStateKey key{screenId, rptr};
  if (auto it = PendingStateCmds.find(key); it != PendingStateCmds.end()) return {false, it->second};
  if (ck) PendingStateCmds[key] = *ck;
  return {true, std::nullopt};
}

void SkiffProc::removePendingStateCmd(const std::string& screenId, const sstore::RemotePtrType& rptr,
                                      const CommandKey& ck) {
  tsa::Lock lk(Lock);
  auto it = PendingStateCmds.find(pendingStateKey{screenId, rptr});
  if (it != PendingStateCmds.end() && it->second == ck) PendingStateCmds.erase(it);
}

void SkiffProc::AddRunningCmd(const RunCmdType& rc) {
  tsa::Lock lk(Lock);
  RunningCmds[rc.RunPacket->CK] = rc;
}

std::optional<RunCmdType> SkiffProc::GetRunningCmd(const CommandKey& ck) {
  tsa::Lock lk(Lock);
  auto it = RunningCmds.find(ck);
  if (it == RunningCmds.end()) return std::nullopt;
  return it->second;
}

std::shared_ptr<shexec::ClientProc> SkiffProc::claimCmd(const CommandKey& ck) {
  tsa::Lock lk(Lock);
  OwnCmds[ck] = OwnCmd{ConnectGen, false};
  return ServerProc;
}

void SkiffProc::unclaimCmd(const CommandKey& ck) {
  tsa::Lock lk(Lock);
  if (OwnCmds.erase(ck)) CmdEndCv.notify_all();
}

void SkiffProc::RemoveRunningCmd(const CommandKey& ck) {
  tsa::Lock lk(Lock);
  RunningCmds.erase(ck);
  if (OwnCmds.erase(ck)) CmdEndCv.notify_all();
  std::erase_if(PendingStateCmds, [&](const auto& kv) { return kv.second == ck; });
}

bool SkiffProc::IsCmdRunning(const CommandKey& ck) {
  tsa::Lock lk(Lock);
  return RunningCmds.count(ck) > 0;
}

bool SkiffProc::ownsCmd(const CommandKey& ck, uint64_t gen, bool ends) {
  tsa::Lock lk(Lock);
  auto it = OwnCmds.find(ck);
  if (it == OwnCmds.end() || it->second.Gen != gen) return false;
  if (ends && !it->second.EndSeen) {
    it->second.EndSeen = true;
    CmdEndCv.notify_all();
  }
  return true;
}

bool SkiffProc::isUnkept(const CommandKey& ck) {
  tsa::Lock lk(Lock);
  auto it = OwnCmds.find(ck);
  return it != OwnCmds.end() && it->second.Unkept;
}

errs::Error SkiffProc::endUnkeptCmd(const CommandKey& ck) {
  // Marked first: whatever the agent sends for it from now on, held or not, changes nothing. The
  // mark stays until the command's end is applied (or its agent is gone), so that an update the
  // packet loop is handing on right now is no exception. The kill goes to the agent that runs it,
  // unless its end has been seen already or that agent is gone (its commands then leave OwnCmds
  // when its stream ends).
  std::shared_ptr<packet::PacketSender> snd;
  {
    tsa::Lock lk(Lock);
    auto it = OwnCmds.find(ck);
    if (it != OwnCmds.end()) {
      it->second.Unkept = true;
      if (!it->second.EndSeen && ServerProc && it->second.Gen == ConnectGen) snd = ServerProc->Input;
    }
  }
  // Bounded, and independent of the caller's context: the caller may have given up already, and
  // the command must be ended all the same.
  auto [cx, cancel] = ctx::WithTimeout(GlobalStore().Tasks.context(), UnkeptCmdEndWait);
  if (snd) {
    auto kill = packet::MakeSpecialInputPacket();
    kill->CK = ck;
    kill->SigName = "KILL";
    // A sender that is closed belongs to an agent that is going away: the end of its stream lets
    // its commands go, which the wait below sees.
    if (auto err = snd->SendPacketCtx(cx, kill)) {
      tlog::Printf("[error] remote %s: cannot send kill for unkept command %s: %v\n", RemoteId, ck, err);
    }
  }
  errs::Error waitErr;
  {
    tsa::UniqueLock lk(Lock);
    waitErr = cx.wait(lk, CmdEndCv, [&] {
      Lock.AssertHeld();
      auto it = OwnCmds.find(ck);
      return it == OwnCmds.end() || it->second.EndSeen;
    });
  }
  cancel();
  // The screen is free again and input is refused; the file goes before the held updates run.
  {
    tsa::Lock lk(Lock);
    RunningCmds.erase(ck);
    std::erase_if(PendingStateCmds, [&](const auto& kv) { return kv.second == ck; });
  }
  if (auto err = sstore::DeletePtyOutFile(ctx::Context(), ck.GetGroupId(), ck.GetCmdId())) {
    tlog::Printf("[error] remote %s: cannot remove output file of unkept command %s: %v\n", RemoteId, ck, err);
  }
  removeCmdWait(ck);
  if (waitErr) {
    tlog::Printf("[error] remote %s: unkept command %s was not seen to end: %v\n", RemoteId, ck, waitErr);
    return errs::errorf("the command was killed but did not report its end within %ds",
                        static_cast<int64_t>(UnkeptCmdEndWait.count()));
  }
  return {};
}

// ---------------------------------------------------------------- input

errs::Error SkiffProc::sendInputPacket(const ctx::Context& c, const packet::PacketPtr& pk,
                                       const CommandKey* runningKey) {
  std::shared_ptr<packet::PacketSender> snd;
  {
    tsa::Lock lk(Lock);
    if (Status != StatusConnected || !ServerProc) return errs::New("remote is not connected, cannot send input");
    if (runningKey && !RunningCmds.count(*runningKey)) return errs::New("cannot send input, cmd is not running");
    snd = ServerProc->Input;
  }
  return snd->SendPacketCtx(c, pk);
}

errs::Error SkiffProc::SendInput(const std::shared_ptr<packet::DataPacketType>& pk) {
  return sendInputPacket(ctx::Context::Background(), pk, &pk->CK);
}

errs::Error SkiffProc::SendSpecialInput(const std::shared_ptr<packet::SpecialInputPacketType>& pk) {
  return sendInputPacket(ctx::Context::Background(), pk, &pk->CK);
}

errs::Error SkiffProc::SendFileData(const std::shared_ptr<packet::FileDataPacketType>& pk) {
  return sendInputPacket(ctx::Context::Background(), pk, nullptr);
}

errs::Error SkiffProc::SendFileData(const ctx::Context& c, const std::shared_ptr<packet::FileDataPacketType>& pk) {
  return sendInputPacket(c, pk, nullptr);
}

// ---------------------------------------------------------------- requests

namespace {

// The connected agent a request goes to.
errs::Result<std::shared_ptr<shexec::ClientProc>> rpcTarget(SkiffProc& p, const std::shared_ptr<packet::RpcPacketType>& pk) {
  auto agent = p.GetConnectedAgent();
  if (!agent) return errs::New("remote is not connected");
  if (!pk) return errs::New("PacketRpc passed nil packet");
  return agent;
}

}  // namespace

errs::Result<packet::RpcResponseIter> SkiffProc::PacketRpcIter(const ctx::Context& c,
                                                                const std::shared_ptr<packet::RpcPacketType>& pk) {
  auto t = rpcTarget(*this, pk);
  if (!t.ok()) return t.error();
  const auto& agent = *t;
  // The handle owns the registration: every way out without it unregisters the id.
  packet::RpcResponseIter reg = agent->Output->RegisterRpcSz(pk->GetReqId(), packet::RpcResponseQueueSize, c);
  if (auto err = agent->Input->SendPacketCtx(c, std::dynamic_pointer_cast<packet::PacketType>(pk))) return err;
  return reg;
}

errs::Result<packet::RpcResponsePtr> SkiffProc::PacketRpcRaw(const ctx::Context& c,
                                                             const std::shared_ptr<packet::RpcPacketType>& pk) {
  auto t = rpcTarget(*this, pk);
  if (!t.ok()) return t.error();
  const auto& agent = *t;
  packet::RpcResponseIter reg = agent->Output->RegisterRpcSz(pk->GetReqId(), packet::RpcResponseQueueSize, c);
  if (auto err = agent->Input->SendPacketCtx(c, std::dynamic_pointer_cast<packet::PacketType>(pk))) return err;
  auto resp = reg.WaitForResponse(c);
  if (!resp) {
    if (c.err()) return c.err();
    // The agent's streams ended before it answered.
    return packet::Err(nullptr);
  }
  return resp;
}

errs::Result<std::shared_ptr<packet::ResponsePacketType>> SkiffProc::PacketRpc(
    const ctx::Context& c, const std::shared_ptr<packet::RpcPacketType>& pk) {
  auto r = PacketRpcRaw(c, pk);
  if (!r.ok()) return r.error();
  if (auto resp = std::dynamic_pointer_cast<packet::ResponsePacketType>(*r)) return resp;
  return errs::errorf("invalid response packet received: %s", packet::AsString(r->get()));
}

// ---------------------------------------------------------------- RunCommand

namespace {

sstore::TermOpts makeTermOpts(const std::shared_ptr<packet::RunPacketType>& pk) {
  sstore::TermOpts t;
  if (pk->TermOpts) {
    t.Rows = pk->TermOpts->Rows;
    t.Cols = pk->TermOpts->Cols;
  }
  t.FlexRows = true;
  t.MaxPtySize = DefaultMaxPtySize;
  return t;
}

}  // namespace

errs::Result<RunCommandResult> RunCommand(const ctx::Context& c, const std::string& sessionId,
                                          const std::string& screenId, const sstore::RemotePtrType& remotePtr,
                                          const std::shared_ptr<packet::RunPacketType>& runPacket) {
  if (!remotePtr.OwnerId.empty()) {
    return errs::errorf("cannot run command against another user's remote '%s'", remotePtr.MakeFullRemoteRef());
  }
  const CommandKey ck = runPacket->CK;
  if (ck.GetGroupId() != screenId) return errs::New("run commands screenids do not match");
  SkiffProcPtr p = GetRemoteById(remotePtr.RemoteId);
  if (!p) return errs::errorf("no remote id=%s found", remotePtr.RemoteId);
  if (!p->IsConnected()) return errs::errorf("remote '%s' is not connected", remotePtr.RemoteId);
  if (runPacket->State) return errs::New("runPacket.State should not be set, it is set in RunCommand");

  std::optional<CommandKey> stateKey;
  if (runPacket->ReturnState) stateKey = ck;
  auto [ok, pendingKey] = p->testAndSetPendingStateCmd(screenId, remotePtr, stateKey);
  if (!ok) {
    auto [line, lineCmd, lerr] = sstore::GetLineCmdByLineId(c, screenId, pendingKey->GetCmdId());
    if (lerr) return errs::errorf("cannot run command while a stateful command is still running: %v", lerr);
    if (!line) return errs::errorf("cannot run command while a stateful command is still running %s", *pendingKey);
    return errs::errorf("cannot run command while a stateful command (linenum=%d) is still running", line->LineNum);
  }

  startCmdWait(ck);
  std::shared_ptr<shexec::ClientProc> proc = p->claimCmd(ck);
  // Every failure from here leaves the key in no state at all.
  auto undo = [&] {
    p->unclaimCmd(ck);
    removeCmdWait(ck);
    if (stateKey) p->removePendingStateCmd(screenId, remotePtr, ck);
  };
  if (!proc) {
    undo();
    return errs::errorf("remote '%s' is not connected", remotePtr.RemoteId);
  }

  auto sp = sstore::GetRemoteStatePtr(c, sessionId, screenId, remotePtr);
  if (!sp.ok()) {
    undo();
    return errs::errorf("cannot get current remote stateptr: %w", sp.error());
  }
  std::shared_ptr<sstore::ShellStatePtr> statePtr = *sp;
  if (!statePtr) statePtr = p->GetDefaultStatePtr();
  if (!statePtr) {
    undo();
    return errs::New("cannot run command, no valid remote stateptr");
  }
  auto fullState = sstore::GetFullState(c, *statePtr);
  if (!fullState.ok()) {
    undo();
    return errs::errorf("cannot get current remote state: %w", fullState.error());
  }
  runPacket->State = addVnVarsToState(*fullState);
  runPacket->StateComplete = true;
  // The output file's folder is made before the agent starts anything: a folder that cannot be
  // made fails the command while nothing runs yet.
  if (auto dir = vnbase::EnsureScreenDir(screenId); !dir.ok()) {
    undo();
    return errs::errorf("cannot create local ptyout file for running command: %v", dir.error());
  }

  packet::RpcResponseIter reg = proc->Output->RegisterRpcSz(runPacket->ReqId, packet::RpcResponseQueueSize, c);
  if (auto err = shexec::SendRunPacketAndRunData(c, *proc->Input, runPacket)) {
    undo();
    return errs::errorf("sending run packet to remote: %w", err);
  }
  auto first = reg.Next(c);
  packet::RpcResponsePtr resp = first.ok() ? *first : nullptr;
  if (!resp && c.err()) {
    // The caller gave up while the agent may be starting the command: its answer is still awaited
    // for a while, so that a command it did start is ended instead of running on unseen.
    auto [late, cancel] = ctx::WithTimeout(GlobalStore().Tasks.context(), UnkeptCmdEndWait);
    auto again = reg.Next(late);
    cancel();
    if (again.ok() && std::dynamic_pointer_cast<packet::CmdStartPacketType>(*again)) {
      // The caller gave up: its context's end is what it hears; endUnkeptCmd logs what fails.
      (void)p->endUnkeptCmd(ck);
      return c.err();
    }
    undo();
    return c.err();
  }
  reg.Close();
  if (!resp) {
    undo();
    // The agent's streams ended before it answered.
    return packet::Err(nullptr);
  }

  if (auto start = std::dynamic_pointer_cast<packet::CmdStartPacketType>(resp)) {
    auto cmd = std::make_shared<sstore::CmdType>();
    cmd->ScreenId = ck.GetGroupId();
    cmd->LineId = ck.GetCmdId();
    cmd->Remote = remotePtr;
    cmd->CmdStr = runPacket->Command;
    cmd->RawCmdStr = runPacket->Command;
    cmd->FeState = sstore::FeStateFromShellState(fullState->get());
    cmd->StatePtr = *statePtr;
    cmd->TermOpts = makeTermOpts(runPacket);
    cmd->Status = runPacket->Detached ? sstore::CmdStatusDetached : sstore::CmdStatusRunning;
    cmd->CmdPid = start->Pid;
    cmd->RemotePid = start->SkiffPid;
    cmd->RtnState = runPacket->ReturnState;
    // The agent runs the command now: a failure from here ends it before it is reported.
    if (auto err = sstore::CreateCmdPtyFile(c, cmd->ScreenId, cmd->LineId, DefaultMaxPtySize)) {
      auto failed = errs::errorf("cannot create local ptyout file for running command: %v", err);
      tlog::Printf("[error] remote %s: command %s: %v; ending it\n", remotePtr.RemoteId, ck, failed);
      if (auto endErr = p->endUnkeptCmd(ck)) return errs::errorf("%v; %v", failed, endErr);
      return failed;
    }
    p->AddRunningCmd(RunCmdType{sessionId, screenId, remotePtr, runPacket});
    // Release or End, once; a second call must not touch a later command that reuses the key.
    auto settled = std::make_shared<std::atomic<bool>>(false);
    RunCommandResult res;
    res.Cmd = std::move(cmd);
    res.Release = [ck, settled] {
      if (!settled->exchange(true)) removeCmdWait(ck);
    };
    res.End = [ck, settled, p]() -> errs::Error {
      if (settled->exchange(true)) return {};
      return p->endUnkeptCmd(ck);
    };
    return res;
  }
  undo();
  if (auto rp = std::dynamic_pointer_cast<packet::ResponsePacketType>(resp); rp && !rp->Error.empty()) {
    return errs::New(rp->Error);
  }
  return errs::errorf("invalid response received from server for run packet: %s", packet::AsString(resp.get()));
}

// ---------------------------------------------------------------- command update queue

void startCmdWait(const CommandKey& ck) {
  Store& s = GlobalStore();
  tsa::Lock lk(s.Lock);
  s.CmdWaitMap[ck] = {};
}

bool pushCmdWaitIfRequired(const CommandKey& ck, CmdUpdateFn fn) {
  Store& s = GlobalStore();
  tsa::Lock lk(s.Lock);
  auto it = s.CmdWaitMap.find(ck);
  if (it == s.CmdWaitMap.end()) return false;
  it->second.push_back(std::move(fn));
  return true;
}

void runCmdUpdateFn(const CommandKey& ck, CmdUpdateFn fn) {
  // pushCmdWaitIfRequired takes fn only when it queues it.
  CmdUpdateFn local = fn;
  if (!pushCmdWaitIfRequired(ck, std::move(fn))) local();
}

void removeCmdWait(const CommandKey& ck) {
  Store& s = GlobalStore();
  tsa::Lock lk(s.Lock);
  auto it = s.CmdWaitMap.find(ck);
  if (it == s.CmdWaitMap.end()) return;
  if (it->second.empty()) {
    s.CmdWaitMap.erase(it);
    return;
  }
  // The key stays present until the drain has run the last update, so nothing overtakes the
  // queued ones; a drain that cannot start yet starts once a thread is free, so they are never
  // left unrun (the command would stay "running" for good).
  s.Tasks.GoEventually("runCmdWaitFns", [ck] { runCmdWaitFns(ck); });
}

void runCmdWaitFns(const CommandKey& ck) {
  while (CmdUpdateFn fn = removeFirstCmdWaitFn(ck)) fn();
}

CmdUpdateFn removeFirstCmdWaitFn(const CommandKey& ck) {
  Store& s = GlobalStore();
  tsa::Lock lk(s.Lock);
  auto it = s.CmdWaitMap.find(ck);
  if (it == s.CmdWaitMap.end()) return nullptr;
  if (it->second.empty()) {
    s.CmdWaitMap.erase(it);
    return nullptr;
  }
  CmdUpdateFn fn = std::move(it->second.front());
  it->second.pop_front();
  return fn;
}

}  // namespace remote
