// Installing the agent on a remote's host.
#include "tarnsrv/pkg/remote/remote.h"

namespace remote {

void SkiffProc::RunInstall() { WriteToPtyBuffer("*error, install is not available yet\n"); }

void SkiffProc::CancelInstall() {
  std::lock_guard<std::mutex> lk(Lock);
  if (InstallCancelFn) {
    InstallCancelFn();
    InstallCancelFn = nullptr;
  }
}

void SkiffProc::tryAutoInstall() {}

void SkiffProc::setInstallErrorStatus(const errs::Error& err) {
  WriteToPtyBuffer("*error, %s\n", err.message());
  std::lock_guard<std::mutex> lk(Lock);
  InstallStatus = StatusError;
  InstallErr = err;
  goNotifyRemoteUpdate();
}

}  // namespace remote
