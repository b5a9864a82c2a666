/*
 * Runs the history and bookmark commands by name against a test store, then checks both the answer
 * and the rows and files left behind. The fixture inserts history entries and bookmarks straight
 * into the store, so a test fixes their ids, times and texts, and the commands read them back.
 * Refusals sit in tables that compare the whole message, so rewording an error in the commands
 * breaks a case here. Steps within a test share one store and build on each other: the row counts
 * hold only in the given order.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "tarnsrv/pkg/cmdrunner/familytest.h"
#include "tarnsrv/pkg/sstore/bookmarks.h"
#include "tarnsrv/pkg/sstore/fileops.h"
#include "tarnsrv/pkg/sstore/history.h"
#include "platform/uuid/uuid.h"
#include "tarnsrv/pkg/remote/remote.h"
#include "tarnsrv/pkg/sstore/remotes.h"

namespace cmdrunner_test {
namespace {

// Adds to the base fixture one registered connection and helpers that write rows without going
// through a command.
class HistoryCmdTest : public FamilyTest {
 protected:
  void SetUp() override {
    FamilyTest::SetUp();
    // A fatal failure in the base SetUp returns only from that function, so it has to be checked
    // here before more is built on it.
    if (HasFatalFailure()) return;
    // A registered connection that stays disconnected: "history" needs a remote, not a live one.
    sstore::RemoteType r;
    r.RemoteId = uuid::NewV4();
    r.RemoteType = sstore::RemoteTypeSsh;
    r.RemoteAlias = "histprod";
    r.RemoteCanonicalName = "mike@histprod.lan";
    r.RemoteUser = "mike";
    r.RemoteHost = "histprod.lan";
    r.ConnectMode = sstore::ConnectModeManual;
    r.SSHOpts = std::make_shared<sstore::SSHOpts>();
    r.SSHOpts->SSHHost = r.RemoteHost;
    r.SSHOpts->SSHUser = "mike";
    // Registering the connection lets commands find it by its alias "histprod"; its id is kept for
    // the entries that AddHistory writes.
    remote::putSkiff(remote::MakeSkiff(r));
    remoteId_ = r.RemoteId;
  }
  // The caller sets the time because it decides the order in which entries come back. An empty
  // lineId makes an entry without a line.
  std::string AddHistory(const std::string& cmdStr, int64_t ts, const std::string& lineId = "", bool meta = false) {
    sstore::HistoryItemType it;
    it.HistoryId = vnbase::GenTarnUUID();
    it.Ts = ts;
    it.UserId = "user";
    it.SessionId = session_;
    it.ScreenId = screen_;
    it.LineId = lineId;
    it.CmdStr = cmdStr;
    it.Remote.RemoteId = remoteId_;
    it.IsMetaCmd = meta;
    // An error tests true when it is set, so EXPECT_FALSE means success. ASSERT_FALSE would not
    // compile in a function that returns a value.
    EXPECT_FALSE(sstore::InsertHistoryItem(c_, &it));
    return it.HistoryId;
  }
  // Adds the remote that "history" needs to the arguments of a case; the map is a copy, so the
  // table is not changed.
  Kw Ui(Kw kw = {}) {
    kw["remote"] = "histprod";
    return kw;
  }
  // The caller picks the id, which makes prefix lookups predictable and allows ids that are not
  // hexadecimal.
  std::string AddBookmark(const std::string& id, const std::string& cmdStr) {
    sstore::BookmarkType bm;
    bm.BookmarkId = id;
    bm.CmdStr = cmdStr;
    bm.CreatedTs = 1;
    EXPECT_FALSE(sstore::InsertBookmark(c_, &bm));
    return id;
  }
  std::string remoteId_;
};

// Of five entries, maxitems 3 returns three. The largest int64_t is accepted and returns all five,
// while a longer number is refused as out of range.
TEST_F(HistoryCmdTest, HistoryPanel) {
  for (int i = 1; i <= 5; i++) AddHistory("echo " + std::to_string(i), i);
  struct Case {
    Kw kw;
    std::string err;
    size_t items;
  };
  const std::vector<Case> cases = {
      {{{"maxitems", "abc"}}, "invalid maxitems value 'abc' (must be a number): invalid number \"abc\"", 0},
      {{{"maxitems", "0"}}, "invalid maxitems value '0' (must be a number): must be greater than 0", 0},
      {{{"maxitems", "99999999999999999999999"}}, "invalid maxitems value '99999999999999999999999' (must be a number): number \"99999999999999999999999\" out of range", 0},
      {{{"type", "bogus"}}, "invalid history type 'bogus', valid types: screen, session, or global", 0},
      {{{"maxitems", "3"}}, "", 3},
      {{{"maxitems", "9223372036854775807"}, {"type", "global"}}, "", 5},
      {{{"type", "session"}, {"noshow", "1"}}, "", 5},
  };
  for (const auto& c : cases) {
    auto r = Run("history", {}, Ui(c.kw));
    EXPECT_EQ(ErrOf(r), c.err);
    // A refused command has no update to look into, so the checks below are for the successful
    // cases.
    if (!c.err.empty()) continue;
    ASSERT_NE(MU(r), nullptr);
    EXPECT_EQ(MU(r)->History->Items->size(), c.items);
    EXPECT_EQ(MU(r)->History->SessionId, session_);
    EXPECT_EQ(MU(r)->History->ScreenId, screen_);
  }
  // Only the two shown answers counted a view.
  EXPECT_EQ(Count("SELECT json_extract(tdata, '$.historyview') FROM activity"), 2);
  // With the last argument false, the command is refused for want of a session.
  EXPECT_EQ(ErrOf(Run("history", {}, {}, false)), "no session");
}

// The store gets 120 "echo", 40 "ls" (every third i), 24 "cd" (every fifth) and one meta entry,
// 185 in all. Only the 120 may come back, on pages of 50, 50 and 20.
TEST_F(HistoryCmdTest, ViewAllPagesWithFilters) {
  // 120 kept items with dropped ones in between.
  int64_t ts = 1;
  for (int i = 0; i < 120; i++) {
    AddHistory("echo " + std::to_string(i), ts++);
    if (i % 3 == 0) AddHistory("ls", ts++);
    if (i % 5 == 0) AddHistory("cd /tmp", ts++);
  }
  // The meta entry is the newest, so if meta=0 failed to drop it, "echo 119" would not be the
  // first item below.
  AddHistory("/screen:showall", ts++, "", true);
  auto r = Run("history:viewall", {}, {{"filter", "1"}, {"meta", "0"}});
  ASSERT_EQ(ErrOf(r), "");
  auto v = MU(r)->HistoryViewData;
  EXPECT_EQ(MU(r)->MainView, "history");
  ASSERT_EQ(v->Items->size(), 50u);
  EXPECT_TRUE(v->HasMore);
  EXPECT_EQ((*v->Items)[0]->CmdStr, "echo 119");
  std::vector<std::string> seen;
  for (const auto& it : *v->Items) seen.push_back(it->CmdStr);
  // The offset grows by kept items, while the raw offset is taken from the last answer. The first
  // page was read above, so the loop runs for two more.
  int64_t offset = 50;
  while (v->HasMore) {
    r = Run("history:viewall", {},
            {{"filter", "1"}, {"meta", "0"}, {"offset", std::to_string(offset)},
             {"rawoffset", std::to_string(v->NextRawOffset)}});
    ASSERT_EQ(ErrOf(r), "");
    v = MU(r)->HistoryViewData;
    EXPECT_EQ(v->Offset, offset);
    for (const auto& it : *v->Items) seen.push_back(it->CmdStr);
    offset += 50;
  }
  ASSERT_EQ(seen.size(), 120u);
  // The exact count together with the strict order proves that no item is lost or repeated where
  // two pages meet.
  for (int i = 0; i < 120; i++) EXPECT_EQ(seen[i], "echo " + std::to_string(119 - i));

  struct Case {
    Kw kw;
    std::string err;
    size_t items;
  };
  // "echo 11" finds itself and "echo 110" to "echo 119", 11 items, and the unknown remote does not
  // narrow that. '%', '_' and the backslash are searched for literally, and no entry contains
  // them. fromts 3 keeps entries up to that time: "echo 0", "ls" and "cd /tmp" at 1, 2 and 3.
  const std::vector<Case> cases = {
      {{{"fromts", "0"}}, "invalid fromts (must be unixtime (milliseconds): must be greater than 0", 0},
      {{{"offset", "-1"}}, "cannot be negative", 0},
      {{{"searchsession", "abc"}}, "invalid searchsession: invalid session arg specified (must be sessionid) 'abc'", 0},
      {{{"searchremote", "nosuch"}, {"text", "echo 11"}}, "", 11},
      {{{"text", "%"}}, "", 0},
      {{{"text", "_"}}, "", 0},
      {{{"text", "\\"}}, "", 0},
      {{{"fromts", "3"}}, "", 3},
  };
  for (const auto& c : cases) {
    r = Run("history:viewall", {}, c.kw);
    EXPECT_EQ(ErrOf(r), c.err) << c.kw.begin()->first;
    if (c.err.empty()) { EXPECT_EQ(MU(r)->HistoryViewData->Items->size(), c.items) << c.kw.begin()->first; }
  }
}

// "lsof" and "lsblk" show that starting with "ls" is not enough to be dropped. Joined and
// multi-line commands stay even when each part would be dropped alone.
TEST_F(HistoryCmdTest, Filter) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"ls", false}, {"ls -l", false}, {"cd", false}, {"cd ..", false}, {"lsof", true},
      {"lsblk", true}, {"ls; pwd", true}, {"cd /tmp; ls", true}, {"ls\nls", true}, {"", true},
  };
  for (const auto& [cmd, keep] : cases) {
    sstore::HistoryItemType it;
    it.CmdStr = cmd;
    EXPECT_EQ(cmdrunner::historyCmdFilter(it), keep) << cmd;
  }
}

// One entry has a line with an output file, the other is a meta entry with no line, so the purge
// has to handle both kinds.
TEST_F(HistoryCmdTest, Purge) {
  auto l = AddCmd(screen_, "done");
  ASSERT_FALSE(sstore::CreateCmdPtyFile(c_, screen_, l->LineId, 4096));
  std::string file = *vnbase::PtyOutFile(screen_, l->LineId);
  std::string h1 = AddHistory("ls", 1, l->LineId);
  std::string h2 = AddHistory("/screen:showall", 2, "", true);
  EXPECT_EQ(ErrOf(Run("history:purge")), "/history:purge requires at least one argument (history id)");
  // The valid h1 stands before the bad id; the count of 2 that follows shows it was not purged
  // first.
  EXPECT_EQ(ErrOf(Run("history:purge", {h1, "nope"})), "invalid historyid (must be uuid)");
  EXPECT_EQ(Count("SELECT count(*) FROM history"), 2);
  // A failure inside the transaction keeps rows and the file.
  Exec("CREATE TRIGGER failcmd BEFORE DELETE ON cmd BEGIN SELECT RAISE(ABORT, 'injected'); END");
  EXPECT_NE(ErrOf(Run("history:purge", {h1, h2})), "");
  EXPECT_EQ(Count("SELECT count(*) FROM history"), 2);
  EXPECT_EQ(Count("SELECT count(*) FROM line"), 1);
  EXPECT_TRUE(std::filesystem::exists(file));
  Exec("DROP TRIGGER failcmd");
  // The third id was never inserted and is passed over without an error. Lines has one marker
  // because h2 has no line.
  auto r = Run("history:purge", {h1, h2, vnbase::GenTarnUUID()});
  ASSERT_EQ(ErrOf(r), "");
  ASSERT_EQ(MU(r)->Lines.size(), 1u);
  EXPECT_EQ(MU(r)->Lines[0]->LineId, l->LineId);
  EXPECT_TRUE(MU(r)->Lines[0]->Remove);
  EXPECT_FALSE(std::filesystem::exists(file));
  EXPECT_EQ(Count("SELECT count(*) FROM history"), 0);
}

TEST_F(HistoryCmdTest, Bookmarks) {
  auto l = AddCmd(screen_, "done");
  // This comment takes line number 2, the line without a command that the refusal below needs.
  auto text = sstore::AddCommentLine(c_, screen_, "user", "hello");
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(ErrOf(Run("line:bookmark")), "/line:bookmark requires an argument (line number or id)");
  EXPECT_EQ(ErrOf(Run("line:bookmark", {"2"})), "cannot bookmark non-cmd line");
  // Eight characters is the length of an id prefix, but these are not hexadecimal, so they name no
  // line.
  EXPECT_EQ(ErrOf(Run("line:bookmark", {"%%%%%%%%"})), "line \"%%%%%%%%\" not found");
  auto r = Run("line:bookmark", {"1"});
  ASSERT_EQ(ErrOf(r), "");
  std::string first = MU(r)->SelectedBookmark;
  EXPECT_EQ(MU(r)->MainView, "bookmarks");
  ASSERT_EQ(MU(r)->Bookmarks.size(), 1u);
  r = Run("line:bookmark", {"1"});
  // Bookmarking the line again returns the same bookmark, and the count shows that no second row
  // was added.
  EXPECT_EQ(MU(r)->SelectedBookmark, first);
  EXPECT_EQ(Count("SELECT count(*) FROM bookmark"), 1);

  std::string a = AddBookmark("aaaaaaaa-0000-4000-8000-000000000001", "echo a");
  std::string b = AddBookmark("bbbbbbbb-0000-4000-8000-000000000002", "echo b");
  // Even this row, whose id really starts with the typed characters, must not be found by
  // "%%%%%%%%". The last check of the test confirms it survived.
  std::string pct = AddBookmark("%%%%%%%%-x", "echo pct");
  AddBookmark("cccccccc-0000-4000-8000-000000000003", "echo c");
  struct Case {
    std::string cmd;
    Args args;
    Kw kw;
    std::string err;
  };
  // The case without fields names an existing bookmark, because an unknown one is refused earlier.
  // All cases are refused, so the bookmarks are intact for the steps below.
  const std::vector<Case> cases = {
      {"bookmark:set", {}, {}, "/bookmark:set requires one argument (bookmark id)"},
      {"bookmark:delete", {}, {}, "/bookmark:delete requires one argument (bookmark id)"},
      {"bookmark:set", {"aaaaaaaa"}, {}, "no fields set, can set desc or cmdstr"},
      {"bookmark:set", {"dddddddd"}, {{"desc", "x"}}, "bookmark not found"},
      {"bookmark:delete", {"%%%%%%%%"}, {}, "bookmark not found"},
      {"bookmark:delete", {"________"}, {}, "bookmark not found"},
      {"bookmark:delete", {"\\\\\\\\\\\\\\\\"}, {}, "bookmark not found"},
      // An 8-character argument is a prefix, never a whole id.
      {"bookmark:delete", {"aaaaaaa"}, {}, "bookmark not found"},
  };
  for (const auto& c : cases) EXPECT_EQ(ErrOf(Run(c.cmd, c.args, c.kw)), c.err) << c.cmd << " " << c.args.size();

  r = Run("bookmark:set", {"aaaaaaaa"}, {{"desc", "described"}});
  ASSERT_EQ(ErrOf(r), "");
  EXPECT_EQ(MU(r)->Info->InfoMsg, "bookmark edited");
  EXPECT_EQ(MU(r)->Bookmarks[0]->Description, "described");
  // The whole id works like its prefix, and an empty desc clears the text that was just set.
  r = Run("bookmark:set", {a}, {{"desc", ""}});
  EXPECT_EQ(MU(r)->Bookmarks[0]->Description, "");

  r = Run("bookmark:delete", {"bbbbbbbb"});
  ASSERT_EQ(ErrOf(r), "");
  EXPECT_EQ(MU(r)->Info->InfoMsg, "bookmark deleted");
  EXPECT_EQ(MU(r)->Bookmarks[0]->BookmarkId, b);
  EXPECT_TRUE(MU(r)->Bookmarks[0]->Remove);
  // Deleting the bookmark made from the line leaves "echo a", "echo pct" and "echo c".
  ASSERT_EQ(ErrOf(Run("bookmark:delete", {first})), "");
  r = Run("bookmarks:show");
  ASSERT_EQ(ErrOf(r), "");
  std::vector<std::string> order;
  std::vector<int64_t> idx;
  for (const auto& bm : MU(r)->Bookmarks) {
    order.push_back(bm->CmdStr);
    idx.push_back(bm->OrderIdx);
  }
  EXPECT_EQ(order, (std::vector<std::string>{"echo a", "echo pct", "echo c"}));
  // The indexes run 1, 2, 3 without gaps although two of the five bookmarks were deleted.
  EXPECT_EQ(idx, (std::vector<int64_t>{1, 2, 3}));
  // Only "bookmarks:show" counts as a view; the two earlier "line:bookmark" runs do not.
  EXPECT_EQ(Count("SELECT json_extract(tdata, '$.bookmarksview') FROM activity"), 1);
  EXPECT_EQ(Count("SELECT count(*) FROM bookmark WHERE bookmarkid = ?", pct), 1);
  (void)l;
}

}  // namespace
}  // namespace cmdrunner_test
