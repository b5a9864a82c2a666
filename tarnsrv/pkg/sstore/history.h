// The command history: entries added per command, the paged and filtered query that numbers
// entries within their scope, the lookups that history expansion uses, and purges.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "platform/ctx/ctx.h"
#include "platform/errs/errs.h"
#include "tarnsrv/pkg/sstore/records.h"

namespace sstore {

// Raw rows one chunk of the history query reads.
inline constexpr int64_t HistoryQueryChunkSize = 1000;

using HistoryItemList = std::vector<std::shared_ptr<HistoryItemType>>;

// A history query. Scope: no SessionId = every entry (numbers "g1", "g2" ...); SessionId alone =
// that session ("s1" ...); SessionId and ScreenId = that screen ("1" ...). A ScreenId without a
// SessionId is ignored. Numbers count the entries that match scope and filters, oldest first.
struct HistoryQueryOpts {
  int64_t Offset = 0;      // kept items to pass over before the page
  int64_t MaxItems = 0;    // page size; 0 is refused
  int64_t FromTs = 0;      // above 0: only entries with ts at most this
  std::string SearchText;  // only entries whose command contains it (ASCII case ignored)
  std::string SessionId;
  std::string RemoteId;
  std::string ScreenId;
  bool NoMeta = false;
  int64_t RawOffset = 0;  // raw index to resume from (the NextRawOffset of the page before)
  std::function<bool(const HistoryItemType&)> FilterFn;  // none keeps every item
};

// One page, newest first. Raw indexes count the entries matching scope and filters, newest
// first from 0, before FilterFn.
struct HistoryQueryResult {
  int64_t MaxItems = 0;
  HistoryItemList Items;
  int64_t Offset = 0;
  int64_t RawOffset = 0;      // raw index of the page's first item (0 for an empty page)
  bool HasMore = false;       // a kept item follows the page
  int64_t NextRawOffset = 0;  // its raw index (0 when none)
};

// "cannot insert nil history item" for none.
errs::Error InsertHistoryItem(const ctx::Context& c, const HistoryItemType* hitem);
errs::Result<HistoryQueryResult> GetHistoryItems(const ctx::Context& c, const HistoryQueryOpts& opts);
// The screen's entry with that line number, or none.
errs::Result<std::shared_ptr<HistoryItemType>> GetHistoryItemByLineNum(const ctx::Context& c,
                                                                       const std::string& screenId, int64_t lineNum);
// The largest line number among the screen's entries; 0 when it has none.
errs::Result<int64_t> GetLastHistoryLineNum(const ctx::Context& c, const std::string& screenId);
// The lines and commands the items point to (by line id, whatever their screen).
std::tuple<std::vector<std::shared_ptr<LineType>>, std::vector<std::shared_ptr<CmdType>>, errs::Error>
GetLineCmdsFromHistoryItems(const ctx::Context& c, const HistoryItemList& items);
// Deletes the entries and purges the lines they point to (rows and output files); returns the
// entries as they were. Ids that name no entry are skipped.
errs::Result<HistoryItemList> PurgeHistoryByIds(const ctx::Context& c, const std::vector<std::string>& historyIds);

}  // namespace sstore
