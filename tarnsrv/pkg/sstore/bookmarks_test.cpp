/*
 * Checks bookmark storage against a real store: positions within tags after inserts and deletes,
 * refused inserts, reads and edits, and finding an id from a typed argument. The tests change data
 * mostly through the public functions, then compare the raw order table and the listed results
 * with expected sets. Since those are sets and maps, the row order the database happens to use
 * does not matter.
 */
#include "tarnsrv/pkg/sstore/bookmarks.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "tarnsrv/pkg/sstore/storetest.h"

namespace {

using sstore_test::StoreTest;
using BookmarkTest = StoreTest;
using Order = std::tuple<std::string, std::string, int64_t>;  // tag, bookmark, index

ctx::Context bg() { return ctx::Context(); }

// Tags is set even when the list is empty, and Alias keeps its default, which ReadAndEdit relies
// on when it expects an empty alias.
sstore::BookmarkType MakeBm(const std::string& id, std::vector<std::string> tags, const std::string& cmd = "ls") {
  sstore::BookmarkType bm;
  bm.BookmarkId = id;
  bm.CreatedTs = 1000;
  bm.CmdStr = cmd;
  bm.Tags = std::move(tags);
  bm.Description = "desc of " + id;
  return bm;
}

// Reads the order table directly, so the tests also see rows that GetBookmarks would pass over,
// such as those left behind by a deleted bookmark.
std::set<Order> Orders() {
  struct Row {
    std::string Tag;
    std::string BookmarkId;
    int64_t OrderIdx = 0;
    static constexpr auto Fields() {
      return std::make_tuple(fields::Column("tag", &Row::Tag), fields::Column("bookmarkid", &Row::BookmarkId),
                             fields::Column("orderidx", &Row::OrderIdx));
    }
  };
  std::vector<Row> rows;
  errs::Error err = dbutil::WithTx(bg(), [&](txgate::TxGate* tx) {
    tx->Select(rows, "SELECT tag, bookmarkid, orderidx FROM bookmark_order");
    return errs::Error();
  });
  EXPECT_FALSE(err) << err.message();
  std::set<Order> out;
  for (const auto& r : rows) out.insert({r.Tag, r.BookmarkId, r.OrderIdx});
  return out;
}

// Bookmark id to order index, as GetBookmarks reports them for a tag.
std::map<std::string, int64_t> Listed(const std::string& tag) {
  auto r = sstore::GetBookmarks(bg(), tag);
  EXPECT_TRUE(r.ok()) << r.error().message();
  std::map<std::string, int64_t> out;
  // EXPECT_TRUE does not leave the function, so a failed result must be kept from being
  // dereferenced here.
  if (r.ok()) {
    for (const auto& bm : *r) out[bm->BookmarkId] = bm->OrderIdx;
  }
  return out;
}

// A and B share x, while y belongs to B alone. B is therefore second in x and overall but first in
// y, which shows that positions are counted per tag.
TEST_F(BookmarkTest, OrderPerTagOnInsertAndDelete) {
  auto a = MakeBm("A", {"x"});
  auto b = MakeBm("B", {"x", "y"});
  ASSERT_FALSE(sstore::InsertBookmark(bg(), &a));
  ASSERT_FALSE(sstore::InsertBookmark(bg(), &b));
  EXPECT_EQ(Orders(), (std::set<Order>{{"x", "A", 1}, {"", "A", 1}, {"x", "B", 2}, {"y", "B", 1}, {"", "B", 2}}));
  EXPECT_EQ(Listed("y"), (std::map<std::string, int64_t>{{"B", 1}}));
  EXPECT_EQ(Listed(""), (std::map<std::string, int64_t>{{"A", 1}, {"B", 2}}));
  EXPECT_EQ(Listed("x"), (std::map<std::string, int64_t>{{"A", 1}, {"B", 2}}));
  // An unused tag gives an empty list and no error.
  EXPECT_TRUE(Listed("z").empty());

  // With A gone, B moves from 2 to 1 in x and in the overall order, and no row of A remains.
  ASSERT_FALSE(sstore::DeleteBookmark(bg(), "A"));
  EXPECT_EQ(Orders(), (std::set<Order>{{"x", "B", 1}, {"y", "B", 1}, {"", "B", 1}}));
  EXPECT_EQ(sstore::DeleteBookmark(bg(), "A").message(), "bookmark not found");
}

// A deletion renumbers every tag, also tags the deleted bookmark did not carry.
TEST_F(BookmarkTest, DeleteRenumbersEveryTag) {
  for (auto bm : {MakeBm("A", {"x"}), MakeBm("B", {"x"}), MakeBm("C", {"y"}), MakeBm("D", {"x", "y"})}) {
    ASSERT_FALSE(sstore::InsertBookmark(bg(), &bm));
  }
  // A gap in y that only a full renumbering closes.
  ASSERT_FALSE(dbutil::WithTx(bg(), [](txgate::TxGate* tx) {
    // Moves D in y from 2 to 7. B, deleted next, does not carry y, so a renumbering limited to B's
    // tags would leave the 7 in place.
    tx->Exec("UPDATE bookmark_order SET orderidx = 7 WHERE tag = 'y' AND bookmarkid = 'D'");
    return errs::Error();
  }));
  ASSERT_FALSE(sstore::DeleteBookmark(bg(), "B"));
  // C keeps 1 in y and D closes up to 2. Overall, A, C and D stood at 1, 3 and 4 and become 1, 2
  // and 3.
  EXPECT_EQ(Orders(), (std::set<Order>{{"x", "A", 1},
                                       {"x", "D", 2},
                                       {"y", "C", 1},
                                       {"y", "D", 2},
                                       {"", "A", 1},
                                       {"", "C", 2},
                                       {"", "D", 3}}));
  EXPECT_EQ(Listed("x"), (std::map<std::string, int64_t>{{"A", 1}, {"D", 2}}));
}

TEST_F(BookmarkTest, InsertRefusals) {
  // A null pointer and an empty id are refused with the same message, before a transaction is
  // opened.
  EXPECT_EQ(sstore::InsertBookmark(bg(), nullptr).message(), "invalid empty bookmark id");
  auto empty = MakeBm("", {});
  EXPECT_EQ(sstore::InsertBookmark(bg(), &empty).message(), "invalid empty bookmark id");
  auto a = MakeBm("A", {});
  ASSERT_FALSE(sstore::InsertBookmark(bg(), &a));
  EXPECT_EQ(Orders(), (std::set<Order>{{"", "A", 1}}));
  // The second insert fails on the id lookup, so A keeps its single order row.
  EXPECT_EQ(sstore::InsertBookmark(bg(), &a).message(), "bookmarkid already exists");
  // A tag twice, or the empty tag, collides on the order key: nothing of the bookmark stays.
  for (auto bad : {MakeBm("B", {"t", "t"}), MakeBm("C", {""})}) {
    SCOPED_TRACE(bad.BookmarkId);
    // B lists t twice. C lists the empty tag once, and InsertBookmark adds it a second time for
    // the overall order. Both fail only after the bookmark row was written, so the lookup below
    // proves that the transaction was rolled back.
    EXPECT_TRUE(sstore::InsertBookmark(bg(), &bad));
    auto got = sstore::GetBookmarkById(bg(), bad.BookmarkId, "");
    ASSERT_TRUE(got.ok());
    EXPECT_FALSE(*got);
  }
  // The order rows written before the collision are gone as well.
  EXPECT_EQ(Orders(), (std::set<Order>{{"", "A", 1}}));
}

TEST_F(BookmarkTest, ReadAndEdit) {
  auto a = MakeBm("A", {"x"}, "make test");
  ASSERT_FALSE(sstore::InsertBookmark(bg(), &a));
  auto got = sstore::GetBookmarkById(bg(), "A", "x");
  ASSERT_TRUE(got.ok() && *got);
  EXPECT_EQ((*got)->CmdStr, "make test");
  EXPECT_EQ((*got)->Tags, (std::vector<std::string>{"x"}));
  EXPECT_EQ((*got)->OrderIdx, 1);
  // The tag only chooses which position is reported: A is found under a tag it does not carry,
  // with index 0.
  got = sstore::GetBookmarkById(bg(), "A", "other");
  ASSERT_TRUE(got.ok() && *got);
  EXPECT_EQ((*got)->OrderIdx, 0);
  got = sstore::GetBookmarkById(bg(), "missing", "");
  // Not found is a successful result holding a null pointer.
  ASSERT_TRUE(got.ok());
  EXPECT_FALSE(*got);

  // Only the command is in the map, so the description must stay as it was.
  ASSERT_FALSE(sstore::EditBookmark(bg(), "A", {{"cmdstr", std::string("make check")}}));
  got = sstore::GetBookmarkById(bg(), "A", "");
  EXPECT_EQ((*got)->CmdStr, "make check");
  EXPECT_EQ((*got)->Description, "desc of A");
  // "alias" is not an editable key: it is skipped without an error, and the description beside it
  // is still stored.
  ASSERT_FALSE(sstore::EditBookmark(bg(), "A", {{"desc", std::string("new")}, {"alias", std::string("ignored")}}));
  got = sstore::GetBookmarkById(bg(), "A", "");
  EXPECT_EQ((*got)->Description, "new");
  EXPECT_EQ((*got)->Alias, "");
  // The bookmark must exist even when the map asks for no change.
  EXPECT_EQ(sstore::EditBookmark(bg(), "nope", {}).message(), "bookmark not found");

  auto ids = sstore::GetBookmarkIdsByCmdStr(bg(), "make check");
  ASSERT_TRUE(ids.ok());
  EXPECT_EQ(*ids, (std::vector<std::string>{"A"}));
  // "make" is only the start of the stored command, and a partial match does not count.
  ids = sstore::GetBookmarkIdsByCmdStr(bg(), "make");
  ASSERT_TRUE(ids.ok());
  EXPECT_TRUE(ids->empty());
}

// An 8-character argument is an id prefix taken literally; other arguments compare exactly.
TEST_F(BookmarkTest, IdByArgument) {
  // The first two ids differ within their first 8 characters only in the third, "2" against "_".
  // An underscore acting as a wildcard would let 1a_b3c4d match both. The third id holds a percent
  // sign and a backslash, the escape character itself.
  const std::string id1 = "1a2b3c4d-0000-4000-8000-000000000001";
  const std::string id2 = "1a_b3c4d-0000-4000-8000-000000000002";
  const std::string id3 = "9%\\b3c4d-0000-4000-8000-000000000003";
  for (const auto& id : {id1, id2, id3}) {
    auto bm = MakeBm(id, {});
    ASSERT_FALSE(sstore::InsertBookmark(bg(), &bm));
  }
  struct Case {
    std::string arg, want;
  };
  std::vector<Case> cases = {
      {"1a2b3c4d", id1},
      {"1A2B3C4D", id1},  // ASCII case ignored
      {"1a_b3c4d", id2},  // "_" only matches itself
      {"1a%b3c4d", ""},   // "%" only matches itself
      {"%a2b3c4d", ""},
      {"1_2b3c4d", ""},
      {"9%\\b3c4d", id3},  // "%" and "\" typed literally
      {"9%\\b3c4", ""},    // 7 characters: an exact id
      {id1, id1},
      {"1A2B3C4D-0000-4000-8000-000000000001", ""},  // a whole id compares exactly
      {"", ""},
  };
  // SCOPED_TRACE adds the argument to a failure message, which tells the cases apart. An argument
  // that matches nothing must still be ok, with an empty id.
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.arg);
    auto got = sstore::GetBookmarkIdByArg(bg(), tc.arg);
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(*got, tc.want);
  }
}

}  // namespace
