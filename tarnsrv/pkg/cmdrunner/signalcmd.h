// The "signal" command: a signal for the running command of a line.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/ctx/ctx.h"
#include "platform/errs/errs.h"
#include "tarnsrv/pkg/cmdrunner/cmdrunner.h"

namespace cmdrunner {

// Longest signal text after normalising, and the highest signal number.
inline constexpr size_t MaxSignalLen = 12;
inline constexpr int64_t MaxSignalNum = 64;

CmdResult SignalCommand(const ctx::Context& c, const FeCommandPacketType& pk);

// The signal text as the agent takes it: digits from 1 to 64 as they are, anything else
// upper-cased with "SIG" in front; refused when out of bounds, too long or not a signal name.
errs::Result<std::string> normalizeSignal(std::string_view sigArg);

}  // namespace cmdrunner
