/*
 * Stores and changes sessions and builds the model updates that tell a client what changed.
 * Operations run in a transaction, and helpers called from inside one are given the transaction's
 * context, so a failure in a nested step undoes the whole change. Archiving and purging first
 * change the session row and then let fixActiveSessionId choose another active session if the
 * current one is no longer open. Purging builds on the screen functions and removes screen
 * directories only after its transaction has succeeded. Lookups report an unknown session as a
 * null pointer, while operations that change one return an error.
 */
#include "tarnsrv/pkg/sstore/sessions.h"

#include <map>

#include "platform/ctx/ctx.h"
#include "platform/log/log.h"
#include "tarnsrv/pkg/dbutil/dbutil.h"
#include "tarnsrv/pkg/sstore/screens.h"
#include "tarnsrv/pkg/vnbase/vnbase.h"

namespace sstore {

namespace {

// Appended directly to a query, hence the leading space. Open sessions come first because archived
// is 0 for them; archivedts only decides between rows with the same sessionidx.
constexpr const char* kSessionOrder = " ORDER BY archived, sessionidx, archivedts";

std::vector<SessionPtr> selectSessions(txgate::TxGate* tx, std::string_view sql,
                                       const std::vector<sqldb::Value>& args) {
  std::vector<SessionType> rows;
  tx->Select(rows, sql, args);
  std::vector<SessionPtr> out;
  out.reserve(rows.size());
  for (auto& r : rows) out.push_back(std::make_shared<SessionType>(std::move(r)));
  return out;
}

// Null means that no row was found or that the query failed. Callers test tx->Err before the
// pointer, so a database error is not reported as a session that does not exist.
SessionPtr getBareSession(txgate::TxGate* tx, const std::string& sessionId) {
  auto rows = selectSessions(tx, "SELECT * FROM session WHERE sessionid = ?", {sessionId});
  return rows.empty() ? nullptr : rows[0];
}

}  // namespace

// Includes archived sessions, after the open ones. Only the session rows are read: Remotes is not
// filled and Full is not set, unlike in GetAllSessions.
errs::Result<std::vector<SessionPtr>> GetBareSessions(const ctx::Context& c) {
  auto [rtn, err] = dbutil::WithTxRtn(c, [&](txgate::TxGate* tx) {
    return std::pair<std::vector<SessionPtr>, errs::Error>(
        selectSessions(tx, std::string("SELECT * FROM session") + kSessionOrder, {}), {});
  });
  if (err) return err;
  return rtn;
}

// An empty string with no error means there is no open session; PurgeSession depends on telling
// that apart from a failed query.
errs::Result<std::string> GetFirstSessionId(const ctx::Context& c) {
  auto [rtn, err] = dbutil::WithTxRtn(c, [&](txgate::TxGate* tx) {
    auto ids = tx->SelectStrings("SELECT sessionid FROM session WHERE NOT archived ORDER BY sessionidx");
    return std::pair<std::string, errs::Error>(ids.empty() ? "" : ids[0], {});
  });
  if (err) return err;
  return rtn;
}

// An unknown id gives a successful result holding a null pointer, so callers must check both.
errs::Result<SessionPtr> GetBareSessionById(const ctx::Context& c, const std::string& sessionId) {
  auto [rtn, err] = dbutil::WithTxRtn(
      c, [&](txgate::TxGate* tx) { return std::pair<SessionPtr, errs::Error>(getBareSession(tx, sessionId), {}); });
  if (err) return err;
  return rtn;
}

errs::Result<std::shared_ptr<ModelUpdate>> GetAllSessions(const ctx::Context& c) {
  // Sessions, screens, remote instances and the active id are read in one transaction, so the
  // parts of the update agree with each other.
  auto [rtn, err] = dbutil::WithTxRtn(c, [&](txgate::TxGate* tx) {
    auto update = std::make_shared<ModelUpdate>();
    update->Sessions = selectSessions(tx, std::string("SELECT * FROM session") + kSessionOrder, {});
    std::map<std::string, SessionPtr> byId;
    for (auto& s : update->Sessions) {
      s->Full = true;
      // The map shares its pointers with update->Sessions, so instances added through it below
      // appear in the returned sessions.
      byId[s->SessionId] = s;
    }
    update->Screens =
        dbutil::SelectMapsGen<ScreenType>(tx, "SELECT * FROM screen ORDER BY archived, screenidx, archivedts");
    for (auto& sc : update->Screens) sc->Full = true;
    for (auto& ri : dbutil::SelectMapsGen<RemoteInstance>(tx, "SELECT * FROM remote_instance")) {
      auto it = byId.find(ri->SessionId);
      if (it == byId.end()) continue;  // an instance of a session that is gone
      // Created on the first instance only; a session without instances keeps Remotes unset.
      if (!it->second->Remotes) it->second->Remotes.emplace();
      it->second->Remotes->push_back(ri);
    }
    update->ActiveSessionId = tx->GetString("SELECT activesessionid FROM client");
    return std::pair<std::shared_ptr<ModelUpdate>, errs::Error>(std::move(update), {});
  });
  if (err) return err;
  return rtn;
}

// Loads everything through GetAllSessions and picks one session, so the result has its Remotes
// filled. The cost grows with the whole store; GetBareSessionById is the cheap choice when the row
// alone is enough.
errs::Result<SessionPtr> GetSessionById(const ctx::Context& c, const std::string& sessionId) {
  auto all = GetAllSessions(c);
  if (!all.ok()) return all.error();
  for (const auto& s : (*all)->Sessions) {
    if (s->SessionId == sessionId) return s;
  }
  return SessionPtr();
}

// Archived sessions are not counted, so 0 can also mean that all sessions are archived.
errs::Result<int64_t> GetSessionCount(const ctx::Context& c) {
  auto [rtn, err] = dbutil::WithTxRtn(c, [&](txgate::TxGate* tx) {
    return std::pair<int64_t, errs::Error>(tx->GetInt64("SELECT count(*) FROM session WHERE NOT archived"), {});
  });
  if (err) return err;
  return rtn;
}

errs::Result<std::shared_ptr<ModelUpdate>> InsertSessionWithName(const ctx::Context& c, const std::string& name,
                                                                 bool activate) {
  std::string newSessionId = vnbase::GenTarnUUID();
  std::shared_ptr<ModelUpdate> screenUpdate;
  errs::Error err = dbutil::WithTx(c, [&](txgate::TxGate* tx) -> errs::Error {
    // Archived sessions are included, so their names also count as taken. The number passed on is
    // the count plus one: with three sessions stored it is 4.
    auto names = tx->SelectStrings("SELECT name FROM session");
    std::string sessionName = fmtUniqueName(name, "workspace-%d", static_cast<int64_t>(names.size()) + 1, names);
    // On an empty table max is null and becomes 0, so the first session gets index 1. With a
    // highest index of 5, archived sessions included, the new one gets 6.
    int64_t maxIdx = tx->GetInt64("SELECT COALESCE(max(sessionidx), 0) FROM session");
    tx->Exec(
        "INSERT INTO session (sessionid, name, sessionidx, activescreenid, notifynum, archived, archivedts, "
        "sharemode) VALUES (?, ?, ?, '', 0, 0, 0, ?)",
        newSessionId, sessionName, maxIdx + 1, std::string(ShareModeLocal));
    // Exec keeps its error in the transaction, so it is checked here before a screen is added to a
    // session row that may not exist.
    if (tx->Err) return tx->Err;
    // Runs in the same transaction: if the screen cannot be made, the session row is rolled back
    // too.
    auto su = InsertScreen(tx->Context(), newSessionId, "", ScreenCreateOpts{}, true);
    if (!su.ok()) return su.error();
    screenUpdate = *su;
    if (activate) tx->Exec("UPDATE client SET activesessionid = ?", newSessionId);
    return {};
  });
  if (err) return err;
  // Reads the session back with its stored name and index. When PurgeSession calls this with a
  // transaction's context, the read takes place inside that transaction and sees the new row
  // before the commit.
  auto session = GetSessionById(c, newSessionId);
  if (!session.ok()) return session.error();
  auto update = std::make_shared<ModelUpdate>();
  if (*session) update->Sessions.push_back(*session);
  if (screenUpdate) update->Screens = screenUpdate->Screens;
  if (activate) update->ActiveSessionId = newSessionId;
  return update;
}

errs::Error SetSessionName(const ctx::Context& c, const std::string& sessionId, const std::string& name) {
  return dbutil::WithTx(c, [&](txgate::TxGate* tx) -> errs::Error {
    auto sess = getBareSession(tx, sessionId);
    if (tx->Err) return tx->Err;
    if (!sess) return errs::New("session does not exist");
    // Only an open session is checked for a clash, and only against other open ones; an archived
    // session can be given a name already in use.
    if (!sess->Archived) {
      std::string dupId = tx->GetString("SELECT sessionid FROM session WHERE name = ? AND NOT archived", name);
      // The session already has this name, so there is nothing to write.
      if (dupId == sessionId) return {};
      if (!dupId.empty()) return errs::errorf("invalid duplicate session name '%s'", name);
    }
    tx->Exec("UPDATE session SET name = ? WHERE sessionid = ?", name, sessionId);
    return {};
  });
}

// Returns the new active id, or an empty string when the current one is still open and nothing was
// changed. The result is also empty when no open session is left; the client row is then set to
// empty. Callers put the id in their update only when it is not empty.
errs::Result<std::string> fixActiveSessionId(const ctx::Context& c) {
  auto [rtn, err] = dbutil::WithTxRtn(c, [&](txgate::TxGate* tx) -> std::pair<std::string, errs::Error> {
    std::string cur = tx->GetString("SELECT activesessionid FROM client");
    // An archived session fails the second condition and a purged one has no row at all, so
    // callers must change the session row before calling this.
    if (tx->Exists("SELECT sessionid FROM session WHERE sessionid = ? AND NOT archived", cur)) return {"", {}};
    auto first = GetFirstSessionId(tx->Context());
    if (!first.ok()) return {"", first.error()};
    tx->Exec("UPDATE client SET activesessionid = ?", *first);
    return {*first, {}};
  });
  if (err) return err;
  return rtn;
}

errs::Result<std::shared_ptr<ModelUpdate>> ArchiveSession(const ctx::Context& c, const std::string& sessionId) {
  if (sessionId.empty()) return errs::New("invalid blank sessionid");
  std::string newActiveId;
  errs::Error err = dbutil::WithTx(c, [&](txgate::TxGate* tx) -> errs::Error {
    auto sess = getBareSession(tx, sessionId);
    if (tx->Err) return tx->Err;
    if (!sess) return errs::New("session does not exist");
    // Archiving twice is no error: the first archive time stays, and the session is still read
    // back and returned.
    if (sess->Archived) return {};
    tx->Exec("UPDATE session SET archived = 1, archivedts = ? WHERE sessionid = ?", ctx::NowMs(), sessionId);
    // Comes after the update above, so that the session just archived can neither stay active nor
    // be chosen as the first open one.
    auto fixed = fixActiveSessionId(tx->Context());
    if (!fixed.ok()) return fixed.error();
    newActiveId = *fixed;
    return {};
  });
  if (err) return err;
  auto update = std::make_shared<ModelUpdate>();
  // A failed re-read only leaves the session out: the archive itself is stored.
  auto sess = GetBareSessionById(c, sessionId);
  if (sess.ok() && *sess) update->Sessions.push_back(*sess);
  if (!newActiveId.empty()) update->ActiveSessionId = newActiveId;
  return update;
}

errs::Result<std::shared_ptr<ModelUpdate>> UnArchiveSession(const ctx::Context& c, const std::string& sessionId,
                                                            bool activate) {
  if (sessionId.empty()) return errs::New("invalid blank sessionid");
  errs::Error err = dbutil::WithTx(c, [&](txgate::TxGate* tx) -> errs::Error {
    auto sess = getBareSession(tx, sessionId);
    if (tx->Err) return tx->Err;
    if (!sess) return errs::New("session does not exist");
    if (!sess->Archived) return {};
    // The archive time is cleared with the flag, so an open session always leaves here with
    // archivedts 0.
    tx->Exec("UPDATE session SET archived = 0, archivedts = 0 WHERE sessionid = ?", sessionId);
    if (activate) tx->Exec("UPDATE client SET activesessionid = ?", sessionId);
    return {};
  });
  if (err) return err;
  auto update = std::make_shared<ModelUpdate>();
  // As in ArchiveSession, a failed read only leaves the session out of the update, since the
  // change is already stored.
  auto sess = GetBareSessionById(c, sessionId);
  if (sess.ok() && *sess) update->Sessions.push_back(*sess);
  if (activate) update->ActiveSessionId = sessionId;
  return update;
}

// Deletes a session with all its screens, archived ones included. With keepOneOpen a new session
// is made when none is left open. The update carries removal markers for the session and each
// screen, together with any new session and active id.
errs::Result<UpdatePtr> PurgeSession(const ctx::Context& c, const std::string& sessionId, bool keepOneOpen) {
  std::vector<std::string> screenIds;
  std::string newActiveId;
  std::shared_ptr<ModelUpdate> newSession;
  errs::Error err = dbutil::WithTx(c, [&](txgate::TxGate* tx) -> errs::Error {
    if (!tx->Exists("SELECT sessionid FROM session WHERE sessionid = ?", sessionId)) {
      // Exists is also false when the query fails, so the database error is returned before "does
      // not exist" is assumed.
      if (tx->Err) return tx->Err;
      return errs::New("session does not exist");
    }
    // Collected before the rows go, because the ids are needed again after the transaction for the
    // directories and the removal markers.
    screenIds = tx->SelectStrings("SELECT screenid FROM screen WHERE sessionid = ?", sessionId);
    for (const auto& screenId : screenIds) {
      auto r = PurgeScreen(tx->Context(), screenId, true);
      if (!r.ok()) return r.error();
    }
    tx->Exec("DELETE FROM session WHERE sessionid = ?", sessionId);
    auto fixed = fixActiveSessionId(tx->Context());
    if (!fixed.ok()) return fixed.error();
    newActiveId = *fixed;
    if (!keepOneOpen) return {};
    auto firstOpen = GetFirstSessionId(tx->Context());
    if (!firstOpen.ok()) return firstOpen.error();
    // Example: when the only open session is purged, fixActiveSessionId finds no successor and
    // returns an empty id. This query is empty too, so "default" is created and made active in the
    // same transaction as the delete.
    if (firstOpen->empty()) {
      auto made = InsertSessionWithName(tx->Context(), "default", true);
      if (!made.ok()) return made.error();
      newSession = *made;
    }
    return {};
  });
  if (err) return err;
  for (const auto& screenId : screenIds) {
    // Removing files cannot be rolled back, so it waits until the transaction has succeeded. A
    // failure is only logged, because the rows are already gone.
    if (errs::Error e = DeleteScreenDir(c, screenId)) tlog::Printf("error removing screendir: %v\n", e);
  }
  auto update = std::make_shared<ModelUpdate>();
  if (!newActiveId.empty()) update->ActiveSessionId = newActiveId;
  if (newSession) {
    update->ActiveSessionId = newSession->ActiveSessionId;
    // These assignments replace the whole lists, so the removal markers have to be added after
    // them.
    update->Sessions = newSession->Sessions;
    update->Screens = newSession->Screens;
  }
  auto marker = std::make_shared<SessionType>();
  marker->SessionId = sessionId;
  // A record with only its id and Remove set stands for the deleted session; the screens below are
  // marked the same way.
  marker->Remove = true;
  update->Sessions.push_back(std::move(marker));
  for (const auto& screenId : screenIds) {
    auto sm = std::make_shared<ScreenType>();
    sm->ScreenId = screenId;
    sm->Remove = true;
    update->Screens.push_back(std::move(sm));
  }
  return UpdatePtr(std::move(update));
}

// Counts come from one transaction. Screens are split into open and archived, while lines and
// commands are counted over both kinds together.
errs::Result<SessionStatsType> GetSessionStats(const ctx::Context& c, const std::string& sessionId) {
  auto [rtn, err] = dbutil::WithTxRtn(c, [&](txgate::TxGate* tx) -> std::pair<SessionStatsType, errs::Error> {
    SessionStatsType stats;
    if (!tx->Exists("SELECT sessionid FROM session WHERE sessionid = ?", sessionId)) {
      if (tx->Err) return {stats, tx->Err};
      return {stats, errs::New("not found")};
    }
    stats.SessionId = sessionId;
    stats.NumScreens = tx->GetInt64("SELECT count(*) FROM screen WHERE sessionid = ? AND NOT archived", sessionId);
    stats.NumArchivedScreens = tx->GetInt64("SELECT count(*) FROM screen WHERE sessionid = ? AND archived", sessionId);
    stats.NumLines = tx->GetInt64(
        "SELECT count(*) FROM line WHERE screenid IN (SELECT screenid FROM screen WHERE sessionid = ?)", sessionId);
    stats.NumCmds = tx->GetInt64(
        "SELECT count(*) FROM cmd WHERE screenid IN (SELECT screenid FROM screen WHERE sessionid = ?)", sessionId);
    return {stats, {}};
  });
  if (err) return err;
  // Measured after the transaction, so it is not held open during the disk work. A failure here
  // fails the whole call, even though the counts were read.
  auto [disk, diskErr] = SessionDiskSize(sessionId);
  if (diskErr) return diskErr;
  rtn.DiskStats = std::move(disk);
  return rtn;
}

// Creates and activates "default" when no session is open. Archived sessions do not count, so a
// store holding only those gets a new one as well.
errs::Error EnsureOneSession(const ctx::Context& c) {
  auto count = GetSessionCount(c);
  if (!count.ok()) return count.error();
  if (*count > 0) return {};
  auto r = InsertSessionWithName(c, "default", true);
  if (!r.ok()) return r.error();
  return {};
}

}  // namespace sstore
