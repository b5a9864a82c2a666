// The commands of lines: reading them, recording how a command ended and the state it returned,
// its error packets and new terminal options, and hanging up commands whose agent went away.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ctx/ctx.h"
#include "platform/errs/errs.h"
#include "tarnshell/pkg/base/base.h"
#include "tarnshell/pkg/packet/packet.h"
#include "tarnsrv/pkg/sstore/records.h"
#include "tarnsrv/pkg/sstore/screens.h"
#include "tarnsrv/pkg/sstore/updatebus.h"

namespace sstore {

// The screen id and line id of one command row.
struct CmdPtr {
  std::string ScreenId;
  std::string LineId;
};

// The command with those ids, or none.
errs::Result<std::shared_ptr<CmdType>> GetCmdByScreenId(const ctx::Context& c, std::string_view screenId,
                                                       std::string_view lineId);
// The screen's commands with status "running".
errs::Result<std::vector<std::shared_ptr<CmdType>>> GetRunningScreenCmds(const ctx::Context& c,
                                                                        std::string_view screenId);
// Records status, done time, exit code and duration; an update holding only the command.
errs::Result<std::shared_ptr<ModelUpdate>> UpdateCmdDoneInfo(const ctx::Context& c, const base::CommandKey& ck,
                                                             const packet::CmdDonePacketType* donePk,
                                                             std::string_view status);
// Records the pointer of the state the command returned.
errs::Error UpdateCmdRtnState(const ctx::Context& c, const base::CommandKey& ck, const ShellStatePtr& statePtr);
// Appends the agent's error packet to the command's run output.
errs::Error AppendCmdErrorPk(const ctx::Context& c, const packet::CmdErrorPacketType* errPk);
// Stores new terminal options of a command (its first-requested ones stay).
errs::Error UpdateCmdTermOpts(const ctx::Context& c, std::string_view screenId, std::string_view lineId,
                              const TermOpts& termOpts);
// Marks every running command as hung up (at start-up).
errs::Error HangupAllRunningCmds(const ctx::Context& c);
// Marks the running commands of one remote as hung up; the screens whose focus went back to the
// input field.
errs::Result<std::vector<ScreenPtr>> HangupRunningCmdsByRemoteId(const ctx::Context& c, std::string_view remoteId);
// Marks one command as hung up; the screen whose focus went back to the input field, or none.
errs::Result<ScreenPtr> HangupCmd(const ctx::Context& c, const base::CommandKey& ck);

}  // namespace sstore
