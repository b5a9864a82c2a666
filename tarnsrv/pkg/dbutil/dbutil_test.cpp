/*
 * Exercises the shared database handle, the transaction wrappers and the column codecs, the first
 * two against a real SQLite file in a temporary home folder. The fixture creates two tables
 * through the first transaction, which also opens the process-wide handle, and drops that handle
 * after each test so that the next one opens its own folder. Threaded tests park a transaction on
 * a condition variable and check that another thread sleeps meanwhile. The codec tests need no
 * database: they feed hand-made row maps to the read side and compare the text the write side
 * gives.
 */
#include "tarnsrv/pkg/dbutil/dbutil.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "platform/json/json.h"
#include "tests/support/envvar.h"
#include "tests/support/files.h"
#include "tests/support/poll.h"
#include "tests/support/tempdir.h"
#include "tests/support/threads.h"

namespace fs = std::filesystem;

namespace {

// Stands for a record kept in one JSON column. Its two members show the difference between a key
// that is written even when empty and one that is left out at zero.
struct Opts {
  std::string Color;
  int64_t Size = 0;
  void write_json(json::Writer& w) const {
    w.begin_object();
    w.field("color", Color);
    // A zero size is omitted, so Opts{"red", 0} encodes as {"color":"red"}; reading that text back
    // into a fresh record gives 0 again through the member's default.
    w.field_opt("size", Size);
    w.end_object();
  }
  errs::Error read_json(const boost::json::object& o) {
    json::ObjectReader r(o);
    r.get("color", Color).get("size", Size);
    return r.error();
  }
};

// A record mapped by its field table.
struct Mapped {
  std::string RecId;
  int64_t Ts = 0;
  int Num = 0;
  bool On = false;
  sqldb::Bytes Key;
  // Stored under the column "opts" although the field is named "opt", so the mapping tests can
  // tell the two names apart.
  std::shared_ptr<Opts> Opt;
  std::map<std::string, std::string> Vars;
  std::vector<std::string> Tags;
  std::string Secret;  // never a column
  // Never needs to do anything: its presence beside Fields() is what satisfies the DBMappable
  // concept and lets GetMappable accept the type.
  void UseDBMap() {}
  // The order here is the order of the columns in the row map, which the round-trip test compares
  // exactly.
  static constexpr auto Fields() {
    return std::make_tuple(fields::Field("recid", &Mapped::RecId),
                           fields::Field("ts", &Mapped::Ts),
                           fields::Field("num", &Mapped::Num),
                           fields::Field("on", &Mapped::On),
                           fields::Field("key", &Mapped::Key),
                           fields::Field("opt", &Mapped::Opt).col("opts"),
                           fields::Field("vars", &Mapped::Vars),
                           fields::Field("tags", &Mapped::Tags),
                           fields::Field("secret", &Mapped::Secret).nocol());
  }
};

// Takes the hand-written codec path (MapConverter) instead of a field table, and its text key
// makes it usable with MakeGenMap. FromMap accepts any row, so a missing result in a test comes
// from the readers, not from the record declining.
struct Keyed {
  std::string Id;
  int Val = 0;
  bool FromMap(const sqldb::Row& m) {
    dbutil::QuickSetStr(Id, m, "id");
    dbutil::QuickSetInt(Val, m, "val");
    return true;
  }
  sqldb::Row ToMap() const { return {{"id", Id}, {"val", int64_t{Val}}}; }
  std::string GetSimpleKey() const { return Id; }
};

using testsupport::WatchedThread;

// Gives each test a database of its own. The handle is global to the process, so isolation rests
// on the new home folder together with the reset in TearDown.
class DbutilTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dbutil::WithTx(ctx::Context(), [](txgate::TxGate* tx) {
      // The column is on_ because ON is an SQL keyword; the round-trip test renames it in both
      // directions.
      tx->Exec("CREATE TABLE m (recid varchar(36) PRIMARY KEY, ts bigint, num int, on_ int, key blob, opts json, "
               "vars json, tags json)");
      tx->Exec("CREATE TABLE k (id text, val int)");
      return errs::Error();
    }));
  }
  // Runs before the members are destroyed, so the database is closed while its folder still
  // exists. It also clears the closed state that a CloseDB test leaves behind, without which the
  // next SetUp would fail.
  void TearDown() override { dbutil::ResetDBForTests(); }
  // The order of these three members matters: home_ is computed from tmp_, and homeVar_ from
  // home_, and all are ready before SetUp opens the database.
  testsupport::TempDir tmp_{"tarn-dbutil-test"};
  std::string home_ = tmp_.str();
  testsupport::EnvVar homeVar_{"ZIDIRARA_HOME", home_};
};

TEST_F(DbutilTest, FileNamesAndHandle) {
  EXPECT_EQ(dbutil::GetDBName(), home_ + "/zidirara.db");
  EXPECT_EQ(dbutil::GetDBWALName(), home_ + "/zidirara.db-wal");
  EXPECT_EQ(dbutil::GetDBBackupName(), home_ + "/backup.zidirara.db");
  EXPECT_EQ(dbutil::GetDBWALBackupName(), home_ + "/backup.zidirara.db-wal");
  EXPECT_TRUE(fs::exists(home_ + "/zidirara.db-wal"));  // write-ahead journal in use
  errs::Error e = dbutil::WithTx(ctx::Context(), [](txgate::TxGate* tx) {
    // The transaction's own context carries the marker that GetDB refuses. The refusal comes back
    // as a plain result and does not mark the transaction as failed, so the outer WithTx still
    // succeeds.
    auto db = dbutil::GetDB(tx->Context());
    EXPECT_FALSE(db.ok());
    if (!db.ok()) {
      EXPECT_EQ(db.error().message(), "cannot call GetDB from within a running transaction");
    }
    return errs::Error();
  });
  EXPECT_FALSE(e);
}

// Commits are synced at checkpoints rather than one by one; what a commit returned stays in the
// log even when the process dies right after it, without closing the database.
TEST_F(DbutilTest, ACommitSurvivesAKilledProcess) {
  int64_t sync = -1;
  ASSERT_FALSE(dbutil::WithTx(ctx::Context(), [&](txgate::TxGate* tx) {
    sync = tx->GetInt("PRAGMA synchronous");
    return errs::Error();
  }));
  EXPECT_EQ(sync, 1);  // NORMAL
  // The child opens the database afresh, not through the parent's connection.
  dbutil::ResetDBForTests();
  // Forking comes after the reset because an SQLite connection must not be carried into a child
  // process. The child then opens the file by itself in its first WithTx.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // WithTx returns after the commit, so the kill that follows hits a process whose row is
    // already in the log but whose handle was never closed.
    errs::Error e = dbutil::WithTx(ctx::Context(), [](txgate::TxGate* tx) {
      tx->Exec("INSERT INTO k (id, val) VALUES ('killed', 7)");
      return errs::Error();
    });
    // _exit skips the exit handlers and test teardown inherited from the parent. Code 3 means the
    // transaction failed and code 4 that the kill did not end the process; both fail the signal
    // check in the parent.
    if (e) ::_exit(3);
    ::kill(::getpid(), SIGKILL);
    ::_exit(4);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  int64_t val = 0;
  // The parent has no handle at this point, so this opens the database again, and SQLite recovers
  // the committed row from the log left by the child.
  ASSERT_FALSE(dbutil::WithTx(ctx::Context(), [&](txgate::TxGate* tx) {
    val = tx->GetInt("SELECT val FROM k WHERE id = 'killed'");
    return errs::Error();
  }));
  EXPECT_EQ(val, 7);
}

// The first transaction signals first_in once it is inside its function, then stays there until
// release_first is set. That fixes the order: the second thread starts only when the
// single-connection lock is already taken.
TEST_F(DbutilTest, SecondTopLevelTransactionWaits) {
  std::mutex mu;
  std::condition_variable cv;
  bool first_in = false, release_first = false;
  std::atomic<bool> second_done{false};
  std::thread first([&] {
    EXPECT_FALSE(dbutil::WithTx(ctx::Context(), [&](txgate::TxGate* tx) {
      tx->Exec("INSERT INTO k VALUES ('a', 1)");
      std::unique_lock<std::mutex> lk(mu);
      first_in = true;
      cv.notify_all();
      // Waiting gives up mu but not SingleConnLock, which stays held until the transaction ends;
      // that is the lock the second thread has to block on.
      cv.wait(lk, [&] { return release_first; });
      return errs::Error();
    }));
  });
  {
    std::unique_lock<std::mutex> lk(mu);
    cv.wait(lk, [&] { return first_in; });
  }
  int64_t seen = -1;
  WatchedThread second([&] {
    EXPECT_FALSE(dbutil::WithTx(ctx::Context(), [&](txgate::TxGate* tx) {
      // The count tells when this ran: 1 after the first commit, 0 had it read while the insert
      // was still uncommitted.
      seen = tx->GetInt64("SELECT count(*) FROM k");
      return errs::Error();
    }));
    second_done = true;
  });
  // The second waits for the gate while the first is inside its function.
  ASSERT_TRUE(second.WaitAsleep());
  EXPECT_FALSE(second_done.load());
  {
    std::lock_guard<std::mutex> lk(mu);
    release_first = true;
    cv.notify_all();
  }
  first.join();
  second.join();
  EXPECT_EQ(seen, 1);  // it ran after the first had committed
}

// CloseDB does not take SingleConnLock; the waiting happens inside the handle's Close. The
// transaction is therefore held open between two inserts while another thread closes.
TEST_F(DbutilTest, CloseDBWaitsForTheRunningTransaction) {
  std::mutex mu;
  std::condition_variable cv;
  bool in = false, go = false;
  std::thread t([&] {
    errs::Error e = dbutil::WithTx(ctx::Context(), [&](txgate::TxGate* tx) {
      tx->Exec("INSERT INTO k VALUES ('a', 1)");
      std::unique_lock<std::mutex> lk(mu);
      in = true;
      cv.notify_all();
      cv.wait(lk, [&] { return go; });
      // Runs while the close is already pending, so its success shows that a transaction in
      // progress can go on writing, not merely commit what it had.
      tx->Exec("INSERT INTO k VALUES ('b', 2)");
      return errs::Error();
    });
    EXPECT_FALSE(e);
  });
  {
    std::unique_lock<std::mutex> lk(mu);
    cv.wait(lk, [&] { return in; });
  }
  std::atomic<bool> closed{false};
  WatchedThread closer([&] {
    dbutil::CloseDB();
    closed = true;
  });
  ASSERT_TRUE(closer.WaitAsleep());
  EXPECT_FALSE(closed.load());
  {
    std::lock_guard<std::mutex> lk(mu);
    go = true;
    cv.notify_all();
  }
  t.join();
  closer.join();
  // The whole transaction reached the file.
  auto db = sqldb::DB::Open({dbutil::GetDBName(), false, false, 5000});
  // Reads through a separate handle opened straight from sqldb, since GetDB would now answer with
  // ErrDBClosed.
  auto tx = db->Begin(ctx::Context());
  ASSERT_TRUE(tx.ok());
  int64_t n = 0;
  EXPECT_FALSE(sqldb::Get(**tx, n, "SELECT count(*) FROM k"));
  (void)(*tx)->Rollback();
  (void)db->Close();
  EXPECT_EQ(n, 2);
}

// The store stays closed once the shutdown closed it: work still running fails instead of
// opening the file again and writing after the close.
TEST_F(DbutilTest, ClosedDatabaseStaysClosed) {
  dbutil::CloseDB();
  auto db = dbutil::GetDB(ctx::Context());
  ASSERT_FALSE(db.ok());
  EXPECT_TRUE(errs::is(db.error(), dbutil::ErrDBClosed));
  EXPECT_EQ(db.error().message(), "the database is closed: the server closed its store and does not open it again");
  // Stays false because the getter fails before the transaction function is entered.
  // SingleConnDBGetter returns that error before taking its lock, so nothing is left to release.
  bool ran = false;
  errs::Error e = dbutil::WithTx(ctx::Context(), [&](txgate::TxGate* tx) {
    ran = true;
    tx->Exec("INSERT INTO k VALUES ('late', 1)");
    return errs::Error();
  });
  EXPECT_TRUE(errs::is(e, dbutil::ErrDBClosed)) << e.message();
  EXPECT_FALSE(ran);
  dbutil::CloseDB();  // closing again changes nothing
  EXPECT_FALSE(dbutil::GetDB(ctx::Context()).ok());

  // Only the explicit reset for tests opens it again.
  dbutil::ResetDBForTests();
  // Same home folder, so table k is still there and the count can run; 0 shows that the refused
  // insert never reached the file.
  auto [n, err] = dbutil::WithTxRtn(ctx::Context(), [](txgate::TxGate* tx) {
    return std::pair(tx->GetInt64("SELECT count(*) FROM k WHERE id = 'late'"), errs::Error());
  });
  EXPECT_FALSE(err) << err.message();
  EXPECT_EQ(n, 0);
}

TEST_F(DbutilTest, WithTxRtnKeepsTheValueWhenOnlyTheCommitFails) {
  // The context ends after the function succeeded: the commit fails and rolls back.
  // Not a structured binding: clang before 16 cannot capture one in a lambda.
  auto cancellable = ctx::WithCancel(ctx::Context());
  const ctx::Context& c = cancellable.first;
  auto& cancel = cancellable.second;
  // WithTxRtn moves the value out as soon as the function reports success, before the commit is
  // tried. A caller can thus receive "value" together with an error and must check the error
  // first.
  auto [v, err] = dbutil::WithTxRtn(c, [&](txgate::TxGate* tx) {
    tx->Exec("INSERT INTO k VALUES ('x', 5)");
    cancel();
    return std::pair(std::string("value"), errs::Error());
  });
  EXPECT_EQ(v, "value");
  EXPECT_TRUE(errs::is(err, ctx::Canceled));
  // Needs a new context, as c is already cancelled. The count of 0 confirms that the insert was
  // rolled back although its value was handed out.
  auto [n, e2] = dbutil::WithTxRtn(ctx::Context(), [](txgate::TxGate* tx) {
    return std::pair(tx->GetInt64("SELECT count(*) FROM k"), errs::Error());
  });
  EXPECT_FALSE(e2);
  EXPECT_EQ(n, 0);
  // Here the function itself fails, so its values are dropped before being assigned: 1 and "two"
  // come back as 0 and empty text.
  auto [a, b, e3] = dbutil::WithTxRtn3(ctx::Context(), [](txgate::TxGate*) {
    return std::tuple(1, std::string("two"), errs::New("fn failed"));
  });
  EXPECT_EQ(a, 0);
  EXPECT_EQ(b, "");
  EXPECT_EQ(e3.message(), "fn failed");
}

TEST(DbutilCodecs, ReadSide) {
  // One row with a column for each kind of value, so every setter can be pointed at both a kind it
  // accepts and one it must ignore.
  sqldb::Row m{{"i2", int64_t{2}},
               {"i0", int64_t{0}},
               {"ineg", int64_t{-1}},
               {"b", true},
               {"s", std::string("x")},
               {"n", sqldb::Value{}},
               {"empty", std::string("")},
               {"obj", std::string("{\"color\":\"red\",\"size\":3}")},
               {"bad", std::string("{not json")},
               {"arrb", sqldb::Bytes{'[', '"', 'q', '"', ']'}},
               {"blob", sqldb::Bytes{1, 2}}};
  bool b = false;
  dbutil::QuickSetBool(b, m, "i2");
  EXPECT_TRUE(b);
  b = false;
  dbutil::QuickSetBool(b, m, "i0");
  EXPECT_FALSE(b);
  b = true;
  dbutil::QuickSetBool(b, m, "ineg");  // 0 or less leaves the field as it was
  EXPECT_TRUE(b);
  std::string s = "keep";
  // Integers are turned into text, here 2 into "2"; the null column read next matches no accepted
  // kind and leaves that text in place.
  dbutil::QuickSetStr(s, m, "i2");
  EXPECT_EQ(s, "2");
  dbutil::QuickSetStr(s, m, "n");
  EXPECT_EQ(s, "2");
  int i = 9;
  // The conversion does not work the other way: text is not parsed as a number, so 9 stays.
  dbutil::QuickSetInt(i, m, "s");
  EXPECT_EQ(i, 9);
  sqldb::Bytes by;
  dbutil::QuickSetBytes(by, m, "s");  // text is not a blob
  EXPECT_TRUE(by.empty());
  dbutil::QuickSetBytes(by, m, "blob");
  EXPECT_EQ(by, (sqldb::Bytes{1, 2}));

  std::shared_ptr<Opts> p;
  dbutil::QuickSetJson(p, m, "empty");
  ASSERT_TRUE(p);  // an empty value reads as "{}": an empty record
  EXPECT_EQ(p->Color, "");
  std::shared_ptr<Opts> np;
  // The same empty text is read as "null" by this variant, which leaves the pointer without a
  // record.
  dbutil::QuickSetNullableJson(np, m, "empty");
  EXPECT_FALSE(np);
  dbutil::QuickSetJson(np, m, "obj");
  ASSERT_TRUE(np);
  EXPECT_EQ(np->Size, 3);
  Opts kept{"blue", 1};
  dbutil::QuickSetJson(kept, m, "bad");
  EXPECT_EQ(kept.Color, "blue");
  std::vector<std::string> arr{"old"};
  // Empty text stands for "[]", which decodes and so replaces the old element; it is not treated
  // like a missing column.
  dbutil::QuickSetJsonArr(arr, m, "empty");
  EXPECT_TRUE(arr.empty());
  // JSON is accepted from a blob as well as from text, because both are viewed as characters
  // before decoding.
  dbutil::QuickSetJsonArr(arr, m, "arrb");
  EXPECT_EQ(arr, std::vector<std::string>{"q"});

  Opts scanned;
  // Unlike the Quick setters, the scan adapter reports a kind it cannot take. Empty text still
  // counts as "{}", while an array fails to decode into a record.
  errs::Error e = dbutil::QuickScanJson(scanned, sqldb::Value{int64_t{5}});
  ASSERT_TRUE(e);
  EXPECT_EQ(e.message().rfind("cannot scan 'int64' into '", 0), 0u) << e.message();
  EXPECT_FALSE(dbutil::QuickScanJson(scanned, sqldb::Value{std::string("")}));
  EXPECT_TRUE(dbutil::QuickScanJson(scanned, sqldb::Value{std::string("[1]")}));
}

TEST(DbutilCodecs, WriteSide) {
  std::shared_ptr<Opts> none;
  EXPECT_EQ(dbutil::QuickJson(none), "{}");
  EXPECT_EQ(dbutil::QuickNullableJson(none), "null");
  std::optional<std::vector<std::string>> nolist;
  EXPECT_EQ(dbutil::QuickJsonArr(nolist), "[]");
  EXPECT_EQ(dbutil::QuickJsonArr(std::vector<std::string>{"a<b"}), "[\"a\\u003cb\"]");
  EXPECT_EQ(dbutil::QuickJson(Opts{"red", 0}), "{\"color\":\"red\"}");
  EXPECT_EQ(dbutil::QuickJsonBytes(none), (sqldb::Bytes{'{', '}'}));
  EXPECT_TRUE(dbutil::CheckNil(none));
  EXPECT_TRUE(dbutil::CheckNil(static_cast<const int*>(nullptr)));
  // Zero and empty text are values, not absence; only pointers, optionals and functions can be
  // nil.
  EXPECT_FALSE(dbutil::CheckNil(0));
  EXPECT_FALSE(dbutil::CheckNil(std::string()));
  auto v = dbutil::QuickValueJson(none);
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(std::get<std::string>(*v), "{}");
}

TEST_F(DbutilTest, FieldTableMappingRoundTrip) {
  Mapped rec;
  rec.RecId = "r1";
  rec.Ts = 1700000000000;
  rec.Num = 3;
  rec.On = true;
  // The bytes 0 and 255 would not survive handling as terminated or UTF-8 text, so they check that
  // the blob passes unchanged.
  rec.Key = {0, 255};
  rec.Vars = {{"a", "b"}};
  rec.Secret = "hidden";
  auto m = dbutil::ToDBMap(rec, false);
  ASSERT_TRUE(m.has_value());
  std::vector<std::string> cols;
  for (const auto& [k, v] : *m) cols.push_back(k);
  // Declaration order, with "opts" in place of "opt" and no "secret", since a member without a
  // column is skipped.
  EXPECT_EQ(cols, (std::vector<std::string>{"recid", "ts", "num", "on", "key", "opts", "vars", "tags"}));
  EXPECT_EQ(std::get<std::string>(*m->find("opts")), "{}");  // a missing record is written as {}
  EXPECT_EQ(std::get<std::string>(*m->find("tags")), "[]");
  EXPECT_EQ(std::get<std::string>(*m->find("vars")), "{\"a\":\"b\"}");
  EXPECT_EQ(std::get<sqldb::Bytes>(*m->find("key")), (sqldb::Bytes{0, 255}));
  EXPECT_FALSE(dbutil::ToDBMap(static_cast<const Mapped*>(nullptr), false).has_value());
  auto mb = dbutil::ToDBMap(rec, true);
  EXPECT_TRUE(std::holds_alternative<sqldb::Bytes>(*mb->find("opts")));

  ASSERT_FALSE(dbutil::WithTx(ctx::Context(), [&](txgate::TxGate* tx) {
    sqldb::Row r = *m;
    // Copies the value under the table's column name before the old entry is erased, so that the
    // named parameter :on_ finds it.
    r.set("on_", *r.find("on"));
    r.erase("on");
    tx->NamedExec("INSERT INTO m VALUES (:recid, :ts, :num, :on_, :key, :opts, :vars, :tags)", r);
    return errs::Error();
  }));
  auto [got, err] = dbutil::WithTxRtn(ctx::Context(), [](txgate::TxGate* tx) {
    // The alias restores the name "on" that the field table looks up; without it On would silently
    // keep its default of false.
    return std::pair(dbutil::GetMappable<Mapped>(tx, "SELECT recid, ts, num, on_ AS \"on\", key, opts, vars, tags FROM m"),
                     errs::Error());
  });
  ASSERT_FALSE(err) << err.message();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->RecId, "r1");
  EXPECT_EQ(got->Ts, rec.Ts);
  EXPECT_EQ(got->Num, 3);
  EXPECT_TRUE(got->On);
  EXPECT_EQ(got->Key, rec.Key);
  ASSERT_TRUE(got->Opt);  // "{}" reads back as an empty record, not a missing one
  EXPECT_EQ(got->Vars, rec.Vars);
  EXPECT_TRUE(got->Tags.empty());
  EXPECT_EQ(got->Secret, "");

  Mapped* nil = nullptr;
  // A null target is a programming error and throws, whereas a null source to ToDBMap just gives
  // no map.
  EXPECT_THROW((void)dbutil::FromDBMap(nil, *m), std::logic_error);
}

// A reference marked kNoneWhenEmpty reads as no record from an object column without members
// (its default "{}"), and as a record from any object with one.
TEST(DbutilCodecs, NoneWhenEmptyReference) {
  struct Rec {
    std::shared_ptr<Opts> Opt;
    void UseDBMap() {}
    static constexpr auto Fields() {
      return std::make_tuple(fields::Field("opt", &Rec::Opt, fields::kOpt | fields::kNoneWhenEmpty));
    }
  };
  struct Case {
    std::string text;
    bool present;
  };
  // Presence depends on whether the object has a member, not on its value: {"size":0} gives a
  // record although it equals a default one. Empty text is first read as "{}", and white space is
  // ignored by parsing.
  const std::vector<Case> cases = {
      {"{}", false}, {" { } ", false}, {"", false}, {"{\"color\":\"\"}", true}, {"{\"size\":0}", true},
  };
  for (const auto& tc : cases) {
    Rec r;
    r.Opt = std::make_shared<Opts>();  // a read replaces what the member held
    ASSERT_FALSE(dbutil::FromDBMap(r, sqldb::Row{{"opt", tc.text}})) << tc.text;
    EXPECT_EQ(static_cast<bool>(r.Opt), tc.present) << tc.text;
    // Starts without a record, so the "true" cases show that decoding creates one; the same text
    // is given as a blob this time.
    Rec b;
    ASSERT_FALSE(dbutil::FromDBMap(b, sqldb::Row{{"opt", dbutil::detail::to_bytes(tc.text)}})) << tc.text;
    EXPECT_EQ(static_cast<bool>(b.Opt), tc.present) << "as bytes: " << tc.text;
  }
}

TEST_F(DbutilTest, GenericReadersAndKeyMaps) {
  ASSERT_FALSE(dbutil::WithTx(ctx::Context(), [](txgate::TxGate* tx) {
    // Table k has no primary key, so "a" can appear twice, which the key map needs for its
    // duplicate case.
    tx->Exec("INSERT INTO k VALUES ('a', 1), ('b', 2), ('a', 3)");
    return errs::Error();
  }));
  auto [list, err] = dbutil::WithTxRtn(ctx::Context(), [](txgate::TxGate* tx) {
    // A query without a match gives null and leaves the transaction usable, as the select after it
    // shows.
    auto none = dbutil::GetMapGen<Keyed>(tx, "SELECT * FROM k WHERE id = ?", "zz");
    EXPECT_FALSE(none);
    // Insertion order is requested explicitly because MakeGenMap lets the last record win: 'a'
    // must arrive as 1 and then as 3.
    return std::pair(dbutil::SelectMapsGen<Keyed>(tx, "SELECT * FROM k ORDER BY rowid"), errs::Error());
  });
  ASSERT_FALSE(err);
  ASSERT_EQ(list.size(), 3u);
  auto byKey = dbutil::MakeGenMap(list);
  EXPECT_EQ(byKey.size(), 2u);
  EXPECT_EQ(byKey["a"]->Val, 3);  // the later record wins
  // An empty row is turned away before Keyed::FromMap is called, which would have accepted it.
  EXPECT_FALSE(dbutil::FromMap<Keyed>(sqldb::Row{}));
}

}  // namespace
