// File views and the file test commands: the lines that show a file of a remote, and the commands
// that run the agent's file exchanges straight from a typed line. The file routes of the HTTP API
// share the path rule and the stream helpers here, so a file name means the same thing everywhere.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/ctx/ctx.h"
#include "platform/errs/errs.h"
#include "tarnshell/pkg/packet/packet.h"
#include "tarnshell/pkg/packet/parser.h"
#include "tarnsrv/pkg/cmdrunner/cmdrunner.h"
#include "tarnsrv/pkg/cmdrunner/resolve.h"
#include "tarnsrv/pkg/remote/remote.h"

namespace cmdrunner {

// The most bytes of one file read from a remote into memory (a read route answer, the view test
// panel). A larger file is refused rather than held.
inline constexpr int64_t MaxReadFileSize = 64 << 20;

CmdResult CodeEditCommand(const ctx::Context& c, const FeCommandPacketType& pk);
CmdResult CSVViewCommand(const ctx::Context& c, const FeCommandPacketType& pk);
CmdResult ImageViewCommand(const ctx::Context& c, const FeCommandPacketType& pk);
CmdResult MarkdownViewCommand(const ctx::Context& c, const FeCommandPacketType& pk);
CmdResult ViewStatCommand(const ctx::Context& c, const FeCommandPacketType& pk);
CmdResult ViewTestCommand(const ctx::Context& c, const FeCommandPacketType& pk);
CmdResult EditTestCommand(const ctx::Context& c, const FeCommandPacketType& pk);

// The full path of a file on a remote: "~" and "~/..." against the remote's home folder, an
// absolute path as it is, any other joined to cwd, cleaned.
errs::Result<std::string> remoteFilePath(const remote::RemoteRuntimeState& rstate, std::string_view cwd,
                                         std::string_view path);
// The "cwd" of a front-end state; "" when absent.
std::string feStateCwd(const std::optional<sstore::FeStateType>& feState);

// The "streamfile" request of the file test commands for the packet's first argument.
errs::Result<std::shared_ptr<packet::StreamFilePacketType>> makeStreamFilePk(std::string_view sessionId,
                                                                              std::string_view screenId,
                                                                              const ResolvedRemote& remote,
                                                                              const FeCommandPacketType& pk);

// Takes and drops what is left of a request's stream, so its late packets do not spill into the
// connection's main packet queue; ends with the stream or the context.
void drainStream(const ctx::Context& c, packet::RpcResponseIter& iter);

}  // namespace cmdrunner
