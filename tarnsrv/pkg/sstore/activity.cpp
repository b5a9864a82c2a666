/*
 * Keeps one row of usage counters per local calendar day and tracks which days have been uploaded.
 * Updates read the day's stored counters, add the new amounts and write them back within one
 * transaction. An uploader can fetch the rows still flagged 0 and hand the same list back to be
 * flagged 1. The current day is left at 0 because its counters can still grow, so it is fetched
 * again later.
 */
#include <time.h>

#include <chrono>
#include <cstdio>

#include "tarnsrv/pkg/dbutil/dbutil.h"
#include "tarnsrv/pkg/sstore/client.h"
#include "tarnsrv/pkg/vnbase/vnbase.h"

namespace sstore {

namespace {

// The local time of t. tzset first: localtime_r need not notice a changed TZ by itself.
struct tm localTm(time_t t) {
  tzset();
  struct tm tm {};
  localtime_r(&t, &tm);
  return tm;
}

// Year first and zero-padded, so that sorting the text, as ORDER BY day DESC does, also sorts by
// date. tm_year counts from 1900 and tm_mon from 0.
std::string dayStr(const struct tm& tm) {
  char buf[32];
  snprintf(buf, sizeof(buf), "%04d-%02d-%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
  return buf;
}

}  // namespace

std::string GetCurDayStr() { return dayStr(localTm(time(nullptr))); }

errs::Error UpdateCurrentActivity(const ctx::Context& c, const ActivityUpdate& update) {
  // The day, its zone name and offset all from one reading of the clock.
  struct tm now = localTm(time(nullptr));
  std::string day = dayStr(now);
  std::string tzName = now.tm_zone ? now.tm_zone : "";
  // The limit counts bytes, not characters.
  if (tzName.size() > static_cast<size_t>(MaxTzNameLen)) tzName.resize(MaxTzNameLen);
  int64_t tzOffset = now.tm_gmtoff;
  return dbutil::WithTx(c, [&](txgate::TxGate* tx) -> errs::Error {
    TelemetryData tdata;
    auto row = tx->GetMap("SELECT tdata FROM activity WHERE day = ?", day);
    // Checked before row is looked at, since a failed query must not be mistaken for a day without
    // a row.
    if (tx->Err) return tx->Err;
    if (row) {
      const sqldb::Value* v = row->find("tdata");
      if (errs::Error e = tdata.DBScan(v ? *v : sqldb::Value{})) return e;
    } else {
      // The first update of a day inserts zero counters, so the UPDATE below has a row to change.
      // Zone, architecture and OS release keep the values of this insert, while client version and
      // build time are refreshed by later updates.
      tx->Exec(
          "INSERT INTO activity (day, uploaded, tdata, tzname, tzoffset, clientversion, clientarch, buildtime, "
          "osrelease) VALUES (?, 0, ?, ?, ?, ?, ?, ?, ?)",
          day, tdata.DBValue(), tzName, tzOffset, std::string(TarnVersion), vnbase::ClientArch(),
          vnbase::GetBuildTime(), vnbase::MacOSRelease());
    }
    tdata.NumCommands += update.NumCommands;
    tdata.FgMinutes += update.FgMinutes;
    tdata.ActiveMinutes += update.ActiveMinutes;
    tdata.OpenMinutes += update.OpenMinutes;
    tdata.ClickShared += update.ClickShared;
    tdata.HistoryView += update.HistoryView;
    tdata.BookmarksView += update.BookmarksView;
    // A current level, not a sum: 3 followed by 0 stays 3, and a later 2 replaces it.
    if (update.NumConns > 0) tdata.NumConns = update.NumConns;
    tx->Exec("UPDATE activity SET tdata = ?, clientversion = ?, buildtime = ? WHERE day = ?", tdata.DBValue(),
             std::string(TarnVersion), vnbase::GetBuildTime(), day);
    return {};
  });
}

// Returns at most 30 days, newest first; older ones come up once newer ones are marked. Today's
// row is included if it exists.
errs::Result<std::vector<ActivityType>> GetNonUploadedActivity(const ctx::Context& c) {
  auto [rtn, err] = dbutil::WithTxRtn(c, [&](txgate::TxGate* tx) {
    std::vector<ActivityType> rows;
    tx->Select(rows, "SELECT * FROM activity WHERE uploaded = 0 ORDER BY day DESC LIMIT 30");
    return std::pair<std::vector<ActivityType>, errs::Error>(std::move(rows), {});
  });
  if (err) return err;
  return rtn;
}

errs::Error MarkActivityAsUploaded(const ctx::Context& c, const std::vector<ActivityType>& activity) {
  std::string today = GetCurDayStr();
  return dbutil::WithTx(c, [&](txgate::TxGate* tx) {
    for (const auto& a : activity) {
      // Flagging today would hide the counts still to come from GetNonUploadedActivity.
      if (a.Day == today) continue;
      tx->Exec("UPDATE activity SET uploaded = 1 WHERE day = ?", a.Day);
    }
    return errs::Error();
  });
}

}  // namespace sstore
