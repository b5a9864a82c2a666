// The "_killserver" command: the orderly shutdown, asked for from a typed line.
#pragma once

#include "platform/ctx/ctx.h"
#include "tarnsrv/pkg/cmdrunner/cmdrunner.h"

namespace cmdrunner {

CmdResult KillServerCommand(const ctx::Context& c, const FeCommandPacketType& pk);

}  // namespace cmdrunner
