// The commands of the client record (options, terms of service, the web-share writer), of
// telemetry, the check of "set" assignments, and the work that commands leave running.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "tarnshell/pkg/packet/packet.h"
#include "tarnsrv/pkg/cmdrunner/cmdrunner.h"
#include "tarnsrv/pkg/sstore/records.h"

namespace cmdrunner {

inline constexpr int64_t TermFontSizeMin = 8;
inline constexpr int64_t TermFontSizeMax = 24;
// Tokens the service issues today run past 100 bytes.
inline constexpr size_t MaxOpenAIAPITokenLen = 512;
inline constexpr size_t MaxOpenAIModelLen = 100;
inline constexpr int64_t MaxOpenAIMaxTokens = 1000000;
inline constexpr int64_t MaxOpenAIMaxChoices = 10;
// What the client record shows in place of a stored token.
inline constexpr std::string_view MaskedAPIToken = "--apitoken--";

// The scopes and variables "set" accepts.
struct SetVarScope {
  std::string ScopeName;
  std::vector<std::string> VarNames;
};
const std::vector<SetVarScope>& SetVarScopes();

CmdResult ClientCommand(const ctx::Context& c, const FeCommandPacketType& pk);
CmdResult ClientShowCommand(const ctx::Context& c, const FeCommandPacketType& pk);
CmdResult ClientSetCommand(const ctx::Context& c, const FeCommandPacketType& pk);
CmdResult ClientNotifyUpdateWriterCommand(const ctx::Context& c, const FeCommandPacketType& pk);
CmdResult ClientAcceptTosCommand(const ctx::Context& c, const FeCommandPacketType& pk);
CmdResult TelemetryCommand(const ctx::Context& c, const FeCommandPacketType& pk);
CmdResult TelemetryOnCommand(const ctx::Context& c, const FeCommandPacketType& pk);
CmdResult TelemetryOffCommand(const ctx::Context& c, const FeCommandPacketType& pk);
CmdResult TelemetryShowCommand(const ctx::Context& c, const FeCommandPacketType& pk);
CmdResult TelemetrySendCommand(const ctx::Context& c, const FeCommandPacketType& pk);
CmdResult SetCommand(const ctx::Context& c, const FeCommandPacketType& pk);

// Stores the no-telemetry setting and reports it to the cloud service in a background task.
errs::Error setNoTelemetry(const ctx::Context& c, const sstore::ClientData& cdata, bool noTelemetryVal);
errs::Error validateOpenAIAPIToken(std::string_view token);
errs::Error validateOpenAIModel(std::string_view model);
// (found, scope, variable) of a "set" variable name.
std::tuple<bool, std::string, std::string> resolveSetArg(std::string_view name);

// The contexts of a task that a command leaves running. Work ends when the shutdown stops the
// command work; Last, for the writes that record how the work ended, ends only when the
// shutdown gives up waiting for them.
struct CmdTaskContext {
  ctx::Context Work;
  ctx::Context Last;
};

// Starts fn as a task of the command work (the telemetry reports and the AI answers that commands
// leave running), which the server stops and joins before the store closes. The error when the
// task could not start (logged already; fn does not run).
errs::Error goCmdTask(std::string name, std::function<void(const CmdTaskContext&)> fn);
// Waits until no task started by goCmdTask runs, or c ends (its error then).
errs::Error waitCmdTasks(const ctx::Context& c);
// Stops the command work and joins it; the shutdown calls it before it closes the store. The
// tasks are told to stop and get up to limit to end, final writes included; after that those
// writes are cancelled too (the error then says so). Either way every task has ended when it
// returns, so none writes to the store after it. A task started later belongs to a new group.
errs::Error StopCmdTasks(ctx::Clock::duration limit);

}  // namespace cmdrunner
