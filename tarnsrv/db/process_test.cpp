// The database as the built server meets it: a file damaged on disk, and a first start killed
// while its migrations run.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/proc/proc.h"
#include "platform/sqldb/sqldb.h"
#include "tarnsrv/db/db.h"
#include "tarnsrv/pkg/dbutil/dbutil.h"
#include "tests/support/dbdamage.h"
#include "tests/support/envvar.h"
#include "tests/support/files.h"
#include "tests/support/netns.h"
#include "tests/support/poll.h"
#include "tests/support/serverproc.h"
#include "tests/support/tempdir.h"

namespace fs = std::filesystem;

namespace {

class DbProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fs::exists(TARNSRV_EXE)) << TARNSRV_EXE;
    root_ = tmp_.str();
  }
  void TearDown() override {
    dbutil::ResetDBForTests();
    home_.reset();
  }

  // Points this process's store at home (for the library calls of a test).
  void useHome(const std::string& home) {
    dbutil::ResetDBForTests();
    home_.reset();  // the previous value comes back first, so the last reset restores the original
    home_.emplace("ZIDIRARA_HOME", home);
  }

  // Starts the built server with args on home; its output goes to <home>.log. With stdinOut,
  // its standard input is a pipe whose end is left there (the server runs until it closes);
  // otherwise /dev/null.
  std::unique_ptr<proc::Cmd> start(const std::string& home, std::vector<std::string> args,
                                   proc::Fd* stdinOut = nullptr) {
    auto cmd = std::make_unique<proc::Cmd>();
    cmd->Path = args[0];
    cmd->Args = std::move(args);
    std::vector<std::string> env = {"PATH=" + std::string(getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin"),
                                    "HOME=" + home, "ZIDIRARA_HOME=" + home};
    for (auto& v : testsupport::ServerProcess::DevEnv()) env.push_back(std::move(v));
    cmd->Env = std::move(env);
    if (stdinOut) {
      auto in = cmd->StdinPipe();
      EXPECT_TRUE(in.ok());
      if (in.ok()) *stdinOut = std::move(*in);
    }
    int out = open((home + ".log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    EXPECT_GE(out, 0);
    cmd->Stdout = out;
    cmd->Stderr = out;
    errs::Error e = cmd->Start();
    close(out);
    EXPECT_FALSE(e) << e.message();
    return cmd;
  }
  // Runs the built server to its end; the exit status and the output.
  std::pair<proc::ExitStatus, std::string> run(const std::string& home, std::vector<std::string> args) {
    auto cmd = start(home, std::move(args));
    auto [c, cancel] = ctx::WithTimeout(ctx::Context(), std::chrono::seconds(120));
    auto st = cmd->Wait(c);
    EXPECT_TRUE(st.ok()) << "the server did not end";
    if (!st.ok()) {
      (void)cmd->Kill();
      (void)cmd->Wait();
    }
    return {st.ok() ? *st : proc::ExitStatus{}, testsupport::ReadFile(home + ".log")};
  }

  // "version,dirty" of the file at path, read on a connection of the test's own; "none" before
  // the version table holds a row.
  static std::string versionOf(const std::string& path) {
    auto db = sqldb::DB::Open({path, false, false, 5000});
    std::string v = "none";
    auto tx = db->Begin(ctx::Context());
    if (tx.ok()) {
      if (sqldb::Get(**tx, v, "SELECT version || ',' || dirty FROM schema_migrations")) v = "none";
      (void)(*tx)->Rollback();
    }
    (void)db->Close();
    return v;
  }
  // The schema of the file at path, one line per object.
  static std::string schemaOf(const std::string& path) {
    auto db = sqldb::DB::Open({path, false, false, 5000});
    std::string s;
    auto tx = db->Begin(ctx::Context());
    EXPECT_TRUE(tx.ok());
    if (tx.ok()) {
      std::vector<std::string> rows;
      EXPECT_FALSE(sqldb::Select(**tx, rows,
                                 "SELECT type || ' ' || name || ' ' || coalesce(sql, '') FROM sqlite_master "
                                 "ORDER BY type, name"));
      for (const auto& r : rows) s += r + "\n";
      (void)(*tx)->Rollback();
    }
    (void)db->Close();
    return s;
  }

  // A home at the newest version with its backup copy, whose database file then has its pages
  // overwritten past their headers: SQLite answers "out of memory" for it.
  void makeDamagedHome(const std::string& home) {
    fs::create_directories(home);
    useHome(home);
    ASSERT_FALSE(db::MigrateUp(db::MaxMigration));
    dbutil::ResetDBForTests();
    ASSERT_TRUE(fs::exists(home + "/backup.zidirara.db"));
    ASSERT_GT(testsupport::DamageDBPages(home + "/zidirara.db"), 1u);
  }

  std::optional<testsupport::EnvVar> home_;
  testsupport::TempDir tmp_{"tarn-db-process-test"};
  std::string root_;
};

// A damaged file is reported as damaged, naming it and the copy to recover from, by the migrate
// command and by every migration call; the copy is never replaced by the damaged file.
TEST_F(DbProcessTest, DamagedDatabaseIsReportedAsDamaged) {
  const std::string home = root_ + "/home";
  makeDamagedHome(home);
  const std::string file = home + "/zidirara.db", backup = home + "/backup.zidirara.db";
  const std::string before = testsupport::ReadFile(backup);
  const std::string damaged = "database file " + file + " is damaged: ";
  const std::string copy = "; the copy made before the last migration is " + backup;

  auto [st, out] = run(home, {TARNSRV_EXE, "--migrate-up"});
  EXPECT_EQ(st.ExitCode(), 1) << out;
  EXPECT_NE(out.find("[error] migrate cmd: making migration db[" + file + "]: " + damaged), std::string::npos) << out;
  EXPECT_NE(out.find(copy + "\n"), std::string::npos) << out;
  EXPECT_EQ(testsupport::ReadFile(backup), before);

  for (errs::Error e : {db::MigrateUp(db::MaxMigration), db::TryMigrateUp(), db::MigratePrintVersion(),
                        db::MigrateGoto(3), db::MigrateDown()}) {
    ASSERT_TRUE(e);
    EXPECT_NE(e.message().find(damaged), std::string::npos) << e.message();
    EXPECT_NE(e.message().find(copy), std::string::npos) << e.message();
    EXPECT_TRUE(errs::is(e, sqldb::ErrCorrupt)) << e.message();
  }
  EXPECT_EQ(testsupport::ReadFile(backup), before);
  // Without a copy, the message says there is none.
  fs::remove(backup);
  errs::Error e = db::TryMigrateUp();
  ASSERT_TRUE(e);
  EXPECT_NE(e.message().find(damaged), std::string::npos) << e.message();
  EXPECT_NE(e.message().find("; no backup copy was found at " + backup), std::string::npos) << e.message();
  EXPECT_FALSE(fs::exists(backup));
}

// A normal start stops at its migration step with the same report, instead of taking the file
// for version 0. It runs in a network namespace of its own, so that it could never take the
// ports of a server running here.
TEST_F(DbProcessTest, NormalStartOnADamagedDatabaseSaysSo) {
  TARN_OWN_NETNS_OR_SKIP();
  const std::string home = root_ + "/home";
  makeDamagedHome(home);
  const std::string file = home + "/zidirara.db", backup = home + "/backup.zidirara.db";
  auto [st, out] = run(home, {TARNSRV_EXE});
  EXPECT_EQ(st.ExitCode(), 1) << out;
  EXPECT_NE(out.find("[error] migrate up: making migration db[" + file + "]: database file " + file +
                     " is damaged: "),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("; the copy made before the last migration is " + backup + "\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("[db] db version = 0"), std::string::npos) << out;
}

// Damage the version read does not reach (a table's own pages) stops a migration before the
// backup is replaced, and a sound file that fails for another reason keeps its own error.
TEST_F(DbProcessTest, DamageFoundBeforeTheBackupIsReplaced) {
  const std::string home = root_ + "/home";
  fs::create_directories(home);
  useHome(home);
  ASSERT_FALSE(db::MigrateGoto(12));
  dbutil::ResetDBForTests();
  const std::string file = home + "/zidirara.db", backup = home + "/backup.zidirara.db";
  int64_t page = 0;
  {
    auto db = sqldb::DB::Open({file, false, false, 5000});
    auto tx = db->Begin(ctx::Context());
    ASSERT_TRUE(tx.ok());
    ASSERT_FALSE((*tx)->ExecScript(
        "CREATE TABLE filler (x text); "
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 200) "
        "INSERT INTO filler SELECT printf('%0200d', i) FROM n"));
    ASSERT_FALSE(sqldb::Get(**tx, page, "SELECT rootpage FROM sqlite_master WHERE name = 'filler'"));
    ASSERT_FALSE((*tx)->Commit());
    ASSERT_FALSE(db->Close());
  }
  ASSERT_EQ(versionOf(file), "12,0");
  const std::string before = testsupport::ReadFile(backup);
  {
    std::string data = testsupport::ReadFile(file);
    ASSERT_GT(data.size(), static_cast<size_t>(page) * 4096);
    data.replace(static_cast<size_t>(page - 1) * 4096 + 8, 2000, 2000, '\x7f');
    testsupport::WriteFile(file, data);
  }
  errs::Error e = db::MigrateUp(db::MaxMigration);
  ASSERT_TRUE(e);
  EXPECT_EQ(e.message().rfind("error creating database backup: database file " + file + " is damaged: ", 0), 0u)
      << e.message();
  EXPECT_NE(e.message().find("; the copy made before the last migration is " + backup), std::string::npos)
      << e.message();
  EXPECT_EQ(testsupport::ReadFile(backup), before);
  EXPECT_EQ(versionOf(file), "12,0");
}

// A first start killed at several points of its migrations: the file holds the last version
// that completed, never a dirty one, and the next start carries on to the newest version with
// the same schema an uninterrupted start makes. The migrations take milliseconds each, so a
// point may already be passed when the kill lands; every run is checked all the same.
TEST_F(DbProcessTest, FirstStartKilledDuringMigrationsCarriesOnNextTime) {
  const std::string clean = root_ + "/clean";
  fs::create_directories(clean);
  useHome(clean);
  ASSERT_FALSE(db::MigrateUp(db::MaxMigration));
  dbutil::ResetDBForTests();
  const std::string want = schemaOf(clean + "/zidirara.db");

  // Without a network namespace the normal start is left out, said so below.
  const std::string noNetns = testsupport::EnterOwnNetNamespace();
  const bool netns = noNetns.empty();
  int killedMidway = 0;
  // The version reached when the kill is sent; 0 kills as soon as the version table exists.
  for (int at : {0, 1, 6, 13, 17, 21, 23}) {
    SCOPED_TRACE("killed at version " + std::to_string(at));
    const std::string home = root_ + "/kill" + std::to_string(at);
    const std::string file = home + "/zidirara.db";
    auto cmd = start(home, {TARNSRV_EXE, "--migrate-up"});
    ASSERT_TRUE(testsupport::PollUntil([&] { return cmd->Status() || fs::exists(file); }));
    // A watcher that never waits for the child's locks: a read that meets one is tried again.
    auto watch = sqldb::DB::Open({file, false, false, 0});
    bool sawDirty = false, tableSeen = false;
    std::string seen;
    testsupport::PollUntil(
        [&] {
          if (cmd->Status()) return true;
          auto tx = watch->Begin(ctx::Context());
          if (!tx.ok()) return false;
          int64_t tables = 0;
          if (!sqldb::Get(**tx, tables, "SELECT count(*) FROM sqlite_master WHERE name = 'schema_migrations'")) {
            tableSeen = tableSeen || tables > 0;
          }
          std::string v;
          if (!sqldb::Get(**tx, v, "SELECT version || ',' || dirty FROM schema_migrations")) seen = v;
          (void)(*tx)->Rollback();
          if (seen.ends_with(",1")) sawDirty = true;
          if (at == 0) return tableSeen;
          return !seen.empty() && std::stoi(seen) >= at;
        },
        std::chrono::seconds(120), std::chrono::milliseconds(1));
    (void)watch->Close();
    if (!cmd->Signal(SIGKILL)) killedMidway++;
    auto st = cmd->Wait();
    ASSERT_TRUE(st.ok());
    EXPECT_FALSE(sawDirty) << "a dirty version was visible while the migrations ran";
    std::string left = versionOf(file);
    EXPECT_FALSE(left.ends_with(",1")) << left;

    // The next start: the first one is the built server's normal start, which migrates and
    // serves (in a network namespace of its own, so that it never takes the ports of a server
    // running here), then stops when its standard input ends; the rest carry on through the
    // start's own migration step.
    if (at == 0 && netns) {
      proc::Fd in;
      auto srv = start(home, {TARNSRV_EXE}, &in);
      EXPECT_TRUE(testsupport::PollUntil([&] {
        return srv->Status() ||
               testsupport::ReadFile(home + ".log").find("Running main server on 127.0.0.1:8090\n") != std::string::npos;
      })) << testsupport::ReadFile(home + ".log");
      in.reset();
      auto [c, cancel] = ctx::WithTimeout(ctx::Context(), std::chrono::seconds(120));
      auto st2 = srv->Wait(c);
      ASSERT_TRUE(st2.ok());
      std::string out = testsupport::ReadFile(home + ".log");
      EXPECT_TRUE(st2->Success()) << out;
      EXPECT_NE(out.find("Running main server on 127.0.0.1:8090\n"), std::string::npos) << out;
      EXPECT_NE(out.find("[db] version=" + std::to_string(db::MaxMigration) + "\n"), std::string::npos) << out;
    } else {
      useHome(home);
      errs::Error e = db::TryMigrateUp();
      EXPECT_FALSE(e) << e.message();
      dbutil::ResetDBForTests();
    }
    EXPECT_EQ(versionOf(file), std::to_string(db::MaxMigration) + ",0");
    EXPECT_EQ(schemaOf(file), want);
  }
  std::printf("killed %d of 7 first starts before their migrations ended\n", killedMidway);
  if (!netns) std::printf("%s: the normal start after a kill was left out\n", noNetns.c_str());
}

}  // namespace
