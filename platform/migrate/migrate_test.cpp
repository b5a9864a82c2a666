#include "platform/migrate/migrate.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <filesystem>

#include "platform/proc/proc.h"
#include "tests/support/poll.h"
#include "tests/support/tempdir.h"

namespace fs = std::filesystem;

namespace {

const std::vector<migrate::File> kFiles = {
    {"000001_a.up.sql", "CREATE TABLE a (x int);"},
    {"000001_a.down.sql", "DROP TABLE a;"},
    {"000002_b.up.sql", "CREATE TABLE b (y int);\nINSERT INTO a VALUES (1);"},
    {"000002_b.down.sql", "DROP TABLE b;"},
    {"000003_c.up.sql", "ALTER TABLE a ADD COLUMN z int NOT NULL DEFAULT 0;"},
    {"000003_c.down.sql", "-- cannot be undone\nSELECT no_such_column FROM a;"},
    {"000004_d.up.sql", "CREATE TABLE d (w int);\nINSERT INTO nowhere VALUES (1);"},
    {"000004_d.down.sql", "DROP TABLE d;"},
};

class MigrateTest : public ::testing::Test {
 protected:

  std::unique_ptr<migrate::Migrate> make() {
    auto m = migrate::Migrate::New(kFiles, path_);
    EXPECT_TRUE(m.ok()) << m.error().message();
    return std::move(m).value();
  }
  bool has_table(const std::string& t) {
    auto db = sqldb::DB::Open({path_, false, false, 5000});
    auto tx = db->Begin(ctx::Context());
    int64_t n = 0;
    EXPECT_FALSE(sqldb::Get(**tx, n, "SELECT count(*) FROM sqlite_master WHERE name = ?", {sqldb::Value{t}}));
    (void)(*tx)->Rollback();
    (void)db->Close();
    return n > 0;
  }
  testsupport::TempDir tmp_{"tarn-migrate-test"};
  std::string dir_ = tmp_.str();
  std::string path_ = dir_ + "/m.db";
};

TEST_F(MigrateTest, UpDownAndVersionRows) {
  auto m = make();
  EXPECT_TRUE(fs::exists(path_));
  auto v = m->Version();
  ASSERT_FALSE(v.ok());
  EXPECT_TRUE(errs::is(v.error(), migrate::ErrNilVersion));
  EXPECT_TRUE(errs::is(m->Down(), migrate::ErrNoChange));

  ASSERT_FALSE(m->Goto(2));
  v = m->Version();
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(v->version, 2u);
  EXPECT_FALSE(v->dirty);
  EXPECT_TRUE(has_table("b"));
  EXPECT_TRUE(errs::is(m->Goto(2), migrate::ErrNoChange));

  ASSERT_FALSE(m->Goto(1));
  EXPECT_FALSE(has_table("b"));
  EXPECT_EQ(m->Version()->version, 1u);
  ASSERT_FALSE(m->Down());
  EXPECT_FALSE(has_table("a"));
  EXPECT_TRUE(errs::is(m->Version().error(), migrate::ErrNilVersion));

  errs::Error e = m->Goto(9);
  ASSERT_TRUE(e);
  EXPECT_EQ(e.message(), "no migration found for version 9");
}

// A file runs in one transaction with its version: a failure leaves the last good version,
// clean, and the runner can carry on from it.
TEST_F(MigrateTest, FailedUpFileLeavesTheLastVersionClean) {
  auto m = make();
  errs::Error e = m->Up();
  ASSERT_TRUE(e);
  EXPECT_NE(e.message().find("000004_d.up.sql"), std::string::npos) << e.message();
  auto v = m->Version();
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(v->version, 3u);
  EXPECT_FALSE(v->dirty);
  EXPECT_FALSE(has_table("d"));  // the file's statements rolled back with the version change
  EXPECT_TRUE(has_table("b"));
  // Not refused as dirty: the next run tries the same file again.
  e = m->Up();
  ASSERT_TRUE(e);
  EXPECT_NE(e.message().find("000004_d.up.sql"), std::string::npos) << e.message();
}

TEST_F(MigrateTest, FailedDownFileLeavesTheVersionItStartedFrom) {
  auto m = make();
  ASSERT_FALSE(m->Goto(3));
  errs::Error e = m->Down();
  ASSERT_TRUE(e);
  EXPECT_NE(e.message().find("no such column: no_such_column"), std::string::npos) << e.message();
  auto v = m->Version();
  EXPECT_EQ(v->version, 3u);
  EXPECT_FALSE(v->dirty);
  // A second runner on the same file sees the same state.
  auto m2 = make();
  EXPECT_EQ(m2->Version()->version, 3u);
  EXPECT_FALSE(m2->Version()->dirty);
}

// A dirty flag left by an older runner (which set it in a transaction of its own before running
// a file) is still refused: nothing can tell how much of that file ran.
TEST_F(MigrateTest, DirtyVersionFromAnOlderRunnerIsRefused) {
  auto m = make();
  ASSERT_FALSE(m->Goto(2));
  {
    auto db = sqldb::DB::Open({path_, false, false, 5000});
    auto tx = db->Begin(ctx::Context());
    ASSERT_TRUE(tx.ok());
    ASSERT_FALSE((*tx)->ExecScript("UPDATE schema_migrations SET version = 3, dirty = 1"));
    ASSERT_FALSE((*tx)->Commit());
    (void)db->Close();
  }
  for (uint64_t target : {1, 4}) {
    errs::Error e = m->Goto(target);
    ASSERT_TRUE(e);
    EXPECT_EQ(e.message(), "Dirty database version 3. Fix and force version.");
  }
  EXPECT_TRUE(m->Down());
  EXPECT_TRUE(m->Version()->dirty);
}

// Statements that would end the file's transaction, or act outside it, are refused before they
// run: the file fails whole, and what came before them in the file is rolled back too.
TEST_F(MigrateTest, FilesCannotLeaveTheirTransaction) {
  const char* bodies[] = {
      "CREATE TABLE e (x int); COMMIT;",
      "CREATE TABLE e (x int); END TRANSACTION; CREATE TABLE f (y int);",
      "COMMIT; BEGIN; CREATE TABLE e (x int);",
      "CREATE TABLE e (x int); ROLLBACK;",
      "SAVEPOINT s; CREATE TABLE e (x int); RELEASE s;",
      "CREATE TABLE e (x int); PRAGMA foreign_keys = OFF;",
      "CREATE TABLE e (x int); PRAGMA journal_mode = DELETE;",
      "CREATE TABLE e (x int); ATTACH DATABASE ':memory:' AS other;",
      "CREATE TABLE e (x int); VACUUM;",
  };
  for (const char* body : bodies) {
    std::vector<migrate::File> files = {{"000001_a.up.sql", "CREATE TABLE a (x int);"},
                                        {"000002_e.up.sql", body}};
    auto made = migrate::Migrate::New(files, path_);
    ASSERT_TRUE(made.ok()) << made.error().message();
    auto& m = *made;
    errs::Error e = m->Up();
    ASSERT_TRUE(e) << body;
    EXPECT_NE(e.message().find("migration 000002_e.up.sql failed: "), std::string::npos) << e.message();
    auto v = m->Version();
    ASSERT_TRUE(v.ok()) << body;
    EXPECT_EQ(v->version, 1u) << body;
    EXPECT_FALSE(v->dirty) << body;
    EXPECT_FALSE(has_table("e")) << body;
    EXPECT_FALSE(has_table("f")) << body;
    EXPECT_TRUE(has_table("a")) << body;
    m.reset();
    fs::remove(path_);
  }
  // Reading a pragma is fine.
  std::vector<migrate::File> files = {{"000001_a.up.sql", "PRAGMA user_version; CREATE TABLE a (x int);"}};
  auto m = migrate::Migrate::New(files, path_);
  ASSERT_TRUE(m.ok());
  EXPECT_FALSE((*m)->Up());
}

// Files whose third one never finishes on its own (a count over an endless series), so a process
// running them can be killed inside that file, and the same set with a third file that does.
std::vector<migrate::File> StallingFiles(bool stall) {
  return {{"000001_a.up.sql", "CREATE TABLE a (x int);"},
          {"000002_b.up.sql", "CREATE TABLE b (x int);"},
          {"000003_c.up.sql",
           stall ? "CREATE TABLE c (x int);\n"
                   "INSERT INTO c SELECT count(*) FROM (WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n) "
                   "SELECT i FROM n);"
                 : "CREATE TABLE c (x int);"},
          {"000004_d.up.sql", "CREATE TABLE d (x int);"}};
}

// The child of the test below: runs the stalling files on the file it is given.
TEST(MigrateChild, RunStallingFiles) {
  const char* path = getenv("TARN_MIGRATE_CHILD_DB");
  if (!path) GTEST_SKIP() << "runs only as the child process of MigrateTest.KilledInsideAFile";
  auto m = migrate::Migrate::New(StallingFiles(true), path);
  ASSERT_TRUE(m.ok()) << m.error().message();
  (void)(*m)->Up();
}

// A process killed inside a file (its statements written to the journal, not committed) leaves
// the version before that file, clean; the next run carries on from there.
TEST_F(MigrateTest, KilledInsideAFileLeavesTheLastVersionClean) {
  char self[PATH_MAX] = {};
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(n, 0);
  proc::Cmd child(self, {self, "--gtest_filter=MigrateChild.RunStallingFiles"});
  std::vector<std::string> env;
  for (char** e = environ; *e; e++) env.emplace_back(*e);
  env.push_back("TARN_MIGRATE_CHILD_DB=" + path_);
  child.Env = env;
  ASSERT_FALSE(child.Start());

  // Inside file 3: versions 1 and 2 are done, and its statements have begun writing.
  auto watch = sqldb::DB::Open({path_, false, false, 0});
  std::string seen;
  bool inside = testsupport::PollUntil([&] {
    if (child.Status() || !fs::exists(path_ + "-journal")) return false;
    auto tx = watch->Begin(ctx::Context());
    if (!tx.ok()) return false;
    errs::Error e = sqldb::Get(**tx, seen, "SELECT version || ',' || dirty FROM schema_migrations");
    (void)(*tx)->Rollback();
    return !e && seen != "1,0";
  });
  (void)watch->Close();
  ASSERT_TRUE(inside) << seen;
  ASSERT_FALSE(child.Signal(SIGKILL));
  auto st = child.Wait();
  ASSERT_TRUE(st.ok());
  EXPECT_FALSE(st->exited);

  auto m = migrate::Migrate::New(StallingFiles(false), path_);
  ASSERT_TRUE(m.ok()) << m.error().message();
  auto v = (*m)->Version();
  ASSERT_TRUE(v.ok()) << v.error().message();
  EXPECT_EQ(v->version, 2u);
  EXPECT_FALSE(v->dirty);
  EXPECT_FALSE(has_table("c"));
  ASSERT_FALSE((*m)->Up());
  v = (*m)->Version();
  EXPECT_EQ(v->version, 4u);
  EXPECT_FALSE(v->dirty);
  for (const char* t : {"a", "b", "c", "d"}) EXPECT_TRUE(has_table(t)) << t;
}

TEST(MigrateNames, BadFileNamesAreRefused) {
  for (const char* name : {"1.up.sql", "x_a.up.sql", "000001_a.sideways.sql", "000000_a.up.sql"}) {
    auto m = migrate::Migrate::New({{name, "SELECT 1;"}}, "/nonexistent/never.db");
    EXPECT_FALSE(m.ok()) << name;
  }
}

}  // namespace
