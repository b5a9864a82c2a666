/*
 * Creates, lists, switches, archives, reopens, purges and edits the screens of a session. The
 * writers check their conditions and change the rows in one transaction; those that return a
 * ModelUpdate build it after that transaction has ended, from rows read again. Two pieces of
 * stored state tie the functions together: the session's activescreenid, which archiving and
 * purging move on when they take away the active screen, and screenidx, which orders the open
 * screens and is 0 for archived ones. Edits that concern a web-shared screen also queue a web
 * update in the same transaction.
 */
#include "tarnsrv/pkg/sstore/screens.h"

#include <algorithm>

#include "platform/ctx/ctx.h"
#include "platform/log/log.h"
#include "tarnsrv/pkg/dbutil/dbutil.h"
#include "tarnsrv/pkg/sstore/fileops.h"
#include "tarnsrv/pkg/sstore/screenupdate.h"
#include "tarnsrv/pkg/vnbase/vnbase.h"

namespace sstore {

namespace {

// Open screens first, each group by index (archived ones all have index 0), then by archive time.
constexpr const char* kScreenOrder = " ORDER BY archived, screenidx, archivedts";

// Marks the row as Full, telling it apart from the partial screens used in updates, such as the
// removal marker of PurgeScreen. Gives null when no row has the id.
ScreenPtr getScreen(txgate::TxGate* tx, const std::string& screenId) {
  auto s = dbutil::GetMapGen<ScreenType>(tx, "SELECT * FROM screen WHERE screenid = ?", screenId);
  if (s) s->Full = true;
  return s;
}

// Adds the session row as stored (no remote instances, not marked full) to the update; nothing
// when there is none.
errs::Error addBareSession(const ctx::Context& c, const std::string& sessionId, ModelUpdate& update) {
  auto [rtn, err] = dbutil::WithTxRtn(c, [&](txgate::TxGate* tx) -> std::pair<std::shared_ptr<SessionType>, errs::Error> {
    auto s = std::make_shared<SessionType>();
    if (!tx->Get(*s, "SELECT * FROM session WHERE sessionid = ?", sessionId)) return {nullptr, errs::Error()};
    return {s, errs::Error()};
  });
  if (err) return err;
  if (rtn) update.Sessions.push_back(rtn);
  return {};
}

// The count includes the screen about to be archived or purged when that one is open, so callers
// compare it with 2 to keep one open screen behind.
int64_t countOpenScreens(txgate::TxGate* tx, const std::string& sessionId) {
  return tx->GetInt64("SELECT count(*) FROM screen WHERE sessionid = ? AND NOT archived", sessionId);
}

// The display order matters here: getNextId picks a neighbour by position, and ArchiveScreen takes
// the first entry.
std::vector<std::string> openScreenIds(txgate::TxGate* tx, const std::string& sessionId) {
  return tx->SelectStrings("SELECT screenid FROM screen WHERE sessionid = ? AND NOT archived ORDER BY screenidx",
                           sessionId);
}

// The screen that takes over from delId: its follower, the one before it when it is last, the
// first when it is not in the list.
std::string getNextId(const std::vector<std::string>& ids, const std::string& delId) {
  if (ids.empty()) return "";
  auto it = std::find(ids.begin(), ids.end(), delId);
  if (it == ids.end()) return ids.front();
  // With a, b, c, removing b gives c and removing c gives b. The size check guards the step back:
  // a lone entry has no predecessor, so the result is "".
  if (it + 1 == ids.end()) return ids.size() >= 2 ? *(it - 1) : "";
  return *(it + 1);
}

// Each known key of an edit map with the fixed statement that applies it (the value is its one
// bound parameter besides the screen id).
struct ScreenEdit {
  const char* key;
  const char* sql;
  const char* webUpdate;  // the web-share update it queues, or nullptr
};
// UpdateScreen walks this table rather than the edit map, so edits are applied in this order
// whatever the map holds, and a key not listed here has no effect. The json_set statements change
// one member and keep the rest of the JSON column. A new key needs a statement with the value
// first and the screen id second, as they are bound in that order.
constexpr ScreenEdit kScreenEdits[] = {
    {ScreenField_AnchorLine, "UPDATE screen SET anchor = json_set(anchor, '$.anchorline', ?) WHERE screenid = ?",
     nullptr},
    {ScreenField_AnchorOffset, "UPDATE screen SET anchor = json_set(anchor, '$.anchoroffset', ?) WHERE screenid = ?",
     nullptr},
    {ScreenField_SelectedLine, "UPDATE screen SET selectedline = ? WHERE screenid = ?", UpdateType_ScreenSelectedLine},
    {ScreenField_Focus, "UPDATE screen SET focustype = ? WHERE screenid = ?", nullptr},
    {ScreenField_TabColor, "UPDATE screen SET screenopts = json_set(screenopts, '$.tabcolor', ?) WHERE screenid = ?",
     nullptr},
    {ScreenField_TabIcon, "UPDATE screen SET screenopts = json_set(screenopts, '$.tabicon', ?) WHERE screenid = ?",
     nullptr},
    {ScreenField_PTerm, "UPDATE screen SET screenopts = json_set(screenopts, '$.pterm', ?) WHERE screenid = ?",
     nullptr},
    {ScreenField_Name, "UPDATE screen SET name = ? WHERE screenid = ?", nullptr},
    {ScreenField_ShareName,
     "UPDATE screen SET webshareopts = json_set(webshareopts, '$.sharename', ?) WHERE screenid = ?",
     UpdateType_ScreenShareName},
};

}  // namespace

// Returns the name itself if it is free; otherwise it counts upwards until a candidate is not in
// strs. A taken "work" becomes "work-2", then "work-3", and startIdx plays no part. With an empty
// name, the pattern "s%d", startIdx 3 and "s3" taken, the result is "s4".
std::string fmtUniqueName(std::string_view name, std::string_view fmtStr, int64_t startIdx,
                          const std::vector<std::string>& strs) {
  auto taken = [&](const std::string& s) { return std::find(strs.begin(), strs.end(), s) != strs.end(); };
  if (!name.empty() && !taken(std::string(name))) return std::string(name);
  for (int64_t n = name.empty() ? startIdx : 2;; n++) {
    std::string cand;
    if (!name.empty()) {
      cand = std::string(name) + "-" + std::to_string(n);
    } else {
      // Only the "%d" of the pattern is replaced; the pattern is never a format of its own.
      cand = std::string(fmtStr);
      if (size_t pos = cand.find("%d"); pos != std::string::npos) cand.replace(pos, 2, std::to_string(n));
    }
    if (!taken(cand)) return cand;
  }
}

// Archived screens are in the list as well, after the open ones. A session without screens, or an
// unknown one, gives an empty list and no error.
errs::Result<std::vector<ScreenPtr>> GetSessionScreens(const ctx::Context& c, std::string_view sessionId) {
  std::string id(sessionId);
  auto [rtn, err] = dbutil::WithTxRtn(c, [&](txgate::TxGate* tx) {
    auto arr = dbutil::SelectMapsGen<ScreenType>(tx, std::string("SELECT * FROM screen WHERE sessionid = ?") + kScreenOrder, id);
    for (auto& s : arr) s->Full = true;
    return std::pair(std::move(arr), errs::Error());
  });
  if (err) return err;
  return rtn;
}

// A missing screen is a successful result holding null, not an error, which is why callers in this
// file test the pointer after testing the result. Called with a transaction's context, it serves
// as a read within that transaction's work.
errs::Result<ScreenPtr> GetScreenById(const ctx::Context& c, std::string_view screenId) {
  std::string id(screenId);
  auto [rtn, err] = dbutil::WithTxRtn(c, [&](txgate::TxGate* tx) { return std::pair(getScreen(tx, id), errs::Error()); });
  if (err) return err;
  return rtn;
}

// Places the new screen after the session's open ones, on the non-sudo local remote, and makes it
// active if asked to. The returned update carries the screen, plus the session when its active
// screen changed.
errs::Result<std::shared_ptr<ModelUpdate>> InsertScreen(const ctx::Context& c, std::string_view sessionId,
                                                        std::string_view origScreenName, const ScreenCreateOpts& opts,
                                                        bool activate) {
  std::string sessId(sessionId);
  std::string newScreenId;
  errs::Error err = dbutil::WithTx(c, [&](txgate::TxGate* tx) -> errs::Error {
    if (!tx->Exists("SELECT sessionid FROM session WHERE sessionid = ? AND NOT archived", sessId)) {
      // A failed query also makes Exists return false, so the transaction's error is looked at
      // first; otherwise a database failure would be reported as a missing session. The other
      // existence checks in this file follow the same order.
      if (tx->Err) return tx->Err;
      return errs::New("cannot create screen, no session found (or session archived)");
    }
    // The local remote by its flag (the sudo remote carries it too), so a renamed one still counts.
    std::string localRemoteId = tx->GetString(
        "SELECT remoteid FROM remote WHERE local AND NOT COALESCE(json_extract(sshopts, '$.issudo'), 0) "
        "ORDER BY remoteidx LIMIT 1");
    if (tx->Err) return tx->Err;
    if (localRemoteId.empty()) return errs::New("cannot create screen, no local remote found");
    // The highest open index is used, not the number of screens, because archiving and purging
    // leave gaps. Open screens at 1 and 3 give the new one index 4, where a count would give 3
    // again. COALESCE turns the empty case into 0, so the first index is 1.
    int64_t maxIdx =
        tx->GetInt64("SELECT COALESCE(max(screenidx), 0) FROM screen WHERE sessionid = ? AND NOT archived", sessId);
    std::string screenName(origScreenName);
    // Only an empty name is made unique, starting from the new index: index 4 tries "s4", and goes
    // on to "s5" if a screen was given that name by hand. A name supplied by the caller is kept
    // even if another screen has it.
    if (screenName.empty()) {
      auto names = tx->SelectStrings("SELECT name FROM screen WHERE sessionid = ? AND NOT archived", sessId);
      screenName = fmtUniqueName("", "s%d", maxIdx + 1, names);
    }
    if (opts.HasCopy()) {
      // The base screen is checked before the insert, so a copy request with no base id, or with
      // one that matches no screen, creates nothing.
      if (opts.BaseScreenId.empty()) {
        return errs::New("invalid screen create opts, copy option with no base screen specified");
      }
      auto base = GetScreenById(tx->Context(), opts.BaseScreenId);
      if (!base.ok()) return base.error();
      if (!*base) return errs::New("cannot create screen, base screen not found");
    }
    // Catches a failure of the index and name queries above before a row is built from their
    // results.
    if (tx->Err) return tx->Err;
    ScreenType s;
    s.SessionId = sessId;
    s.ScreenId = vnbase::GenTarnUUID();
    s.Name = screenName;
    s.ScreenIdx = maxIdx + 1;
    s.ShareMode = ShareModeLocal;
    s.CurRemote.RemoteId = localRemoteId;
    s.NextLineNum = 1;
    s.FocusType = ScreenFocusInput;
    tx->NamedExec(
        "INSERT INTO screen (sessionid, screenid, name, screenidx, screenopts, ownerid, sharemode, webshareopts, "
        "curremoteownerid, curremoteid, curremotename, nextlinenum, selectedline, anchor, focustype, archived, "
        "archivedts) VALUES (:sessionid, :screenid, :name, :screenidx, :screenopts, :ownerid, :sharemode, "
        ":webshareopts, :curremoteownerid, :curremoteid, :curremotename, :nextlinenum, :selectedline, :anchor, "
        ":focustype, :archived, :archivedts)",
        s.ToMap());
    // Done in the same transaction as the insert, so the session cannot end up pointing at a
    // screen that was not stored.
    if (activate) tx->Exec("UPDATE session SET activescreenid = ? WHERE sessionid = ?", s.ScreenId, sessId);
    newScreenId = s.ScreenId;
    return {};
  });
  if (err) return err;
  // Read back after the transaction so that the update shows the row as stored. The id was carried
  // out of the lambda for this.
  auto screen = GetScreenById(c, newScreenId);
  if (!screen.ok()) return screen.error();
  auto update = std::make_shared<ModelUpdate>();
  if (*screen) update->Screens.push_back(*screen);
  if (activate) {
    if (errs::Error e = addBareSession(c, sessId, *update)) return e;
  }
  return update;
}

// Makes the screen the active one of its session. The check matches both ids together, so a screen
// of another session is refused and the session row stays as it was.
errs::Result<std::shared_ptr<ModelUpdate>> SwitchScreenById(const ctx::Context& c, std::string_view sessionId,
                                                            std::string_view screenId) {
  std::string sessId(sessionId), scrId(screenId);
  errs::Error err = dbutil::WithTx(c, [&](txgate::TxGate* tx) -> errs::Error {
    if (!tx->Exists("SELECT screenid FROM screen WHERE sessionid = ? AND screenid = ?", sessId, scrId)) {
      if (tx->Err) return tx->Err;
      return errs::errorf("cannot switch to screen, screen=%s does not exist in session=%s", scrId, sessId);
    }
    tx->Exec("UPDATE session SET activescreenid = ? WHERE sessionid = ?", scrId, sessId);
    return {};
  });
  if (err) return err;
  auto update = std::make_shared<ModelUpdate>();
  // Tells the receiver to show this session as well; the bare session added next carries the new
  // active screen id.
  update->ActiveSessionId = sessId;
  if (errs::Error e = addBareSession(c, sessId, *update)) return e;
  return update;
}

// Takes a screen out of the display order but keeps its row, and hands the active place to another
// open screen if needed. Web-shared screens and the last open screen are refused.
errs::Result<UpdatePtr> ArchiveScreen(const ctx::Context& c, std::string_view sessionId, std::string_view screenId) {
  std::string sessId(sessionId), scrId(screenId);
  bool newActive = false;
  errs::Error err = dbutil::WithTx(c, [&](txgate::TxGate* tx) -> errs::Error {
    if (!tx->Exists("SELECT screenid FROM screen WHERE sessionid = ? AND screenid = ?", sessId, scrId)) {
      if (tx->Err) return tx->Err;
      return errs::New("cannot close screen (not found)");
    }
    if (IsWebShare(tx, scrId)) {
      return errs::New("cannot archive screen while web-sharing.  stop web-sharing before trying to archive.");
    }
    // A screen that is already archived keeps its archive time and skips the checks below. Without
    // a database error this returns an empty error, so the caller still gets an update with the
    // screen.
    if (tx->GetBool("SELECT archived FROM screen WHERE screenid = ?", scrId)) return tx->Err;
    if (countOpenScreens(tx, sessId) < 2) {
      if (tx->Err) return tx->Err;
      return errs::New("cannot archive the last screen in a session");
    }
    // Index 0 takes the screen out of the numbering of the open ones; the archive time then orders
    // it among the other archived screens. The remaining open screens are not renumbered.
    tx->Exec("UPDATE screen SET archived = 1, archivedts = ?, screenidx = 0 WHERE screenid = ?", ctx::NowMs(), scrId);
    bool isActive =
        tx->Exists("SELECT sessionid FROM session WHERE sessionid = ? AND activescreenid = ?", sessId, scrId);
    if (isActive) {
      // Has to follow the UPDATE above: the list then no longer holds this screen, and the first
      // entry can take over as active.
      auto ids = openScreenIds(tx, sessId);
      tx->Exec("UPDATE session SET activescreenid = ? WHERE sessionid = ?", ids.empty() ? "" : ids.front(), sessId);
      newActive = true;
    }
    return {};
  });
  if (err) return err;
  auto screen = GetScreenById(c, scrId);
  if (!screen.ok()) return errs::errorf("cannot retrive archived screen: %w", screen.error());
  auto update = std::make_shared<ModelUpdate>();
  if (*screen) update->Screens.push_back(*screen);
  if (newActive) {
    if (errs::Error e = addBareSession(c, sessId, *update)) return e;
  }
  return UpdatePtr(update);
}

// Puts the screen back at the end of the open ones, since its former index was overwritten with 0
// on archiving. With open indexes 1 and 4 it gets 5. The session's active screen is left alone, so
// showing the reopened screen takes a separate switch.
errs::Error UnArchiveScreen(const ctx::Context& c, std::string_view sessionId, std::string_view screenId) {
  std::string sessId(sessionId), scrId(screenId);
  return dbutil::WithTx(c, [&](txgate::TxGate* tx) -> errs::Error {
    if (!tx->Exists("SELECT screenid FROM screen WHERE sessionid = ? AND screenid = ? AND archived", sessId, scrId)) {
      if (tx->Err) return tx->Err;
      return errs::New("cannot re-open screen (not found or not archived)");
    }
    int64_t maxIdx =
        tx->GetInt64("SELECT COALESCE(max(screenidx), 0) FROM screen WHERE sessionid = ? AND NOT archived", sessId);
    tx->Exec("UPDATE screen SET archived = 0, screenidx = ? WHERE screenid = ?", maxIdx + 1, scrId);
    return {};
  });
}

// Deletes the screen with its history, lines and commands, then its folder. With sessionDel the
// caller is removing the whole session, so the last-screen check and the choice of a new active
// screen are skipped, and the result is a null update.
errs::Result<UpdatePtr> PurgeScreen(const ctx::Context& c, std::string_view screenId, bool sessionDel) {
  std::string scrId(screenId);
  std::string sessId;
  bool newActive = false;
  errs::Error err = dbutil::WithTx(c, [&](txgate::TxGate* tx) -> errs::Error {
    if (!tx->Exists("SELECT screenid FROM screen WHERE screenid = ?", scrId)) {
      if (tx->Err) return tx->Err;
      return errs::New("cannot purge screen (not found)");
    }
    // Read before the DELETE, because the answer comes from a screen that is gone by the time the
    // web update is queued.
    bool isWebShare = IsWebShare(tx, scrId);
    if (!sessionDel) {
      // The session id is looked up from the row while it still exists; the removal marker and the
      // session update below both need it.
      sessId = tx->GetString("SELECT sessionid FROM screen WHERE screenid = ?", scrId);
      if (tx->Err) return tx->Err;
      if (sessId.empty()) return errs::New("cannot purge screen (no sessionid)");
      if (countOpenScreens(tx, sessId) < 2) {
        if (tx->Err) return tx->Err;
        return errs::New("cannot purge the last screen in a session");
      }
      bool isActive =
          tx->Exists("SELECT sessionid FROM session WHERE sessionid = ? AND activescreenid = ?", sessId, scrId);
      if (isActive) {
        // The list is taken before the DELETE, so getNextId can find the screen's position and
        // choose its neighbour. Purging the active b out of a, b, c makes c active.
        std::string nextId = getNextId(openScreenIds(tx, sessId), scrId);
        tx->Exec("UPDATE session SET activescreenid = ? WHERE sessionid = ?", nextId, sessId);
        newActive = true;
      }
    }
    tx->Exec("DELETE FROM screen WHERE screenid = ?", scrId);
    tx->Exec("DELETE FROM history WHERE screenid = ?", scrId);
    tx->Exec("DELETE FROM line WHERE screenid = ?", scrId);
    tx->Exec("DELETE FROM cmd WHERE screenid = ?", scrId);
    if (isWebShare) insertScreenDelUpdate(tx, scrId);
    return {};
  });
  if (err) return err;
  // A session's purge removes the folders itself once its transaction has committed, so that a
  // rolled-back purge keeps the output files of the rows it keeps. The folder is found from the
  // validated screen id only, so nothing outside it can be removed.
  if (sessionDel) return UpdatePtr();
  // The rows are already gone at this point, so a folder that cannot be removed is logged and the
  // purge still counts as done.
  if (errs::Error e = DeleteScreenDir(c, scrId)) tlog::Printf("error removing screendir: %v\n", e);
  auto update = std::make_shared<ModelUpdate>();
  // The row can no longer be read, so a stand-alone screen with just its ids and the Remove flag
  // tells the receiver what to drop.
  auto marker = std::make_shared<ScreenType>();
  marker->SessionId = sessId;
  marker->ScreenId = scrId;
  marker->Remove = true;
  update->Screens.push_back(marker);
  if (newActive) {
    if (errs::Error e = addBareSession(c, sessId, *update)) return e;
  }
  return UpdatePtr(update);
}

// Applies the known keys one statement at a time in a single transaction and returns the screen as
// it is afterwards. An edit map without known keys changes nothing and still returns the screen,
// while an unknown screen id is an error.
errs::Result<ScreenPtr> UpdateScreen(const ctx::Context& c, std::string_view screenId, const EditMap& editMap) {
  std::string scrId(screenId);
  auto [rtn, err] = dbutil::WithTxRtn(c, [&](txgate::TxGate* tx) -> std::pair<ScreenPtr, errs::Error> {
    if (!tx->Exists("SELECT screenid FROM screen WHERE screenid = ?", scrId)) {
      if (tx->Err) return {nullptr, tx->Err};
      return {nullptr, errs::New("screen not found")};
    }
    for (const ScreenEdit& edit : kScreenEdits) {
      const sqldb::Value* v = EditValue(editMap, edit.key);
      if (v == nullptr) continue;
      bool isWebShare = IsWebShare(tx, scrId);
      // The table puts the share name last, so other edits may have run by now. The error rolls
      // them back: a name and a share name sent together for an unshared screen leave both
      // unchanged.
      if (std::string_view(edit.key) == ScreenField_ShareName && !isWebShare) {
        if (tx->Err) return {nullptr, tx->Err};
        return {nullptr, errs::New("cannot set sharename, screen is not web-shared")};
      }
      tx->Exec(edit.sql, *v, scrId);
      // Queued in the same transaction as the edit, so a web update is not left behind for a
      // change that was rolled back.
      if (edit.webUpdate != nullptr && isWebShare) insertScreenUpdate(tx, scrId, edit.webUpdate);
    }
    auto s = GetScreenById(tx->Context(), scrId);
    if (!s.ok()) return {nullptr, s.error()};
    return {std::move(s).value(), errs::Error()};
  });
  if (err) return err;
  return rtn;
}

// Returns the focus to the input once a command is done, but only if the user is still on that
// command's line. A null result without an error means there was nothing to change.
errs::Result<ScreenPtr> UpdateScreenFocusForDoneCmd(const ctx::Context& c, std::string_view screenId,
                                                    std::string_view lineId) {
  std::string scrId(screenId), lnId(lineId);
  auto [rtn, err] = dbutil::WithTxRtn(c, [&](txgate::TxGate* tx) -> std::pair<ScreenPtr, errs::Error> {
    // The focus must be on the command and the selected line must be the one with this line id. If
    // the line does not exist the subquery yields NULL, the comparison is not true, and the focus
    // stays.
    bool needsUpdate = tx->Exists(
        "SELECT s.screenid FROM screen s WHERE s.screenid = ? AND s.focustype = 'cmd' AND s.selectedline = "
        "(SELECT l.linenum FROM line l WHERE l.screenid = ? AND l.lineid = ?)",
        scrId, scrId, lnId);
    if (!needsUpdate) return {nullptr, errs::Error()};
    // Runs on the transaction's context rather than c, so the check and the edit belong together.
    auto s = UpdateScreen(tx->Context(), scrId, EditMap{{ScreenField_Focus, std::string(ScreenFocusInput)}});
    if (!s.ok()) return {nullptr, s.error()};
    return {std::move(s).value(), errs::Error()};
  });
  if (err) return err;
  return rtn;
}

// There is no WHERE clause, so the screens of all sessions are reset, archived ones included.
errs::Error ReInitFocus(const ctx::Context& c) {
  return dbutil::WithTx(c, [](txgate::TxGate* tx) -> errs::Error {
    tx->Exec("UPDATE screen SET focustype = ?", ScreenFocusInput);
    return {};
  });
}

}  // namespace sstore
