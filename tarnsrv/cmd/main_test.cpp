// The server binary's command line, run as a real process.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "platform/sqldb/sqldb.h"
#include "tarnsrv/pkg/vnbase/vnbase.h"
#include "tests/support/tempdir.h"
#include "tests/support/envvar.h"

namespace fs = std::filesystem;

namespace {

// Runs the built binary in a child process and judges it by exit status, captured output and the
// files it leaves. Every test gets a new fixture, so its own temporary root and database.
class CmdTest : public ::testing::Test {
 protected:
  void SetUp() override {
    exe_ = TARNSRV_EXE;
    ASSERT_TRUE(fs::exists(exe_)) << exe_;
    root_ = tmp_.str();
    // Only the path is set, nothing is created, so a test can tell whether the binary made its
    // home.
    home_ = root_ + "/home";
  }

  struct Run {
    int status = -1;
    std::string out, err;
  };
  // The shell splits args into words, so "--migrate-goto 24" arrives as two arguments. Standard
  // input is /dev/null: a server that did start would read end of file and shut down instead of
  // hanging the test. A later call overwrites the captured output, so each result is copied into
  // Run.
  Run run(const std::string& args) {
    std::string cmd = "ZIDIRARA_HOME='" + home_ + "' '" + exe_ + "' " + args + " >'" + root_ + "/out' 2>'" + root_ +
                      "/err' </dev/null";
    int rc = std::system(cmd.c_str());
    Run r;
    // A real exit status is 0 to 255, so -1 matches no expected value.
    r.status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    r.out = slurp(root_ + "/out");
    r.err = slurp(root_ + "/err");
    return r;
  }
  static std::string slurp(const std::string& p) {
    std::ifstream in(p);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // Reads the database directly, not through the binary, as "version,dirty": "24,0" is version 24,
  // clean. A failed query gives "none". Call it only when no child is running.
  std::string version() {
    auto db = sqldb::DB::Open({home_ + "/zidirara.db", false, false, 5000});
    auto tx = db->Begin(ctx::Context());
    EXPECT_TRUE(tx.ok());
    std::string v;
    errs::Error e = sqldb::Get(**tx, v, "SELECT version || ',' || dirty FROM schema_migrations");
    (*tx)->Rollback();
    db->Close();
    return e ? "none" : v;
  }

  testsupport::TempDir tmp_{"tarn-cmd-test"};
  std::string exe_, root_, home_;
};

TEST_F(CmdTest, TestFlagTouchesNothing) {
  Run r = run("--test");
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.err.find("running test fn\n"), std::string::npos) << r.err;
  // The "[tarn]" start lines are logged just before the lock is taken, so their absence shows that
  // the run ended ahead of both.
  EXPECT_EQ(r.err.find("[tarn]"), std::string::npos);
  EXPECT_FALSE(fs::exists(home_));
}

TEST_F(CmdTest, MigrateUpDownAndGotoOnAFreshHome) {
  Run r = run("--migrate-up");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "migrate-up " + home_ + "/zidirara.db\n");
  EXPECT_NE(r.err.find("[base] acquiring lock on " + home_ + "/zidirara.lock"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("[db] version=24\n"), std::string::npos) << r.err;
  EXPECT_EQ(version(), "24,0");
  // The mask drops the file type and leaves the permission bits, which must be exactly 0700.
  EXPECT_EQ(fs::status(home_).permissions() & fs::perms::all, fs::perms::owner_all);

  // The current version: no change, success.
  r = run("--migrate-goto 24");
  EXPECT_EQ(r.out, "migrate-goto " + home_ + "/zidirara.db => 24\n");
  EXPECT_EQ(r.err.find("[error]"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("[db] version=24\n"), std::string::npos) << r.err;

  // Going down from 24 fails partway. The steps that finished stay applied, hence 20 rather than
  // 24.
  r = run("--migrate-down");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("[error] migrate cmd: "), std::string::npos) << r.err;
  EXPECT_EQ(version(), "20,0");  // the failed file rolled back with its version change
}

TEST_F(CmdTest, RefusedCommandsRunNothing) {
  // The server tests only for the prefix "--migrate", so even "--migrate-all" reaches the
  // migration command, which must refuse it by itself.
  struct Case {
    std::string args, want;
  } cases[] = {
      {"--migrate", "[error] migrate cmd: invalid migration command\n"},
      {"--migrate-all", "[error] migrate cmd: invalid migration command\n"},
      {"--migrate-goto -1", "[error] migrate cmd: invalid migration version -1: must be from 0 to 24\n"},
      {"--migrate-goto abc", "[error] migrate cmd: invalid migration version \"abc\": not a decimal number\n"},
      {"--migrate-goto", "[error] migrate cmd: --migrate-goto needs a version number (0 to 24)\n"},
  };
  for (const auto& c : cases) {
    Run r = run(c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(c.want), std::string::npos) << c.args << ": " << r.err;
    EXPECT_EQ(r.out, "");
  }
  // Only the database is checked: the lock is taken before the arguments are parsed, so the home
  // directory may exist by now.
  EXPECT_FALSE(fs::exists(home_ + "/zidirara.db"));
}

TEST_F(CmdTest, SecondInstanceIsRefusedByTheLock) {
  // The lock is taken inside the test process, which therefore needs the same home that run()
  // gives the child.
  testsupport::EnvVar home("ZIDIRARA_HOME", home_);
  // Must stay in scope until the child has ended, since the result holds the lock.
  auto lock = vnbase::AcquireTarnLock();
  ASSERT_TRUE(lock.ok());
  Run r = run("--migrate-up");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("[error] cannot acquire tarn lock (another instance of tarnsrv is likely running): "),
            std::string::npos)
      << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_FALSE(fs::exists(home_ + "/zidirara.db"));
}

// Start-up failures end with status 1 and keep their messages and causes.
TEST_F(CmdTest, StartFailuresExitOne) {
  // A home that is a dangling symbolic link: refused, never reported as created.
  ASSERT_EQ(symlink((root_ + "/gone").c_str(), home_.c_str()), 0);
  // The server logs the same "cannot acquire" prefix for every lock failure, so the cause after it
  // is what tells this case from a second instance.
  Run r = run("--migrate-up");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("[error] cannot acquire tarn lock (another instance of tarnsrv is likely running): "
                       "cannot find/create ZIDIRARA_HOME directory \"" + home_ + "\": " + home_ +
                       " is a symbolic link to \"" + root_ + "/gone\", which does not exist\n"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(r.err.find("created directory"), std::string::npos) << r.err;
  EXPECT_FALSE(fs::exists(root_ + "/gone"));
  EXPECT_EQ(run("").status, 1);
  // Removes the link itself, freeing the path for the real home made further down.
  fs::remove(home_);

  // A home below a file: the cause names the path that failed.
  std::ofstream(root_ + "/file") << "x";
  std::string saved = home_;
  // run() builds its command from home_, so changing it redirects the next child.
  home_ = root_ + "/file/home";
  r = run("");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("cannot find/create ZIDIRARA_HOME directory \"" + home_ + "\": stat " + home_ +
                       ": Not a directory"),
            std::string::npos)
      << r.err;
  home_ = saved;

  // A database written by a newer build is refused at start, naming both versions.
  ASSERT_EQ(run("--migrate-up").status, 0);
  {
    // Committed and closed before the next child opens the file. Only the version changes, so the
    // dirty flag stays 0.
    auto db = sqldb::DB::Open({home_ + "/zidirara.db", false, false, 5000});
    auto tx = db->Begin(ctx::Context());
    ASSERT_TRUE(tx.ok());
    ASSERT_FALSE((*tx)->ExecScript("UPDATE schema_migrations SET version = 999"));
    ASSERT_FALSE((*tx)->Commit());
    db->Close();
  }
  const std::string newer = "database " + home_ + "/zidirara.db is at version 999, newer than version 24, "
                            "the newest this build knows\n";
  // The same refusal must come by both routes: a normal start reports it as "migrate up", the
  // command as "migrate cmd".
  r = run("");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("[error] migrate up: " + newer), std::string::npos) << r.err;
  r = run("--migrate-up");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("[error] migrate cmd: " + newer), std::string::npos) << r.err;
  EXPECT_EQ(version(), "999,0");
}

}  // namespace
