/*
 * Keeps bookmarks in one table and their positions in another, bookmark_order, with one row per
 * tag and bookmark plus one under the empty tag. Inserting appends at the end of each order,
 * deleting closes the gaps, and reading copies the position for the requested tag into OrderIdx.
 * Each operation runs in a transaction of its own, so a change to both tables takes effect as a
 * whole or not at all.
 */
#include "tarnsrv/pkg/sstore/bookmarks.h"

#include "tarnsrv/pkg/dbutil/dbutil.h"
#include "tarnsrv/pkg/sstore/like.h"

namespace sstore {

namespace {

using BookmarkList = std::vector<std::shared_ptr<BookmarkType>>;

// One order row of a tag.
struct bookmarkOrderType {
  std::string BookmarkId;
  int64_t OrderIdx = 0;
  // Ties result columns to members; the names are those selected in GetBookmarks.
  static constexpr auto Fields() {
    using R = bookmarkOrderType;
    return std::make_tuple(Column("bookmarkid", &R::BookmarkId), Column("orderidx", &R::OrderIdx));
  }
};

}  // namespace

// Reads the bookmarks and the tag's order rows separately and joins them by id in memory, so a
// bookmark without an order row is still returned.
errs::Result<BookmarkList> GetBookmarks(const ctx::Context& c, const std::string& tag) {
  auto [rtn, err] = dbutil::WithTxRtn(c, [&](txgate::TxGate* tx) {
    BookmarkList bms;
    if (tag.empty()) {
      bms = dbutil::SelectMapsGen<BookmarkType>(tx, "SELECT * FROM bookmark");
    } else {
      // json_each compares whole elements of the tags array, so the tag "x" does not find a
      // bookmark tagged "xy".
      bms = dbutil::SelectMapsGen<BookmarkType>(
          tx, "SELECT * FROM bookmark WHERE EXISTS (SELECT 1 FROM json_each(bookmark.tags) WHERE value = ?)", tag);
    }
    std::vector<bookmarkOrderType> orders;
    tx->Select(orders, "SELECT bookmarkid, orderidx FROM bookmark_order WHERE tag = ?", tag);
    // The map shares its objects with bms, so setting OrderIdx through it changes the returned
    // list.
    auto byId = dbutil::MakeGenMap(bms);
    for (const auto& o : orders) {
      auto it = byId.find(o.BookmarkId);
      // Order rows whose bookmark was not selected are passed over.
      if (it != byId.end()) it->second->OrderIdx = o.OrderIdx;
    }
    return std::pair<BookmarkList, errs::Error>(std::move(bms), {});
  });
  if (err) return err;
  return rtn;
}

// A missing bookmark is a null pointer without an error, so callers have to test both.
errs::Result<std::shared_ptr<BookmarkType>> GetBookmarkById(const ctx::Context& c, const std::string& bookmarkId,
                                                            const std::string& tag) {
  auto [rtn, err] = dbutil::WithTxRtn(c, [&](txgate::TxGate* tx) {
    auto bm = dbutil::GetMapGen<BookmarkType>(tx, "SELECT * FROM bookmark WHERE bookmarkid = ?", bookmarkId);
    if (bm) {
      // Without an order row for this tag the index is 0, which no stored position uses, as
      // numbering starts at 1.
      bm->OrderIdx =
          tx->GetInt64("SELECT orderidx FROM bookmark_order WHERE tag = ? AND bookmarkid = ?", tag, bookmarkId);
    }
    return std::pair<std::shared_ptr<BookmarkType>, errs::Error>(std::move(bm), {});
  });
  if (err) return err;
  return rtn;
}

errs::Result<std::string> GetBookmarkIdByArg(const ctx::Context& c, const std::string& bookmarkArg) {
  auto [rtn, err] = dbutil::WithTxRtn(c, [&](txgate::TxGate* tx) {
    std::string id;
    // The length alone picks the kind of match. The argument 1a_b3c4d is searched as 1a\_b3c4d%,
    // where the backslash makes the underscore an ordinary character and the final % accepts the
    // rest of the id.
    if (bookmarkArg.size() == 8) {
      // A prefix of an id, not a pattern: "%" and "_" in it match only themselves.
      id = tx->GetString("SELECT bookmarkid FROM bookmark WHERE bookmarkid LIKE ? ESCAPE '\\'",
                         EscapeLike(bookmarkArg) + "%");
    } else {
      id = tx->GetString("SELECT bookmarkid FROM bookmark WHERE bookmarkid = ?", bookmarkArg);
    }
    return std::pair<std::string, errs::Error>(std::move(id), {});
  });
  if (err) return err;
  return rtn;
}

// Compares the whole command text. Several ids can come back, because InsertBookmark refuses
// duplicate ids but not duplicate commands.
errs::Result<std::vector<std::string>> GetBookmarkIdsByCmdStr(const ctx::Context& c, const std::string& cmdStr) {
  auto [rtn, err] = dbutil::WithTxRtn(c, [&](txgate::TxGate* tx) {
    return std::pair<std::vector<std::string>, errs::Error>(
        tx->SelectStrings("SELECT bookmarkid FROM bookmark WHERE cmdstr = ?", cmdStr), {});
  });
  if (err) return err;
  return rtn;
}

errs::Error InsertBookmark(const ctx::Context& c, const BookmarkType* bm) {
  if (!bm || bm->BookmarkId.empty()) return errs::New("invalid empty bookmark id");
  return dbutil::WithTx(c, [&](txgate::TxGate* tx) -> errs::Error {
    // Looked up first so that a duplicate id gets a clear message of its own.
    if (tx->Exists("SELECT bookmarkid FROM bookmark WHERE bookmarkid = ?", bm->BookmarkId)) {
      return errs::New("bookmarkid already exists");
    }
    tx->NamedExec(
        "INSERT INTO bookmark (bookmarkid, createdts, cmdstr, alias, tags, description) "
        "VALUES (:bookmarkid, :createdts, :cmdstr, :alias, :tags, :description)",
        bm->ToMap());
    // Works on a copy, so the empty tag added next does not reach the caller's bookmark; absent
    // tags count as an empty list.
    std::vector<std::string> tags = bm->Tags.value_or(std::vector<std::string>{});
    tags.push_back("");  // the overall order
    for (const auto& tag : tags) {
      // COALESCE turns the null maximum of a tag without rows into 0, so its first bookmark gets
      // 1. If x already holds positions 1 and 2, the new one gets 3.
      int64_t maxIdx = tx->GetInt64("SELECT COALESCE(max(orderidx), 0) FROM bookmark_order WHERE tag = ?", tag);
      tx->Exec("INSERT INTO bookmark_order (tag, bookmarkid, orderidx) VALUES (?, ?, ?)", tag, bm->BookmarkId,
               maxIdx + 1);
    }
    return {};
  });
}

errs::Error EditBookmark(const ctx::Context& c, const std::string& bookmarkId, const EditMap& editMap) {
  return dbutil::WithTx(c, [&](txgate::TxGate* tx) -> errs::Error {
    // An UPDATE that matches no row succeeds silently, so a missing bookmark has to be detected
    // here.
    if (!tx->Exists("SELECT bookmarkid FROM bookmark WHERE bookmarkid = ?", bookmarkId)) {
      return errs::New("bookmark not found");
    }
    // A null pointer means the key is not in the map, and the column keeps its value. Keys other
    // than the two handled here have no effect.
    if (const sqldb::Value* v = EditValue(editMap, BookmarkField_Desc)) {
      tx->Exec("UPDATE bookmark SET description = ? WHERE bookmarkid = ?", *v, bookmarkId);
    }
    if (const sqldb::Value* v = EditValue(editMap, BookmarkField_CmdStr)) {
      tx->Exec("UPDATE bookmark SET cmdstr = ? WHERE bookmarkid = ?", *v, bookmarkId);
    }
    return {};
  });
}

errs::Error DeleteBookmark(const ctx::Context& c, const std::string& bookmarkId) {
  return dbutil::WithTx(c, [&](txgate::TxGate* tx) -> errs::Error {
    if (!tx->Exists("SELECT bookmarkid FROM bookmark WHERE bookmarkid = ?", bookmarkId)) {
      return errs::New("bookmark not found");
    }
    tx->Exec("DELETE FROM bookmark WHERE bookmarkid = ?", bookmarkId);
    // Must come before the renumbering, or the deleted bookmark would still take up a number in
    // its tags.
    tx->Exec("DELETE FROM bookmark_order WHERE bookmarkid = ?", bookmarkId);
    // Numbers the rows within each tag by their present order, so positions 1 and 7 become 1 and
    // 2. Equal positions are settled by bookmark id, which keeps the result predictable. There is
    // no outer WHERE, so tags the deleted bookmark did not carry are renumbered too.
    tx->Exec(
        "WITH renum AS (SELECT tag, bookmarkid, "
        "row_number() OVER (PARTITION BY tag ORDER BY orderidx, bookmarkid) AS newidx FROM bookmark_order) "
        "UPDATE bookmark_order SET orderidx = (SELECT newidx FROM renum "
        "WHERE renum.tag = bookmark_order.tag AND renum.bookmarkid = bookmark_order.bookmarkid)");
    return {};
  });
}

}  // namespace sstore
