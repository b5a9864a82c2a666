/*
 * Exercises the sqldb layer against real SQLite files: typed reads, record mapping, transaction
 * endings, closing, damage checks and change stamps. Fixture tests start from a fresh file holding
 * an empty table t, and most follow the same path: begin a transaction, write, end it, then look
 * again through a new transaction to see what stayed. Error results convert to true when something
 * failed, so ASSERT_FALSE around a call means it succeeded. The scan test at the end of the first
 * namespace needs no database and calls the value conversions directly.
 */
#include "platform/sqldb/sqldb.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "tests/support/dbdamage.h"
#include "tests/support/poll.h"
#include "tests/support/tempdir.h"

namespace fs = std::filesystem;

namespace {

// Has one member for each column of t, so a whole row can be selected into it. Fields() supplies
// the column names used to fill it and to resolve named parameters such as :count, so those names
// must stay equal to the ones in the CREATE TABLE.
struct Rec {
  std::string Name;
  int64_t Count = 0;
  bool Flag = false;
  std::optional<std::string> Note;
  std::map<std::string, std::string> Vars;
  std::vector<std::string> Tags;
  sqldb::Bytes Data;
  static constexpr auto Fields() {
    return std::make_tuple(fields::Field("name", &Rec::Name),
                           fields::Field("count", &Rec::Count),
                           fields::Field("flag", &Rec::Flag),
                           fields::Field("note", &Rec::Note),
                           fields::Field("vars", &Rec::Vars),
                           fields::Field("tags", &Rec::Tags),
                           fields::Field("data", &Rec::Data));
  }
};

class SqldbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = tmp_.str();
    db_ = sqldb::DB::Open({dir_ + "/t.db", true, true, 5000});
    run("CREATE TABLE t (name varchar(20) PRIMARY KEY, count bigint NOT NULL, flag boolean NOT NULL, "
        "note text, vars json NOT NULL DEFAULT '{}', tags json NOT NULL DEFAULT '[]', data blob NOT NULL DEFAULT x'')");
  }
  void TearDown() override {
    (void)db_->Close();
  }
  // Runs a script in its own committed transaction. An ASSERT failure here returns from this
  // helper only, so the calling test carries on after it. ASSERT macros also need a void function,
  // which is why begin() uses EXPECT instead.
  void run(const std::string& sql) {
    auto tx = db_->Begin(ctx::Context());
    ASSERT_TRUE(tx.ok()) << tx.error().message();
    ASSERT_FALSE((*tx)->ExecScript(sql));
    ASSERT_FALSE((*tx)->Commit());
  }
  std::unique_ptr<sqldb::Tx> begin(const ctx::Context& c = ctx::Context()) {
    auto tx = db_->Begin(c);
    EXPECT_TRUE(tx.ok()) << tx.error().message();
    return std::move(tx).value();
  }
  // Reads in a transaction of its own, so tests end theirs first and the result shows what was
  // committed. Starting at -1 keeps a failed query from looking like an empty table.
  int64_t count() {
    auto tx = begin();
    int64_t n = -1;
    EXPECT_FALSE(sqldb::Get(*tx, n, "SELECT count(*) FROM t"));
    (void)tx->Rollback();
    return n;
  }

  // Declared before db_, so it is destroyed after the fixture has released its database handle.
  testsupport::TempDir tmp_{"tarn-sqldb-test"};
  std::string dir_;
  std::shared_ptr<sqldb::DB> db_;
};

TEST_F(SqldbTest, ValuesByDeclaredTypeAndRecordsByLowerCasedName) {
  auto tx = begin();
  // Leaves out vars, which takes its column default '{}'. The zero byte inside the data value
  // shows that bytes are kept by length and not cut at a terminator.
  ASSERT_TRUE(tx->ExecV("INSERT INTO t (name, count, flag, note, tags, data) VALUES (?, ?, ?, ?, ?, ?)", "a", 5, true,
                        nullptr, "[\"x\",\"y\"]", sqldb::Bytes{1, 2, 0, 3})
                  .ok());
  Rec r;
  r.Name = "b";
  r.Count = -7;
  r.Note = "hi";
  r.Vars = {{"k", "v"}};
  // Tags and data are not in the statement, so row "b" gets the column defaults even though the
  // record has those members.
  ASSERT_TRUE(tx->NamedExec("INSERT INTO t (name, count, flag, note, vars) VALUES (:name, :count, :flag, :note, :vars)", r)
                  .ok());
  // Row 0 is "a" because of the ORDER BY. Its count of 5 gives f = 5.5, and flag + 0 turns the
  // boolean column into a plain expression, which arrives as the integer 1.
  auto rs = tx->Query("SELECT name, count, flag, note, data, count + 0.5 AS f, flag + 0 AS n FROM t ORDER BY name");
  ASSERT_TRUE(rs.ok()) << rs.error().message();
  ASSERT_EQ(rs->rows.size(), 2u);
  auto m = rs->map(0);
  EXPECT_EQ(std::get<std::string>(*m.find("name")), "a");
  EXPECT_EQ(std::get<int64_t>(*m.find("count")), 5);
  EXPECT_EQ(std::get<bool>(*m.find("flag")), true);  // declared boolean
  EXPECT_TRUE(sqldb::IsNull(*m.find("note")));
  EXPECT_EQ(std::get<sqldb::Bytes>(*m.find("data")), (sqldb::Bytes{1, 2, 0, 3}));
  EXPECT_EQ(std::get<double>(*m.find("f")), 5.5);
  EXPECT_EQ(std::get<int64_t>(*m.find("n")), 1);  // an expression has no declared type

  std::vector<Rec> recs;
  ASSERT_FALSE(sqldb::Select(*tx, recs, "SELECT name, count, flag, note, vars, tags, data FROM t ORDER BY name"));
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[0].Tags, (std::vector<std::string>{"x", "y"}));
  EXPECT_FALSE(recs[0].Note.has_value());
  EXPECT_EQ(recs[1].Count, -7);
  EXPECT_EQ(recs[1].Note.value_or(""), "hi");
  EXPECT_EQ(recs[1].Vars.at("k"), "v");
  EXPECT_FALSE(recs[1].Flag);

  // A column without a member is an error; so is a missing named parameter.
  Rec one;
  errs::Error e = sqldb::Get(*tx, one, "SELECT name, 1 AS extra FROM t");
  ASSERT_TRUE(e);
  EXPECT_NE(e.message().find("missing destination name extra"), std::string::npos) << e.message();
  // The row offers only count, so :nope cannot be resolved. These rejected calls leave the
  // transaction usable: the commit below still succeeds with both rows.
  auto bad = tx->NamedExec("UPDATE t SET count = :nope", sqldb::Row{{"count", int64_t{1}}});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "could not find name nope in map");
  // No row.
  std::string s;
  EXPECT_TRUE(errs::is(sqldb::Get(*tx, s, "SELECT name FROM t WHERE name = ?", {sqldb::Value{std::string("zz")}}),
                       sqldb::ErrNoRows));
  ASSERT_FALSE(tx->Commit());
  EXPECT_EQ(count(), 2);
}

TEST_F(SqldbTest, ParameterCountAndStatementReuse) {
  auto tx = begin();
  // Two values for three placeholders must be refused before anything is stored.
  auto r = tx->ExecV("INSERT INTO t (name, count, flag) VALUES (?, ?, ?)", "a", 1);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "sql: expected 3 arguments, got 2");
  // The cached statement is reused with fresh bindings each time.
  for (int i = 0; i < 50; i++) {
    // Names n0 to n49 are distinct, so a binding left over from the previous pass would violate
    // the primary key or spoil the sum.
    ASSERT_TRUE(tx->ExecV("INSERT INTO t (name, count, flag) VALUES (?, ?, ?)", "n" + std::to_string(i), i, i % 2).ok());
  }
  int64_t sum = 0;
  ASSERT_FALSE(sqldb::Get(*tx, sum, "SELECT sum(count) FROM t"));
  // 0 + 1 + ... + 49 = 1225; a row stored by the rejected insert with count 1 would make it 1226.
  EXPECT_EQ(sum, 49 * 50 / 2);
  // Exec takes a single statement; scripts with several go through ExecScript, as in run().
  auto multi = tx->Exec("SELECT 1; SELECT 2");
  EXPECT_FALSE(multi.ok());
  (void)tx->Rollback();
  EXPECT_EQ(count(), 0);
}

TEST_F(SqldbTest, CancelledContextRollsBack) {
  auto [c, cancel] = ctx::WithCancel(ctx::Context());
  auto tx = begin(c);
  ASSERT_TRUE(tx->ExecV("INSERT INTO t (name, count, flag) VALUES ('a', 1, 0)").ok());
  // Cancelling after a successful insert means there is work to undo: Commit must report the
  // cancellation and the row must be gone.
  cancel();
  errs::Error e = tx->Commit();
  ASSERT_TRUE(e);
  EXPECT_TRUE(errs::is(e, ctx::Canceled));
  EXPECT_EQ(count(), 0);
}

TEST_F(SqldbTest, FailedCommitIsRolledBackAndTheConnectionStaysUsable) {
  (void)db_->Close();
  // Reopens the same file, so t from SetUp is still there. SQLite's foreign key enforcement is a
  // setting of the connection, not of the file, so it is given when opening.
  db_ = sqldb::DB::Open({dir_ + "/t.db", true, true, 5000, "PRAGMA foreign_keys = ON"});
  // A deferred constraint is checked at commit, so the insert of the orphan 99 succeeds and Commit
  // is the call that fails. SQLite keeps the transaction open after such a failure, so without a
  // rollback the next BEGIN on that connection would be refused.
  run("CREATE TABLE parent (id int PRIMARY KEY); "
      "CREATE TABLE child (pid int REFERENCES parent(id) DEFERRABLE INITIALLY DEFERRED)");
  {
    auto tx = begin();
    ASSERT_TRUE(tx->ExecV("INSERT INTO t (name, count, flag) VALUES ('a', 1, 0)").ok());
    ASSERT_TRUE(tx->ExecV("INSERT INTO child (pid) VALUES (99)").ok());
    errs::Error e = tx->Commit();
    ASSERT_TRUE(e);
    EXPECT_NE(e.message().find("FOREIGN KEY"), std::string::npos) << e.message();
  }
  // Nothing of the failed transaction stayed, and a new one begins at once.
  EXPECT_EQ(count(), 0);
  auto tx = begin();
  ASSERT_TRUE(tx->ExecV("INSERT INTO t (name, count, flag) VALUES ('b', 1, 0)").ok());
  ASSERT_FALSE(tx->Commit());
  EXPECT_EQ(count(), 1);
}

TEST_F(SqldbTest, CloseWaitsForTheRunningTransaction) {
  auto tx = begin();
  ASSERT_TRUE(tx->ExecV("INSERT INTO t (name, count, flag) VALUES ('a', 1, 0)").ok());
  std::atomic<bool> closed{false};
  std::thread closer([&] {
    (void)db_->Close();
    closed = true;
  });
  // Once Close has begun, a new transaction fails at once (a context that has already ended
  // waits for nothing); Close itself cannot finish while the transaction runs, and the commit
  // still succeeds.
  auto [ended, cancel] = ctx::WithCancel(ctx::Context());
  cancel();
  const ctx::Context& endedCtx = ended;  // a lambda cannot capture a structured binding under clang
  // The closer thread may not have run yet, so this polls. Only ErrClosed ends the wait; a failure
  // caused by the ended context alone keeps it going.
  ASSERT_TRUE(testsupport::PollUntil([&] {
    auto r = db_->Begin(endedCtx);
    return !r.ok() && errs::is(r.error(), sqldb::ErrClosed);
  }));
  EXPECT_FALSE(closed.load());
  ASSERT_FALSE(tx->Commit());
  // Close can return now that the transaction has ended; joining first makes the following check
  // of closed certain.
  closer.join();
  EXPECT_TRUE(closed.load());
  auto again = db_->Begin(ctx::Context());
  ASSERT_FALSE(again.ok());
  EXPECT_TRUE(errs::is(again.error(), sqldb::ErrClosed));
  // The data was committed to the file.
  auto db2 = sqldb::DB::Open({dir_ + "/t.db", false, false, 5000});
  auto tx2 = db2->Begin(ctx::Context());
  ASSERT_TRUE(tx2.ok());
  int64_t n = 0;
  ASSERT_FALSE(sqldb::Get(**tx2, n, "SELECT count(*) FROM t"));
  EXPECT_EQ(n, 1);
  (void)(*tx2)->Rollback();
  (void)db2->Close();
}

TEST_F(SqldbTest, DatabaseDescriptorsAreCloseOnExec) {
  auto tx = begin();
  // The open write transaction keeps the database and its log open while the descriptors are
  // listed.
  ASSERT_TRUE(tx->ExecV("INSERT INTO t (name, count, flag) VALUES ('a', 1, 0)").ok());
  int checked = 0;
  for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    auto target = fs::read_symlink(e.path(), ec);
    // rfind from position 0 is a prefix test: only descriptors whose target lies under the test
    // directory count. Entries whose link cannot be read are skipped.
    if (ec || target.string().rfind(dir_, 0) != 0) continue;
    int fd = std::stoi(e.path().filename().string());
    EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC) << target;
    checked++;
  }
  // Without this the loop could match nothing and the test would still pass.
  EXPECT_GE(checked, 2);  // the database and its log
  (void)tx->Rollback();
}

// Damage is reported as damage: SQLite's own codes for a malformed file or a file that is not a
// database, and a check of the file that sees through an "out of memory" answer.
TEST_F(SqldbTest, DamagedFilesAreRecognised) {
  const std::string good = dir_ + "/good.db";
  {
    auto db = sqldb::DB::Open({good, false, true, 5000});
    auto tx = db->Begin(ctx::Context());
    ASSERT_TRUE(tx.ok());
    // Each table and the automatic index of its varchar primary key has its own root page, so 60
    // rounds give over 120 pages to damage.
    for (int i = 0; i < 60; i++) {
      ASSERT_FALSE((*tx)->ExecScript(errs::sprintf(
          "CREATE TABLE table_with_a_long_name_%d (id varchar(36) PRIMARY KEY, value text NOT NULL DEFAULT '', "
          "other json NOT NULL DEFAULT '{}'); INSERT INTO table_with_a_long_name_%d VALUES ('a%d', 'x', '{}');",
          i, i, i)));
    }
    ASSERT_FALSE((*tx)->Commit());
    // Closed before the checks because copy_file below takes the main file alone, without any log.
    ASSERT_FALSE(db->Close());
  }
  EXPECT_FALSE(sqldb::CheckIntegrity(good));

  // Missing: no verdict, and nothing is created.
  EXPECT_FALSE(sqldb::CheckIntegrity(dir_ + "/missing.db"));
  EXPECT_FALSE(fs::exists(dir_ + "/missing.db"));

  // Not a database at all.
  const std::string junk = dir_ + "/junk.db";
  testsupport::WriteFile(junk, std::string(8192, 'j'));
  errs::Error e = sqldb::CheckIntegrity(junk);
  ASSERT_TRUE(e);
  EXPECT_TRUE(errs::is(e, sqldb::ErrCorrupt)) << e.message();
  {
    auto db = sqldb::DB::Open({junk, false, false, 5000});
    auto tx = db->Begin(ctx::Context());
    // The failure may surface in Begin or only in the first query; either is accepted, with the
    // same error expected.
    errs::Error qe = tx.ok() ? (*tx)->Query("SELECT count(*) FROM sqlite_master").error() : tx.error();
    ASSERT_TRUE(qe);
    EXPECT_TRUE(errs::is(qe, sqldb::ErrCorrupt)) << qe.message();
    EXPECT_EQ(qe.message(), "file is not a database");
  }

  // Pages overwritten past their headers: SQLite itself answers "out of memory" here.
  const std::string damaged = dir_ + "/damaged.db";
  fs::copy_file(good, damaged);
  ASSERT_GT(testsupport::DamageDBPages(damaged), 1u);
  e = sqldb::CheckIntegrity(damaged);
  ASSERT_TRUE(e);
  EXPECT_TRUE(errs::is(e, sqldb::ErrCorrupt)) << e.message();
}

TEST(SqldbScan, Conversions) {
  std::string s;
  EXPECT_FALSE(sqldb::ScanInto(sqldb::Value{int64_t{42}}, s));
  EXPECT_EQ(s, "42");
  int64_t i = 0;
  EXPECT_FALSE(sqldb::ScanInto(sqldb::Value{std::string("17")}, i));
  EXPECT_EQ(i, 17);
  // The whole text must be a number, and NULL has no place in a plain integer.
  EXPECT_TRUE(sqldb::ScanInto(sqldb::Value{std::string("17a")}, i));
  EXPECT_TRUE(sqldb::ScanInto(sqldb::Value{}, i));
  bool b = false;
  EXPECT_FALSE(sqldb::ScanInto(sqldb::Value{int64_t{1}}, b));
  EXPECT_TRUE(b);
  EXPECT_TRUE(sqldb::ScanInto(sqldb::Value{int64_t{2}}, b));
  // Starts with a value so that the reset by NULL is visible.
  std::optional<int64_t> o = 5;
  EXPECT_FALSE(sqldb::ScanInto(sqldb::Value{}, o));
  EXPECT_FALSE(o.has_value());
  int small = 0;
  // 2^40 narrowed to a 32-bit int becomes 0, which differs from the original when widened again,
  // so the scan reports it as out of range.
  EXPECT_TRUE(sqldb::ScanInto(sqldb::Value{int64_t{1} << 40}, small));
  // a negative number has no unsigned value, also at full width
  uint64_t u = 0;
  // Casting -1 to uint64_t and back yields -1 again, so the round trip alone would accept it; the
  // separate sign check refuses it. The error returns before the assignment, so u stays 0.
  EXPECT_TRUE(sqldb::ScanInto(sqldb::Value{int64_t{-1}}, u));
  EXPECT_EQ(u, 0u);
  EXPECT_FALSE(sqldb::ScanInto(sqldb::Value{int64_t{7}}, u));
  EXPECT_EQ(u, 7u);
}

}  // namespace

namespace {

// The stamp moves with every written row, rolled back or not, and with every new connection;
// reads leave it alone.
TEST_F(SqldbTest, ChangeStampMovesWithWritesAndConnections) {
  auto st0 = db_->ChangeStamp();
  // SetUp already ran a transaction, so a connection exists and its number is not zero.
  EXPECT_NE(st0.conn, 0u);
  auto tx = begin();
  ASSERT_TRUE(tx->Query("SELECT count(*) FROM t").ok());
  ASSERT_FALSE(tx->Commit());
  EXPECT_EQ(db_->ChangeStamp(), st0);

  tx = begin();
  ASSERT_TRUE(tx->Exec("INSERT INTO t (name, count, flag) VALUES ('a', 1, 0)").ok());
  auto st1 = db_->ChangeStamp();
  EXPECT_NE(st1, st0);  // seen before the commit
  ASSERT_FALSE(tx->Rollback());
  // Rolling back does not restore the earlier stamp, so a changed stamp does not prove that
  // committed data changed.
  EXPECT_EQ(db_->ChangeStamp(), st1);

  auto other = sqldb::DB::Open({dir_ + "/t.db", true, true, 5000});
  EXPECT_EQ(other->ChangeStamp().conn, 0u);  // no connection yet
  auto otx = other->Begin(ctx::Context());
  ASSERT_TRUE(otx.ok());
  ASSERT_FALSE((*otx)->Commit());
  // Two handles on the same file carry different connection numbers, so their stamps do not
  // compare equal. Closing returns the number to 0.
  EXPECT_NE(other->ChangeStamp().conn, st1.conn);
  ASSERT_FALSE(other->Close());
  EXPECT_EQ(other->ChangeStamp().conn, 0u);
}

}  // namespace
