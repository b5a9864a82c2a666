/*
 * Checks history numbering, filters, paging, lookups and purges on rows inserted into the test's
 * store. The helpers turn a short record into a HistoryItemType, insert it, run a query and reduce
 * the page to ids and numbers, so that the expected pages can stand in tables. Ages come from the
 * ts values, and pages are listed newest first while the numbers count from the oldest. The purge
 * test also creates line rows, command rows and output files, to see what goes along with an
 * entry.
 */
#include "tarnsrv/pkg/sstore/history.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "platform/uuid/uuid.h"
#include "tarnsrv/pkg/sstore/fileops.h"
#include "tarnsrv/pkg/sstore/storetest.h"
#include "tarnsrv/pkg/vnbase/vnbase.h"

namespace {

using sstore_test::StoreTest;

ctx::Context bg() { return ctx::Context(); }

// Filled by position in braces, so the order of the fields matters to every use below. The later
// ones can be left off and keep their defaults.
struct H {
  std::string id;
  int64_t ts;
  std::string session;
  std::string screen;
  std::string cmd;
  bool meta = false;
  std::string remote;
  std::string line;
  int64_t linenum = 0;
};

sstore::HistoryItemType MakeItem(const H& h) {
  sstore::HistoryItemType it;
  it.HistoryId = h.id;
  it.Ts = h.ts;
  it.UserId = "user";
  it.SessionId = h.session;
  it.ScreenId = h.screen;
  it.LineId = h.line;
  it.LineNum = h.linenum;
  it.CmdStr = h.cmd;
  it.IsMetaCmd = h.meta;
  it.Remote.RemoteId = h.remote;
  return it;
}

// A failed ASSERT leaves this function but not the test that called it. It also requires the
// function to return void.
void Add(const H& h) {
  auto it = MakeItem(h);
  errs::Error err = sstore::InsertHistoryItem(bg(), &it);
  ASSERT_FALSE(err) << err.message();
}

using IdNum = std::pair<std::string, std::string>;  // history id, history number

std::vector<IdNum> Page(const sstore::HistoryQueryResult& r) {
  std::vector<IdNum> out;
  for (const auto& it : r.Items) out.push_back({it->HistoryId, it->HistoryNum});
  return out;
}

sstore::HistoryQueryResult Query(sstore::HistoryQueryOpts opts) {
  auto r = sstore::GetHistoryItems(bg(), opts);
  EXPECT_TRUE(r.ok()) << r.error().message();
  // A failed query gives an empty page after the failure is recorded, so callers can go on
  // comparing without touching a value that is not there.
  return r.ok() ? *r : sstore::HistoryQueryResult{};
}

class HistoryTest : public StoreTest {
 protected:
  const std::string s1 = uuid::NewV4(), s2 = uuid::NewV4();
  const std::string scA = uuid::NewV4(), scB = uuid::NewV4(), scC = uuid::NewV4();
  const std::string r1 = uuid::NewV4(), r2 = uuid::NewV4();
};

// Numbers count the matching entries oldest first within the query's scope; pages come newest
// first.
TEST_F(HistoryTest, NumberingPerScope) {
  // h4 is older than h3, so sorting by id alone would give the wrong order and the wrong numbers.
  Add({"h0", 5, s2, scC, "make"});
  Add({"h1", 10, s1, scA, "ls", false, r1});
  Add({"h2", 20, s1, scA, "/session", true, r1});
  Add({"h4", 25, s1, scB, "ls -l", false, r2});
  Add({"h3", 30, s1, scA, "cd", false, r2});
  Add({"h5", 30, s1, scA, "pwd", false, r1});  // same time as h3: the id decides
  struct Case {
    std::string name;
    sstore::HistoryQueryOpts opts;
    std::vector<IdNum> want;
  };
  // Starts each case from a page size of 50, since 0 is refused and six entries fit on one page.
  auto opts = [](auto fn) {
    sstore::HistoryQueryOpts o;
    o.MaxItems = 50;
    fn(o);
    return o;
  };
  std::vector<Case> cases = {
      {"global", opts([](auto&) {}),
       {{"h5", "g6"}, {"h3", "g5"}, {"h4", "g4"}, {"h2", "g3"}, {"h1", "g2"}, {"h0", "g1"}}},
      {"screen without session is global", opts([&](auto& o) { o.ScreenId = scA; }),
       {{"h5", "g6"}, {"h3", "g5"}, {"h4", "g4"}, {"h2", "g3"}, {"h1", "g2"}, {"h0", "g1"}}},
      {"session", opts([&](auto& o) { o.SessionId = s1; }),
       {{"h5", "s5"}, {"h3", "s4"}, {"h4", "s3"}, {"h2", "s2"}, {"h1", "s1"}}},
      {"screen", opts([&](auto& o) {
         o.SessionId = s1;
         o.ScreenId = scA;
       }),
       {{"h5", "4"}, {"h3", "3"}, {"h2", "2"}, {"h1", "1"}}},
      {"screen of another session", opts([&](auto& o) {
         // scA has entries only under s1, and session and screen must both match, so nothing is
         // found.
         o.SessionId = s2;
         o.ScreenId = scA;
       }),
       {}},
      {"search numbers its own matches", opts([&](auto& o) { o.SearchText = "LS"; }), {{"h4", "g2"}, {"h1", "g1"}}},
      {"no meta", opts([&](auto& o) {
         // Leaving out h2 closes the gap in the numbers: h5 is s4 here but s5 in the plain session
         // query.
         o.SessionId = s1;
         o.NoMeta = true;
       }),
       {{"h5", "s4"}, {"h3", "s3"}, {"h4", "s2"}, {"h1", "s1"}}},
      {"remote", opts([&](auto& o) { o.RemoteId = r1; }), {{"h5", "g3"}, {"h2", "g2"}, {"h1", "g1"}}},
      {"from ts", opts([&](auto& o) { o.FromTs = 20; }), {{"h2", "g3"}, {"h1", "g2"}, {"h0", "g1"}}},
      {"all filters", opts([&](auto& o) {
         o.SessionId = s1;
         o.ScreenId = scA;
         // The screen leaves h1, h2, h3 and h5. A time limit of 29 drops h3 and h5, both at 30,
         // the remote keeps the other two, and NoMeta drops h2. h1 is then the single match and
         // gets number 1.
         o.FromTs = 29;
         o.RemoteId = r1;
         o.NoMeta = true;
       }),
       {{"h1", "1"}}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto r = Query(tc.opts);
    EXPECT_EQ(Page(r), tc.want);
  }
}

// Searches find exactly what was typed: "%", "_" and "\" are plain characters.
TEST_F(HistoryTest, SearchIsLiteral) {
  // Several texts have a near twin that a working wildcard would also find: "axb" for "a_b", and
  // "echo 100" for "0%".
  std::vector<std::string> cmds = {"echo 100%", "echo 100", "a_b", "axb", "c:\\dir", "c:dir", "ECHO UPPER", "x\\%y"};
  // The times rise with the index, so the expected lists run from the end of cmds towards its
  // start.
  for (size_t i = 0; i < cmds.size(); i++) Add({"h" + std::to_string(i), int64_t(i + 1), s1, scA, cmds[i]});
  struct Case {
    std::string search;
    std::vector<std::string> want;  // command texts, newest first
  };
  // An unescaped "%" would return all eight commands. The "echo" case shows the other side: letter
  // case is still ignored, so "ECHO UPPER" is found.
  std::vector<Case> cases = {
      {"%", {"x\\%y", "echo 100%"}},
      {"0%", {"echo 100%"}},
      {"_", {"a_b"}},
      {"a_", {"a_b"}},
      {"\\", {"x\\%y", "c:\\dir"}},
      {"\\d", {"c:\\dir"}},
      {"\\%", {"x\\%y"}},
      {"echo", {"ECHO UPPER", "echo 100", "echo 100%"}},
      {"%%", {}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.search);
    sstore::HistoryQueryOpts o;
    o.MaxItems = 50;
    o.SearchText = tc.search;
    std::vector<std::string> got;
    for (const auto& it : Query(o).Items) got.push_back(it->CmdStr);
    EXPECT_EQ(got, tc.want);
  }
}

// What one page must show: its ids newest first, and the raw indexes a caller needs to ask for the
// next page.
struct PageWant {
  std::vector<std::string> ids;
  int64_t rawOffset;
  bool hasMore;
  int64_t nextRawOffset;
};

void ExpectPage(const sstore::HistoryQueryResult& r, const PageWant& w) {
  std::vector<std::string> ids;
  for (const auto& it : r.Items) ids.push_back(it->HistoryId);
  EXPECT_EQ(ids, w.ids);
  EXPECT_EQ(r.RawOffset, w.rawOffset);
  EXPECT_EQ(r.HasMore, w.hasMore);
  EXPECT_EQ(r.NextRawOffset, w.nextRawOffset);
}

TEST_F(HistoryTest, Paging) {
  // e5 is the newest and has raw index 0, e1 has raw index 4.
  for (int i = 1; i <= 5; i++) Add({"e" + std::to_string(i), i, s1, scA, "cmd"});
  struct Case {
    std::string name;
    int64_t offset, maxItems, rawOffset;
    bool evenOnly;
    PageWant want;
  };
  // The second and third cases take their raw offset from the page before. In "exactly full", e2
  // and e1 fill the page but nothing follows, so HasMore stays false. With raw offset 1 below
  // offset 3 the walk starts over, passes e5, e4 and e3, and returns e2 at raw index 3.
  std::vector<Case> cases = {
      {"first page", 0, 2, 0, false, {{"e5", "e4"}, 0, true, 2}},
      {"second page", 2, 2, 2, false, {{"e3", "e2"}, 2, true, 4}},
      {"last page", 4, 2, 4, false, {{"e1"}, 4, false, 0}},
      {"exactly full: no more", 3, 2, 3, false, {{"e2", "e1"}, 3, false, 0}},
      {"offset without raw offset", 2, 2, 0, false, {{"e3", "e2"}, 2, true, 4}},
      {"raw offset below offset is ignored", 3, 1, 1, false, {{"e2"}, 3, true, 4}},
      {"offset beyond the end", 9, 2, 0, false, {{}, 0, false, 0}},
      // Kept items: e4 (raw 1), e2 (raw 3).
      {"filtered first page", 0, 1, 0, true, {{"e4"}, 1, true, 3}},
      {"filtered next page", 1, 1, 3, true, {{"e2"}, 3, false, 0}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    sstore::HistoryQueryOpts o;
    o.SessionId = s1;
    o.Offset = tc.offset;
    o.MaxItems = tc.maxItems;
    o.RawOffset = tc.rawOffset;
    if (tc.evenOnly) {
      // Looks at the last digit of the id, so e2 and e4 are kept.
      o.FilterFn = [](const sstore::HistoryItemType& it) { return (it.HistoryId.back() - '0') % 2 == 0; };
    }
    auto r = Query(o);
    ExpectPage(r, tc.want);
    // The result repeats the offset and page size of the request, also when the page is empty.
    EXPECT_EQ(r.Offset, tc.offset);
    EXPECT_EQ(r.MaxItems, tc.maxItems);
  }
}

// More entries than one chunk: pages cross chunk boundaries, and a predicate that refuses all
// sees every matching row once.
TEST_F(HistoryTest, PagingAcrossChunks) {
  // With chunks of 1000 rows this makes two full chunks and a last one of 500.
  const int n = 2500;
  // All rows go into one transaction, as a commit for each of them would be slow.
  ASSERT_FALSE(dbutil::WithTx(bg(), [&](txgate::TxGate* tx) {
    for (int i = 0; i < n; i++) {
      // Starting at 100000 gives all ids the same length, from e100000 to e102499, so their order
      // as text agrees with their order in time.
      auto it = MakeItem({"e" + std::to_string(100000 + i), 1000 + i, s1, scA, "cmd"});
      tx->NamedExec(
          "INSERT INTO history (historyid, ts, userid, sessionid, screenid, lineid, haderror, cmdstr, "
          "remoteownerid, remoteid, remotename, ismetacmd, incognito, linenum) VALUES (:historyid, :ts, :userid, "
          ":sessionid, :screenid, :lineid, :haderror, :cmdstr, :remoteownerid, :remoteid, :remotename, :ismetacmd, "
          ":incognito, :linenum)",
          it.ToMap());
    }
    return errs::Error();
  }));
  sstore::HistoryQueryOpts o;
  o.MaxItems = 3;
  // The page starts on the last row of the first chunk, raw index 999, and takes its other two
  // items from the second chunk.
  o.Offset = 999;
  auto r = Query(o);
  // Raw index i is entry n-1-i.
  ExpectPage(r, {{"e" + std::to_string(100000 + n - 1 - 999), "e" + std::to_string(100000 + n - 1 - 1000),
                  "e" + std::to_string(100000 + n - 1 - 1001)},
                 999,
                 true,
                 1002});
  // 999 newer entries lie above it, so its number is 2500 - 999 = 1501.
  EXPECT_EQ(r.Items[0]->HistoryNum, "g" + std::to_string(n - 999));

  int calls = 0;
  o = {};
  o.MaxItems = 10;
  o.FilterFn = [&](const sstore::HistoryItemType&) {
    // Counting the calls shows that no row is skipped or read twice where one chunk ends and the
    // next begins.
    calls++;
    return false;
  };
  ExpectPage(Query(o), {{}, 0, false, 0});
  EXPECT_EQ(calls, n);

  // Every 1000th entry kept: the page spans three chunks.
  o.FilterFn = [](const sstore::HistoryItemType& it) { return std::stoi(it.HistoryId.substr(1)) % 1000 == 0; };
  o.MaxItems = 2;
  // e102000 is entry 2000 and so has raw index 2499 - 2000 = 499, and e101000 has 1499. The third
  // kept one, e100000 at 2499, does not fit on the page and becomes the next raw offset.
  ExpectPage(Query(o), {{"e102000", "e101000"}, 499, true, 2499});
}

TEST_F(HistoryTest, QueryRefusals) {
  struct Case {
    std::string name;
    sstore::HistoryQueryOpts opts;
    std::string want;
  };
  auto mk = [](int64_t max, std::string sess, std::string scr, std::string rem) {
    sstore::HistoryQueryOpts o;
    o.MaxItems = max;
    o.SessionId = std::move(sess);
    o.ScreenId = std::move(scr);
    o.RemoteId = std::move(rem);
    return o;
  };
  // The case with three bad ids shows that the first fault found is the one reported, in the order
  // session, screen, remote. An id is also refused where the query would not have used it.
  std::vector<Case> cases = {
      {"maxitems 0", mk(0, "", "", ""), "invalid query, maxitems is 0"},
      {"session before screen", mk(1, "bad", "bad", "bad"), "malformed sessionid"},
      {"screen", mk(1, s1, "bad", "bad"), "malformed screenid"},
      {"screen without session is still checked", mk(1, "", "x' OR 1=1 --", ""), "malformed screenid"},
      {"remote", mk(1, s1, scA, "bad"), "malformed remoteid"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto r = sstore::GetHistoryItems(bg(), tc.opts);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), tc.want);
  }
}

TEST_F(HistoryTest, InsertAndLookups) {
  EXPECT_EQ(sstore::InsertHistoryItem(bg(), nullptr).message(), "cannot insert nil history item");
  Add({"h1", 10, s1, scA, "ls", false, r1, "", 3});
  Add({"h2", 20, s1, scA, "pwd", false, r1, "", 7});
  Add({"h3", 30, s1, scB, "cd", false, r1, "", 9});
  // History ids are unique, so inserting h1 a second time must fail.
  auto dup = MakeItem({"h1", 10, s1, scA, "ls"});
  EXPECT_TRUE(sstore::InsertHistoryItem(bg(), &dup));

  auto last = sstore::GetLastHistoryLineNum(bg(), scA);
  ASSERT_TRUE(last.ok());
  // Line number 9 belongs to scB and does not count for scA.
  EXPECT_EQ(*last, 7);
  last = sstore::GetLastHistoryLineNum(bg(), scC);
  ASSERT_TRUE(last.ok());
  // A screen without entries gives 0, not an error.
  EXPECT_EQ(*last, 0);
  auto byNum = sstore::GetHistoryItemByLineNum(bg(), scA, 3);
  ASSERT_TRUE(byNum.ok() && *byNum);
  EXPECT_EQ((*byNum)->HistoryId, "h1");
  EXPECT_EQ((*byNum)->Remote.RemoteId, r1);
  EXPECT_NE(sstore::ToJson(**byNum).find("\"remove\":false"), std::string::npos);
  // The number exists, but on the other screen. The call succeeds and returns an empty pointer.
  byNum = sstore::GetHistoryItemByLineNum(bg(), scA, 9);
  ASSERT_TRUE(byNum.ok());
  EXPECT_FALSE(*byNum);
}

// Purging history takes the lines the entries point to with them: their rows, their commands,
// their other history entries and their output files.
TEST_F(HistoryTest, PurgeTakesLinesCommandsAndFiles) {
  const std::string line1 = uuid::NewV4(), line2 = uuid::NewV4();
  // Both lines get the full set of row, command and file. line2 is not purged and shows that the
  // purge leaves its neighbours alone.
  for (const auto& lineId : {line1, line2}) {
    sstore::LineType line;
    line.ScreenId = scA;
    line.LineId = lineId;
    line.LineType = "cmd";
    ASSERT_FALSE(Insert("line", *dbutil::ToDBMap(line, false)));
    sstore::CmdType cmd;
    cmd.ScreenId = scA;
    cmd.LineId = lineId;
    cmd.CmdStr = "ls";
    cmd.Status = "done";
    ASSERT_FALSE(Insert("cmd", cmd.ToMap()));
    ASSERT_FALSE(sstore::CreateCmdPtyFile(bg(), scA, lineId, 4096));
  }
  Add({"h1", 10, s1, scA, "ls", false, "", line1, 1});
  Add({"h1b", 11, s1, scA, "ls again", false, "", line1, 1});  // another entry of the same line
  Add({"h2", 20, s1, scA, "ls", false, "", line2, 2});
  Add({"h3", 30, s1, scA, "/comment", true});  // no line

  // Of the three items one has a line, one has none, and one names a line with no row. Neither of
  // the last two is an error; they just add nothing to the result.
  auto [lines, cmds, err] = sstore::GetLineCmdsFromHistoryItems(
      bg(), {std::make_shared<sstore::HistoryItemType>(MakeItem({"x", 0, s1, scA, "", false, "", line1})),
             std::make_shared<sstore::HistoryItemType>(MakeItem({"y", 0, s1, scA, ""})),
             std::make_shared<sstore::HistoryItemType>(MakeItem({"z", 0, s1, scA, "", false, "", "gone"}))});
  ASSERT_FALSE(err) << err.message();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]->LineId, line1);
  ASSERT_EQ(cmds.size(), 1u);
  EXPECT_EQ(cmds[0]->LineId, line1);

  // "nope" names no entry and is skipped. h1b is not asked for, so it is missing from the returned
  // list although it is deleted with its line.
  auto purged = sstore::PurgeHistoryByIds(bg(), {"h1", "h3", "nope"});
  ASSERT_TRUE(purged.ok()) << purged.error().message();
  std::vector<std::string> ids;
  for (const auto& it : *purged) ids.push_back(it->HistoryId);
  // The purge reads its entries without an ORDER BY, so the ids are sorted before they are
  // compared.
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{"h1", "h3"}));

  // Each count runs in a transaction of its own after the purge has returned, so it sees what was
  // committed.
  auto count = [&](const std::string& sql) {
    auto [n, e] = dbutil::WithTxRtn(bg(), [&](txgate::TxGate* tx) {
      return std::pair<int64_t, errs::Error>(tx->GetInt64(sql), {});
    });
    EXPECT_FALSE(e);
    return n;
  };
  EXPECT_EQ(count("SELECT count(*) FROM history"), 1);  // h2 only: h1b went with its line
  EXPECT_EQ(count("SELECT count(*) FROM line WHERE lineid = '" + line1 + "'"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM cmd WHERE lineid = '" + line1 + "'"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM line"), 1);
  EXPECT_EQ(count("SELECT count(*) FROM cmd"), 1);
  // The word struct is needed because a function is also called stat.
  struct stat st;
  // stat returns 0 when the file is there, so the purged line's file must give something else and
  // the file of line2 must give 0.
  EXPECT_NE(stat(vnbase::PtyOutFile(scA, line1)->c_str(), &st), 0);
  EXPECT_EQ(stat(vnbase::PtyOutFile(scA, line2)->c_str(), &st), 0);
}

}  // namespace
