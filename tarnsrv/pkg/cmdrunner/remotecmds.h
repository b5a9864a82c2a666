// Remote commands: connect, disconnect, install, show and archive remotes, switch a screen's
// current remote ("cr", "connect"), and re-read a remote's shell state for a screen ("reset").
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ctx/ctx.h"
#include "platform/errs/errs.h"
#include "tarnsrv/pkg/cmdrunner/cmdrunner.h"
#include "tarnsrv/pkg/cmdrunner/resolve.h"
#include "tarnsrv/pkg/remote/remote.h"
#include "tarnsrv/pkg/sstore/editmap.h"
#include "tarnsrv/pkg/sstore/records.h"
#include "tarnsrv/pkg/sstore/updatebus.h"

namespace cmdrunner {

// The listing of "cr" without an argument: the screen's remote instances with their folders,
// and the remotes that have a current state but no plain instance here, marked "(default)".
errs::Result<std::shared_ptr<sstore::ModelUpdate>> crShowCommand(const ctx::Context& c, std::string_view sessionId,
                                                                 std::string_view screenId);
// The name of a remote in the "connected to" line.
std::string GetFullRemoteDisplayName(const sstore::RemotePtrType* rptr, const remote::RemoteRuntimeState& state);

CmdResult RemoteInstallCommand(const ctx::Context& c, const FeCommandPacketType& pk);
CmdResult RemoteInstallCancelCommand(const ctx::Context& c, const FeCommandPacketType& pk);
CmdResult RemoteConnectCommand(const ctx::Context& c, const FeCommandPacketType& pk);
CmdResult RemoteDisconnectCommand(const ctx::Context& c, const FeCommandPacketType& pk);
CmdResult RemoteShowCommand(const ctx::Context& c, const FeCommandPacketType& pk);
CmdResult RemoteShowAllCommand(const ctx::Context& c, const FeCommandPacketType& pk);
CmdResult RemoteArchiveCommand(const ctx::Context& c, const FeCommandPacketType& pk);
CmdResult RemoteCommand(const ctx::Context& c, const FeCommandPacketType& pk);
CmdResult CrCommand(const ctx::Context& c, const FeCommandPacketType& pk);
CmdResult RemoteResetCommand(const ctx::Context& c, const FeCommandPacketType& pk);

}  // namespace cmdrunner
