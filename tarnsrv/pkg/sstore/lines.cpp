/*
 * Keeps the lines of a screen and the commands behind them: it inserts them, looks them up,
 * changes single columns, archives and purges. The Add functions build a record with a makeNewLine
 * helper and hand it to InsertLine, which gives out the line number from the screen's counter.
 * Changes to a web-shared screen queue their update in the same transaction as the change in
 * InsertLine, setLineColumn and purgeLineRows. The purges by id delete rows first and files after
 * the commit, while PurgeScreenLines leaves the command rows and files to a background task that
 * WaitStoreTasks waits for.
 */
#include "tarnsrv/pkg/sstore/lines.h"

#include <charconv>
#include <mutex>

#include "platform/ctx/ctx.h"
#include "platform/log/log.h"
#include "platform/uuid/uuid.h"
#include "tarnsrv/pkg/dbutil/dbutil.h"
#include "tarnsrv/pkg/sstore/fileops.h"
#include "tarnsrv/pkg/sstore/screens.h"
#include "tarnsrv/pkg/sstore/screenupdate.h"
#include "tarnsrv/pkg/vnbase/vnbase.h"

namespace sstore {

namespace {

// The owner of the store's background tasks; WaitStoreTasks joins them.
ctx::TaskGroup& storeTasks() {
  // Made on first use, which C++ guarantees to happen once even when several threads get here
  // together.
  static ctx::TaskGroup g;
  return g;
}

// The :names are filled from the record's map, so a new column has to be added to the column list,
// to the values and to that map.
constexpr const char* kLineInsert =
    "INSERT INTO line (screenid, userid, lineid, ts, linenum, linenumtemp, linelocal, linetype, linestate, text, "
    "renderer, ephemeral, contentheight, star, archived) VALUES (:screenid, :userid, :lineid, :ts, :linenum, "
    ":linenumtemp, :linelocal, :linetype, :linestate, :text, :renderer, :ephemeral, :contentheight, :star, "
    ":archived)";

constexpr const char* kCmdInsert =
    "INSERT INTO cmd (screenid, lineid, remoteownerid, remoteid, remotename, cmdstr, rawcmdstr, festate, "
    "statebasehash, statediffhasharr, termopts, origtermopts, status, cmdpid, remotepid, donets, exitcode, "
    "durationms, runout, rtnstate, rtnbasehash, rtndiffhasharr) VALUES (:screenid, :lineid, :remoteownerid, "
    ":remoteid, :remotename, :cmdstr, :rawcmdstr, :festate, :statebasehash, :statediffhasharr, :termopts, "
    ":origtermopts, :status, :cmdpid, :remotepid, :donets, :exitcode, :durationms, :runout, :rtnstate, "
    ":rtnbasehash, :rtndiffhasharr)";

// Returns null for a screen that does not exist, which callers can tell from a screen without
// lines. Both lists are read in the caller's transaction, so they describe the same moment. The
// lines come in line number order, the commands in no set order.
std::shared_ptr<ScreenLinesType> readScreenLines(txgate::TxGate* tx, const std::string& screenId) {
  if (!tx->Exists("SELECT screenid FROM screen WHERE screenid = ?", screenId)) return nullptr;
  auto sl = std::make_shared<ScreenLinesType>();
  sl->ScreenId = screenId;
  sl->Lines = dbutil::SelectMappable<LineType>(tx, "SELECT * FROM line WHERE screenid = ? ORDER BY linenum", screenId);
  sl->Cmds = dbutil::SelectMapsGen<CmdType>(tx, "SELECT * FROM cmd WHERE screenid = ?", screenId);
  return sl;
}

// A decimal integer: an optional sign and digits, within 64 bits.
std::optional<int64_t> parseLineNum(std::string_view s) {
  // std::from_chars takes a minus but no plus, so the plus is removed by hand. "+-5" would then
  // read as -5 and is refused here.
  if (!s.empty() && s.front() == '+') {
    s.remove_prefix(1);
    if (!s.empty() && s.front() == '-') return std::nullopt;
  }
  if (s.empty()) return std::nullopt;
  int64_t n = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  // The whole text has to be used up: "12ab" stops at the "a" and is no number, and a value beyond
  // 64 bits is reported in ec.
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return n;
}

// Fills what all new lines share. The line number stays 0, which InsertLine insists on, and the
// line id is left to the callers.
LinePtr makeNewLine(std::string_view screenId, std::string_view userId) {
  auto l = std::make_shared<LineType>();
  l->ScreenId = std::string(screenId);
  l->UserId = std::string(userId);
  l->Ts = ctx::NowMs();
  l->LineLocal = true;
  l->ContentHeight = LineNoHeight;
  return l;
}

// Sets one column of one line (sql binds the value, then the screen id and line id) and queues
// webUpdate for a web-shared screen.
template <class V>
errs::Error setLineColumn(const ctx::Context& c, std::string_view screenId, std::string_view lineId, const char* sql,
                          const V& value, const char* webUpdate) {
  // The views are copied into strings, which are what the statements bind.
  std::string scrId(screenId), lnId(lineId);
  return dbutil::WithTx(c, [&](txgate::TxGate* tx) -> errs::Error {
    tx->Exec(sql, value, scrId, lnId);
    // Queued in the transaction of the change itself, so neither can be committed without the
    // other. A null webUpdate marks a column that web viewers are not told about.
    if (webUpdate != nullptr && IsWebShare(tx, scrId)) insertScreenLineUpdate(tx, scrId, lnId, webUpdate);
    return {};
  });
}

}  // namespace

// Blocks until the clean-ups that PurgeScreenLines handed over are done.
void WaitStoreTasks() { storeTasks().Join(); }

// A screen that does not exist is a successful result holding a null pointer.
errs::Result<std::shared_ptr<ScreenLinesType>> GetScreenLinesById(const ctx::Context& c, std::string_view screenId) {
  std::string id(screenId);
  auto [rtn, err] = dbutil::WithTxRtn(c, [&](txgate::TxGate* tx) { return std::pair(readScreenLines(tx, id), errs::Error()); });
  if (err) return err;
  return rtn;
}

errs::Result<LinePtr> GetLineById(const ctx::Context& c, std::string_view screenId, std::string_view lineId) {
  std::string scrId(screenId), lnId(lineId);
  auto [rtn, err] = dbutil::WithTxRtn(c, [&](txgate::TxGate* tx) {
    auto l = dbutil::GetMappable<LineType>(tx, "SELECT * FROM line WHERE screenid = ? AND lineid = ?", scrId, lnId);
    return std::pair(std::move(l), errs::Error());
  });
  if (err) return err;
  return rtn;
}

// Gives a null line and a null command when the line is not there, and a line with a null command
// when it has no command row, as for comments. Neither is an error.
std::tuple<LinePtr, std::shared_ptr<CmdType>, errs::Error> GetLineCmdByLineId(const ctx::Context& c,
                                                                            std::string_view screenId,
                                                                            std::string_view lineId) {
  std::string scrId(screenId), lnId(lineId);
  return dbutil::WithTxRtn3(c, [&](txgate::TxGate* tx) -> std::tuple<LinePtr, std::shared_ptr<CmdType>, errs::Error> {
    auto l = dbutil::GetMappable<LineType>(tx, "SELECT * FROM line WHERE screenid = ? AND lineid = ?", scrId, lnId);
    if (!l) return {nullptr, nullptr, errs::Error()};
    auto cmd = dbutil::GetMapGen<CmdType>(tx, "SELECT * FROM cmd WHERE screenid = ? AND lineid = ?", scrId, lnId);
    return {l, cmd, errs::Error()};
  });
}

// Reads the argument as a line number first, then as the first 8 characters of a line id, then as
// a whole id. The order matters for 8 digits such as "12345678": they are taken as a line number
// and not tried as an id prefix.
errs::Result<std::string> FindLineIdByArg(const ctx::Context& c, std::string_view screenId, std::string_view lineArg) {
  std::string scrId(screenId), arg(lineArg);
  auto [rtn, err] = dbutil::WithTxRtn(c, [&](txgate::TxGate* tx) {
    if (auto num = parseLineNum(arg)) {
      return std::pair(tx->GetString("SELECT lineid FROM line WHERE screenid = ? AND linenum = ?", scrId, *num),
                       errs::Error());
    }
    if (arg.size() == 8) {
      // A prefix is compared as text; it never becomes a pattern.
      return std::pair(
          tx->GetString("SELECT lineid FROM line WHERE screenid = ? AND substr(lineid, 1, 8) = ?", scrId, arg),
          errs::Error());
    }
    return std::pair(tx->GetString("SELECT lineid FROM line WHERE screenid = ? AND lineid = ?", scrId, arg),
                     errs::Error());
  });
  if (err) return err;
  return rtn;
}

// Archived lines are in the list too, marked as hidden, so the caller decides what to do with
// them.
errs::Result<std::vector<ResolveItem>> GetLineResolveItems(const ctx::Context& c, std::string_view screenId) {
  std::string scrId(screenId);
  auto [rtn, err] = dbutil::WithTxRtn(c, [&](txgate::TxGate* tx) {
    std::vector<ResolveItem> items;
    for (const auto& row :
         tx->SelectMaps("SELECT linenum, lineid, archived FROM line WHERE screenid = ? ORDER BY linenum", scrId)) {
      ResolveItem it;
      dbutil::QuickSetInt64(it.Num, row, "linenum");
      dbutil::QuickSetStr(it.Id, row, "lineid");
      dbutil::QuickSetBool(it.Hidden, row, "archived");
      items.push_back(std::move(it));
    }
    return std::pair(std::move(items), errs::Error());
  });
  if (err) return err;
  return rtn;
}

// Writes back into the caller's records: the line gets its number and the command its
// OrigTermOpts. All checks that need no database come before the transaction, so a refused line
// leaves the records as they were.
errs::Error InsertLine(const ctx::Context& c, LineType* line, CmdType* cmd) {
  if (line == nullptr) return errs::New("line cannot be nil");
  if (line->LineId.empty()) return errs::New("line must have lineid set");
  // The number is given out below from the screen's counter, so a line that brings one is refused.
  if (line->LineNum != 0) return errs::New("line should not hage linenum set");
  if (cmd != nullptr && cmd->ScreenId.empty()) return errs::New("cmd should have screenid set");
  // The limit applies to the bytes of the JSON text that is stored, not to the number of entries
  // in the map.
  std::string lineStateText = dbutil::QuickJson(line->LineState);
  if (static_cast<int64_t>(lineStateText.size()) > MaxLineStateSize) {
    return errs::errorf("linestate exceeds maxsize, size[%d] max[%d]", static_cast<int64_t>(lineStateText.size()),
                        MaxLineStateSize);
  }
  return dbutil::WithTx(c, [&](txgate::TxGate* tx) -> errs::Error {
    if (!tx->Exists("SELECT screenid FROM screen WHERE screenid = ?", line->ScreenId)) {
      // Exists also answers no when its query failed, so the database error is looked at before
      // the screen is called missing.
      if (tx->Err) return tx->Err;
      return errs::errorf("screen not found, cannot insert line[%s]", line->ScreenId);
    }
    // The counter is read and raised in the same transaction as the insert. With nextlinenum at 7
    // the line becomes 7 and the counter 8, and after a rollback the 7 is still to be given.
    int64_t lineNum = tx->GetInt64("SELECT nextlinenum FROM screen WHERE screenid = ?", line->ScreenId);
    if (tx->Err) return tx->Err;
    line->LineNum = lineNum;
    tx->NamedExec(kLineInsert, *dbutil::ToDBMap(*line, false));
    tx->Exec("UPDATE screen SET nextlinenum = ? WHERE screenid = ?", lineNum + 1, line->ScreenId);
    if (cmd != nullptr) {
      // Keeps the terminal options the command started with beside the current ones.
      cmd->OrigTermOpts = cmd->TermOpts;
      tx->NamedExec(kCmdInsert, cmd->ToMap());
    }
    if (IsWebShare(tx, line->ScreenId)) insertScreenLineUpdate(tx, line->ScreenId, line->LineId, UpdateType_LineNew);
    return {};
  });
}

// The line id is the caller's because the command row carries the same id, and the two are joined
// by it. No line state is stored as an empty map.
LinePtr makeNewLineCmd(std::string_view screenId, std::string_view userId, std::string_view lineId,
                       std::string_view renderer, const std::optional<LineStateMap>& lineState) {
  auto l = makeNewLine(screenId, userId);
  l->LineId = std::string(lineId);
  l->LineType = LineTypeCmd;
  l->Renderer = std::string(renderer);
  l->LineState = lineState ? *lineState : LineStateMap();
  return l;
}

LinePtr makeNewLineText(std::string_view screenId, std::string_view userId, std::string_view text) {
  auto l = makeNewLine(screenId, userId);
  // A text line has no command to share an id with, so it gets one of its own here.
  l->LineId = vnbase::GenTarnUUID();
  l->LineType = LineTypeText;
  l->Text = std::string(text);
  l->LineState = LineStateMap();
  return l;
}

LinePtr makeNewLineOpenAI(std::string_view screenId, std::string_view userId, std::string_view lineId) {
  auto l = makeNewLine(screenId, userId);
  l->LineId = std::string(lineId);
  l->LineType = LineTypeOpenAI;
  l->Renderer = LineRendererOpenAI;
  l->LineState = LineStateMap();
  return l;
}

errs::Result<LinePtr> AddCommentLine(const ctx::Context& c, std::string_view screenId, std::string_view userId,
                                     std::string_view commentText) {
  auto l = makeNewLineText(screenId, userId, commentText);
  if (errs::Error e = InsertLine(c, l.get(), nullptr)) return e;
  // The returned line already has its number, as InsertLine set it on this same object.
  return l;
}

errs::Result<LinePtr> AddOpenAILine(const ctx::Context& c, std::string_view screenId, std::string_view userId,
                                    CmdType* cmd) {
  if (cmd == nullptr) return errs::New("cmd cannot be nil");
  // The line takes its id from the command. If that is empty, InsertLine refuses the pair with its
  // missing lineid error.
  auto l = makeNewLineOpenAI(screenId, userId, cmd->LineId);
  if (errs::Error e = InsertLine(c, l.get(), cmd)) return e;
  return l;
}

errs::Result<LinePtr> AddCmdLine(const ctx::Context& c, std::string_view screenId, std::string_view userId,
                                 CmdType* cmd, std::string_view renderer, const std::optional<LineStateMap>& lineState) {
  if (cmd == nullptr) return errs::New("cmd cannot be nil");
  auto l = makeNewLineCmd(screenId, userId, cmd->LineId, renderer, lineState);
  if (errs::Error e = InsertLine(c, l.get(), cmd)) return e;
  return l;
}

errs::Error UpdateLineStar(const ctx::Context& c, std::string_view screenId, std::string_view lineId, int64_t starVal) {
  // No web update goes with a star: the null switches the queueing off in setLineColumn.
  return setLineColumn(c, screenId, lineId, "UPDATE line SET star = ? WHERE screenid = ? AND lineid = ?", starVal,
                       nullptr);
}

errs::Error UpdateLineHeight(const ctx::Context& c, std::string_view screenId, std::string_view lineId,
                             int64_t heightVal) {
  return setLineColumn(c, screenId, lineId, "UPDATE line SET contentheight = ? WHERE screenid = ? AND lineid = ?",
                       heightVal, UpdateType_LineContentHeight);
}

errs::Error UpdateLineRenderer(const ctx::Context& c, std::string_view screenId, std::string_view lineId,
                               std::string_view renderer) {
  return setLineColumn(c, screenId, lineId, "UPDATE line SET renderer = ? WHERE screenid = ? AND lineid = ?",
                       std::string(renderer), UpdateType_LineRenderer);
}

errs::Error UpdateLineState(const ctx::Context& c, std::string_view screenId, std::string_view lineId,
                            const std::optional<LineStateMap>& lineState) {
  std::string text = dbutil::QuickJson(lineState);
  // The same limit as in InsertLine, so a state that was refused on insert cannot come in through
  // an update.
  if (static_cast<int64_t>(text.size()) > MaxLineStateSize) {
    return errs::errorf("linestate for line[%s:%s] exceeds maxsize, size[%d] max[%d]", screenId, lineId,
                        static_cast<int64_t>(text.size()), MaxLineStateSize);
  }
  return setLineColumn(c, screenId, lineId, "UPDATE line SET linestate = ? WHERE screenid = ? AND lineid = ?", text,
                       UpdateType_LineState);
}

errs::Error SetLineArchivedById(const ctx::Context& c, std::string_view screenId, std::string_view lineId,
                                bool archived) {
  // Web viewers do not see archiving as such: for them an archived line is deleted, and a line
  // taken out of the archive is a new one.
  return setLineColumn(c, screenId, lineId, "UPDATE line SET archived = ? WHERE screenid = ? AND lineid = ?",
                       archived, archived ? UpdateType_LineDel : UpdateType_LineNew);
}

// Lines whose command is running or detached stay as they are. The result is read again after the
// commit and so holds the screen's lines as they now stand, the archived ones included.
errs::Result<std::shared_ptr<ModelUpdate>> ArchiveScreenLines(const ctx::Context& c, std::string_view screenId) {
  std::string scrId(screenId);
  errs::Error err = dbutil::WithTx(c, [&](txgate::TxGate* tx) -> errs::Error {
    if (!tx->Exists("SELECT screenid FROM screen WHERE screenid = ?", scrId)) {
      if (tx->Err) return tx->Err;
      return errs::New("screen does not exist");
    }
    // NOT EXISTS rather than a join with cmd, so lines without a command row, such as comments,
    // are archived as well.
    tx->Exec(
        "UPDATE line SET archived = 1 WHERE screenid = ? AND NOT archived AND NOT EXISTS (SELECT 1 FROM cmd c WHERE "
        "c.screenid = line.screenid AND c.lineid = line.lineid AND c.status IN (?, ?))",
        scrId, CmdStatusRunning, CmdStatusDetached);
    return {};
  });
  if (err) return err;
  auto sl = GetScreenLinesById(c, scrId);
  if (!sl.ok()) return sl.error();
  auto update = std::make_shared<ModelUpdate>();
  update->ScreenLines = *sl;
  return update;
}

// Deletes every line of the screen with its history and starts the numbering again at 1. The
// returned update holds the screen, the lines it has now, and a removal marker for each line
// deleted.
errs::Result<std::shared_ptr<ModelUpdate>> PurgeScreenLines(const ctx::Context& c, std::string_view screenId) {
  std::string scrId(screenId);
  auto [lineIds, err] = dbutil::WithTxRtn(c, [&](txgate::TxGate* tx) {
    // The ids must be collected before the delete, since the markers below are built from them.
    auto ids = tx->SelectStrings("SELECT lineid FROM line WHERE screenid = ?", scrId);
    // The command rows are left in place. Without a line they are what cleanScreenCmds looks for.
    tx->Exec("DELETE FROM line WHERE screenid = ?", scrId);
    tx->Exec("DELETE FROM history WHERE screenid = ?", scrId);
    tx->Exec("UPDATE screen SET nextlinenum = 1 WHERE screenid = ?", scrId);
    return std::pair(std::move(ids), errs::Error());
  });
  if (err) return err;
  // The clean-up gets a context of its own: it must outlive the caller's request. Not here when no
  // thread is free (the caller may be inside a transaction of its own): once one is.
  storeTasks().GoEventually("cleanScreenCmds", [scrId] {
    // A failure leaves rows of lines that are gone already; the next clean of the screen takes them.
    (void)cleanScreenCmds(ctx::Context(), scrId);
  });
  auto screen = GetScreenById(c, scrId);
  if (!screen.ok()) return screen.error();
  auto sl = GetScreenLinesById(c, scrId);
  if (!sl.ok()) return sl.error();
  auto update = std::make_shared<ModelUpdate>();
  // The screen is read after the commit and may be gone by then, in which case the update carries
  // no screen.
  if (*screen) update->Screens.push_back(*screen);
  std::shared_ptr<ScreenLinesType> lines = *sl;
  if (!lines) {
    // The screen went away meanwhile: the markers still tell clients to drop its lines.
    lines = std::make_shared<ScreenLinesType>();
    lines->ScreenId = scrId;
  }
  // Lines may hold no list at all, and the markers need one to be added to.
  if (!lines->Lines) lines->Lines.emplace();
  for (const auto& id : lineIds) {
    auto marker = std::make_shared<LineType>();
    marker->ScreenId = scrId;
    marker->LineId = id;
    // Remove tells clients to drop the line with this id, so the screen id and line id are all a
    // marker needs. Markers follow any lines added since the purge, so three purged lines and one
    // new line make four entries.
    marker->Remove = true;
    lines->Lines->push_back(std::move(marker));
  }
  update->ScreenLines = lines;
  return update;
}

// Removes commands whose line no longer exists, whatever deleted it: with commands A, B and C and
// a line for C alone, A and B go. Running it again finds nothing to do.
errs::Error cleanScreenCmds(const ctx::Context& c, std::string_view screenId) {
  std::string scrId(screenId);
  auto [removed, err] = dbutil::WithTxRtn(c, [&](txgate::TxGate* tx) {
    // The select and the delete use the same condition in one transaction, so the ids collected
    // are those of the deleted rows.
    auto ids = tx->SelectStrings(
        "SELECT lineid FROM cmd WHERE screenid = ? AND lineid NOT IN (SELECT lineid FROM line WHERE screenid = ?)",
        scrId, scrId);
    tx->Exec("DELETE FROM cmd WHERE screenid = ? AND lineid NOT IN (SELECT lineid FROM line WHERE screenid = ?)",
             scrId, scrId);
    return std::pair(std::move(ids), errs::Error());
  });
  if (err) return err;
  for (const auto& lineId : removed) {
    if (!uuid::IsCanonical(scrId) || !uuid::IsCanonical(lineId)) continue;  // no output file has such a name
    // The rows are gone for good: a file that cannot be removed only takes room.
    (void)DeletePtyOutFile(c, scrId, lineId);
  }
  // Once the rows are gone the clean-up counts as done, whatever happened to the files.
  return {};
}

// Stops at the first error without touching a file. After the commit, a file that cannot be
// removed is logged and does not make the purge fail.
errs::Error PurgeLinesByIds(const ctx::Context& c, std::string_view screenId, const std::vector<std::string>& lineIds) {
  if (errs::Error e = purgeLineRows(c, screenId, lineIds)) return e;
  // The output files go only once the rows are gone for good: a purge that rolls back keeps both.
  deleteLineFiles(c, screenId, lineIds);
  return {};
}

// Deletes the rows and leaves the files to the caller, who must wait for the commit that covers
// this work. PurgeHistoryByIds calls it with the context of its own transaction, where that commit
// comes later than the return from here. Ids that name no line delete nothing and are no error.
errs::Error purgeLineRows(const ctx::Context& c, std::string_view screenId, const std::vector<std::string>& lineIds) {
  std::string scrId(screenId);
  return dbutil::WithTx(c, [&](txgate::TxGate* tx) -> errs::Error {
    // Asked once, as all ids belong to the same screen.
    bool isWebShare = IsWebShare(tx, scrId);
    for (const auto& lineId : lineIds) {
      tx->Exec("DELETE FROM line WHERE screenid = ? AND lineid = ?", scrId, lineId);
      tx->Exec("DELETE FROM history WHERE screenid = ? AND lineid = ?", scrId, lineId);
      tx->Exec("DELETE FROM cmd WHERE screenid = ? AND lineid = ?", scrId, lineId);
      if (isWebShare) insertScreenLineUpdate(tx, scrId, lineId, UpdateType_LineDel);
    }
    // Returned explicitly, so a caller with a transaction of its own can stop at once instead of
    // going on to the next line.
    return tx->Err;
  });
}

// Has no result to return because the rows are already gone when it runs: a failure is logged and
// the next file is tried. A file that is already missing counts as removed and is not logged.
void deleteLineFiles(const ctx::Context& c, std::string_view screenId, const std::vector<std::string>& lineIds) {
  // Files are named only from UUIDs: other ids have no file, and a path is never built from them.
  if (!uuid::IsCanonical(screenId)) return;
  for (const auto& lineId : lineIds) {
    if (!uuid::IsCanonical(lineId)) continue;
    if (errs::Error e = DeletePtyOutFile(c, screenId, lineId)) tlog::Printf("error removing output file: %v\n", e);
  }
}

// Removes one command and its output file and leaves the line and history rows alone. Unlike in
// the purges by id, the file goes inside the transaction, so a failure to remove it is returned as
// the transaction's error.
errs::Error purgeCmdByScreenId(const ctx::Context& c, std::string_view screenId, std::string_view lineId) {
  std::string scrId(screenId), lnId(lineId);
  return dbutil::WithTx(c, [&](txgate::TxGate* tx) -> errs::Error {
    tx->Exec("DELETE FROM cmd WHERE screenid = ? AND lineid = ?", scrId, lnId);
    // Checked before the file is touched: if the row could not be deleted, its output has to stay.
    if (tx->Err) return tx->Err;
    // Output files are named only from UUIDs: other ids have no file, and a path is never built
    // from them.
    if (!uuid::IsCanonical(scrId) || !uuid::IsCanonical(lnId)) return {};
    return DeletePtyOutFile(tx->Context(), scrId, lnId);
  });
}

}  // namespace sstore
