// The "comment" command: a comment line in the screen.
#pragma once

#include "platform/ctx/ctx.h"
#include "tarnsrv/pkg/cmdrunner/cmdrunner.h"

namespace cmdrunner {

CmdResult CommentCommand(const ctx::Context& c, const FeCommandPacketType& pk);

}  // namespace cmdrunner
