/*
 * Moves a SQLite store through its schema versions, from 0 to 24 and back, and checks the schema,
 * the converted rows, the moved output files, the backup copy and the error texts. Each test has
 * its own temporary home folder, brings the database to a chosen version with the db calls, seeds
 * or reads rows over separate connections, and then migrates further. Seed rows must fit the
 * schema of the version they are inserted at, so a migration call always comes before them. The
 * store's handle outlives a single test, so the fixture resets it in TearDown, and some tests also
 * reset it midway to force a new open.
 */
#include "tarnsrv/db/db.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>

#include "platform/sqldb/sqldb.h"
#include "tarnsrv/pkg/dbutil/dbutil.h"
#include "tarnsrv/pkg/vnbase/vnbase.h"
#include "tests/support/tempdir.h"
#include "tests/support/envvar.h"

namespace fs = std::filesystem;

namespace {

// A fresh home folder per test; the store's handle is closed between tests.
class DbTest : public ::testing::Test {
 protected:
  // The home folder is one level below the temporary root, so files a test puts directly under
  // root_ stay apart from the store's own. The variable is set before any call that asks dbutil
  // for a path.
  void SetUp() override {
    root_ = tmp_.str();
    home_ = root_ + "/home";
    homeVar_.emplace("ZIDIRARA_HOME", home_);
    fs::create_directories(home_);
  }
  // The handle is reset while the variable still points at this test's home, so nothing opened for
  // this home is carried into the next test.
  void TearDown() override {
    dbutil::ResetDBForTests();
    homeVar_.reset();
  }

  // Runs SQL on a connection of the test's own.
  void exec(const std::string& sql) {
    // An ASSERT in a helper returns from the helper, not from the test that called it: after a
    // failed seed the failure is recorded and the test body goes on.
    auto db = sqldb::DB::Open({dbutil::GetDBName(), false, false, 5000});
    auto tx = db->Begin(ctx::Context());
    ASSERT_TRUE(tx.ok()) << tx.error().message();
    // An errs::Error tests true when it holds an error, so ASSERT_FALSE around a call means it
    // succeeded, here and in the tests below. ExecScript takes several statements at once, which
    // the long seeds rely on.
    ASSERT_FALSE((*tx)->ExecScript(sql)) << sql;
    ASSERT_FALSE((*tx)->Commit());
    db->Close();
  }
  // Uses EXPECT because gtest's ASSERT macros cannot be used in a function that returns a value.
  // The transaction ends in a rollback, so a query leaves nothing behind, and a failed one gives
  // an empty result after its failure is recorded.
  sqldb::Rows query(const std::string& sql) {
    auto db = sqldb::DB::Open({dbutil::GetDBName(), false, false, 5000});
    auto tx = db->Begin(ctx::Context());
    EXPECT_TRUE(tx.ok());
    auto rs = (*tx)->Query(sql);
    EXPECT_TRUE(rs.ok()) << sql << ": " << rs.error().message();
    (*tx)->Rollback();
    db->Close();
    return rs.ok() ? *rs : sqldb::Rows{};
  }
  // Gives the first column of the first row as text. The two markers keep a missing row, a NULL
  // and an empty string apart, so a comparison with real text cannot pass by accident.
  std::string str(const std::string& sql) {
    auto rs = query(sql);
    if (rs.rows.empty()) return "<norow>";
    std::string s;
    // An aggregate without GROUP BY gives one row even over no input, so group_concat on an empty
    // table ends here as "<null>" and not as "<norow>", while count(*) gives "0".
    if (sqldb::IsNull(rs.rows[0][0])) return "<null>";
    sqldb::ScanInto(rs.rows[0][0], s);
    return s;
  }
  // If the version cannot be read, the fallback is 999 and dirty, so checks for a clean database
  // at a known version fail as well instead of passing on a zero value.
  migrate::VersionInfo version() {
    auto vi = db::MigrateVersion();
    EXPECT_TRUE(vi.ok()) << vi.error().message();
    return vi.ok() ? *vi : migrate::VersionInfo{999, true};
  }
  // The stream is a temporary that closes at the end of its statement, so the content is in the
  // file before the caller starts a migration that may move it.
  void write_file(const std::string& path, const std::string& content) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path) << content;
  }
  // A missing file reads as an empty string and does not throw, so a comparison with expected
  // content simply fails.
  std::string read_file(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // Members are destroyed in reverse order, so the temporary folder, declared first, is the last
  // to go.
  testsupport::TempDir tmp_{"tarn-db-test"};
  std::string root_, home_;
  std::optional<testsupport::EnvVar> homeVar_;
};

struct Col {
  std::string name, type;
  bool notnull;
  std::string dflt;  // as written in the schema; "" for none
  int pk;
};

// The schema every store operation works on (version 24).
const std::map<std::string, std::vector<Col>>& FinalSchema() {
  // Built once, on the first call. The order inside each vector matters, because columns are
  // compared by position. A default that is the empty string is written as two quotes, which
  // differs from the empty dflt that means no default. The version table and the two cmd_migrate
  // tables are listed too, because the set of tables is compared as a whole.
  static const std::map<std::string, std::vector<Col>> s = {
      {"client",
       {{"clientid", "varchar(36)", true, "", 0},
        {"userid", "varchar(36)", true, "", 0},
        {"activesessionid", "varchar(36)", true, "", 0},
        {"userpublickeybytes", "blob", true, "", 0},
        {"userprivatekeybytes", "blob", true, "", 0},
        {"winsize", "json", true, "", 0},
        {"clientopts", "json", true, "''", 0},
        {"feopts", "json", true, "'{}'", 0},
        {"cmdstoretype", "varchar(20)", false, "'session'", 0},
        {"openaiopts", "json", true, "'{}'", 0}}},
      {"session",
       {{"sessionid", "varchar(36)", false, "", 1},
        {"name", "varchar(50)", true, "", 0},
        {"sessionidx", "int", true, "", 0},
        {"activescreenid", "varchar(36)", true, "", 0},
        {"notifynum", "int", true, "", 0},
        {"archived", "boolean", true, "", 0},
        {"archivedts", "bigint", true, "", 0},
        {"sharemode", "varchar(12)", true, "", 0}}},
      {"screen",
       {{"screenid", "varchar(36)", true, "", 1},
        {"sessionid", "varchar(36)", true, "", 0},
        {"name", "varchar(50)", true, "", 0},
        {"screenidx", "int", true, "", 0},
        {"screenopts", "json", true, "", 0},
        {"ownerid", "varchar(36)", true, "", 0},
        {"sharemode", "varchar(12)", true, "", 0},
        {"curremoteownerid", "varchar(36)", true, "", 0},
        {"curremoteid", "varchar(36)", true, "", 0},
        {"curremotename", "varchar(50)", true, "", 0},
        {"nextlinenum", "int", true, "", 0},
        {"selectedline", "int", true, "", 0},
        {"anchor", "json", true, "", 0},
        {"focustype", "varchar(12)", true, "", 0},
        {"archived", "boolean", true, "", 0},
        {"archivedts", "bigint", true, "", 0},
        {"webshareopts", "json", true, "'null'", 0}}},
      {"line",
       {{"screenid", "varchar(36)", true, "", 1},
        {"userid", "varchar(36)", true, "", 0},
        {"lineid", "varchar(36)", true, "", 2},
        {"ts", "bigint", true, "", 0},
        {"linenum", "int", true, "", 0},
        {"linenumtemp", "boolean", true, "", 0},
        {"linetype", "varchar(10)", true, "", 0},
        {"linelocal", "boolean", true, "", 0},
        {"text", "text", true, "", 0},
        {"ephemeral", "boolean", true, "", 0},
        {"contentheight", "int", true, "", 0},
        {"star", "int", true, "", 0},
        {"archived", "boolean", true, "", 0},
        {"renderer", "varchar(50)", true, "", 0},
        {"linestate", "json", true, "'{}'", 0}}},
      {"cmd",
       {{"screenid", "varchar(36)", true, "", 1},
        {"lineid", "varchar(36)", true, "", 2},
        {"remoteownerid", "varchar(36)", true, "", 0},
        {"remoteid", "varchar(36)", true, "", 0},
        {"remotename", "varchar(50)", true, "", 0},
        {"cmdstr", "text", true, "", 0},
        {"rawcmdstr", "text", true, "", 0},
        {"festate", "json", true, "", 0},
        {"statebasehash", "varchar(36)", true, "", 0},
        {"statediffhasharr", "json", true, "", 0},
        {"termopts", "json", true, "", 0},
        {"origtermopts", "json", true, "", 0},
        {"status", "varchar(10)", true, "", 0},
        {"cmdpid", "int", true, "", 0},
        {"remotepid", "int", true, "", 0},
        {"donets", "bigint", true, "", 0},
        {"exitcode", "int", true, "", 0},
        {"durationms", "int", true, "", 0},
        {"rtnstate", "boolean", true, "", 0},
        {"rtnbasehash", "varchar(36)", true, "", 0},
        {"rtndiffhasharr", "json", true, "", 0},
        {"runout", "json", true, "", 0}}},
      {"history",
       {{"historyid", "varchar(36)", false, "", 1},
        {"ts", "bigint", true, "", 0},
        {"userid", "varchar(36)", true, "", 0},
        {"sessionid", "varchar(36)", true, "", 0},
        {"screenid", "varchar(36)", true, "", 0},
        {"lineid", "int", true, "", 0},
        {"remoteownerid", "varchar(36)", true, "", 0},
        {"remoteid", "varchar(36)", true, "", 0},
        {"remotename", "varchar(50)", true, "", 0},
        {"haderror", "boolean", true, "", 0},
        {"cmdstr", "text", true, "", 0},
        {"ismetacmd", "boolean", false, "", 0},
        {"incognito", "boolean", false, "", 0},
        {"linenum", "int", true, "0", 0}}},
      {"remote",
       {{"remoteid", "varchar(36)", false, "", 1},
        {"remotetype", "varchar(10)", true, "", 0},
        {"remotealias", "varchar(50)", true, "", 0},
        {"remotecanonicalname", "varchar(200)", true, "", 0},
        {"remoteuser", "varchar(50)", true, "", 0},
        {"remotehost", "varchar(200)", true, "", 0},
        {"connectmode", "varchar(20)", true, "", 0},
        {"autoinstall", "boolean", true, "", 0},
        {"sshopts", "json", true, "", 0},
        {"remoteopts", "json", true, "", 0},
        {"lastconnectts", "bigint", true, "", 0},
        {"local", "boolean", true, "", 0},
        {"archived", "boolean", true, "", 0},
        {"remoteidx", "int", true, "", 0},
        {"statevars", "json", true, "'{}'", 0},
        {"openaiopts", "json", true, "'{}'", 0}}},
      {"remote_instance",
       {{"riid", "varchar(36)", false, "", 1},
        {"name", "varchar(50)", true, "", 0},
        {"sessionid", "varchar(36)", true, "", 0},
        {"screenid", "varchar(36)", true, "", 0},
        {"remoteownerid", "varchar(36)", true, "", 0},
        {"remoteid", "varchar(36)", true, "", 0},
        {"festate", "json", true, "", 0},
        {"statebasehash", "varchar(36)", true, "", 0},
        {"statediffhasharr", "json", true, "", 0}}},
      {"state_base",
       {{"basehash", "varchar(36)", false, "", 1},
        {"ts", "bigint", true, "", 0},
        {"version", "varchar(200)", true, "", 0},
        {"data", "blob", true, "", 0}}},
      {"state_diff",
       {{"diffhash", "varchar(36)", false, "", 1},
        {"ts", "bigint", true, "", 0},
        {"basehash", "varchar(36)", true, "", 0},
        {"diffhasharr", "json", true, "", 0},
        {"data", "blob", true, "", 0}}},
      {"bookmark",
       {{"bookmarkid", "varchar(36)", false, "", 1},
        {"createdts", "bigint", true, "", 0},
        {"cmdstr", "text", true, "", 0},
        {"alias", "varchar(50)", true, "", 0},
        {"tags", "json", true, "", 0},
        {"description", "text", true, "", 0}}},
      {"bookmark_order",
       {{"tag", "varchar(50)", true, "", 1},
        {"bookmarkid", "varchar(36)", true, "", 2},
        {"orderidx", "int", true, "", 0}}},
      {"activity",
       {{"day", "varchar(20)", false, "", 1},
        {"uploaded", "boolean", true, "", 0},
        {"tdata", "json", true, "", 0},
        {"tzname", "varchar(50)", true, "", 0},
        {"tzoffset", "int", true, "", 0},
        {"clientversion", "varchar(20)", true, "", 0},
        {"clientarch", "varchar(20)", true, "", 0},
        {"buildtime", "varchar(20)", true, "'-'", 0},
        {"osrelease", "varchar(20)", true, "'-'", 0}}},
      {"screenupdate",
       {{"updateid", "integer", false, "", 1},
        {"screenid", "varchar(36)", true, "", 0},
        {"lineid", "varchar(36)", true, "", 0},
        {"updatetype", "varchar(50)", true, "", 0},
        {"updatets", "bigint", true, "", 0}}},
      {"webptypos",
       {{"screenid", "varchar(36)", true, "", 1},
        {"lineid", "varchar(36)", true, "", 2},
        {"ptypos", "bigint", true, "", 0}}},
      {"playbook",
       {{"playbookid", "varchar(36)", false, "", 1},
        {"playbookname", "varchar(100)", true, "", 0},
        {"description", "text", true, "", 0},
        {"entryids", "json", true, "", 0}}},
      {"playbook_entry",
       {{"entryid", "varchar(36)", false, "", 1},
        {"playbookid", "varchar(36)", true, "", 0},
        {"description", "text", true, "", 0},
        {"alias", "varchar(50)", true, "", 0},
        {"cmdstr", "text", true, "", 0},
        {"createdts", "bigint", true, "", 0},
        {"updatedts", "bigint", true, "", 0}}},
      {"cloud_session",
       {{"sessionid", "varchar(36)", false, "", 1},
        {"viewkey", "varchar(50)", true, "", 0},
        {"writekey", "varchar(50)", true, "", 0},
        {"enckey", "varchar(100)", true, "", 0},
        {"enctype", "varchar(50)", true, "", 0},
        {"vts", "bigint", true, "", 0},
        {"acl", "json", true, "", 0}}},
      {"cloud_update",
       {{"updateid", "varchar(36)", false, "", 1},
        {"ts", "bigint", true, "", 0},
        {"updatetype", "varchar(50)", true, "", 0},
        {"updatekeys", "json", true, "", 0}}},
      {"cmd_migrate",
       {{"sessionid", "varchar(36)", true, "", 0},
        {"screenid", "varchar(36)", true, "", 0},
        {"cmdid", "varchar(36)", true, "", 0}}},
      {"cmd_migrate20",
       {{"screenid", "varchar(36)", true, "", 1},
        {"lineid", "varchar(36)", true, "", 2},
        {"cmdid", "varchar(36)", true, "", 0}}},
      {"schema_migrations", {{"version", "uint64", false, "", 0}, {"dirty", "bool", false, "", 0}}},
  };
  return s;
}

TEST_F(DbTest, FreshHomeMigratesToFinalSchema) {
  // No database file exists yet at this point, so this one call has to create it and run all steps
  // from version 0.
  ASSERT_FALSE(db::TryMigrateUp());
  auto vi = version();
  EXPECT_EQ(vi.version, 24u);
  EXPECT_FALSE(vi.dirty);
  // The version table holds the current version in a single row, not a history of the steps taken.
  EXPECT_EQ(str("SELECT count(*) FROM schema_migrations"), "1");

  std::set<std::string> tables;
  // This also lists tables that SQLite makes for itself, such as sqlite_sequence for
  // AUTOINCREMENT, so a migration that brings one in shows up as an extra name.
  for (const auto& r : query("SELECT name FROM sqlite_master WHERE type = 'table'").rows) {
    tables.insert(std::get<std::string>(r[0]));
  }
  std::set<std::string> want;
  for (const auto& [t, cols] : FinalSchema()) want.insert(t);
  // Comparing whole sets fails in both directions: for a table that is missing and for a helper
  // table that a rebuild left behind.
  EXPECT_EQ(tables, want);

  for (const auto& [t, cols] : FinalSchema()) {
    auto rs = query("PRAGMA table_info(" + t + ")");
    // Must stop the test on a mismatch, because the loop below indexes both lists with the same i.
    ASSERT_EQ(rs.rows.size(), cols.size()) << t;
    for (size_t i = 0; i < cols.size(); i++) {
      // Element 0 is SQLite's column number and is passed over. Elements 1 to 5 are name, type,
      // notnull, default and pk.
      const auto& r = rs.rows[i];
      std::string name, type, dflt;
      int64_t notnull = 0, pk = 0;
      sqldb::ScanInto(r[1], name);
      sqldb::ScanInto(r[2], type);
      sqldb::ScanInto(r[3], notnull);
      // A column without a default reports NULL, which leaves dflt empty, the way the table above
      // writes it. A default is reported as its SQL text, quotes included.
      if (!sqldb::IsNull(r[4])) sqldb::ScanInto(r[4], dflt);
      sqldb::ScanInto(r[5], pk);
      EXPECT_EQ(name, cols[i].name) << t;
      // SQLite reports its own type names in capitals.
      EXPECT_EQ(sqldb::Lower(type), cols[i].type) << t << "." << name;
      EXPECT_EQ(notnull != 0, cols[i].notnull) << t << "." << name;
      EXPECT_EQ(dflt, cols[i].dflt) << t << "." << name;
      EXPECT_EQ(pk, cols[i].pk) << t << "." << name;
    }
  }

  // The only indexes besides primary keys.
  std::set<std::string> idx;
  // Indexes that SQLite creates by itself for primary keys and UNIQUE constraints have no stored
  // SQL, so the NULL test leaves them out.
  for (const auto& r : query("SELECT name || ' ' || tbl_name || ' ' || sql FROM sqlite_master "
                             "WHERE type = 'index' AND sql IS NOT NULL")
                           .rows) {
    idx.insert(std::get<std::string>(r[0]));
  }
  // The stored SQL is compared literally, so changing even the spacing of a CREATE INDEX in a
  // migration means changing this text too.
  EXPECT_EQ(idx, (std::set<std::string>{
                     "idx_screenupdate_ids screenupdate CREATE INDEX idx_screenupdate_ids ON screenupdate (screenid, lineid)",
                     "version_unique schema_migrations CREATE UNIQUE INDEX version_unique ON schema_migrations (version)"}));
  // Asks SQLite for the indexed columns in index order. A search by screenid alone can use this
  // index, one by lineid alone cannot seek in it.
  EXPECT_EQ(str("SELECT group_concat(name) FROM pragma_index_info('idx_screenupdate_ids')"), "screenid,lineid");

  // The backup was taken from the new file; no log existed to copy.
  struct stat st;
  ASSERT_EQ(stat(dbutil::GetDBBackupName().c_str(), &st), 0);
  // The mask keeps the permission bits: the backup holds the same data as the store, so it is
  // readable and writable by the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_NE(stat(dbutil::GetDBWALBackupName().c_str(), &st), 0);
}

TEST_F(DbTest, AtNewestVersionNothingRunsAndNoBackupIsWritten) {
  ASSERT_FALSE(db::MigrateUp(24));
  // With the handle reset, the next call opens the existing file anew, as a second program start
  // would.
  dbutil::ResetDBForTests();
  // Bringing the new database to 24 goes through the backup step too, so any copy is removed
  // first. Only then does its absence below show that the second run wrote none.
  fs::remove(dbutil::GetDBBackupName());
  ASSERT_FALSE(db::TryMigrateUp());
  EXPECT_FALSE(fs::exists(dbutil::GetDBBackupName()));
  EXPECT_EQ(version().version, 24u);
}

TEST_F(DbTest, DownRunsUntilTheFirstIrreversibleVersion) {
  ASSERT_FALSE(db::MigrateUp(24));
  // The row carries a linestate value, so the way down has to drop a filled column and still keep
  // the row.
  exec("INSERT INTO line (screenid, userid, lineid, ts, linenum, linenumtemp, linetype, linelocal, text, "
       "ephemeral, contentheight, star, archived, renderer, linestate) "
       "VALUES ('s', 'u', 'l', 0, 1, 0, 'cmd', 1, '', 0, 0, 0, 0, '', '{\"a\":1}')");
  errs::Error e = db::MigrateDown();
  ASSERT_TRUE(e);
  // Matched as a substring, so the text around this identifier may change without breaking the
  // test.
  EXPECT_NE(e.message().find("cannot_migrate_down_from_this_version"), std::string::npos) << e.message();
  // The failed file of 20 rolled back with its version change: 20, clean.
  auto vi = version();
  // An error from MigrateDown does not mean that nothing happened: the steps before the failing
  // one stay committed, which takes the database from 24 to 20.
  EXPECT_EQ(vi.version, 20u);
  EXPECT_FALSE(vi.dirty);
  // 24..22 changed nothing, 21 dropped linestate; the row is still there.
  EXPECT_EQ(str("SELECT count(*) FROM pragma_table_info('line') WHERE name = 'linestate'"), "0");
  EXPECT_EQ(str("SELECT lineid FROM line"), "l");
  EXPECT_FALSE(db::MigratePrintVersion());
  // The stop at 20 is not a dead end: 21 to 24 can be applied again over the surviving row.
  ASSERT_FALSE(db::MigrateUp(24));
  EXPECT_EQ(version().version, 24u);
}

// A dirty flag can only come from an older build, which set it apart from the file it guarded:
// such a database is refused everywhere, with the texts that always said so.
TEST_F(DbTest, DirtyDatabaseFromAnOlderBuildIsRefused) {
  // Any version below 24 would leave upward steps to refuse. 19 is the number that the message
  // below has to name.
  ASSERT_FALSE(db::MigrateGoto(19));
  exec("UPDATE schema_migrations SET dirty = 1");
  // Both calls run while the list is being built, before the loop body. The second one therefore
  // also shows that the first refusal did not clear the flag.
  for (errs::Error e : {db::MigrateUp(24), db::TryMigrateUp()}) {
    ASSERT_TRUE(e);
    EXPECT_EQ(e.message(), "cannot migrate up, database is dirty");
  }
  errs::Error e = db::MigratePrintVersion();
  ASSERT_TRUE(e);
  EXPECT_EQ(e.message(), "error db is dirty, version=19");
  // MigrateVersion reports a dirty database as a normal result with the flag set, while
  // MigratePrintVersion turns the same state into an error.
  auto vi = version();
  EXPECT_EQ(vi.version, 19u);
  EXPECT_TRUE(vi.dirty);
}

TEST_F(DbTest, GotoMovesBothWays) {
  ASSERT_FALSE(db::MigrateGoto(16));
  EXPECT_EQ(version().version, 16u);
  // Version 16 has this index, and the way down to 14 must take it away together with its table.
  EXPECT_EQ(str("SELECT count(*) FROM sqlite_master WHERE name = 'idx_screenupdate_ids'"), "1");
  ASSERT_FALSE(db::MigrateGoto(14));
  auto vi = version();
  EXPECT_EQ(vi.version, 14u);
  EXPECT_FALSE(vi.dirty);
  // One count covers both tables, so zero proves that neither is left.
  EXPECT_EQ(str("SELECT count(*) FROM sqlite_master WHERE name IN ('webptypos', 'screenupdate')"), "0");
  EXPECT_EQ(str("SELECT count(*) FROM pragma_table_info('screen') WHERE name = 'webshareopts'"), "0");
  // Same version: nothing to do.
  ASSERT_FALSE(db::MigrateGoto(14));
  // A way down through a version that cannot be reversed is refused before any step runs.
  errs::Error e = db::MigrateGoto(5);
  ASSERT_TRUE(e);
  // Going from 14 to 5 would undo 14, 13 and so on down to 6. Version 13 is the first of these
  // that cannot be undone, so the message names it, and version 14 is not undone either.
  EXPECT_EQ(e.message(), "cannot migrate from version 14 down to 5: migration v13 cannot be reversed");
  vi = version();
  EXPECT_EQ(vi.version, 14u);
  EXPECT_FALSE(vi.dirty);
}

// On a database at the newest version, going to 3 would drop data and strand it at 20:
// the whole way is checked first, and nothing changes. A downgrade that can be taken is backed up
// first, as upgrades are, and so is --migrate-down.
TEST_F(DbTest, GotoChecksTheWholeWayAndBacksUpDowngrades) {
  ASSERT_FALSE(db::MigrateUp(24));
  exec("INSERT INTO line (screenid, userid, lineid, ts, linenum, linenumtemp, linetype, linelocal, text, "
       "ephemeral, contentheight, star, archived, renderer, linestate) "
       "VALUES ('s', 'u', 'l', 0, 1, 0, 'cmd', 1, '', 0, 0, 0, 0, '', '{\"a\":1}')");
  // Removes the copy left from the way up, so that the check further down can tell whether the
  // refused move wrote a new one.
  fs::remove(dbutil::GetDBBackupName());
  // Goes through the command line form, where the version arrives as text. Both 20 and 13 block
  // the way to 3, and the message names the one met first from 24.
  errs::Error e = db::MigrateCommandOpts({"--migrate-goto", "3"});
  ASSERT_TRUE(e);
  EXPECT_EQ(e.message(), "cannot migrate from version 24 down to 3: migration v20 cannot be reversed");
  auto vi = version();
  EXPECT_EQ(vi.version, 24u);
  EXPECT_FALSE(vi.dirty);
  // Undoing version 21 drops this column, so the intact value proves that not even the reversible
  // first steps ran.
  EXPECT_EQ(str("SELECT linestate FROM line"), "{\"a\":1}");
  EXPECT_FALSE(fs::exists(dbutil::GetDBBackupName()));
  // Up still runs afterwards (nothing to do).
  ASSERT_FALSE(db::MigrateUp(24));

  // 24 down to 20 can be taken: the backup holds version 24 with the dropped column's data.
  ASSERT_FALSE(db::MigrateGoto(20));
  // Stopping at 20 undoes 24, 23, 22 and 21 but not 20 itself, which is why this move is allowed
  // although version 20 cannot be reversed.
  EXPECT_EQ(version().version, 20u);
  EXPECT_EQ(str("SELECT count(*) FROM pragma_table_info('line') WHERE name = 'linestate'"), "0");
  ASSERT_TRUE(fs::exists(dbutil::GetDBBackupName()));
  {
    // The backup is opened as a database in its own right, which also shows that it is a complete
    // file and not just a copy of some bytes.
    auto bak = sqldb::DB::Open({dbutil::GetDBBackupName(), false, false, 5000});
    auto tx = bak->Begin(ctx::Context());
    ASSERT_TRUE(tx.ok());
    std::string v, ls;
    ASSERT_FALSE(sqldb::Get(**tx, v, "SELECT version || ',' || dirty FROM schema_migrations"));
    ASSERT_FALSE(sqldb::Get(**tx, ls, "SELECT linestate FROM line"));
    (*tx)->Rollback();
    bak->Close();
    // The copy must date from before the first downward step: it still says 24 and clean, and it
    // still has the column that the live database has lost.
    EXPECT_EQ(v, "24,0");
    EXPECT_EQ(ls, "{\"a\":1}");
  }

  // --migrate-down backs up too before it runs (it then fails at 20, as its files say).
  ASSERT_FALSE(db::MigrateUp(24));
  // The upgrade just made may have written a backup of its own, so it is removed to make the next
  // check speak for MigrateDown alone.
  fs::remove(dbutil::GetDBBackupName());
  EXPECT_TRUE(db::MigrateDown());
  EXPECT_TRUE(fs::exists(dbutil::GetDBBackupName()));
  EXPECT_EQ(version().version, 20u);
  // A dirty database (left by an older build) is refused without touching the last good backup.
  auto before = read_file(dbutil::GetDBBackupName());
  // Only the version row is changed. The tables stay as they are at 20, so the refusal has to come
  // from the flag and not from a step that fails on the schema.
  exec("UPDATE schema_migrations SET version = 19, dirty = 1");
  // 15 lies below 19, so this covers the downward wording of the refusal. The upward wording has
  // its own test.
  e = db::MigrateGoto(15);
  ASSERT_TRUE(e);
  EXPECT_EQ(e.message(), "cannot migrate down, database is dirty");
  EXPECT_EQ(read_file(dbutil::GetDBBackupName()), before);
}

// A database written by a newer build is refused in every direction, naming both versions; a
// damaged one says so, with SQLite's own text, the file and its backup copy.
TEST_F(DbTest, NewerAndDamagedDatabasesAreRefusedClearly) {
  ASSERT_FALSE(db::MigrateUp(24));
  // The schema stays that of version 24 and only the number is raised, so the refusal rests on the
  // version row alone.
  exec("UPDATE schema_migrations SET version = 999");
  const std::string newer = "database " + dbutil::GetDBName() +
                            " is at version 999, newer than version 24, the newest this build knows";
  // All five calls run before the first check. Going to 24 is refused as well: from 999 that is a
  // way down, and this build has no files for the versions above 24.
  for (errs::Error e : {db::MigrateUp(24), db::TryMigrateUp(), db::MigrateGoto(5), db::MigrateGoto(24),
                        db::MigrateDown()}) {
    ASSERT_TRUE(e);
    EXPECT_EQ(e.message(), newer);
  }
  // None of the refused calls rewrote the version row.
  EXPECT_EQ(version().version, 999u);

  // Damage the pages of the version table (found through the schema), leaving the file's header.
  exec("UPDATE schema_migrations SET version = 24");
  // rootpage is the number of the table's first page in the file. It is looked up because it
  // depends on the order in which tables were created.
  auto root = query("SELECT rootpage FROM sqlite_master WHERE name = 'schema_migrations'");
  ASSERT_EQ(root.rows.size(), 1u);
  int64_t page = 0;
  ASSERT_FALSE(sqldb::ScanInto(root.rows[0][0], page));
  // The handle has to be closed before the file is changed underneath it, so that the next call
  // opens the file again and reads the damaged page.
  dbutil::ResetDBForTests();
  {
    // Opening for both reading and writing keeps the existing content. Output mode alone would
    // empty the file.
    std::fstream f(dbutil::GetDBName(), std::ios::in | std::ios::out | std::ios::binary);
    std::string junk(4000, '\x7f');
    // Pages count from 1 and are 4096 bytes here. Starting 96 bytes in, the 4000 bytes end exactly
    // at the page's end: for page 2 that is 4192 to 8191, so the neighbouring pages stay intact.
    // SQLite stores cells from the end of a page, so the version row is hit.
    f.seekp((page - 1) * 4096 + 96);
    f.write(junk.data(), static_cast<std::streamsize>(junk.size()));
  }
  errs::Error e = db::MigrateUp(24);
  ASSERT_TRUE(e);
  EXPECT_EQ(e.message(), "cannot get current migration version: reading the version of " + dbutil::GetDBName() +
                             ": database file " + dbutil::GetDBName() +
                             " is damaged: database disk image is malformed; the copy made before the last "
                             "migration is " + dbutil::GetDBBackupName());
}

TEST_F(DbTest, DownFromEightRestoresAndGoesToEmpty) {
  // Version 8 lies below 13 and 20, the versions that cannot be undone, so the way down can run to
  // the end.
  ASSERT_FALSE(db::MigrateGoto(8));
  ASSERT_FALSE(db::MigrateDown());
  auto vi = version();
  EXPECT_EQ(vi.version, 0u);
  EXPECT_FALSE(vi.dirty);
  // The joined list equals one single name, so any table that a downward step forgot would show up
  // here.
  EXPECT_EQ(str("SELECT group_concat(name) FROM sqlite_master WHERE type = 'table'"), "schema_migrations");
  // Version 0 is stored as an empty table, not as a row holding 0, and MigrateVersion reads that
  // as 0 without an error.
  EXPECT_EQ(str("SELECT count(*) FROM schema_migrations"), "0");
}

TEST_F(DbTest, DataStepsMoveOutputFilesAndReshapeRows) {
  // Version 12 still keys lines and commands by session and cmdid. The test then goes on in two
  // legs: 13 moves output files from session folders to screen folders under the same file name,
  // and by 24 they are named after the line instead of the command.
  ASSERT_FALSE(db::MigrateGoto(12));
  // These are complete UUIDs because the data steps turn ids into file paths, and ids of another
  // form are kept out of them, as a later test shows.
  const std::string sess = "0a1b2c3d-0000-4000-8000-000000000001";
  const std::string scr = "0a1b2c3d-0000-4000-8000-000000000002";
  const std::string c1 = "0a1b2c3d-0000-4000-8000-0000000000c1";  // kept
  const std::string c2 = "0a1b2c3d-0000-4000-8000-0000000000c2";  // no line: deleted
  const std::string c3 = "0a1b2c3d-0000-4000-8000-0000000000c3";  // line with empty screen: deleted
  const std::string l1 = "0a1b2c3d-0000-4000-8000-0000000000a1";
  const std::string l3 = "0a1b2c3d-0000-4000-8000-0000000000a3";
  const std::string l4 = "0a1b2c3d-0000-4000-8000-0000000000a4";  // cmd missing: deleted
  const std::string l5 = "0a1b2c3d-0000-4000-8000-0000000000a5";  // text line: kept
  // Builds one line row. linetype is 'cmd' for all of them, so what separates the kept l5 from the
  // deleted l4 is its empty cmdid: a line that names no command needs none, while one that names a
  // command must find it.
  auto line = [&](const std::string& screen, const std::string& lid, const std::string& cmd, int num) {
    return "INSERT INTO line (sessionid, screenid, userid, lineid, ts, linenum, linenumtemp, linetype, linelocal, "
           "text, cmdid, ephemeral, contentheight, star, archived) VALUES ('" +
           sess + "', '" + screen + "', 'u', '" + lid + "', 1, " + std::to_string(num) + ", 0, 'cmd', 1, 't', '" +
           cmd + "', 0, 0, 0, 0);\n";
  };
  // Builds one command row in the old form, where the process ids and the outcome sit in two JSON
  // texts. There is no rawcmdstr yet, and the step to 13 has to fill it from cmdstr.
  auto cmd = [&](const std::string& screen, const std::string& cid, const std::string& startpk,
                 const std::string& doneinfo) {
    return "INSERT INTO cmd (sessionid, cmdid, remoteownerid, remoteid, remotename, cmdstr, festate, statebasehash, "
           "statediffhasharr, termopts, origtermopts, status, startpk, doneinfo, runout, rtnstate, rtnbasehash, "
           "rtndiffhasharr, screenid) VALUES ('" +
           sess + "', '" + cid + "', '', 'r', '', 'ls -l', '{}', '', '[]', '{}', '{}', 'done', '" + startpk + "', '" +
           doneinfo + "', '[]', 0, '', '[]', '" + screen + "');\n";
  };
  exec("INSERT INTO client (clientid, userid, activesessionid, userpublickeybytes, userprivatekeybytes, winsize) "
       "VALUES ('c', 'u', '', x'00', x'00', '{}');\n"
       "INSERT INTO screen (sessionid, screenid, name, screenidx, screenopts, ownerid, sharemode, curremoteownerid, "
       "curremoteid, curremotename, nextlinenum, selectedline, anchor, focustype, archived, archivedts) VALUES ('" +
       sess + "', '" + scr + "', 's1', 1, '{\"tabcolor\":\"black\"}', '', 'web', '', '', '', 1, 0, '{}', 'input', 0, 0);\n" +
       line(scr, l1, c1, 1) + line("", l3, c3, 2) + line(scr, l4, "0a1b2c3d-0000-4000-8000-0000000000ff", 3) +
       line(scr, l5, "", 4) + cmd(scr, c1, "{\"pid\":42,\"skiffpid\":7}", "{\"ts\":99,\"exitcode\":2,\"durationms\":5}") +
       cmd(scr, c2, "{}", "{}") + cmd("", c3, "{}", "{}"));
  // Output files in the older per-session layout.
  write_file(home_ + "/sessions/" + sess + "/" + c1 + ".ptyout.cf", "out1");
  // A file that is not command output, to see what happens to the old folder when something else
  // lies in it.
  write_file(home_ + "/sessions/" + sess + "/stray.txt", "x");

  ASSERT_FALSE(db::MigrateUp(13));
  EXPECT_EQ(version().version, 13u);
  // At 13 the file has changed folder but still carries the command's id. The content check tells
  // a real move from a new empty file.
  EXPECT_EQ(read_file(home_ + "/screens/" + scr + "/" + c1 + ".ptyout.cf"), "out1");
  // The whole old tree is gone, stray.txt included, so a foreign file does not keep it alive.
  EXPECT_FALSE(fs::exists(home_ + "/sessions"));
  // The client row now records the new layout. In the final schema the column's default is
  // 'session'.
  EXPECT_EQ(str("SELECT cmdstoretype FROM client"), "screen");
  // The table stays in the schema, but its rows must be gone once the files have been moved.
  EXPECT_EQ(str("SELECT count(*) FROM cmd_migrate"), "0");
  // Of three commands one is left: c2 is named by no line, and c3 belongs to a line without a
  // screen.
  EXPECT_EQ(str("SELECT group_concat(cmdid) FROM cmd"), c1);
  EXPECT_EQ(str("SELECT rawcmdstr FROM cmd"), "ls -l");
  // The inner ORDER BY feeds the rows to group_concat by line number, so l1 with number 1 comes
  // before l5 with number 4.
  EXPECT_EQ(str("SELECT group_concat(lineid) FROM (SELECT lineid FROM line ORDER BY linenum)"), l1 + "," + l5);

  ASSERT_FALSE(db::MigrateUp(24));
  EXPECT_EQ(version().version, 24u);
  // The same content is now found under the line's id, and the next check makes sure that the old
  // name is gone and not merely copied.
  EXPECT_EQ(read_file(home_ + "/screens/" + scr + "/" + l1 + ".ptyout.cf"), "out1");
  EXPECT_FALSE(fs::exists(home_ + "/screens/" + scr + "/" + c1 + ".ptyout.cf"));
  EXPECT_EQ(str("SELECT count(*) FROM cmd_migrate20"), "0");
  // Commands are now identified by screen and line. The line id comes from l1, the line whose
  // cmdid named c1.
  EXPECT_EQ(str("SELECT screenid || '/' || lineid FROM cmd"), scr + "/" + l1);
  // Traced from the seed: pid 42 becomes cmdpid, skiffpid 7 becomes remotepid, and doneinfo gives
  // donets 99, exitcode 2 and durationms 5.
  EXPECT_EQ(str("SELECT cmdpid || ',' || remotepid || ',' || donets || ',' || exitcode || ',' || durationms FROM cmd"),
            "42,7,99,2,5");
  // Later data migrations: sharing ended, tab colours renamed, autoinstall on.
  EXPECT_EQ(str("SELECT sharemode || ' ' || webshareopts FROM screen"), "local null");
  // The seed had "black", which the last data step turns into "default".
  EXPECT_EQ(str("SELECT json_extract(screenopts, '$.tabcolor') FROM screen"), "default");
}

TEST_F(DbTest, ProcessIdsDefaultToZeroWhenTheStartPacketLacksThem) {
  // At 19 startpk and doneinfo still exist as JSON columns, so their conversion can be tested
  // without the earlier steps.
  ASSERT_FALSE(db::MigrateGoto(19));
  const std::string scr = "0a1b2c3d-0000-4000-8000-000000000002";
  const std::string c1 = "0a1b2c3d-0000-4000-8000-0000000000c1";
  const std::string l1 = "0a1b2c3d-0000-4000-8000-0000000000a1";
  // The JSON is lacking in two ways: startpk is the literal null and doneinfo is an object without
  // keys. No output file is written for this command, so its move finds nothing.
  exec("INSERT INTO line (screenid, userid, lineid, ts, linenum, linenumtemp, linetype, linelocal, text, cmdid, "
       "ephemeral, contentheight, star, archived, renderer) VALUES ('" +
       scr + "', 'u', '" + l1 + "', 1, 1, 0, 'cmd', 1, '', '" + c1 + "', 0, 0, 0, 0, '');\n" +
       "INSERT INTO cmd (screenid, cmdid, remoteownerid, remoteid, remotename, cmdstr, rawcmdstr, festate, "
       "statebasehash, statediffhasharr, termopts, origtermopts, status, startpk, doneinfo, runout, rtnstate, "
       "rtnbasehash, rtndiffhasharr) VALUES ('" +
       scr + "', '" + c1 + "', '', 'r', '', 'x', 'x', '{}', '', '[]', '{}', '{}', 'done', 'null', '{}', '[]', 0, '', '[]');\n" +
       "INSERT INTO remote (remoteid, remotetype, remotealias, remotecanonicalname, remoteuser, remotehost, "
       "connectmode, autoinstall, sshopts, remoteopts, lastconnectts, local, archived, remoteidx) VALUES "
       "('r', 'ssh', '', 'u@h', 'u', 'h', 'auto', 0, '{}', '{}', 0, 0, 0, 1)");
  // An output file that cannot be moved is only logged.
  ASSERT_FALSE(db::MigrateUp(24));
  // In SQLite one NULL makes the whole joined text NULL, so "0,0,0" also proves that the missing
  // values became real zeros, as the NOT NULL columns need.
  EXPECT_EQ(str("SELECT cmdpid || ',' || remotepid || ',' || donets FROM cmd"), "0,0,0");
  // The remote was seeded with 0. This boolean column reads back as the word "true" here, not as
  // 1.
  EXPECT_EQ(str("SELECT autoinstall FROM remote"), "true");
}

TEST_F(DbTest, NonUuidIdsInDataStepRowsNeverBecomePaths) {
  // Starts just below version 20, so the seeded ids still have to pass through the step that
  // renames files from command to line ids.
  ASSERT_FALSE(db::MigrateGoto(19));
  const std::string scr = "0a1b2c3d-0000-4000-8000-000000000002";
  // A line whose ids would climb out of the screens folder.
  exec("INSERT INTO line (screenid, userid, lineid, ts, linenum, linenumtemp, linetype, linelocal, text, cmdid, "
       "ephemeral, contentheight, star, archived, renderer) VALUES ('..', 'u', '../../victim', 1, 1, 0, 'cmd', 1, "
       "'', '../zidirara', 0, 0, 0, 0, '')");
  // The file lies in the home folder, outside screens, and has to come through the migration
  // unchanged.
  write_file(home_ + "/victim.ptyout.cf", "keep");
  // Ids of the wrong form do not stop the migration: it succeeds and leaves them out of the file
  // moves.
  ASSERT_FALSE(db::MigrateUp(24));
  EXPECT_EQ(read_file(home_ + "/victim.ptyout.cf"), "keep");
  EXPECT_TRUE(fs::exists(dbutil::GetDBName()));
  // The rejected row must not stay behind as a pending move either.
  EXPECT_EQ(str("SELECT count(*) FROM cmd_migrate20"), "0");
  (void)scr;
}

TEST_F(DbTest, WindowsFoldIntoScreens) {
  // Version 8 still has window and screen_window, the tables whose content the screens take over
  // by version 12.
  ASSERT_FALSE(db::MigrateGoto(8));
  // S1 points to W1, which exists, and S2 to W2, which does not. Line L2 names the unknown window
  // W9 and ri2 names none, so each kind of reference has both a working and a broken case.
  exec("INSERT INTO window (sessionid, windowid, curremoteownerid, curremoteid, curremotename, nextlinenum, winopts, "
       "ownerid, sharemode, shareopts) VALUES ('S', 'W1', 'o', 'r1', 'main', 5, '{\"a\":1,\"b\":2}', '', 'local', '{}');\n"
       "INSERT INTO screen (sessionid, screenid, name, activewindowid, screenidx, screenopts, ownerid, sharemode, "
       "incognito, archived, archivedts) VALUES ('S', 'S1', 'one', 'W1', 1, '{\"b\":3,\"tabcolor\":\"magenta\"}', '', "
       "'local', 0, 0, 0), ('S', 'S2', 'two', 'W2', 2, '{}', '', 'local', 0, 0, 0);\n"
       "INSERT INTO screen_window (sessionid, screenid, windowid, name, layout, selectedline, anchor, focustype) "
       "VALUES ('S', 'S1', 'W1', 'w', '{}', 4, '{\"x\":1}', 'cmd');\n"
       "INSERT INTO remote_instance (riid, name, sessionid, windowid, remoteownerid, remoteid, festate, statebasehash, "
       "statediffhasharr) VALUES ('ri1', 'n', 'S', 'W1', '', 'r1', '{}', '', '[]'), "
       "('ri2', 'n', 'S', '', '', 'r1', '{}', '', '[]');\n"
       "INSERT INTO line (sessionid, windowid, userid, lineid, ts, linenum, linenumtemp, linetype, linelocal, text, "
       "cmdid, ephemeral, contentheight, star, archived) VALUES ('S', 'W1', 'u', 'L1', 1, 7, 0, 'text', 1, 't', '', 0, "
       "0, 0, 0), ('S', 'W9', 'u', 'L2', 1, 8, 0, 'text', 1, 't', '', 0, 0, 0, 0);\n"
       "INSERT INTO history (historyid, ts, userid, sessionid, screenid, windowid, lineid, remoteownerid, remoteid, "
       "remotename, haderror, cmdid, cmdstr) VALUES ('h1', 1, 'u', 'S', 'S1', 'W1', 'L1', '', 'r1', '', 0, '', 'ls');\n"
       "INSERT INTO remote (remoteid, physicalid, remotetype, remotealias, remotecanonicalname, remotesudo, remoteuser, "
       "remotehost, connectmode, autoinstall, sshopts, remoteopts, lastconnectts, local, archived, remoteidx) VALUES "
       "('r1', 'p', 'ssh', '', 'u@h', 1, 'u', 'h', 'manual', 0, '{\"sshhost\":\"h\"}', '{}', 0, 1, 0, 1), "
       "('r2', 'p', 'ssh', '', 'u@h2', 0, 'u', 'h2', 'auto', 0, '{}', '{}', 0, 0, 0, 2)");
  ASSERT_FALSE(db::MigrateGoto(12));
  EXPECT_EQ(str("SELECT group_concat(screenid) FROM screen"), "S1");  // a screen without its window is dropped
  // The two option objects are merged and the window wins on a shared key: a is 1 from the window,
  // b is the window's 2 and not the screen's 3, and tabcolor stays from the screen.
  EXPECT_EQ(str("SELECT json_extract(screenopts, '$.a') || json_extract(screenopts, '$.b') || "
                "json_extract(screenopts, '$.tabcolor') FROM screen"),
            "12magenta");
  // r1 and 5 come from the window, while 4, the anchor and cmd come from screen_window. Joined
  // they read r1, 5, 4, {"x":1}, cmd.
  EXPECT_EQ(str("SELECT curremoteid || nextlinenum || selectedline || anchor || focustype FROM screen"),
            "r154{\"x\":1}cmd");
  // L1 gets S1 through window W1. L2 is kept with an empty screen id, because nothing leads from
  // W9 to a screen, and that is the empty part after the bar.
  EXPECT_EQ(str("SELECT group_concat(screenid, '|') FROM (SELECT screenid FROM line ORDER BY lineid)"), "S1|");
  // ri2 had no window, so it belongs to the session as a whole and its screen id stays empty.
  EXPECT_EQ(str("SELECT group_concat(screenid, '|') FROM (SELECT screenid FROM remote_instance ORDER BY riid)"), "S1|");
  // The history entry was stored with the id of line L1, and its number is looked up there.
  EXPECT_EQ(str("SELECT linenum FROM history"), "7");
  EXPECT_EQ(str("SELECT count(*) FROM pragma_table_info('history') WHERE name = 'windowid'"), "0");

  ASSERT_FALSE(db::MigrateGoto(18));
  // r1 had remotesudo 1, which is now the issudo key in its options. r2 has no such key, so it
  // extracts as NULL, and group_concat skips NULL without writing a separator.
  EXPECT_EQ(str("SELECT group_concat(json_extract(sshopts, '$.issudo'), '|') FROM (SELECT sshopts FROM remote ORDER BY remoteid)"),
            "1");
  EXPECT_EQ(str("SELECT count(*) FROM pragma_table_info('remote') WHERE name IN ('remotesudo', 'physicalid')"), "0");
  ASSERT_FALSE(db::MigrateGoto(17));
  // Going back moves the flag of r1 out of its options and into remotesudo again, but the old
  // physicalid 'p' is lost and comes back empty. r2 adds nothing, because a NULL in any part makes
  // its joined text NULL.
  EXPECT_EQ(str("SELECT group_concat(remotesudo || physicalid || sshopts, '|') FROM (SELECT * FROM remote ORDER BY remoteid)"),
            "1{\"sshhost\":\"h\"}");
  EXPECT_EQ(str("SELECT count(*) FROM pragma_table_info('remote') WHERE name = 'openaiopts'"), "0");
  // Version 18 now runs for a second time, on columns that its own downward step restored.
  ASSERT_FALSE(db::MigrateGoto(24));
  EXPECT_EQ(str("SELECT json_extract(screenopts, '$.tabcolor') FROM screen"), "default");
}

TEST_F(DbTest, CopyFileRules) {
  const std::string a = root_ + "/a", b = root_ + "/b";
  // The file a does not exist yet, so this message also shows that the comparison of the two paths
  // comes before any attempt to open the source.
  errs::Error e = db::copyFile(a, a, false);
  ASSERT_TRUE(e);
  EXPECT_EQ(e.message(), "cannot copy " + a + " to itself");
  // With true as the last argument a missing source counts as success, and no empty target is
  // made. With false, the same call further down is an error.
  EXPECT_FALSE(db::copyFile(a, b, true));
  EXPECT_FALSE(fs::exists(b));
  e = db::copyFile(a, b, false);
  ASSERT_TRUE(e);
  // rfind with position 0 tests for a prefix, which leaves the system's own error text after it
  // open.
  EXPECT_EQ(e.message().rfind("cannot open " + a + ": ", 0), 0u) << e.message();
  write_file(a, std::string(200000, 'x'));
  write_file(b, "old longer content that must go away entirely............................");
  ASSERT_FALSE(db::copyFile(a, b, false));
  // The target holds exactly the source's bytes, with nothing of its former content.
  EXPECT_EQ(read_file(b), std::string(200000, 'x'));
  // The target goes first, because an existing file can keep the mode it was created with. The
  // mode below has to be the one that copyFile gives to a new file.
  fs::remove(b);
  ASSERT_FALSE(db::copyFile(a, b, false));
  struct stat st;
  ASSERT_EQ(stat(b.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(DbTest, MigrateCommandRefusals) {
  // The argument has to be a number as a whole, so "7x" fails like "x7". -1 does parse and then
  // fails the range, as does 25, the first number above the newest version. A value too large for
  // the integer type is reported as not being a decimal number.
  struct Case {
    std::vector<std::string> args;
    std::string want;
  } cases[] = {
      {{"--migrate"}, "invalid migration command"},
      {{"--migrate-sideways"}, "invalid migration command"},
      {{"--migrate-goto"}, "--migrate-goto needs a version number (0 to 24)"},
      {{"--migrate-goto", "x7"}, "invalid migration version \"x7\": not a decimal number"},
      {{"--migrate-goto", "7x"}, "invalid migration version \"7x\": not a decimal number"},
      {{"--migrate-goto", ""}, "invalid migration version \"\": not a decimal number"},
      {{"--migrate-goto", "-1"}, "invalid migration version -1: must be from 0 to 24"},
      {{"--migrate-goto", "25"}, "invalid migration version 25: must be from 0 to 24"},
      {{"--migrate-goto", "99999999999999999999999"},
       "invalid migration version \"99999999999999999999999\": not a decimal number"},
  };
  for (const auto& c : cases) {
    errs::Error e = db::MigrateCommandOpts(c.args);
    ASSERT_TRUE(e) << c.args[0];
    EXPECT_EQ(e.message(), c.want);
  }
  // Nothing ran: no database was made.
  EXPECT_FALSE(fs::exists(dbutil::GetDBName()));
}

TEST_F(DbTest, EmbeddedFilesAreTheFortyEightMigrations) {
  const auto& files = db::MigrationFS();
  // 24 versions with one upward and one downward file each make 48, so a new version has to bring
  // both and raise this number.
  ASSERT_EQ(files.size(), 48u);
  std::set<std::string> names;
  for (const auto& f : files) {
    names.insert(f.name);
    // This holds for the versions that cannot be undone too: their downward file is there and has
    // a body.
    EXPECT_FALSE(f.body.empty()) << f.name;
  }
  EXPECT_TRUE(names.count("000013_cmdmigration.up.sql"));
  EXPECT_TRUE(names.count("000024_updatetabcolornames.down.sql"));
}

}  // namespace
