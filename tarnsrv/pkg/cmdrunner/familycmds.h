// The handlers of the screen, session, line, history and bookmark commands, and the few helpers
// they share.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "tarnsrv/pkg/cmdrunner/cmdrunner.h"
#include "tarnsrv/pkg/sstore/updatebus.h"
#include "tarnsrv/pkg/vnbase/vnbase.h"

namespace cmdrunner {

// A time in milliseconds as local "YYYY-MM-DD HH:MM:SS".
std::string formatLocalTs(int64_t ms);
// The update as a model update (a new empty one when it is none or of another kind).
std::shared_ptr<sstore::ModelUpdate> toModelUpdate(const sstore::UpdatePtr& u);
std::shared_ptr<sstore::InfoMsgType> infoMsg(std::string msg, int64_t timeoutMs);
// An info panel with a title and the text split into lines.
std::shared_ptr<sstore::InfoMsgType> infoReport(std::string title, std::string_view text);
// A command's answer that shows that panel.
CmdResult infoReportAnswer(std::string title, std::string_view text);
// One row of the session and screen listings: the name (marked when archived), the id, and the
// index ("-" for none).
std::string listingRow(const std::string& name, bool archived, std::string_view id, int64_t idx);
// An id prefix or id as users type it: only hexadecimal digits and hyphens, so that it can never
// act as a pattern.
bool isIdText(std::string_view s);
// The strict reading of a boolean that triggers something irreversible: only "1" and "true".
bool resolveStrictTrue(std::string_view arg);

// The running commands of the screen (of the given lines only, when lineIds is set).
std::vector<std::shared_ptr<sstore::CmdType>> runningCmds(const ctx::Context& c, std::string_view screenId,
                                                          const std::vector<std::string>* lineIds);
// Ends each command: a hang-up sent to its remote when connected, and its row marked hung up.
void hangupCmds(const ctx::Context& c, const std::vector<std::shared_ptr<sstore::CmdType>>& cmds);

CmdResult SessionCommand(const ctx::Context& c, const FeCommandPacketType& pk);
CmdResult SessionOpenCommand(const ctx::Context& c, const FeCommandPacketType& pk);
CmdResult SessionDeleteCommand(const ctx::Context& c, const FeCommandPacketType& pk);
CmdResult SessionArchiveCommand(const ctx::Context& c, const FeCommandPacketType& pk);
CmdResult SessionShowCommand(const ctx::Context& c, const FeCommandPacketType& pk);
CmdResult SessionShowAllCommand(const ctx::Context& c, const FeCommandPacketType& pk);
CmdResult SessionSetCommand(const ctx::Context& c, const FeCommandPacketType& pk);
CmdResult SessionOpenSharedCommand(const ctx::Context& c, const FeCommandPacketType& pk);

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

// Keeps an item of the history view unless it is a plain "ls" or "cd".
bool historyCmdFilter(const sstore::HistoryItemType& item);
CmdResult HistoryCommand(const ctx::Context& c, const FeCommandPacketType& pk);
CmdResult HistoryViewAllCommand(const ctx::Context& c, const FeCommandPacketType& pk);
CmdResult HistoryPurgeCommand(const ctx::Context& c, const FeCommandPacketType& pk);
CmdResult BookmarksShowCommand(const ctx::Context& c, const FeCommandPacketType& pk);
CmdResult BookmarkSetCommand(const ctx::Context& c, const FeCommandPacketType& pk);
CmdResult BookmarkDeleteCommand(const ctx::Context& c, const FeCommandPacketType& pk);
CmdResult LineBookmarkCommand(const ctx::Context& c, const FeCommandPacketType& pk);

}  // namespace cmdrunner
