// Connecting a remote: the agent's command lines, the controlling terminal and its console copy,
// the stored password, the connect deadline, disconnecting, console input, the connect sequence
// with its status machine, loading and adding remotes, and automatic connects.
#include <termios.h>

#include "platform/b64/b64.h"
#include "platform/fd/fd.h"
#include "platform/log/log.h"
#include "platform/semver/semver.h"
#include "tarnsrv/pkg/remote/remote.h"
#include "tarnsrv/pkg/sstore/states.h"

namespace remote {

namespace {

using Clock = std::chrono::steady_clock;

// How long the exit waiter lets the agent's streams reach their end after the agent exited,
// before it closes them (children of the agent may hold them open).
constexpr std::chrono::seconds kStreamDrainGrace{1};
constexpr std::chrono::milliseconds kStreamDrainPoll{20};
// How often a command that needs the remote looks whether a connect already under way has ended.
constexpr std::chrono::milliseconds kLaunchWaitPoll{20};

std::string replaceAll(std::string s, std::string_view from, std::string_view to) {
  for (size_t pos = 0; (pos = s.find(from, pos)) != std::string::npos; pos += to.size()) s.replace(pos, from.size(), to);
  return s;
}

// The exit code the console reports: 0 for a clean exit, the status of a normal exit, -1 for a
// signal or a failed wait.
int exitCodeOf(const errs::Result<proc::ExitStatus>& st) {
  if (!st.ok()) return -1;
  if (st->Success()) return 0;
  return st->ExitCode();
}

}  // namespace

// ---------------------------------------------------------------- command lines

std::string MakeServerCommandStr() {
  static constexpr std::string_view kScript = R"SCRIPT(
PATH=$PATH:~/.skiff;
which skiff-[%VERSION%] > /dev/null;
if [[ "$?" -ne 0 ]]
then
  printf "\n##N{\"type\": \"init\", \"notfound\": true, \"uname\": \"%s | %s\"}\n" "$(uname -s)" "$(uname -m)"
else
  skiff-[%VERSION%] --server
fi
)SCRIPT";
  return replaceAll(std::string(kScript), shexec::VersionMarker, semver::MajorMinor(SkiffVersion));
}

shexec::SSHOpts convertSSHOpts(const sstore::RemoteType& r) {
  shexec::SSHOpts o;
  if (!r.SSHOpts || r.SSHOpts->Local) return o;
  o.SSHHost = r.SSHOpts->SSHHost;
  o.SSHOptsStr = r.SSHOpts->SSHOptsStr;
  o.SSHIdentity = r.SSHOpts->SSHIdentity;
  o.SSHUser = r.SSHOpts->SSHUser;
  o.SSHPort = r.SSHOpts->SSHPort;
  return o;
}

// ---------------------------------------------------------------- controlling terminal

errs::Result<ControllingTty> SkiffProc::addControllingTty(proc::Cmd& cmd) {
  tsa::Lock lk(Lock);
  auto pty = proc::OpenPty();
  if (!pty.ok()) return pty.error();
  // A terminal of the wrong size only wraps ssh's prompts differently.
  (void)proc::SetWinSize(pty->master.get(), RemoteTermRows, RemoteTermCols);
  ControllingTty tty{std::make_shared<proc::File>(std::move(pty->master)),
                     std::make_shared<proc::File>(std::move(pty->slave))};
  ControllingPty = tty.Master;
  cmd.ExtraFiles.push_back(tty.Slave->fd());
  cmd.Setsid = true;
  cmd.Setctty = true;
  cmd.Ctty = 3 + static_cast<int>(cmd.ExtraFiles.size()) - 1;
  return tty;
}

void SkiffProc::RunPtyReadLoop(proc::FilePtr master) {
  bool lastWaiting = false;
  char buf[PtyReadBufSize];
  for (;;) {
    // The end of the slave side reads as end of file here.
    auto n = master->Read(buf, sizeof buf);
    if (!n.ok()) {
      WriteToPtyBuffer("*error reading from controlling-pty: %v\n", n.error());
      return;
    }
    if (*n == 0) return;
    tsa::Lock lk(Lock);
    appendToPtyBuffer_nolock(std::string_view(buf, *n));
    bool waiting = isWaitingForPassword_nolock();
    if (waiting != lastWaiting) goNotifyRemoteUpdate();
    lastWaiting = waiting;
  }
}

// ---------------------------------------------------------------- password

void SkiffProc::WaitAndSendPassword(std::string password, uint64_t launchGen, proc::FilePtr pty) {
  const ctx::Context& stop = GlobalStore().Tasks.context();
  int count = 0;
  for (;;) {
    {
      tsa::Lock lk(Lock);
      // Only the connect this watcher was started for, and only while it connects.
      if (LaunchGen != launchGen || Status != StatusConnecting) return;
      if (!isWaitingForPassword_nolock()) {
        count = 0;
      } else if (++count >= PasswordPollCount) {
        sendPassword_nolock(password, pty);
        return;
      }
    }
    if (stop.sleep(PasswordPollInterval)) return;
  }
}

void SkiffProc::sendPassword_nolock(const std::string& password, const proc::FilePtr& pty) {
  // Only into this connect's own terminal, which a later launch or install may have replaced.
  if (!pty || ControllingPty != pty) return;
  // The console copies the terminal's output: typed into a terminal that echoes, the password
  // would land in the console and in every update and snapshot of it. Password prompts switch
  // echo off; a request line that leaves it on gets no password.
  struct termios tio;
  if (tcgetattr(pty->fd(), &tio) != 0) {
    writeToPtyBuffer_nolock(errs::sprintf("*cannot write password to controlling pty: %v\n",
                                          errs::SysError("tcgetattr", errno)));
    return;
  }
  if (tio.c_lflag & ECHO) {
    writeToPtyBuffer_nolock("*not sending password, the terminal echoes its input\n");
    return;
  }
  writeToPtyBuffer_nolock("~[sent password]\r\n");
  if (auto err = pty->WriteAll(password + "\r")) {
    writeToPtyBuffer_nolock(errs::sprintf("*cannot write password to controlling pty: %v\n", err));
  }
}

// ---------------------------------------------------------------- deadline

std::optional<std::chrono::steady_clock::time_point> SkiffProc::getClientDeadline() {
  tsa::Lock lk(Lock);
  return MakeClientDeadline;
}

void SkiffProc::resetClientDeadline() {
  tsa::Lock lk(Lock);
  if (Status != StatusConnecting || !MakeClientDeadline) return;
  MakeClientDeadline = Clock::now() + RemoteConnectTimeout;
}

void SkiffProc::watchClientDeadlineTime(uint64_t launchGen) {
  const ctx::Context& stop = GlobalStore().Tasks.context();
  for (;;) {
    if (stop.sleep(std::chrono::seconds(1))) return;
    bool passed;
    {
      tsa::Lock lk(Lock);
      if (LaunchGen != launchGen || Status != StatusConnecting || !MakeClientDeadline) return;
      passed = Clock::now() > *MakeClientDeadline;
    }
    if (passed) {
      Disconnect(false);
      return;
    }
    goNotifyRemoteUpdate();
  }
}

// ---------------------------------------------------------------- disconnect and input

void SkiffProc::Disconnect(bool force) {
  std::string status = GetStatus();
  if (status != StatusConnected && status != StatusConnecting) {
    WriteToPtyBuffer("remote already disconnected (no action taken)\n");
    return;
  }
  int numCommands = GetNumRunningCommands();
  if (numCommands > 0 && !force) {
    WriteToPtyBuffer("remote not disconnected, has %d running commands.  use force=1 to force disconnection\n",
                     numCommands);
    return;
  }
  tsa::Lock lk(Lock);
  if (ServerProc) ServerProc->Close();
  if (MakeClientCancelFn) {
    MakeClientCancelFn();
    MakeClientCancelFn = nullptr;
  }
}

errs::Error SendRemoteInput(const vnpacket::RemoteInputPacketType& pk) {
  auto data = b64::Decode(pk.InputData64);
  if (!data.ok()) return errs::errorf("cannot decode base64: %v\n", data.error());
  auto p = GetRemoteById(pk.RemoteId);
  if (!p) return errs::New("remote not found");
  proc::FilePtr pty = p->GetControllingPty();
  if (!pty) return errs::New("remote has no attached pty");
  if (auto err = pty->WriteAll(*data)) return errs::errorf("writing to pty: %v", err);
  p->resetClientDeadline();
  return {};
}

// ---------------------------------------------------------------- connect sequence

void SkiffProc::Launch(bool interactive) {
  sstore::RemoteType r;
  {
    tsa::Lock lk(Lock);
    r = Remote;
    const char* refusal = nullptr;
    if (r.Archived) {
      refusal = "cannot launch archived remote\n";
    } else if (Status == StatusConnected) {
      refusal = "remote is already connected (no action taken)\n";
    } else if (Status == StatusConnecting || LaunchRunning) {
      // A launch that has passed these checks but not yet switched to "connecting" counts as
      // connecting: one connection never runs two connects.
      refusal = "remote is already connecting, disconnect before trying to connect again\n";
    } else if (InstallStatus == StatusConnecting) {
      refusal = "remote is trying to install, cancel install before trying to connect again\n";
    }
    if (refusal) {
      writeToPtyBuffer_nolock(refusal);
      return;
    }
    LaunchRunning = true;
  }
  auto self = shared_from_this();
  // An install refuses to start while a launch runs, so the auto-install a failed connect asks
  // for starts only once this launch is over (guards end in reverse order).
  bool autoInstall = false;
  fd::ScopeGuard startAutoInstall([&autoInstall, self] {
    // Go logs a failure; the remote then just stays in its error state.
    if (autoInstall) (void)GlobalStore().Tasks.Go("tryAutoInstall", [self] { self->tryAutoInstall(); });
  });
  // A launch that fails shows its outcome and ends in one step: whoever sees the error (or the
  // forced disconnect) may connect again at once, instead of being refused as still connecting.
  bool ended = false;
  fd::ScopeGuard endLaunch([this, &ended] {
    if (ended) return;
    tsa::Lock lk(Lock);
    LaunchRunning = false;
  });
  // Ends the launch with its outcome: the error status, or with no error "disconnected".
  auto endWith = [this, &ended](const errs::Error& err) {
    tsa::Lock lk(Lock);
    Status = err ? StatusError : StatusDisconnected;
    if (err) Err = err;
    LaunchRunning = false;
    ended = true;
    goNotifyRemoteUpdate();
  };

  const int64_t port = r.SSHOpts ? r.SSHOpts->SSHPort : 0;
  if (port != 0 && port != 22) {
    WriteToPtyBuffer("connecting to %s (port %d)...\n", r.RemoteCanonicalName, port);
  } else {
    WriteToPtyBuffer("connecting to %s...\n", r.RemoteCanonicalName);
  }
  const std::string password = r.SSHOpts ? r.SSHOpts->SSHPassword : std::string();
  shexec::SSHOpts opts = convertSSHOpts(r);
  opts.SSHErrorsToTty = true;
  opts.BatchMode = r.ConnectMode != sstore::ConnectModeManual && password.empty() && !interactive;

  std::string cmdStr;
  if (!opts.SSHHost.empty() || !r.Local) {
    cmdStr = MakeServerCommandStr();
  } else {
    auto local = MakeLocalSkiffCommandStr(sstore::IsSudo(&r));
    if (!local.ok()) {
      WriteToPtyBuffer("*error, cannot find local skiff binary: %v\n", local.error());
      return;
    }
    cmdStr = *local;
    tlog::Printf("local skiff binary: %s\n", cmdStr);
  }
  auto cmd = shexec::MakeSSHExecCmd(opts, cmdStr);
  if (!cmd.ok()) {
    WriteToPtyBuffer("*error, %s\n", cmd.error().message());
    endWith(cmd.error());
    return;
  }
  auto tty = addControllingTty(**cmd);
  if (!tty.ok()) {
    auto err = errs::errorf("cannot attach controlling tty to skiff command: %w", tty.error());
    WriteToPtyBuffer("*error, %s\n", err.message());
    endWith(err);
    return;
  }
  // The server's copy of the slave side: once it is closed, the terminal ends with the processes
  // that hold it, which ends the read loop. A failed close has nothing to undo.
  fd::ScopeGuard closeSlave([slave = tty->Slave] { (void)slave->Close(); });
  Store& s = GlobalStore();
  if (errs::Error e = s.Tasks.Go("RunPtyReadLoop", [self, master = tty->Master] { self->RunPtyReadLoop(master); })) {
    endWith(e);
    return;
  }

  auto [cx, cancel] = ctx::WithCancel(s.Tasks.context());
  fd::ScopeGuard cancelAtEnd([cancel = cancel] { cancel(); });
  uint64_t gen;
  {
    tsa::Lock lk(Lock);
    Err = {};
    ErrNoInitPk = false;
    Status = StatusConnecting;
    MakeClientCancelFn = cancel;
    MakeClientDeadline = Clock::now() + RemoteConnectTimeout;
    gen = ++LaunchGen;
    goNotifyRemoteUpdate();
  }
  // Without its deadline or its password a connect could wait for good: it fails instead.
  errs::Error watching = s.Tasks.Go("watchClientDeadlineTime", [self, gen] { self->watchClientDeadlineTime(gen); });
  if (!watching && !password.empty()) {
    watching = s.Tasks.Go("WaitAndSendPassword", [self, password, gen, master = tty->Master] {
      self->WaitAndSendPassword(password, gen, master);
    });
  }
  if (watching) {
    endWith(watching);
    return;
  }

  shexec::ClientProcResult res = shexec::MakeClientProc(cx, *cmd);
  // A Disconnect that came after the agent answered still ends this connect.
  const bool cancelled = cx.done();
  if (cancelled && res.Proc) {
    res.Proc->Close();
    res.Proc = nullptr;
  }

  std::string stateHash;
  bool timedOut;
  {
    tsa::Lock lk(Lock);
    MakeClientCancelFn = nullptr;
    timedOut = MakeClientDeadline && Clock::now() > *MakeClientDeadline;
    MakeClientDeadline.reset();
    const auto& ipk = res.InitPk;
    if (ipk) {
      UName = ipk->UName;
      if (semver::Compare(ipk->Version, SkiffVersion) < 0) NeedsSkiffUpgrade = true;
    } else {
      ErrNoInitPk = true;
    }
    if (ipk && ipk->State) {
      stateHash = ipk->State->GetHashVal(false);
      CurrentState = stateHash;
      StateMap[stateHash] = ipk->State;
      // Only a cache of a state the agent can report again: its failure changes nothing here.
      (void)sstore::StoreStateBase(ctx::Context(), *ipk->State);
    } else {
      CurrentState.clear();
    }
  }

  if (cancelled && timedOut) {
    WriteToPtyBuffer("*connect timeout\n");
    endWith(errs::New("connect timeout"));
    return;
  }
  if (cancelled) {
    WriteToPtyBuffer("*forced disconnection\n");
    endWith({});
    return;
  }
  if (res.Err) {
    WriteToPtyBuffer("*error connecting to remote: %v\n", res.Err);
    endWith(res.Err);
    autoInstall = true;
    return;
  }
  WriteToPtyBuffer("connected state:%s\n", stateHash);
  if (auto err = SetConnectedAgent(ctx::Context(), res.Proc)) {
    res.Proc->Close();
    WriteToPtyBuffer("*error connecting to remote: %v\n", err);
    endWith(err);
    return;
  }
  if (errs::Error e = s.Tasks.Go("agent exit waiter", [self, proc = res.Proc, gen] { self->waitForAgentExit(proc, gen); })) {
    res.Proc->Close();
    endWith(e);
  }
}

void SkiffProc::waitForAgentExit(std::shared_ptr<shexec::ClientProc> proc, uint64_t launchGen) {
  const ctx::Context& stop = GlobalStore().Tasks.context();
  auto st = proc->Cmd->Wait(stop);
  int code = exitCodeOf(st);
  if (st.ok()) {
    // The agent's streams normally end with it; children that inherited them may keep them
    // open, and the packet loop must not wait for those.
    auto end = Clock::now() + kStreamDrainGrace;
    while (!proc->Output->MainCh().closed() && Clock::now() < end) {
      if (stop.sleep(kStreamDrainPoll)) break;
    }
  }
  proc->Output->Close();
  tsa::Lock lk(Lock);
  // A newer launch, or a newer agent set on this connection, owns the status now.
  if (LaunchGen == launchGen && ServerProc == proc && (Status == StatusConnected || Status == StatusConnecting)) {
    Status = StatusDisconnected;
    goNotifyRemoteUpdate();
  }
  writeToPtyBuffer_nolock(errs::sprintf("*disconnected exitcode=%d\n", code));
}

errs::Error SkiffProc::TryAutoConnect() {
  if (IsConnected()) return {};
  if (GetRemoteCopy().ConnectMode == sstore::ConnectModeManual) return {};
  {
    tsa::Lock lk(Lock);
    if (NumTryConnect >= MaxAutoConnectTries) return errs::New("too many unsuccessful tries");
    NumTryConnect++;
  }
  Launch(false);
  // Launch refuses to start a second connect and returns at once when one is under way (the one
  // the server starts at start-up, or another command's): its outcome is waited for instead.
  const ctx::Context& stop = GlobalStore().Tasks.context();
  for (;;) {
    bool running;
    {
      tsa::Lock lk(Lock);
      running = Status == StatusConnecting || LaunchRunning;
    }
    if (!running || stop.sleep(kLaunchWaitPoll)) break;
  }
  if (!IsConnected()) return errs::New("error connecting");
  return {};
}

// ---------------------------------------------------------------- registry start and additions

errs::Error LoadRemotes(const ctx::Context& c) {
  Store& s = GlobalStore();
  tsa::Lock lk(s.Lock);
  s.Map.clear();
  s.CmdWaitMap.clear();
  auto all = sstore::GetAllRemotes(c);
  if (!all.ok()) return all.error();
  int numLocal = 0;
  int numSudoLocal = 0;
  for (const auto& r : *all) {
    auto p = MakeSkiff(*r);
    s.Map[p->GetRemoteId()] = p;
    if (r->ConnectMode == sstore::ConnectModeStartup) {
      // Go logs a failure; the remote stays disconnected until connected by hand.
      (void)s.Tasks.Go("Launch", [p] { p->Launch(false); });
    }
    if (r->Local) {
      if (sstore::IsSudo(r.get()))
        numSudoLocal++;
      else
        numLocal++;
    }
  }
  if (numLocal == 0) return errs::New("no local remote found");
  if (numLocal > 1) return errs::New("multiple local remotes found");
  if (numSudoLocal > 1) return errs::New("multiple local sudo remotes found");
  return {};
}

errs::Error AddRemote(const ctx::Context& c, sstore::RemoteType r, bool shouldStart) {
  Store& s = GlobalStore();
  tsa::Lock lk(s.Lock);
  for (const auto& [id, p] : s.Map) {
    sstore::RemoteType existing = p->GetRemoteCopy();
    if (existing.RemoteCanonicalName != r.RemoteCanonicalName) continue;
    if (!existing.Archived) {
      return errs::errorf("duplicate canonical name %q: cannot create new remote", r.RemoteCanonicalName);
    }
    r.RemoteId = existing.RemoteId;
    break;
  }
  if (r.Local) return errs::New("cannot create another local remote (there can be only one)");
  if (auto err = sstore::UpsertRemote(c, &r)) {
    return errs::errorf("cannot create remote %q: %v", r.RemoteCanonicalName, err);
  }
  auto p = MakeSkiff(r);
  s.Map[p->GetRemoteId()] = p;
  p->goNotifyRemoteUpdate();
  // Go logs a failure; the remote is saved and can be connected by hand.
  if (shouldStart) (void)s.Tasks.Go("Launch", [p] { p->Launch(true); });
  return {};
}

}  // namespace remote
