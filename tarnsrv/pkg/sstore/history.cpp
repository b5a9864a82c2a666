/*
 * Writes command history rows, reads them back in numbered pages and purges them together with the
 * lines they point to. A page query checks its ids, then walks the matching rows in chunks inside
 * one transaction, because the caller's FilterFn runs in C++ and SQL cannot know how many rows it
 * will keep. A purge deletes history, line and command rows in one transaction through
 * purgeLineRows and removes the output files after the commit. The lookups each run one small
 * transaction and report a missing row as an empty value, not as an error.
 */
#include "tarnsrv/pkg/sstore/history.h"

#include "platform/uuid/uuid.h"
#include "tarnsrv/pkg/dbutil/dbutil.h"
#include "tarnsrv/pkg/sstore/like.h"
#include "tarnsrv/pkg/sstore/lines.h"

namespace sstore {

namespace {

// One chunk of the history query: at most limit rows of the entries that match the scope and
// filters, newest first, from raw index offset, each with its history number.
HistoryItemList readHistoryChunk(txgate::TxGate* tx, const HistoryQueryOpts& opts, int64_t offset, int64_t limit) {
  std::string prefix;
  // An always true first term lets each filter below add its own " AND ..." without asking whether
  // it is the first.
  std::string where = "1 = 1";
  // The values are bound by position, so each one must be pushed in the same order as its "?"
  // enters the where text.
  std::vector<sqldb::Value> args;
  if (opts.SessionId.empty()) {
    prefix = "g";
  } else if (!opts.ScreenId.empty()) {
    where += " AND sessionid = ? AND screenid = ?";
    args.push_back(opts.SessionId);
    args.push_back(opts.ScreenId);
  } else {
    prefix = "s";
    where += " AND sessionid = ?";
    args.push_back(opts.SessionId);
  }
  if (!opts.SearchText.empty()) {
    where += " AND cmdstr LIKE ? ESCAPE '\\'";
    // EscapeLike and the ESCAPE clause belong together: without either, a "%" typed by the user
    // would match anything.
    args.push_back("%" + EscapeLike(opts.SearchText) + "%");
  }
  if (opts.FromTs > 0) {
    where += " AND ts <= ?";
    args.push_back(opts.FromTs);
  }
  if (!opts.RemoteId.empty()) {
    where += " AND remoteid = ?";
    args.push_back(opts.RemoteId);
  }
  if (opts.NoMeta) where += " AND NOT ismetacmd";
  std::vector<sqldb::Value> all;
  // The prefix's "?" stands in the select list, ahead of the where clause, and the limit and
  // offset come last, so the values are put together in that order.
  all.push_back(prefix);
  all.insert(all.end(), args.begin(), args.end());
  all.push_back(limit);
  all.push_back(offset);
  // The numbers are given in the inner query, after the filters but before LIMIT, so an entry has
  // the same number on whichever page it appears: with 6 matches the newest is 6, also when it is
  // read alone. Both orders break ties on ts by historyid. Without that, rows with equal times
  // could change places between two chunks and be read twice or missed.
  std::string sql =
      "SELECT * FROM (SELECT h.*, ? || row_number() OVER (ORDER BY h.ts, h.historyid) AS historynum "
      "FROM history h WHERE " +
      where + ") ORDER BY ts DESC, historyid DESC LIMIT ? OFFSET ?";
  return dbutil::SelectMapsGen<HistoryItemType>(tx, sql, all);
}

}  // namespace

errs::Error InsertHistoryItem(const ctx::Context& c, const HistoryItemType* hitem) {
  if (!hitem) return errs::New("cannot insert nil history item");
  return dbutil::WithTx(c, [&](txgate::TxGate* tx) {
    tx->NamedExec(
        "INSERT INTO history (historyid, ts, userid, sessionid, screenid, lineid, haderror, cmdstr, remoteownerid, "
        "remoteid, remotename, ismetacmd, incognito, linenum) VALUES (:historyid, :ts, :userid, :sessionid, "
        ":screenid, :lineid, :haderror, :cmdstr, :remoteownerid, :remoteid, :remotename, :ismetacmd, :incognito, "
        ":linenum)",
        hitem->ToMap());
    // A failed insert is not returned from here, yet the caller still gets it from WithTx, for
    // example when the history id is already taken.
    return errs::Error();
  });
}

errs::Result<HistoryQueryResult> GetHistoryItems(const ctx::Context& c, const HistoryQueryOpts& opts) {
  if (opts.MaxItems == 0) return errs::New("invalid query, maxitems is 0");
  if (!opts.SessionId.empty() && !uuid::Valid(opts.SessionId)) return errs::New("malformed sessionid");
  // The screen id is checked even when there is no session id and the query will ignore it.
  if (!opts.ScreenId.empty() && !uuid::Valid(opts.ScreenId)) return errs::New("malformed screenid");
  if (!opts.RemoteId.empty() && !uuid::Valid(opts.RemoteId)) return errs::New("malformed remoteid");
  auto [rtn, err] = dbutil::WithTxRtn(c, [&](txgate::TxGate* tx) {
    HistoryQueryResult res;
    res.Offset = opts.Offset;
    res.MaxItems = opts.MaxItems;
    int64_t prevItems = 0;
    int64_t rawStart = 0;
    // At least as many raw rows as kept items lie before any point, so a RawOffset below Offset
    // cannot be where that page begins. It is then ignored and the walk starts at row 0: Offset 3
    // with RawOffset 1 passes over three kept items from the top.
    if (opts.RawOffset >= opts.Offset) {
      // Resume where the page before ended, as if Offset kept items had been passed over.
      prevItems = opts.Offset;
      rawStart = opts.RawOffset;
    }
    bool stopped = false;
    while (!stopped) {
      HistoryItemList chunk = readHistoryChunk(tx, opts, rawStart, HistoryQueryChunkSize);
      for (size_t i = 0; i < chunk.size(); i++) {
        int64_t rawIdx = rawStart + static_cast<int64_t>(i);
        auto& item = chunk[i];
        // Refused rows are dropped before either count, so they use up neither Offset nor room on
        // the page.
        if (opts.FilterFn && !opts.FilterFn(*item)) continue;
        if (prevItems < opts.Offset) {
          prevItems++;
          continue;
        }
        // The page ends when one more kept item turns up, not when it is full, so HasMore is set
        // only if such an item exists. With five rows and MaxItems 2, the item at raw index 2
        // stops the walk and the next page starts with it.
        if (static_cast<int64_t>(res.Items.size()) >= opts.MaxItems) {
          res.HasMore = true;
          res.NextRawOffset = rawIdx;
          stopped = true;
          break;
        }
        if (res.Items.empty()) res.RawOffset = rawIdx;
        res.Items.push_back(std::move(item));
      }
      // A short chunk is the end of the matches. Exactly 1000 matches cost a second query, which
      // comes back empty.
      if (stopped || static_cast<int64_t>(chunk.size()) < HistoryQueryChunkSize) break;
      rawStart += HistoryQueryChunkSize;
    }
    return std::pair<HistoryQueryResult, errs::Error>(std::move(res), {});
  });
  if (err) return err;
  return rtn;
}

errs::Result<std::shared_ptr<HistoryItemType>> GetHistoryItemByLineNum(const ctx::Context& c,
                                                                       const std::string& screenId, int64_t lineNum) {
  auto [rtn, err] = dbutil::WithTxRtn(c, [&](txgate::TxGate* tx) {
    return std::pair<std::shared_ptr<HistoryItemType>, errs::Error>(
        dbutil::GetMapGen<HistoryItemType>(tx, "SELECT * FROM history WHERE screenid = ? AND linenum = ?", screenId,
                                           lineNum),
        {});
  });
  if (err) return err;
  return rtn;
}

errs::Result<int64_t> GetLastHistoryLineNum(const ctx::Context& c, const std::string& screenId) {
  auto [rtn, err] = dbutil::WithTxRtn(c, [&](txgate::TxGate* tx) {
    // max() over no rows is NULL, which COALESCE turns into 0.
    return std::pair<int64_t, errs::Error>(
        tx->GetInt64("SELECT COALESCE(max(linenum), 0) FROM history WHERE screenid = ?", screenId), {});
  });
  if (err) return err;
  return rtn;
}

std::tuple<std::vector<std::shared_ptr<LineType>>, std::vector<std::shared_ptr<CmdType>>, errs::Error>
GetLineCmdsFromHistoryItems(const ctx::Context& c, const HistoryItemList& items) {
  using Lines = std::vector<std::shared_ptr<LineType>>;
  using Cmds = std::vector<std::shared_ptr<CmdType>>;
  if (items.empty()) return {Lines{}, Cmds{}, errs::Error()};
  std::vector<std::string> lineIds;
  for (const auto& item : items) {
    // Null items and entries without a line are passed over. Two items with the same line yield
    // its row once, because IN tests each row a single time.
    if (item && !item->LineId.empty()) lineIds.push_back(item->LineId);
  }
  // A JSON array travels as one bound value, so the SQL text is the same for any number of ids.
  std::string idsJson = dbutil::QuickJsonArr(lineIds);
  return dbutil::WithTxRtn3(c, [&](txgate::TxGate* tx) {
    Lines lines = dbutil::SelectMappable<LineType>(
        tx, "SELECT * FROM line WHERE lineid IN (SELECT value FROM json_each(?))", idsJson);
    Cmds cmds = dbutil::SelectMapsGen<CmdType>(tx, "SELECT * FROM cmd WHERE lineid IN (SELECT value FROM json_each(?))",
                                               idsJson);
    return std::tuple<Lines, Cmds, errs::Error>(std::move(lines), std::move(cmds), {});
  });
}

errs::Result<HistoryItemList> PurgeHistoryByIds(const ctx::Context& c, const std::vector<std::string>& historyIds) {
  std::string idsJson = dbutil::QuickJsonArr(historyIds);
  auto [rtn, err] = dbutil::WithTxRtn(c, [&](txgate::TxGate* tx) -> std::pair<HistoryItemList, errs::Error> {
    // The rows are read before they are deleted, as they are both the return value and the source
    // of the line ids.
    HistoryItemList items = dbutil::SelectMapsGen<HistoryItemType>(
        tx, "SELECT * FROM history WHERE historyid IN (SELECT value FROM json_each(?))", idsJson);
    tx->Exec("DELETE FROM history WHERE historyid IN (SELECT value FROM json_each(?))", idsJson);
    if (tx->Err) return {{}, tx->Err};
    for (const auto& item : items) {
      if (item->LineId.empty()) continue;
      // The transaction's own context is handed on, so the line rows go or stay together with the
      // entries. This also deletes other history entries of the same line, and those are not in
      // the returned list unless their ids were asked for.
      if (errs::Error e = purgeLineRows(tx->Context(), item->ScreenId, {item->LineId})) return {{}, e};
    }
    return {std::move(items), {}};
  });
  if (err) return err;
  // Files only after the commit, so a purge that rolls back keeps them with their rows.
  for (const auto& item : rtn) {
    if (!item->LineId.empty()) deleteLineFiles(c, item->ScreenId, {item->LineId});
  }
  return rtn;
}

}  // namespace sstore
