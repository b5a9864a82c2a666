// History and bookmark commands: the history panel, the paged history view with its filters,
// history purge, and keeping bookmarked commands.

#include <chrono>

#include "platform/log/log.h"
#include "platform/uuid/uuid.h"
#include "tarnsrv/pkg/cmdrunner/cmdrunner.h"
#include "tarnsrv/pkg/cmdrunner/answers.h"
#include "tarnsrv/pkg/cmdrunner/linecmds.h"
#include "tarnsrv/pkg/cmdrunner/historycmds.h"
#include "tarnsrv/pkg/cmdrunner/resolve.h"
#include "tarnsrv/pkg/cmdrunner/screencmds.h"
#include "tarnsrv/pkg/remote/remote.h"
#include "tarnsrv/pkg/sstore/bookmarks.h"
#include "tarnsrv/pkg/sstore/client.h"
#include "tarnsrv/pkg/sstore/history.h"
#include "tarnsrv/pkg/sstore/lines.h"

namespace cmdrunner {

// The most items one history:viewall page asks the store for. A client that pages on steps its
// offset by this same number.
inline constexpr int64_t HistoryViewPageSize = 50;
// Serves HistoryCommand twice: as the value when maxitems is not given, and as the ceiling for one
// that is.
inline constexpr int64_t DefaultMaxHistoryItems = 10000;

// True keeps the item. A text with ';' or a line break is kept before the patterns are tried,
// since it may do more than list or change directory: "ls -l" is dropped, "ls; pwd" and "cd /tmp;
// ls" stay. An empty text is kept too.
bool historyCmdFilter(const sstore::HistoryItemType& item) {
  const std::string& s = item.CmdStr;
  if (s.empty() || s.find(';') != std::string::npos || s.find('\n') != std::string::npos) return true;
  // PartialMatch accepts a match anywhere in the text, so it is the patterns themselves that must
  // tell "ls -l" from "lsof".
  if (re2::RE2::PartialMatch(s, cmdFilterLs()) || re2::RE2::PartialMatch(s, cmdFilterCd())) return false;
  return true;
}

namespace {

// A bookmark reference: an 8-digit id prefix or a whole id, hexadecimal only, so that it never
// acts as a pattern; other text names no bookmark.
errs::Result<std::string> resolveBookmark(const ctx::Context& c, const std::string& arg) {
  // An empty id without an error means that nothing is named; bookmarkFromArg turns it into
  // "bookmark not found". Text such as "%%%%%%%%" therefore never reaches the store lookup.
  if (!isIdText(arg)) return std::string();
  return sstore::GetBookmarkIdByArg(c, arg);
}

// The id of the bookmark the command's one argument names; cmdName starts the refusal.
errs::Result<std::string> bookmarkFromArg(const ctx::Context& c, const FeCommandPacketType& pk,
                                          std::string_view cmdName) {
  // Only the first argument is read; further ones are ignored.
  if (pk.Args.empty()) return errs::New(std::string(cmdName) + " requires one argument (bookmark id)");
  auto bookmarkId = resolveBookmark(c, pk.Args[0]);
  if (!bookmarkId.ok()) return errs::errorf("error trying to resolve bookmark: %v", bookmarkId.error());
  // A failed lookup and a lookup without a match are told apart. Past this check the id is not
  // empty, which the edit and the delete rely on.
  if (bookmarkId->empty()) return errs::New("bookmark not found");
  return bookmarkId;
}

}  // namespace

// The limit and the type are checked before the store is asked, so a refused call reads no history
// and counts no view.
CmdResult HistoryCommand(const ctx::Context& c, const FeCommandPacketType& pk) {
  auto ids = resolveUiIds(c, pk, R_Session | R_Screen | R_Remote);
  if (!ids.ok()) return {nullptr, ids.error()};
  std::string maxStr = kwarg(pk, "maxitems");
  // A missing maxitems gives the default, while "0" and "abc" are refused. 9223372036854775807
  // still fits an int64_t, so it passes here and is cut to 10000 below; a number too long for the
  // type is an error.
  auto maxItems = resolvePosInt(maxStr, DefaultMaxHistoryItems);
  if (!maxItems.ok()) {
    return {nullptr, errs::errorf("invalid maxitems value '%s' (must be a number): %v", maxStr, maxItems.error())};
  }
  // More than the default is never asked of the store: one answer stays bounded.
  int64_t limit = std::min(*maxItems, DefaultMaxHistoryItems);
  std::string htype = kwarg(pk, "type");
  if (htype.empty()) htype = "screen";
  if (htype != "screen" && htype != "session" && htype != "global") {
    return {nullptr, errs::errorf("invalid history type '%s', valid types: %s", htype,
                                  formatStrs({"screen", "session", "global"}, "or", false))};
  }
  sstore::HistoryQueryOpts opts;
  opts.MaxItems = limit;
  // The ids set here narrow the query: "screen" sets both, "session" only the session. "global"
  // takes neither branch, so both stay unset and the query covers every session.
  if (htype == "screen") {
    opts.SessionId = ids->SessionId;
    opts.ScreenId = ids->ScreenId;
  } else if (htype == "session") {
    opts.SessionId = ids->SessionId;
  }
  auto hresult = sstore::GetHistoryItems(c, opts);
  if (!hresult.ok()) return {nullptr, hresult.error()};
  bool show = !resolveBool(kwarg(pk, "noshow"), false);
  // Only a panel that is shown counts as a view. A failed count is logged and not returned,
  // because the history is already read and can still be answered.
  if (show) {
    sstore::ActivityUpdate act;
    act.HistoryView = 1;
    if (auto e = sstore::UpdateCurrentActivity(c, act)) {
      tlog::Printf("error updating current activity (history): %v\n", e);
    }
  }
  auto upd = std::make_shared<sstore::ModelUpdate>();
  upd->History = std::make_shared<sstore::HistoryInfoType>();
  upd->History->HistoryType = htype;
  // The caller's own session and screen are sent back whatever the type, so a "global" answer
  // carries them as well.
  upd->History->SessionId = ids->SessionId;
  upd->History->ScreenId = ids->ScreenId;
  upd->History->Items = hresult->Items;
  upd->History->Show = show;
  return {upd, {}};
}

// No part of the ui ids is required, and the resolved ids are not used afterwards: only an error
// from resolving them matters. The view is narrowed by the search arguments alone.
CmdResult HistoryViewAllCommand(const ctx::Context& c, const FeCommandPacketType& pk) {
  auto ids = resolveUiIds(c, pk, 0);
  if (!ids.ok()) return {nullptr, ids.error()};
  // The two offsets travel together. The plain one counts items as the client sees them, the raw
  // one tells the store where to go on. With a filter they drift apart, so the next page needs
  // offset + 50 along with the NextRawOffset of the last answer.
  auto offset = resolveNonNegInt(kwarg(pk, "offset"), 0);
  if (!offset.ok()) return {nullptr, offset.error()};
  auto rawOffset = resolveNonNegInt(kwarg(pk, "rawoffset"), 0);
  if (!rawOffset.ok()) return {nullptr, rawOffset.error()};
  sstore::HistoryQueryOpts opts;
  opts.MaxItems = HistoryViewPageSize;
  opts.Offset = *offset;
  opts.RawOffset = *rawOffset;
  opts.SearchText = kwarg(pk, "text");
  if (std::string v = kwarg(pk, "searchsession"); !v.empty()) {
    auto sessionId = resolveSessionArg(v);
    if (!sessionId.ok()) return {nullptr, errs::errorf("invalid searchsession: %v", sessionId.error())};
    opts.SessionId = *sessionId;
  }
  if (std::string v = kwarg(pk, "searchremote"); !v.empty()) {
    auto rptr = resolveRemoteArg(v);
    if (!rptr.ok()) return {nullptr, errs::errorf("invalid searchremote: %v", rptr.error())};
    // A remote that resolves to null without an error leaves RemoteId unset, so the search runs
    // over all remotes instead of failing.
    if (*rptr) opts.RemoteId = (*rptr)->RemoteId;
  }
  if (std::string v = kwarg(pk, "fromts"); !v.empty()) {
    // The default of 0 is never used, as the value is known to be non-empty here; a typed "0" is
    // refused. Without fromts the option keeps its initial value.
    auto fromTs = resolvePosInt(v, 0);
    if (!fromTs.ok()) return {nullptr, errs::errorf("invalid fromts (must be unixtime (milliseconds): %v", fromTs.error())};
    opts.FromTs = *fromTs;
  }
  // Only "0" and "false" leave meta commands out; another value, or none, changes nothing.
  if (std::string v = kwarg(pk, "meta"); !v.empty() && (v == "0" || v == "false")) opts.NoMeta = true;
  // The filter is handed to the store instead of being applied to the result, so a page can still
  // fill up to 50 kept items when many rows are dropped.
  if (resolveBool(kwarg(pk, "filter"), false)) opts.FilterFn = historyCmdFilter;
  auto hresult = sstore::GetHistoryItems(c, opts);
  if (!hresult.ok()) return {nullptr, hresult.error()};
  auto [lines, cmds, err] = sstore::GetLineCmdsFromHistoryItems(c, hresult->Items);
  if (err) return {nullptr, err};
  auto view = std::make_shared<sstore::HistoryViewData>();
  view->Items = hresult->Items;
  // The offset is the request's own, while the raw offsets and HasMore are the store's report. A
  // client asks for more pages until HasMore is false.
  view->Offset = *offset;
  view->RawOffset = hresult->RawOffset;
  view->NextRawOffset = hresult->NextRawOffset;
  view->HasMore = hresult->HasMore;
  view->Lines = std::move(lines);
  view->Cmds = std::move(cmds);
  auto upd = std::make_shared<sstore::ModelUpdate>();
  upd->HistoryViewData = view;
  upd->MainView = "history";
  return {upd, {}};
}

CmdResult HistoryPurgeCommand(const ctx::Context& c, const FeCommandPacketType& pk) {
  if (pk.Args.empty()) return {nullptr, errs::New("/history:purge requires at least one argument (history id)")};
  // Every id is checked before anything is deleted, so a bad id at the end does not leave the
  // earlier ones purged.
  for (const auto& arg : pk.Args) {
    if (!uuid::Valid(arg)) return {nullptr, errs::New("invalid historyid (must be uuid)")};
  }
  // The purge hands back the items it removed, and both loops below work from them. An id that
  // matches no entry is not an error; it just yields no item.
  auto items = sstore::PurgeHistoryByIds(c, pk.Args);
  if (!items.ok()) return {nullptr, errs::errorf("/history:purge error purging items: %v", items.error())};
  // A line purged with its entry may be a command that still runs: it is ended, as when the line
  // itself is purged, so it neither runs on without its line nor keeps its screen locked.
  std::vector<std::shared_ptr<sstore::CmdType>> running;
  for (const auto& item : *items) {
    // An entry without a line, as a meta command may be, has no command that could still run.
    if (item->LineId.empty() || item->Remote.RemoteId.empty()) continue;
    auto proc = remote::GetRemoteById(item->Remote.RemoteId);
    // The remote may not be registered, hence the null check. A running command is known by its
    // screen and line together.
    if (!proc || !proc->IsCmdRunning(base::MakeCommandKey(item->ScreenId, item->LineId))) continue;
    // Only the ids and the remote are filled in: they are taken from the purged item, since the
    // stored command was deleted along with its line.
    auto cmd = std::make_shared<sstore::CmdType>();
    cmd->ScreenId = item->ScreenId;
    cmd->LineId = item->LineId;
    cmd->Remote = item->Remote;
    running.push_back(std::move(cmd));
  }
  // This comes after the purge has succeeded, so a failed purge ends no command.
  hangupCmds(c, running);
  auto upd = std::make_shared<sstore::ModelUpdate>();
  for (const auto& item : *items) {
    // Only entries that had a line give the client something to remove. Purging one entry with a
    // line and one without answers with a single marker.
    if (item->LineId.empty()) continue;
    auto marker = std::make_shared<sstore::LineType>();
    marker->ScreenId = item->ScreenId;
    marker->LineId = item->LineId;
    marker->Remove = true;
    upd->Lines.push_back(std::move(marker));
  }
  return {upd, {}};
}

// The view is counted once the bookmarks have been read, and a failed count is only logged.
// LineBookmarkCommand opens the same view but does not count it.
CmdResult BookmarksShowCommand(const ctx::Context& c, const FeCommandPacketType& pk) {
  auto bms = sstore::GetBookmarks(c, firstArg(pk));
  if (!bms.ok()) return {nullptr, errs::errorf("cannot retrieve bookmarks: %v", bms.error())};
  sstore::ActivityUpdate act;
  act.BookmarksView = 1;
  if (auto e = sstore::UpdateCurrentActivity(c, act)) {
    tlog::Printf("error updating current activity (bookmarks): %v\n", e);
  }
  auto upd = std::make_shared<sstore::ModelUpdate>();
  upd->MainView = "bookmarks";
  upd->Bookmarks = *bms;
  return {upd, {}};
}

CmdResult BookmarkSetCommand(const ctx::Context& c, const FeCommandPacketType& pk) {
  auto bookmarkId = bookmarkFromArg(c, pk, "/bookmark:set");
  if (!bookmarkId.ok()) return {nullptr, bookmarkId.error()};
  sstore::EditMap edit;
  // The presence of the key decides, not its value, so desc given as an empty string clears the
  // description.
  if (auto it = pk.Kwargs.find("desc"); it != pk.Kwargs.end()) {
    edit[sstore::BookmarkField_Desc] = sqldb::Value(it->second);
  }
  if (auto it = pk.Kwargs.find("cmdstr"); it != pk.Kwargs.end()) {
    edit[sstore::BookmarkField_CmdStr] = sqldb::Value(it->second);
  }
  // The bookmark is resolved first, so an unknown id is reported before missing fields.
  if (edit.empty()) return {nullptr, errs::errorf("no fields set, can set %s", formatStrs({"desc", "cmdstr"}, "or", false))};
  if (auto e = sstore::EditBookmark(c, *bookmarkId, edit)) {
    return {nullptr, errs::errorf("error trying to edit bookmark: %v", e)};
  }
  // Reading the bookmark back makes the answer show what is stored. If it is null, the answer
  // carries just the message.
  auto bm = sstore::GetBookmarkById(c, *bookmarkId, "");
  if (!bm.ok()) return {nullptr, errs::errorf("error retrieving edited bookmark: %v", bm.error())};
  auto upd = std::make_shared<sstore::ModelUpdate>();
  upd->Info = infoMsg("bookmark edited", 0);
  if (*bm) upd->Bookmarks.push_back(*bm);
  return {upd, {}};
}

CmdResult BookmarkDeleteCommand(const ctx::Context& c, const FeCommandPacketType& pk) {
  auto bookmarkId = bookmarkFromArg(c, pk, "/bookmark:delete");
  if (!bookmarkId.ok()) return {nullptr, bookmarkId.error()};
  if (auto e = sstore::DeleteBookmark(c, *bookmarkId)) return {nullptr, errs::errorf("error deleting bookmark: %v", e)};
  auto upd = std::make_shared<sstore::ModelUpdate>();
  upd->Info = infoMsg("bookmark deleted", 0);
  auto marker = std::make_shared<sstore::BookmarkType>();
  // The marker holds the whole id even when a prefix was typed: "bbbbbbbb" is answered with the
  // full id, by which the client can find its entry.
  marker->BookmarkId = *bookmarkId;
  marker->Remove = true;
  upd->Bookmarks.push_back(std::move(marker));
  return {upd, {}};
}

CmdResult LineBookmarkCommand(const ctx::Context& c, const FeCommandPacketType& pk) {
  auto ids = resolveUiIds(c, pk, R_Session | R_Screen);
  if (!ids.ok()) return {nullptr, ids.error()};
  if (pk.Args.empty()) return {nullptr, errs::New("/line:bookmark requires an argument (line number or id)")};
  const std::string& arg = pk.Args[0];
  auto lineId = findLineId(c, ids->ScreenId, arg);
  if (!lineId.ok()) return {nullptr, errs::errorf("error looking up lineid: %v", lineId.error())};
  if (lineId->empty()) return {nullptr, errs::errorf("line %q not found", arg)};
  auto [line, cmd, err] = sstore::GetLineCmdByLineId(c, ids->ScreenId, *lineId);
  if (err) return {nullptr, errs::errorf("/line:bookmark error getting line: %v", err)};
  // A comment line has no command and so no text to keep. A line that is gone since the lookup
  // gets the same answer.
  if (!line || !cmd) return {nullptr, errs::New("cannot bookmark non-cmd line")};
  // Bookmarks are matched by command text, not by line: bookmarking the same command again selects
  // the first existing bookmark and inserts nothing.
  auto existing = sstore::GetBookmarkIdsByCmdStr(c, cmd->CmdStr);
  if (!existing.ok()) {
    return {nullptr, errs::errorf("error trying to retrieve current boookmarks: %v", existing.error())};
  }
  std::string newId;
  if (!existing->empty()) {
    newId = (*existing)[0];
  } else {
    sstore::BookmarkType bm;
    bm.BookmarkId = vnbase::GenTarnUUID();
    bm.CreatedTs = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
    bm.CmdStr = cmd->CmdStr;
    if (auto e = sstore::InsertBookmark(c, &bm)) return {nullptr, errs::errorf("cannot insert bookmark: %v", e)};
    newId = bm.BookmarkId;
  }
  auto upd = std::make_shared<sstore::ModelUpdate>();
  // A failure to read the list is not returned, since the bookmark is already stored. The answer
  // then still opens the view and names the selected bookmark, but without a list.
  if (auto bms = sstore::GetBookmarks(c, ""); bms.ok()) upd->Bookmarks = *bms;
  upd->MainView = "bookmarks";
  upd->SelectedBookmark = newId;
  return {upd, {}};
}

}  // namespace cmdrunner
