// The lines of a screen and their commands: reading, resolving a line argument, inserting under
// the screen's running line number, changing one line, archiving and purging lines.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <boost/json/value.hpp>

#include "platform/ctx/ctx.h"
#include "platform/errs/errs.h"
#include "tarnsrv/pkg/sstore/records.h"
#include "tarnsrv/pkg/sstore/updatebus.h"

namespace sstore {

using LinePtr = std::shared_ptr<LineType>;
using LineStateMap = std::map<std::string, boost::json::value>;

// One entry for resolving a line (or session, or screen) argument. No JSON form.
struct ResolveItem {
  std::string Name;  // empty for lines
  int64_t Num = 0;
  std::string Id;
  bool Hidden = false;
};

// The screen's lines by number and its commands; none when the screen does not exist.
errs::Result<std::shared_ptr<ScreenLinesType>> GetScreenLinesById(const ctx::Context& c, std::string_view screenId);
errs::Result<LinePtr> GetLineById(const ctx::Context& c, std::string_view screenId, std::string_view lineId);
// The line and its command (each possibly none; no command is read for a missing line).
std::tuple<LinePtr, std::shared_ptr<CmdType>, errs::Error> GetLineCmdByLineId(const ctx::Context& c,
                                                                            std::string_view screenId,
                                                                            std::string_view lineId);
// The id of the line a user's argument names: a line number, an 8-character id prefix, or a
// whole id; empty text when nothing matches.
errs::Result<std::string> FindLineIdByArg(const ctx::Context& c, std::string_view screenId, std::string_view lineArg);
// One item per line of the screen, archived ones hidden, by line number.
errs::Result<std::vector<ResolveItem>> GetLineResolveItems(const ctx::Context& c, std::string_view screenId);

// Inserts the line (and its command, when given) under the screen's next line number, which the
// caller's line record receives; the command's first-requested terminal options are set.
errs::Error InsertLine(const ctx::Context& c, LineType* line, CmdType* cmd);

LinePtr makeNewLineCmd(std::string_view screenId, std::string_view userId, std::string_view lineId,
                       std::string_view renderer, const std::optional<LineStateMap>& lineState);
LinePtr makeNewLineText(std::string_view screenId, std::string_view userId, std::string_view text);
LinePtr makeNewLineOpenAI(std::string_view screenId, std::string_view userId, std::string_view lineId);

errs::Result<LinePtr> AddCommentLine(const ctx::Context& c, std::string_view screenId, std::string_view userId,
                                     std::string_view commentText);
errs::Result<LinePtr> AddOpenAILine(const ctx::Context& c, std::string_view screenId, std::string_view userId,
                                    CmdType* cmd);
errs::Result<LinePtr> AddCmdLine(const ctx::Context& c, std::string_view screenId, std::string_view userId,
                                 CmdType* cmd, std::string_view renderer, const std::optional<LineStateMap>& lineState);

// Setters of one line; a missing line changes nothing and is no error.
errs::Error UpdateLineStar(const ctx::Context& c, std::string_view screenId, std::string_view lineId, int64_t starVal);
errs::Error UpdateLineHeight(const ctx::Context& c, std::string_view screenId, std::string_view lineId,
                             int64_t heightVal);
errs::Error UpdateLineRenderer(const ctx::Context& c, std::string_view screenId, std::string_view lineId,
                               std::string_view renderer);
errs::Error UpdateLineState(const ctx::Context& c, std::string_view screenId, std::string_view lineId,
                            const std::optional<LineStateMap>& lineState);
errs::Error SetLineArchivedById(const ctx::Context& c, std::string_view screenId, std::string_view lineId,
                                bool archived);

// Archives every line of the screen whose command is not running; the screen's lines.
errs::Result<std::shared_ptr<ModelUpdate>> ArchiveScreenLines(const ctx::Context& c, std::string_view screenId);
// Deletes every line of the screen and its history, and restarts the numbering at 1; the
// commands and output files of those lines go in a background clean-up (cleanScreenCmds).
errs::Result<std::shared_ptr<ModelUpdate>> PurgeScreenLines(const ctx::Context& c, std::string_view screenId);
// Deletes the screen's commands that no line has, then their output files.
errs::Error cleanScreenCmds(const ctx::Context& c, std::string_view screenId);
// Deletes the lines with their history, commands and output files, in one transaction.
errs::Error PurgeLinesByIds(const ctx::Context& c, std::string_view screenId, const std::vector<std::string>& lineIds);
// The two steps of PurgeLinesByIds, for callers that purge inside a transaction of their own:
// the rows (line, history, command) in one transaction, and after its commit the output files.
errs::Error purgeLineRows(const ctx::Context& c, std::string_view screenId, const std::vector<std::string>& lineIds);
void deleteLineFiles(const ctx::Context& c, std::string_view screenId, const std::vector<std::string>& lineIds);
// Deletes one command and its output file (a missing file counts as deleted).
errs::Error purgeCmdByScreenId(const ctx::Context& c, std::string_view screenId, std::string_view lineId);

// Waits for the background clean-ups the store has started (at shutdown, and in tests).
void WaitStoreTasks();

}  // namespace sstore
