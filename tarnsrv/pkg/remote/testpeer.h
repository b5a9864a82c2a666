// Test seams of the remote package: they put a connection or the registry into a state that no
// public path reaches quickly (a status mid-connect, an install error, a launch under way) and read
// what tests check but the server never asks for. Each takes the lock it needs; tests never hold a
// connection's or the registry's lock themselves. Only tests include this.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "tarnsrv/pkg/remote/remote.h"

namespace remote {

struct SkiffProcTestPeer {
  static void SetStatus(SkiffProc& p, std::string status) EXCLUDES(p.Lock) {
    tsa::Lock lk(p.Lock);
    p.Status = std::move(status);
  }
  static void SetErr(SkiffProc& p, errs::Error err) EXCLUDES(p.Lock) {
    tsa::Lock lk(p.Lock);
    p.Err = std::move(err);
  }
  static void SetInstallStatus(SkiffProc& p, std::string status) EXCLUDES(p.Lock) {
    tsa::Lock lk(p.Lock);
    p.InstallStatus = std::move(status);
  }
  static void SetInstallErr(SkiffProc& p, errs::Error err) EXCLUDES(p.Lock) {
    tsa::Lock lk(p.Lock);
    p.InstallErr = std::move(err);
  }
  static errs::Error InstallErr(SkiffProc& p) EXCLUDES(p.Lock) {
    tsa::Lock lk(p.Lock);
    return p.InstallErr;
  }
  static void SetLaunchRunning(SkiffProc& p, bool running) EXCLUDES(p.Lock) {
    tsa::Lock lk(p.Lock);
    p.LaunchRunning = running;
  }
  static void SetNeedsSkiffUpgrade(SkiffProc& p, bool needs) EXCLUDES(p.Lock) {
    tsa::Lock lk(p.Lock);
    p.NeedsSkiffUpgrade = needs;
  }
  // Replaces the connection's copy of its remote record (the stored record is left alone).
  static void SetRemote(SkiffProc& p, sstore::RemoteType r) EXCLUDES(p.Lock) {
    tsa::Lock lk(p.Lock);
    p.Remote = std::move(r);
  }
  // Sets the agent as a connect would, without its generation, state or packet loop.
  static void SetAgent(SkiffProc& p, std::shared_ptr<shexec::ClientProc> proc) EXCLUDES(p.Lock) {
    tsa::Lock lk(p.Lock);
    p.ServerProc = std::move(proc);
  }
  static void SetConnectDeadline(SkiffProc& p, std::chrono::steady_clock::time_point deadline) EXCLUDES(p.Lock) {
    tsa::Lock lk(p.Lock);
    p.MakeClientDeadline = deadline;
  }
  // Appends raw terminal output to the console, as the terminal's read loop does.
  static void AppendConsole(SkiffProc& p, std::string_view data) EXCLUDES(p.Lock) {
    tsa::Lock lk(p.Lock);
    p.appendToPtyBuffer_nolock(data);
  }
  static int NumTryConnect(SkiffProc& p) EXCLUDES(p.Lock) {
    tsa::Lock lk(p.Lock);
    return p.NumTryConnect;
  }
  // Whether the connection still counts ck as a command of its own.
  static bool OwnsCmd(SkiffProc& p, const CommandKey& ck) EXCLUDES(p.Lock) {
    tsa::Lock lk(p.Lock);
    return p.OwnCmds.count(ck) > 0;
  }
  // Sets statuses "status-0".."status-<asks-1>" on p, asking p's and other's notifications after
  // each, all within one hold of p's lock: as code that changes a connection's state does, and so
  // that no notification of p can be sent before the burst ends.
  static void NotifyBurstUnderLock(SkiffProc& p, SkiffProc& other, int asks) EXCLUDES(p.Lock) {
    tsa::Lock lk(p.Lock);
    for (int i = 0; i < asks; i++) {
      p.Status = "status-" + std::to_string(i);
      p.goNotifyRemoteUpdate();
      other.goNotifyRemoteUpdate();
    }
  }
};

// The registry's command update queue: the number of updates held for ck, or none when the key
// is not held.
inline std::optional<size_t> CmdWaitLenForTests(const CommandKey& ck) {
  Store& s = GlobalStore();
  tsa::Lock lk(s.Lock);
  auto it = s.CmdWaitMap.find(ck);
  if (it == s.CmdWaitMap.end()) return std::nullopt;
  return it->second.size();
}

// Whether the command update queue holds no key at all.
inline bool CmdWaitEmptyForTests() {
  Store& s = GlobalStore();
  tsa::Lock lk(s.Lock);
  return s.CmdWaitMap.empty();
}

// Forgets every connection of the registry (a test's fresh home has none of them).
inline void ClearRegistryForTests() {
  Store& s = GlobalStore();
  tsa::Lock lk(s.Lock);
  s.Map.clear();
}

}  // namespace remote
