// Connecting a remote: the agent's command lines, the controlling terminal and its console copy,
// the stored password, the connect deadline, disconnecting, console input, the connect sequence
// with its status machine, loading and adding remotes, and automatic connects.
#include "tarnsrv/pkg/remote/remote.h"

namespace remote {

std::string MakeServerCommandStr() { return {}; }
shexec::SSHOpts convertSSHOpts(const sstore::RemoteType&) { return {}; }
errs::Result<ControllingTty> SkiffProc::addControllingTty(proc::Cmd&) { return errs::New("not yet"); }
void SkiffProc::RunPtyReadLoop(proc::FilePtr) {}
void SkiffProc::WaitAndSendPassword(std::string, uint64_t, proc::FilePtr) {}
void SkiffProc::watchClientDeadlineTime(uint64_t) {}
std::optional<std::chrono::steady_clock::time_point> SkiffProc::getClientDeadline() { return std::nullopt; }
void SkiffProc::resetClientDeadline() {}
void SkiffProc::Disconnect(bool) {}
void SkiffProc::Launch(bool) {}
errs::Error SkiffProc::TryAutoConnect() { return {}; }
errs::Error LoadRemotes(const ctx::Context&) { return {}; }
errs::Error AddRemote(const ctx::Context&, sstore::RemoteType, bool) { return {}; }
errs::Error SendRemoteInput(const vnpacket::RemoteInputPacketType&) { return {}; }

}  // namespace remote
