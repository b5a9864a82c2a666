// Session commands: switch, open, purge, archive, show, list and rename sessions, and the
// shared-session command.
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

// "+" as the argument picks the next open session.
CmdResult SessionCommand(const ctx::Context& c, const FeCommandPacketType& pk);
CmdResult SessionOpenCommand(const ctx::Context& c, const FeCommandPacketType& pk);
// Without an argument the current session goes. The last one may be purged too: a default session
// then takes its place.
CmdResult SessionDeleteCommand(const ctx::Context& c, const FeCommandPacketType& pk);
// A second argument of "0" or "false" un-archives instead.
CmdResult SessionArchiveCommand(const ctx::Context& c, const FeCommandPacketType& pk);
CmdResult SessionShowCommand(const ctx::Context& c, const FeCommandPacketType& pk);
CmdResult SessionShowAllCommand(const ctx::Context& c, const FeCommandPacketType& pk);
CmdResult SessionSetCommand(const ctx::Context& c, const FeCommandPacketType& pk);
// Returns an error on each call, after counting the click.
CmdResult SessionOpenSharedCommand(const ctx::Context& c, const FeCommandPacketType& pk);

}  // namespace cmdrunner
