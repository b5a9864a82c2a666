// Shell commands typed by the user, and the lines that meta commands make for themselves: the
// "run" and "sync" handlers, history expansion, terminal sizing from a PTERM value, and command
// records with dynamic or fixed output.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/ctx/ctx.h"
#include "platform/errs/errs.h"
#include "tarnshell/pkg/packet/packet.h"
#include "tarnsrv/pkg/cmdrunner/cmdrunner.h"
#include "tarnsrv/pkg/cmdrunner/resolve.h"
#include "tarnsrv/pkg/sstore/lines.h"
#include "tarnsrv/pkg/sstore/records.h"
#include "tarnsrv/pkg/sstore/updatebus.h"

namespace cmdrunner {

CmdResult RunCommand(const ctx::Context& c, const FeCommandPacketType& pk);
CmdResult SyncCommand(const ctx::Context& c, const FeCommandPacketType& pk);

// The words whose commands may change the shell state.
const std::vector<std::string>& literalRtnStateCommands();
// Whether the shell text may change the shell state, so its command must return it.
bool IsReturnStateCommand(std::string_view cmdStr);

// The expansion of "!!" and "!N" at the start of a typed shell text; "" when the text is left
// as it is.
errs::Result<std::string> doCmdHistoryExpansion(const ctx::Context& c, const resolvedIds& ids, std::string_view cmdStr);
// The typed text of the screen's history item with line number n (-1: the highest).
errs::Result<std::string> doHistoryExpansion(const ctx::Context& c, const resolvedIds& ids, int64_t n);

// A parsed PTERM value ROWSxCOLS; a side is "M" (the window's size) or digits.
struct PTermOptsType {
  std::string Rows;
  bool RowsFlex = false;
  std::string Cols;
  bool ColsFlex = false;
};
errs::Result<PTermOptsType> parseSingleTermStr(std::string_view termStr);
// One side: (value, flexible).
errs::Result<std::pair<std::string, bool>> parseTermPart(std::string_view part, std::string_view partType);
// Terminal options of a new command from the window size (none: 24x80) and a PTERM value.
errs::Result<packet::TermOpts> GetUITermOpts(const packet::WinSize* winSize, std::string_view ptermStr);
std::string formatTermOpts(const sstore::TermOpts& opts);

// The "view" (else "renderer") argument, validated.
errs::Result<std::string> getRendererArg(const FeCommandPacketType& pk);
// The "lang" argument when it is at most 50 bytes, else "".
std::string getLangArg(const FeCommandPacketType& pk);

// A command record for a line whose output the caller writes later; its output file is made.
errs::Result<std::shared_ptr<sstore::CmdType>> makeDynCmd(const ctx::Context& c, std::string_view cmdName,
                                                          const resolvedIds& ids, std::string_view cmdStr,
                                                          const sstore::TermOpts& termOpts);
// A finished command record whose whole output is the given bytes, already in its output file.
errs::Result<std::shared_ptr<sstore::CmdType>> makeStaticCmd(const ctx::Context& c, std::string_view cmdName,
                                                             const resolvedIds& ids, std::string_view cmdStr,
                                                             std::string_view cmdOutput);
// Stores the line with its command, selects it, and records it for the history item.
errs::Result<std::shared_ptr<sstore::ModelUpdate>> addLineForCmd(const ctx::Context& c, std::string_view cmdName,
                                                                 bool setFocus, const resolvedIds& ids,
                                                                 const std::shared_ptr<sstore::CmdType>& cmd,
                                                                 std::string_view renderer,
                                                                 const std::optional<sstore::LineStateMap>& lineState);

}  // namespace cmdrunner
