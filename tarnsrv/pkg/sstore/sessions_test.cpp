/*
 * Runs the session functions against the store that StoreTest prepares and checks two things side
 * by side: the update a call returns and the rows it leaves behind. SessionTest first brings the
 * store to the state after a first start, so a test begins with one open session, "default", that
 * is also the active one. The small query helpers open a transaction of their own and read the
 * tables directly, which keeps the expected values independent of the functions under test. Many
 * steps build on the sessions, indexes and archive flags left by the steps before them, so their
 * order within a test matters.
 */
#include "tarnsrv/pkg/sstore/sessions.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "platform/uuid/uuid.h"
#include "tarnsrv/pkg/sstore/client.h"
#include "tarnsrv/pkg/sstore/fileops.h"
#include "tarnsrv/pkg/sstore/history.h"
#include "tarnsrv/pkg/sstore/lines.h"
#include "tarnsrv/pkg/sstore/remotes.h"
#include "tarnsrv/pkg/sstore/screens.h"
#include "tarnsrv/pkg/sstore/storetest.h"
#include "tarnsrv/pkg/vnbase/vnbase.h"

namespace {

using sstore_test::StoreTest;

ctx::Context bg() { return ctx::Context(); }

// Runs a query that yields one integer in its own transaction. It serves for row counts and
// equally for single integer columns such as sessionidx or archivedts. A failed query is recorded
// without stopping the test, so the value returned then means nothing.
int64_t Count(const std::string& sql, const std::vector<sqldb::Value>& args = {}) {
  auto [n, err] = dbutil::WithTxRtn(
      bg(), [&](txgate::TxGate* tx) { return std::pair<int64_t, errs::Error>(tx->GetInt64(sql, args), {}); });
  EXPECT_FALSE(err) << err.message();
  return n;
}

// The string counterpart of Count. Tests that call it with "SELECT sessionid FROM session" and no
// WHERE clause rely on the table holding exactly one row at that moment, so such a call has to
// come before further sessions are made.
std::string Str(const std::string& sql, const std::vector<sqldb::Value>& args = {}) {
  auto [s, err] = dbutil::WithTxRtn(
      bg(), [&](txgate::TxGate* tx) { return std::pair<std::string, errs::Error>(tx->GetString(sql, args), {}); });
  EXPECT_FALSE(err) << err.message();
  return s;
}

// True for files and directories alike, since it asks just whether stat succeeds. The purge test
// uses it for output files and for a screen folder.
bool Exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

// A store after the first start: the client record, the two local remotes, one session.
class SessionTest : public StoreTest {
 protected:
  // The order is needed: a new session gets a first screen, which must point at a local remote,
  // and its id is written to the client record as the active one. The last two calls return an
  // error value that is true on failure, hence ASSERT_FALSE, while the first returns a result with
  // ok().
  void SetUp() override {
    StoreTest::SetUp();
    ASSERT_TRUE(sstore::EnsureClientData(bg()).ok());
    ASSERT_FALSE(sstore::EnsureLocalRemote(bg()));
    ASSERT_FALSE(sstore::EnsureOneSession(bg()));
  }

  // Returns the id of the new session, or "" after recording a failure, so a broken create shows
  // up here and not first in a later query. The update holds the new session as its first entry.
  std::string NewSession(const std::string& name, bool activate = false) {
    auto u = sstore::InsertSessionWithName(bg(), name, activate);
    EXPECT_TRUE(u.ok()) << u.error().message();
    if (!u.ok() || (*u)->Sessions.empty()) return "";
    return (*u)->Sessions[0]->SessionId;
  }
  // Names in the order of GetBareSessions, so a comparison checks the sorting as well: archived
  // sessions come after the open ones.
  std::vector<std::string> Names() {
    auto r = sstore::GetBareSessions(bg());
    EXPECT_TRUE(r.ok());
    std::vector<std::string> out;
    for (const auto& s : *r) out.push_back(s->Name);
    return out;
  }
  std::string ActiveId() { return Str("SELECT activesessionid FROM client"); }
  // Two remotes carry the local flag, and the one with issudo set in its options is left out.
  // COALESCE is needed because json_extract gives NULL for an absent key, and NOT NULL is again
  // NULL, which would drop the very row wanted here.
  std::string LocalRemoteId() {
    return Str("SELECT remoteid FROM remote WHERE local AND NOT COALESCE(json_extract(sshopts, '$.issudo'), 0)");
  }
};

TEST_F(SessionTest, FirstStart) {
  auto cd = sstore::EnsureClientData(bg());
  ASSERT_TRUE(cd.ok());
  EXPECT_EQ(Count("SELECT count(*) FROM client"), 1);
  auto remotes = sstore::GetAllRemotes(bg());
  ASSERT_TRUE(remotes.ok());
  ASSERT_EQ(remotes->size(), 2u);
  for (const auto& r : *remotes) EXPECT_TRUE(r->Local);
  auto all = sstore::GetAllSessions(bg());
  ASSERT_TRUE(all.ok()) << all.error().message();
  ASSERT_EQ((*all)->Sessions.size(), 1u);
  const auto& sess = *(*all)->Sessions[0];
  EXPECT_EQ(sess.Name, "default");
  EXPECT_EQ(sess.SessionIdx, 1);
  EXPECT_EQ(sess.ShareMode, "local");
  EXPECT_TRUE(sess.Full);
  // The active id is checked in both places: in the model sent to a client and in the client row
  // it comes from.
  EXPECT_EQ((*all)->ActiveSessionId, sess.SessionId);
  EXPECT_EQ(ActiveId(), sess.SessionId);
  ASSERT_EQ((*all)->Screens.size(), 1u);
  const auto& sc = *(*all)->Screens[0];
  EXPECT_EQ(sc.Name, "s1");
  EXPECT_EQ(sc.ScreenIdx, 1);
  EXPECT_EQ(sc.SessionId, sess.SessionId);
  EXPECT_EQ(sess.ActiveScreenId, sc.ScreenId);
  EXPECT_EQ(sc.CurRemote.RemoteId, LocalRemoteId());
  EXPECT_EQ(sc.FocusType, "input");

  // A second start changes nothing.
  ASSERT_TRUE(sstore::EnsureClientData(bg()).ok());
  // These repeat the calls made in SetUp. The counts below stay at one session, one screen and two
  // remotes, so running the start sequence on a filled store adds no rows.
  ASSERT_FALSE(sstore::EnsureLocalRemote(bg()));
  ASSERT_FALSE(sstore::EnsureOneSession(bg()));
  EXPECT_EQ(Count("SELECT count(*) FROM session"), 1);
  EXPECT_EQ(Count("SELECT count(*) FROM screen"), 1);
  EXPECT_EQ(Count("SELECT count(*) FROM remote"), 2);
}

// The local remote is found by its flag, so a renamed one still serves new sessions and screens.
TEST_F(SessionTest, RenamedLocalRemoteStillServes) {
  std::string localId = LocalRemoteId();
  ASSERT_FALSE(sstore::UpdateRemote(bg(), localId, {{sstore::RemoteField_Alias, std::string("mybox")}}).error());
  // Makes sure no remote still has the alias "local", so a lookup by that name could not find one
  // and the checks below would fail.
  ASSERT_EQ(Count("SELECT count(*) FROM remote WHERE remotealias = 'local'"), 0);
  auto first = sstore::GetFirstSessionId(bg());
  ASSERT_TRUE(first.ok());
  // With its single session archived the store has no open one, which is the condition under which
  // EnsureOneSession creates a session.
  ASSERT_FALSE(sstore::ArchiveSession(bg(), *first).error());
  ASSERT_FALSE(sstore::EnsureOneSession(bg()));
  auto all = sstore::GetAllSessions(bg());
  ASSERT_TRUE(all.ok());
  ASSERT_EQ((*all)->Sessions.size(), 2u);
  const auto& newSess = *(*all)->Sessions[0];  // open ones first
  EXPECT_FALSE(newSess.Archived);
  EXPECT_EQ(newSess.Name, "default-2");  // "default" is taken by the archived one
  EXPECT_EQ(ActiveId(), newSess.SessionId);
  auto screens = sstore::GetSessionScreens(bg(), newSess.SessionId);
  ASSERT_TRUE(screens.ok());
  ASSERT_EQ(screens->size(), 1u);
  EXPECT_EQ((*screens)[0]->CurRemote.RemoteId, localId);
}

TEST_F(SessionTest, NoLocalRemoteFailsTheWholeCreate) {
  // Takes the local flag from the ordinary local remote and leaves the sudo one flagged. The
  // create must still fail, which shows that the sudo remote does not stand in for it.
  ASSERT_FALSE(dbutil::WithTx(bg(), [](txgate::TxGate* tx) {
    tx->Exec("UPDATE remote SET local = 0 WHERE NOT COALESCE(json_extract(sshopts, '$.issudo'), 0)");
    return errs::Error();
  }));
  auto r = sstore::InsertSessionWithName(bg(), "x", true);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "cannot create screen, no local remote found");
  // The count is still the one session from SetUp: when the first screen cannot be made, the
  // session row does not stay behind either.
  EXPECT_EQ(Count("SELECT count(*) FROM session"), 1);
}

TEST_F(SessionTest, UniqueNames) {
  // Removes the "default" session so that numbering starts from an empty table: the first unnamed
  // session then gets index 1 and the name "workspace-1".
  ASSERT_TRUE(sstore::PurgeSession(bg(), Str("SELECT sessionid FROM session")).ok());
  // Unnamed sessions count from the number of sessions (archived ones too) plus one.
  std::string first = NewSession("");
  EXPECT_EQ(Count("SELECT sessionidx FROM session WHERE sessionid = ?", {first}), 1);
  NewSession("");
  NewSession("mine");
  ASSERT_FALSE(sstore::ArchiveSession(bg(), first).error());
  NewSession("workspace-5");
  NewSession("");  // five sessions: 6 is the start
  // Five sessions are stored before this call, the archived one included, so counting starts at 6.
  // The call before it took "workspace-6", so this one ends up as "workspace-7".
  NewSession("");
  NewSession("workspace-1");  // taken by the archived one
  // A percent sign is ordinary text in a name. The second "50%" collides with the first and gets
  // the suffix "-2".
  NewSession("50%");
  NewSession("50%");
  NewSession("Mine");  // case counts
  // Open sessions are listed by index, and "workspace-1", though made first, comes last because it
  // is archived. Its name stayed reserved, which is why the later request for it became
  // "workspace-1-2".
  EXPECT_EQ(Names(), (std::vector<std::string>{"workspace-2", "mine", "workspace-5", "workspace-6", "workspace-7",
                                               "workspace-1-2", "50%", "50%-2", "Mine", "workspace-1"}));
  // Nine sessions are open, but this is the tenth one made: archiving the first did not free an
  // index for reuse.
  EXPECT_EQ(Count("SELECT sessionidx FROM session WHERE name = 'Mine'"), 10);
}

TEST_F(SessionTest, NewSessionUpdate) {
  auto u = sstore::InsertSessionWithName(bg(), "", false);
  ASSERT_TRUE(u.ok()) << u.error().message();
  ASSERT_EQ((*u)->Sessions.size(), 1u);
  const auto& s = *(*u)->Sessions[0];
  EXPECT_TRUE(s.Full);
  // Null and empty are both accepted, as either says that a new session has no remote instances
  // yet.
  EXPECT_TRUE(!s.Remotes || s.Remotes->empty());
  EXPECT_EQ(s.Name, "workspace-2");
  EXPECT_EQ(s.SessionIdx, 2);
  ASSERT_EQ((*u)->Screens.size(), 1u);
  EXPECT_EQ((*u)->Screens[0]->Name, "s1");
  EXPECT_TRUE((*u)->Screens[0]->Full);
  EXPECT_EQ(s.ActiveScreenId, (*u)->Screens[0]->ScreenId);
  // Without activate the update leaves the active id blank, which here means "no change" and not
  // "no active session": the client row still names another session.
  EXPECT_EQ((*u)->ActiveSessionId, "");
  EXPECT_NE(ActiveId(), s.SessionId);

  u = sstore::InsertSessionWithName(bg(), "w", true);
  ASSERT_TRUE(u.ok());
  EXPECT_EQ((*u)->ActiveSessionId, (*u)->Sessions[0]->SessionId);
  EXPECT_EQ(ActiveId(), (*u)->Sessions[0]->SessionId);
}

TEST_F(SessionTest, Rename) {
  // The id is read while "default" is the sole session. The cases below share one store and run in
  // order, so a rename that succeeds is the starting point of the next case.
  std::string a = Str("SELECT sessionid FROM session");
  std::string b = NewSession("b");
  std::string c = NewSession("c");
  ASSERT_FALSE(sstore::ArchiveSession(bg(), c).error());
  struct Case {
    std::string name, id, newName, wantErr, wantName;
  };
  std::vector<Case> cases = {
      {"same name", a, "default", "", "default"},
      {"taken by an open session", a, "b", "invalid duplicate session name 'b'", "default"},
      {"name of an archived session", a, "c", "", "c"},
      {"archived session, any name", c, "b", "", "b"},
      {"missing", "nope", "x", "session does not exist", ""},
  };
  // Keeping its own name is no duplicate. The third case leaves a named "c" beside the archived
  // "c", and the fourth names the archived one "b" while an open "b" exists, so the duplicate rule
  // binds open sessions alone. A refused rename must leave the old name, which the second case
  // checks; the missing id has no row, so its blank wantName skips that query.
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    errs::Error err = sstore::SetSessionName(bg(), tc.id, tc.newName);
    EXPECT_EQ(err.message(), tc.wantErr);
    if (!tc.wantName.empty()) { EXPECT_EQ(Str("SELECT name FROM session WHERE sessionid = ?", {tc.id}), tc.wantName); }
  }
}

TEST_F(SessionTest, ArchiveUnArchiveAndActiveSession) {
  std::string a = Str("SELECT sessionid FROM session");
  std::string b = NewSession("b");
  std::string c = NewSession("c");
  // NewSession does not activate by default, so after two more creates the session from the first
  // start is still the active one. The indexes are now 1, 2 and 3 for a, b and c.
  ASSERT_EQ(ActiveId(), a);

  // Not the active one: the active id stays.
  auto u = sstore::ArchiveSession(bg(), b);
  ASSERT_TRUE(u.ok());
  ASSERT_EQ((*u)->Sessions.size(), 1u);
  EXPECT_TRUE((*u)->Sessions[0]->Archived);
  EXPECT_GT((*u)->Sessions[0]->ArchivedTs, 0);
  EXPECT_EQ((*u)->ActiveSessionId, "");
  EXPECT_EQ(ActiveId(), a);
  // Archiving leaves the index alone. The order after un-archiving, checked further down, depends
  // on that.
  EXPECT_EQ(Count("SELECT sessionidx FROM session WHERE sessionid = ?", {b}), 2);
  // Archiving an archived session changes nothing.
  int64_t ts = Count("SELECT archivedts FROM session WHERE sessionid = ?", {b});
  u = sstore::ArchiveSession(bg(), b);
  ASSERT_TRUE(u.ok());
  // The repeated call still succeeds and returns the session, so a caller need not know whether it
  // was archived already.
  EXPECT_EQ((*u)->Sessions.size(), 1u);
  EXPECT_EQ((*u)->ActiveSessionId, "");
  EXPECT_EQ(Count("SELECT archivedts FROM session WHERE sessionid = ?", {b}), ts);

  // The active one: the open session with the lowest index takes over.
  u = sstore::ArchiveSession(bg(), a);
  ASSERT_TRUE(u.ok());
  // Index 2 belongs to b, which is archived, so the choice falls on c with index 3.
  EXPECT_EQ((*u)->ActiveSessionId, c);
  EXPECT_EQ(ActiveId(), c);
  // The last open one: nothing is left to be active.
  u = sstore::ArchiveSession(bg(), c);
  ASSERT_TRUE(u.ok());
  EXPECT_EQ((*u)->ActiveSessionId, "");
  EXPECT_EQ(ActiveId(), "");
  auto fixed = sstore::fixActiveSessionId(bg());
  ASSERT_TRUE(fixed.ok());
  // Here "" stands for "nothing changed": the active id was blank already and no open session
  // exists to replace it.
  EXPECT_EQ(*fixed, "");

  // Un-archiving keeps the old index, so b comes back before c.
  u = sstore::UnArchiveSession(bg(), c, false);
  ASSERT_TRUE(u.ok());
  EXPECT_FALSE((*u)->Sessions[0]->Archived);
  EXPECT_EQ((*u)->Sessions[0]->ArchivedTs, 0);
  // Without activate, bringing back the only open session does not announce it as active.
  EXPECT_EQ((*u)->ActiveSessionId, "");
  u = sstore::UnArchiveSession(bg(), b, true);
  ASSERT_TRUE(u.ok());
  EXPECT_EQ((*u)->ActiveSessionId, b);
  EXPECT_EQ(ActiveId(), b);
  auto first = sstore::GetFirstSessionId(bg());
  ASSERT_TRUE(first.ok());
  // Both b and c are open now, and b wins with index 2 against 3 although it was un-archived
  // later.
  EXPECT_EQ(*first, b);
  // An open session with activate: the update names it, the store keeps its active id.
  u = sstore::UnArchiveSession(bg(), c, true);
  ASSERT_TRUE(u.ok());
  EXPECT_EQ((*u)->ActiveSessionId, c);
  EXPECT_EQ(ActiveId(), b);

  auto bare = sstore::GetBareSessions(bg());
  ASSERT_TRUE(bare.ok());
  std::vector<std::string> order;
  for (const auto& s : *bare) order.push_back(s->SessionId);
  // a has the lowest index of the three but is archived, so it sorts behind the open ones.
  EXPECT_EQ(order, (std::vector<std::string>{b, c, a}));

  // A blank id and an unknown id give different messages, for archiving and un-archiving alike.
  EXPECT_EQ(sstore::ArchiveSession(bg(), "").error().message(), "invalid blank sessionid");
  EXPECT_EQ(sstore::UnArchiveSession(bg(), "", true).error().message(), "invalid blank sessionid");
  EXPECT_EQ(sstore::ArchiveSession(bg(), "nope").error().message(), "session does not exist");
  EXPECT_EQ(sstore::UnArchiveSession(bg(), "nope", false).error().message(), "session does not exist");
  auto count = sstore::GetSessionCount(bg());
  ASSERT_TRUE(count.ok());
  EXPECT_EQ(*count, 2);
}

// Purging a session takes all its screens, archived ones too, with their lines, commands,
// history and output files; other sessions keep theirs.
TEST_F(SessionTest, PurgeCascades) {
  std::string keep = Str("SELECT sessionid FROM session");
  std::string gone = NewSession("gone", true);
  // Gives the doomed session a second screen. It is archived a few lines below, after both ids
  // were collected, so the purge has to find screens that are no longer open.
  auto su = sstore::InsertScreen(bg(), gone, "", sstore::ScreenCreateOpts{}, false);
  ASSERT_TRUE(su.ok()) << su.error().message();
  auto screens = sstore::GetSessionScreens(bg(), gone);
  ASSERT_TRUE(screens.ok());
  ASSERT_EQ(screens->size(), 2u);
  std::vector<std::string> goneScreens = {(*screens)[0]->ScreenId, (*screens)[1]->ScreenId};
  ASSERT_FALSE(sstore::ArchiveScreen(bg(), gone, goneScreens[1]).error());
  auto keepScreens = sstore::GetSessionScreens(bg(), keep);
  ASSERT_TRUE(keepScreens.ok());
  std::vector<std::string> allScreens = goneScreens;
  // Positions matter from here on: entries 0 and 1 belong to the session to be purged and entry 2
  // to the one that stays. The files list is filled in the same order. Sorting goneScreens later
  // does not disturb this, because allScreens is a copy.
  allScreens.push_back((*keepScreens)[0]->ScreenId);

  auto cd = sstore::EnsureClientData(bg());
  ASSERT_TRUE(cd.ok());
  std::vector<std::string> files;
  for (const auto& screenId : allScreens) {
    // Gives each of the three screens one output file, one command line with its command, and one
    // history item. After the purge every table checked below must therefore hold exactly one row.
    sstore::CmdType cmd;
    cmd.ScreenId = screenId;
    cmd.LineId = uuid::NewV4();
    cmd.CmdStr = "ls";
    cmd.Status = "done";
    ASSERT_FALSE(sstore::CreateCmdPtyFile(bg(), screenId, cmd.LineId, 4096));
    files.push_back(*vnbase::PtyOutFile(screenId, cmd.LineId));
    auto line = sstore::AddCmdLine(bg(), screenId, (*cd)->UserId, &cmd, "", std::nullopt);
    ASSERT_TRUE(line.ok()) << line.error().message();
    sstore::HistoryItemType h;
    h.HistoryId = uuid::NewV4();
    h.ScreenId = screenId;
    h.LineId = cmd.LineId;
    h.CmdStr = "ls";
    ASSERT_FALSE(sstore::InsertHistoryItem(bg(), &h));
  }
  ASSERT_EQ(ActiveId(), gone);

  auto u = sstore::PurgeSession(bg(), gone);
  ASSERT_TRUE(u.ok()) << u.error().message();
  // PurgeSession returns a general update pointer, so the cast is needed to reach the session and
  // screen lists.
  auto mu = std::dynamic_pointer_cast<sstore::ModelUpdate>(*u);
  ASSERT_TRUE(mu);
  EXPECT_EQ(mu->ActiveSessionId, keep);
  ASSERT_EQ(mu->Sessions.size(), 1u);
  EXPECT_EQ(mu->Sessions[0]->SessionId, gone);
  EXPECT_TRUE(mu->Sessions[0]->Remove);
  ASSERT_EQ(mu->Screens.size(), 2u);
  std::vector<std::string> marked;
  for (const auto& s : mu->Screens) {
    EXPECT_TRUE(s->Remove);
    // The entry for a removed screen carries its id and the Remove flag, with the session id left
    // blank.
    EXPECT_EQ(s->SessionId, "");
    marked.push_back(s->ScreenId);
  }
  std::sort(marked.begin(), marked.end());
  // The order of the removed screens in the update is not part of the check, so both lists are
  // sorted before comparing.
  std::sort(goneScreens.begin(), goneScreens.end());
  EXPECT_EQ(marked, goneScreens);

  EXPECT_EQ(Count("SELECT count(*) FROM session WHERE sessionid = ?", {gone}), 0);
  for (const auto& table : {"screen", "line", "cmd", "history"}) {
    SCOPED_TRACE(table);
    // The two counts work together: one row in the whole table, and one row for the kept screen,
    // so the survivor is the right one. Table names cannot be bound as query parameters, which is
    // why they are joined into the text.
    EXPECT_EQ(Count(std::string("SELECT count(*) FROM ") + table), 1);
    EXPECT_EQ(Count(std::string("SELECT count(*) FROM ") + table + " WHERE screenid = ?", {allScreens[2]}), 1);
  }
  EXPECT_FALSE(Exists(files[0]));
  EXPECT_FALSE(Exists(files[1]));
  EXPECT_TRUE(Exists(files[2]));
  // The screen's folder itself must be gone, not just the output file inside it.
  EXPECT_FALSE(Exists(vnbase::JoinPath(vnbase::JoinPath(home_, "screens"), goneScreens[0])));
  EXPECT_EQ(ActiveId(), keep);

  EXPECT_EQ(sstore::PurgeSession(bg(), gone).error().message(), "session does not exist");
}

TEST_F(SessionTest, PurgeOfTheLastSessionLeavesNoActiveId) {
  std::string only = Str("SELECT sessionid FROM session");
  // keepOneOpen is left at its default of false, so no replacement session is made and the active
  // id ends up blank.
  auto u = sstore::PurgeSession(bg(), only);
  ASSERT_TRUE(u.ok()) << u.error().message();
  auto mu = std::dynamic_pointer_cast<sstore::ModelUpdate>(*u);
  EXPECT_EQ(mu->ActiveSessionId, "");
  EXPECT_EQ(ActiveId(), "");
  EXPECT_EQ(Count("SELECT count(*) FROM screen"), 0);
  // The next start makes a new one.
  ASSERT_FALSE(sstore::EnsureOneSession(bg()));
  // The name is plain "default" again because the purge deleted the row that held it. An archived
  // "default" would still hold it and lead to "default-2".
  EXPECT_EQ(Count("SELECT count(*) FROM session WHERE name = 'default'"), 1);
  EXPECT_NE(ActiveId(), "");
}

TEST_F(SessionTest, FullModelAndStats) {
  std::string a = Str("SELECT sessionid FROM session");
  std::string b = NewSession("b");
  // Builds the row of a remote instance. Of the three inserted below, ri1 is session-wide with a
  // blank screen id, ri2 names a screen that has no row, and ri3 belongs to another session.
  auto ri = [](std::string riid, std::string sess, std::string screen) {
    sstore::RemoteInstance r;
    r.RIId = std::move(riid);
    r.Name = "*x";
    r.SessionId = std::move(sess);
    r.ScreenId = std::move(screen);
    r.RemoteId = "rem";
    return r.ToMap();
  };
  ASSERT_FALSE(Insert("remote_instance", ri("ri1", b, "")));
  ASSERT_FALSE(Insert("remote_instance", ri("ri2", b, "some-screen")));
  ASSERT_FALSE(Insert("remote_instance", ri("ri3", "gone-session", "")));
  auto s = sstore::GetSessionById(bg(), b);
  ASSERT_TRUE(s.ok() && *s);
  EXPECT_TRUE((*s)->Full);
  ASSERT_TRUE((*s)->Remotes);
  // ri1 and ri2 are both returned: instances are picked by session id, whether or not their screen
  // exists, and ri3 is left out.
  ASSERT_EQ((*s)->Remotes->size(), 2u);
  s = sstore::GetSessionById(bg(), "nope");
  // An unknown id is not an error for GetSessionById: the result is ok and holds a null pointer,
  // so callers must test both. GetSessionStats, further down, reports the same situation as an
  // error.
  ASSERT_TRUE(s.ok());
  EXPECT_FALSE(*s);
  auto bare = sstore::GetBareSessionById(bg(), b);
  ASSERT_TRUE(bare.ok() && *bare);
  EXPECT_FALSE((*bare)->Full);
  // The bare read leaves Remotes unset instead of empty, although this session has two instances.
  EXPECT_FALSE((*bare)->Remotes);

  auto stats = sstore::GetSessionStats(bg(), b);
  ASSERT_TRUE(stats.ok()) << stats.error().message();
  EXPECT_EQ(stats->SessionId, b);
  EXPECT_EQ(stats->NumScreens, 1);
  EXPECT_EQ(stats->NumArchivedScreens, 0);
  EXPECT_EQ(stats->NumLines, 0);
  EXPECT_EQ(stats->NumCmds, 0);
  EXPECT_EQ(stats->DiskStats.NumFiles, 0);
  EXPECT_EQ(stats->DiskStats.Location, vnbase::JoinPath(vnbase::GetSessionsDir(), b));
  std::string json = sstore::ToJson(*stats);
  // Zero counts are written to the JSON, and the disk figures appear as a nested object.
  EXPECT_NE(json.find("\"numarchivedscreens\":0"), std::string::npos) << json;
  EXPECT_NE(json.find("\"diskstats\":{\"NumFiles\":0"), std::string::npos) << json;
  EXPECT_EQ(sstore::GetSessionStats(bg(), "nope").error().message(), "not found");

  // A session without screens counts nothing.
  std::string bareId = uuid::NewV4();
  // The row is inserted directly because InsertSessionWithName would add a first screen.
  ASSERT_FALSE(Insert("session", {{"sessionid", bareId},
                                  {"name", "bare"},
                                  {"sessionidx", int64_t(9)},
                                  {"activescreenid", ""},
                                  {"notifynum", int64_t(0)},
                                  {"archived", int64_t(0)},
                                  {"archivedts", int64_t(0)},
                                  {"sharemode", "local"}}));
  stats = sstore::GetSessionStats(bg(), bareId);
  ASSERT_TRUE(stats.ok()) << stats.error().message();
  EXPECT_EQ(stats->NumScreens + stats->NumArchivedScreens + stats->NumLines + stats->NumCmds, 0);

  // Un-archiving makes no name test: two open sessions may then share a name.
  ASSERT_FALSE(sstore::ArchiveSession(bg(), b).error());
  // This rename passes only because b is archived at this moment, so the order of the three calls
  // is what produces the shared name.
  ASSERT_FALSE(sstore::SetSessionName(bg(), a, "b"));
  ASSERT_TRUE(sstore::UnArchiveSession(bg(), b, false).ok());
  EXPECT_EQ(Count("SELECT count(*) FROM session WHERE name = 'b' AND NOT archived"), 2);
}

}  // namespace
