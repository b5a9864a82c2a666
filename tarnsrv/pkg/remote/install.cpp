// Installing the agent on a remote's host: the install script runs through the remote's ssh
// settings with a controlling terminal whose output lands in the console, receives the agent
// binary of our application folder for the platform the host reports, and the installed agent
// must answer with the version this server runs.
#include <signal.h>

#include "platform/fd/fd.h"
#include "tarnshell/pkg/shexec/install.h"
#include "tarnsrv/pkg/remote/remote.h"
#include "tarnsrv/pkg/vnbase/vnbase.h"

namespace remote {

namespace {

// How long a finished install's ssh may take to end by itself before it is killed.
constexpr std::chrono::seconds kInstallExitGrace{5};

// Ends the install command and everything in its session (it leads one: the controlling
// terminal made it so), so that a cancelled or failed install stops sending and storing; a
// successful one is given a moment to end by itself first.
void endInstallProc(proc::Cmd& cmd, bool success) {
  if (!cmd.Started()) return;
  if (success) {
    auto [cx, cancel] = ctx::WithTimeout(ctx::Context(), kInstallExitGrace);
    if (cmd.Wait(cx).ok()) return;
  }
  if (!cmd.Status()) ::kill(-cmd.Pid(), SIGKILL);
  // Best effort: it may have ended meanwhile; the wait only reaps it.
  (void)cmd.Kill();
  (void)cmd.Wait();
}

}  // namespace

void SkiffProc::RunInstall() {
  sstore::RemoteType r = GetRemoteCopy();
  if (r.Archived) {
    WriteToPtyBuffer("*error: cannot install on archived remote\n");
    return;
  }
  {
    // The checks and the claim are one step, so two installs started at once never both run.
    tsa::Lock lk(Lock);
    if (Status == StatusConnecting || Status == StatusConnected || LaunchRunning) {
      writeToPtyBuffer_nolock("*error: cannot install on remote that is connected/connecting, disconnect to install\n");
      return;
    }
    if (InstallStatus == StatusConnecting || InstallRunning) {
      writeToPtyBuffer_nolock(
          "*error: cannot install on remote that is already trying to install, cancel current install to try again\n");
      return;
    }
    InstallRunning = true;
  }
  auto release = fd::ScopeGuard([this] {
    tsa::Lock lk(Lock);
    InstallRunning = false;
  });
  WriteToPtyBuffer("installing skiff %s to %s...\n", SkiffVersion, r.RemoteCanonicalName);

  // The stored password is never typed here: an ssh password request waits for the user.
  shexec::SSHOpts opts = convertSSHOpts(r);
  opts.SSHErrorsToTty = true;
  opts.BatchMode = false;
  auto cmd = shexec::MakeSSHExecCmd(opts, shexec::MakeInstallCommandStr());
  if (!cmd.ok()) {
    setInstallErrorStatus(errs::errorf("install failed: %w", cmd.error()));
    return;
  }
  auto tty = addControllingTty(**cmd);
  if (!tty.ok()) {
    setInstallErrorStatus(errs::errorf("cannot attach controlling tty to skiff install command: %w", tty.error()));
    return;
  }
  auto [cx, cancel] = ctx::WithCancel(ctx::Context());
  bool succeeded = false;
  auto cleanup = fd::ScopeGuard([&, cancel = cancel] {
    cancel();
    {
      tsa::Lock lk(Lock);
      InstallCancelFn = nullptr;
    }
    endInstallProc(**cmd, succeeded);
    // The install is over: a failed close of its terminal has nothing to undo.
    (void)tty->Slave->Close();
    (void)tty->Master->Close();
  });
  // Unread, the terminal would fill and stall the install: it fails instead.
  if (errs::Error e = GlobalStore().Tasks.Go("install RunPtyReadLoop", [self = shared_from_this(), master = tty->Master] {
        self->RunPtyReadLoop(master);
      })) {
    setInstallErrorStatus(errs::errorf("install failed: %w", e));
    return;
  }
  {
    tsa::Lock lk(Lock);
    InstallErr = errs::Error();
    InstallStatus = StatusConnecting;
    InstallCancelFn = cancel;
    goNotifyRemoteUpdate();
  }

  // The binary comes from our application folder, for the platform the host reports; a platform
  // outside the known ones is refused before anything is sent.
  auto reader = [](const std::string& version, const std::string& goos,
                   const std::string& goarch) -> errs::Result<proc::FilePtr> {
    return vnbase::SkiffBinaryReader(version, goos, goarch);
  };
  errs::Error err = shexec::RunInstallFromCmd(cx, *cmd, true, nullptr, reader, [this](const std::string& msg) {
    WriteToPtyBuffer("%s", msg);
  });

  if (err && (errs::is(err, ctx::Canceled) || cx.done())) {
    WriteToPtyBuffer("*install canceled\n");
    tsa::Lock lk(Lock);
    InstallStatus = StatusDisconnected;
    goNotifyRemoteUpdate();
    return;
  }
  if (err) {
    setInstallErrorStatus(errs::errorf("install failed: %w", err));
    return;
  }
  succeeded = true;
  std::string connectMode;
  {
    tsa::Lock lk(Lock);
    InstallStatus = StatusDisconnected;
    InstallCancelFn = nullptr;
    NeedsSkiffUpgrade = false;
    Status = StatusDisconnected;
    Err = errs::Error();
    connectMode = Remote.ConnectMode;
  }
  WriteToPtyBuffer("successfully installed skiff %s to ~/.skiff\n", SkiffVersion);
  goNotifyRemoteUpdate();
  if (connectMode == sstore::ConnectModeStartup || connectMode == sstore::ConnectModeAuto) {
    // Go logs a failure; the installed remote can be connected by hand.
    (void)GlobalStore().Tasks.Go("Launch after install", [self = shared_from_this()] { self->Launch(true); });
  }
}

void SkiffProc::CancelInstall() {
  tsa::Lock lk(Lock);
  if (InstallCancelFn) {
    InstallCancelFn();
    InstallCancelFn = nullptr;
  }
}

void SkiffProc::tryAutoInstall() {
  tsa::Lock lk(Lock);
  if (!Remote.AutoInstall || !NeedsSkiffUpgrade || InstallErr) return;
  writeToPtyBuffer_nolock("trying auto-install\n");
  if (errs::Error e = GlobalStore().Tasks.Go("auto-install", [self = shared_from_this()] { self->RunInstall(); }))
    writeToPtyBuffer_nolock(errs::sprintf("*auto-install failed: %v\n", e));
}

void SkiffProc::setInstallErrorStatus(const errs::Error& err) {
  WriteToPtyBuffer("*error, %s\n", err.message());
  tsa::Lock lk(Lock);
  InstallStatus = StatusError;
  InstallErr = err;
  goNotifyRemoteUpdate();
}

}  // namespace remote
