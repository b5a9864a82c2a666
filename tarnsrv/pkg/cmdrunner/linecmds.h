// Line commands: show, star, pin, hide, purge, size, restyle and view lines of a screen.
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

// The line an argument names in the screen (a number, an 8-digit id prefix or a whole id); ""
// when it names none. Text that is no number and not hexadecimal names no line.
errs::Result<std::string> findLineId(const ctx::Context& c, std::string_view screenId, std::string_view lineArg);
CmdResult LineCommand(const ctx::Context& c, const FeCommandPacketType& pk);
CmdResult LineShowCommand(const ctx::Context& c, const FeCommandPacketType& pk);
CmdResult LineStarCommand(const ctx::Context& c, const FeCommandPacketType& pk);
CmdResult LinePinCommand(const ctx::Context& c, const FeCommandPacketType& pk);
CmdResult LineArchiveCommand(const ctx::Context& c, const FeCommandPacketType& pk);
CmdResult LinePurgeCommand(const ctx::Context& c, const FeCommandPacketType& pk);
CmdResult LineSetHeightCommand(const ctx::Context& c, const FeCommandPacketType& pk);
CmdResult LineSetCommand(const ctx::Context& c, const FeCommandPacketType& pk);
CmdResult LineViewCommand(const ctx::Context& c, const FeCommandPacketType& pk);

}  // namespace cmdrunner
