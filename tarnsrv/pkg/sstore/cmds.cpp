/*
 * Reads and changes rows of the cmd table, addressed by screen id and line id. A call that takes
 * ids copies them into strings, splitting a CommandKey where it gets one, and runs its SQL in one
 * dbutil transaction. Changes of status, returned state or terminal options also queue screen
 * updates in that transaction when the screen is web-shared, so row and queue change together.
 * Hanging up one command, or those of a remote, goes on to adjust the screen's focus and hands
 * back the screens this changed.
 */
#include "tarnsrv/pkg/sstore/cmds.h"

#include <tuple>

#include "platform/json/json.h"
#include "tarnsrv/pkg/dbutil/dbutil.h"
#include "tarnsrv/pkg/sstore/screenupdate.h"

namespace sstore {

namespace {

// Runs on the caller's transaction and gives a null pointer when no row matches, which
// UpdateCmdDoneInfo turns into its not-found error.
std::shared_ptr<CmdType> getCmd(txgate::TxGate* tx, const std::string& screenId, const std::string& lineId) {
  return dbutil::GetMapGen<CmdType>(tx, "SELECT * FROM cmd WHERE screenid = ? AND lineid = ?", screenId, lineId);
}

// Adds one update per kind, in list order; a screen that is not web-shared gets none. It works on
// the caller's transaction, so it belongs beside the UPDATE it reports.
void queueIfWebShare(txgate::TxGate* tx, const std::string& screenId, const std::string& lineId,
                     std::initializer_list<const char*> kinds) {
  if (!IsWebShare(tx, screenId)) return;
  for (const char* k : kinds) insertScreenLineUpdate(tx, screenId, lineId, k);
}

}  // namespace

errs::Result<std::shared_ptr<CmdType>> GetCmdByScreenId(const ctx::Context& c, std::string_view screenId,
                                                       std::string_view lineId) {
  std::string scrId(screenId), lnId(lineId);
  // A missing row is no error here: the result is ok and holds a null pointer, so callers have to
  // test both.
  auto [rtn, err] = dbutil::WithTxRtn(c, [&](txgate::TxGate* tx) { return std::pair(getCmd(tx, scrId, lnId), errs::Error()); });
  if (err) return err;
  return rtn;
}

errs::Result<std::vector<std::shared_ptr<CmdType>>> GetRunningScreenCmds(const ctx::Context& c,
                                                                        std::string_view screenId) {
  std::string scrId(screenId);
  auto [rtn, err] = dbutil::WithTxRtn(c, [&](txgate::TxGate* tx) {
    auto arr =
        dbutil::SelectMapsGen<CmdType>(tx, "SELECT * FROM cmd WHERE screenid = ? AND status = ?", scrId, CmdStatusRunning);
    return std::pair(std::move(arr), errs::Error());
  });
  if (err) return err;
  return rtn;
}

errs::Result<std::shared_ptr<ModelUpdate>> UpdateCmdDoneInfo(const ctx::Context& c, const base::CommandKey& ck,
                                                             const packet::CmdDonePacketType* donePk,
                                                             std::string_view status) {
  // Must come before the transaction, whose lambda reads donePk's fields without another test.
  if (donePk == nullptr) return errs::New("invalid cmddone packet");
  if (ck.IsEmpty()) return errs::New("cannot update cmddoneinfo, empty ck");
  // Plain variables, not structured bindings: the lambdas below capture them, which clang
  // before 16 refuses (the thread-safety check compiles this with clang).
  std::string screenId, lineId;
  std::tie(screenId, lineId) = ck.Split();
  std::string st(status);
  auto [cmd, err] = dbutil::WithTxRtn(c, [&](txgate::TxGate* tx) {
    tx->Exec("UPDATE cmd SET status = ?, donets = ?, exitcode = ?, durationms = ? WHERE screenid = ? AND lineid = ?",
             st, donePk->Ts, donePk->ExitCode, donePk->DurationMs, screenId, lineId);
    // Reading back through tx->Context() keeps the nested call inside this transaction, so the
    // command it returns carries the values just written.
    auto cmd = GetCmdByScreenId(tx->Context(), screenId, lineId);
    if (!cmd.ok()) return std::pair(std::shared_ptr<CmdType>(), cmd.error());
    queueIfWebShare(tx, screenId, lineId, {UpdateType_CmdExitCode, UpdateType_CmdDurationMs, UpdateType_CmdStatus});
    return std::pair(std::move(cmd).value(), errs::Error());
  });
  if (err) return err;
  // An UPDATE that matches no row does not fail, so an unknown key shows up here: "<screen>/nope"
  // passes the empty check, reads back null and ends with this message.
  if (!cmd) return errs::errorf("cmd data not found for ck[%s]", ck.str());
  auto update = std::make_shared<ModelUpdate>();
  update->Cmd = cmd;
  return update;
}

errs::Error UpdateCmdRtnState(const ctx::Context& c, const base::CommandKey& ck, const ShellStatePtr& statePtr) {
  if (ck.IsEmpty()) return errs::New("cannot update cmdrtnstate, empty ck");
  std::string screenId, lineId;
  std::tie(screenId, lineId) = ck.Split();
  return dbutil::WithTx(c, [&](txgate::TxGate* tx) -> errs::Error {
    // Only the hashes that point to the state are stored, not the state itself. The diff hashes go
    // in as a JSON array, and an absent list is stored as "[]".
    tx->Exec("UPDATE cmd SET rtnbasehash = ?, rtndiffhasharr = ? WHERE screenid = ? AND lineid = ?", statePtr.BaseHash,
             dbutil::QuickJsonArr(statePtr.DiffHashArr), screenId, lineId);
    queueIfWebShare(tx, screenId, lineId, {UpdateType_CmdRtnState});
    return {};
  });
}

errs::Error AppendCmdErrorPk(const ctx::Context& c, const packet::CmdErrorPacketType* errPk) {
  // The null test has to stand first, since the second half reads through errPk.
  if (errPk == nullptr || errPk->CK.IsEmpty()) return errs::New("invalid cmderror packet (no ck)");
  std::string screenId, lineId;
  std::tie(screenId, lineId) = errPk->CK.Split();
  // The packet is turned into text before the transaction opens, so one that fails to serialise
  // leaves the row untouched.
  json::Writer w;
  errPk->write_json(w);
  if (w.error()) return w.error();
  std::string pkText = w.take();
  return dbutil::WithTx(c, [&](txgate::TxGate* tx) -> errs::Error {
    // In SQLite '$[#]' names the place just past the last array element, so each packet is
    // appended: [a] becomes [a,b]. The inner json(?) makes the bound text a JSON object; without
    // it the packet would be stored as one quoted string. An unknown key changes nothing and still
    // succeeds.
    tx->Exec("UPDATE cmd SET runout = json_insert(runout, '$[#]', json(?)) WHERE screenid = ? AND lineid = ?", pkText,
             screenId, lineId);
    return {};
  });
}

errs::Error UpdateCmdTermOpts(const ctx::Context& c, std::string_view screenId, std::string_view lineId,
                              const TermOpts& termOpts) {
  std::string scrId(screenId), lnId(lineId);
  return dbutil::WithTx(c, [&](txgate::TxGate* tx) -> errs::Error {
    tx->Exec("UPDATE cmd SET termopts = ? WHERE screenid = ? AND lineid = ?", termOpts.DBValue(), scrId, lnId);
    queueIfWebShare(tx, scrId, lnId, {UpdateType_CmdTermOpts});
    return {};
  });
}

namespace {
std::vector<CmdPtr> readCmdPtrs(const std::vector<sqldb::Row>& rows) {
  std::vector<CmdPtr> out;
  for (const auto& row : rows) {
    CmdPtr p;
    dbutil::QuickSetStr(p.ScreenId, row, "screenid");
    dbutil::QuickSetStr(p.LineId, row, "lineid");
    out.push_back(std::move(p));
  }
  return out;
}
}  // namespace

errs::Error HangupAllRunningCmds(const ctx::Context& c) {
  return dbutil::WithTx(c, [&](txgate::TxGate* tx) -> errs::Error {
    // The ids are collected before the UPDATE, because afterwards these rows can no longer be told
    // from commands that were hung up earlier.
    auto ptrs = readCmdPtrs(tx->SelectMaps("SELECT screenid, lineid FROM cmd WHERE status = ?", CmdStatusRunning));
    tx->Exec("UPDATE cmd SET status = ? WHERE status = ?", CmdStatusHangup, CmdStatusRunning);
    for (const auto& p : ptrs) queueIfWebShare(tx, p.ScreenId, p.LineId, {UpdateType_CmdStatus});
    return {};
  });
}

errs::Result<std::vector<ScreenPtr>> HangupRunningCmdsByRemoteId(const ctx::Context& c, std::string_view remoteId) {
  std::string rid(remoteId);
  auto [rtn, err] = dbutil::WithTxRtn(c, [&](txgate::TxGate* tx) -> std::pair<std::vector<ScreenPtr>, errs::Error> {
    // Same order as in HangupAllRunningCmds: list first, then update. Both statements need the
    // same status and remote conditions, or the list would not match the changed rows.
    auto ptrs = readCmdPtrs(
        tx->SelectMaps("SELECT screenid, lineid FROM cmd WHERE status = ? AND remoteid = ?", CmdStatusRunning, rid));
    tx->Exec("UPDATE cmd SET status = ? WHERE status = ? AND remoteid = ?", CmdStatusHangup, CmdStatusRunning, rid);
    std::vector<ScreenPtr> screens;
    for (const auto& p : ptrs) {
      queueIfWebShare(tx, p.ScreenId, p.LineId, {UpdateType_CmdStatus});
      // Runs after the status change and yields null when the command's end leaves the focus
      // alone; such screens are not added to the result. An error ends the loop and drops the
      // screens gathered so far.
      auto s = UpdateScreenFocusForDoneCmd(tx->Context(), p.ScreenId, p.LineId);
      if (!s.ok()) return {{}, s.error()};
      if (*s) screens.push_back(*s);
    }
    return {std::move(screens), errs::Error()};
  });
  if (err) return err;
  return rtn;
}

errs::Result<ScreenPtr> HangupCmd(const ctx::Context& c, const base::CommandKey& ck) {
  std::string screenId, lineId;
  std::tie(screenId, lineId) = ck.Split();
  // A key without either id counts as nothing to hang up: success with a null screen, and no
  // transaction is opened.
  if (screenId.empty() && lineId.empty()) return ScreenPtr();
  auto [rtn, err] = dbutil::WithTxRtn(c, [&](txgate::TxGate* tx) -> std::pair<ScreenPtr, errs::Error> {
    // There is no condition on the old status, unlike the two bulk calls, so a command already
    // "done" becomes hung up as well.
    tx->Exec("UPDATE cmd SET status = ? WHERE screenid = ? AND lineid = ?", CmdStatusHangup, screenId, lineId);
    queueIfWebShare(tx, screenId, lineId, {UpdateType_CmdStatus});
    auto s = UpdateScreenFocusForDoneCmd(tx->Context(), screenId, lineId);
    if (!s.ok()) return {nullptr, s.error()};
    return {std::move(s).value(), errs::Error()};
  });
  if (err) return err;
  return rtn;
}

}  // namespace sstore
