// Screen commands: switch, open, archive, purge, edit, reset, list and resize screens, clear a
// screen's lines, and the web-share command.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ctx/ctx.h"
#include "platform/errs/errs.h"
#include "tarnsrv/pkg/cmdrunner/cmdrunner.h"
#include "tarnsrv/pkg/sstore/records.h"

namespace cmdrunner {

// The running commands of the screen (of the given lines only, when lineIds is set).
std::vector<std::shared_ptr<sstore::CmdType>> runningCmds(const ctx::Context& c, std::string_view screenId,
                                                          const std::vector<std::string>* lineIds);
// Ends each command: a hang-up sent to its remote when connected, and its row marked hung up.
void hangupCmds(const ctx::Context& c, const std::vector<std::shared_ptr<sstore::CmdType>>& cmds);

CmdResult ScreenCommand(const ctx::Context& c, const FeCommandPacketType& pk);
CmdResult ScreenOpenCommand(const ctx::Context& c, const FeCommandPacketType& pk);
CmdResult ScreenArchiveCommand(const ctx::Context& c, const FeCommandPacketType& pk);
CmdResult ScreenPurgeCommand(const ctx::Context& c, const FeCommandPacketType& pk);
CmdResult ScreenSetCommand(const ctx::Context& c, const FeCommandPacketType& pk);
CmdResult ScreenShowAllCommand(const ctx::Context& c, const FeCommandPacketType& pk);
CmdResult ScreenResetCommand(const ctx::Context& c, const FeCommandPacketType& pk);
CmdResult ScreenWebShareCommand(const ctx::Context& c, const FeCommandPacketType& pk);
CmdResult ClearCommand(const ctx::Context& c, const FeCommandPacketType& pk);
CmdResult ScreenResizeCommand(const ctx::Context& c, const FeCommandPacketType& pk);
// Tells one running command its new width and stores it.
errs::Error resizeRunningCommand(const ctx::Context& c, const sstore::CmdType& cmd, int64_t newCols);

}  // namespace cmdrunner
