/*
 * Runs the server's path, key, lock, id and number helpers against real files, environment
 * variables and child processes. The fixture points ZIDIRARA_HOME at a folder inside a fresh
 * temporary one before each of its tests, so keys, locks and screen folders never touch a user's
 * home. Plain tests that depend on the environment set the variables themselves. What
 * EnsureScreenDir remembers outlasts a fixture, so the tests that make screen folders use
 * different screen ids. Most failures are checked by their exact message, since callers see that
 * text.
 */
#include "tarnsrv/pkg/vnbase/vnbase.h"
#include "tarnshell/pkg/base/base.h"

#include <gtest/gtest.h>

#include "tests/support/tempdir.h"
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>

#include "platform/uuid/uuid.h"
#include "tests/support/envvar.h"
#include "tests/support/poll.h"

namespace fs = std::filesystem;

namespace {

using namespace std::chrono_literals;

// Keeps only the nine permission bits, so the result compares directly with 0600 or 0700. A path
// that cannot be examined gives 0, which no check here expects, so a missing file fails the test.
mode_t mode_of(const std::string& p) {
  struct stat st;
  if (stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

class VnbaseTest : public ::testing::Test {
 protected:
  void SetUp() override { homeVar_.emplace("ZIDIRARA_HOME", home_); }
  void TearDown() override { homeVar_.reset(); }
  // Members are initialised from top to bottom: root_ needs tmp_, and home_ needs root_, so this
  // order must stay.
  testsupport::TempDir tmp_{"tarn-vnbase-test"};
  std::string root_ = tmp_.str();
  std::string home_ = root_ + "/a/home";  // parents are made too
  // Optional so that a test can swap the value halfway with emplace, which destroys the old
  // setting before making the new one. TearDown drops it while the temporary folder still exists.
  std::optional<testsupport::EnvVar> homeVar_;
};

TEST(VnbaseHome, HomeFolderChoice) {
  struct Case {
    const char* tarn_home;
    const char* home;
    const char* dev;
    std::string want;
  } cases[] = {
      {"/x/y/", "/h", nullptr, "/x/y/"},  // taken unchanged
      {nullptr, "", nullptr, "/.zidirara"},
      {nullptr, nullptr, nullptr, "/.zidirara"},
      {nullptr, "/home/u/", nullptr, "/home/u/.zidirara"},
      {nullptr, "/home/u", "1", "/home/u/.zidirara-dev"},
      {"", "/home/u", "", "/home/u/.zidirara"},
  };
  // Each row sets all three variables, so neither the caller's environment nor the row before
  // decides the result. An empty ZIDIRARA_HOME falls through to HOME just as a null one does, and
  // an empty ZIDIRARA_DEV does not select the development folder.
  for (const auto& c : cases) {
    testsupport::EnvVar tarnHome("ZIDIRARA_HOME", c.tarn_home);
    testsupport::EnvVar home("HOME", c.home);
    testsupport::EnvVar dev("ZIDIRARA_DEV", c.dev);
    EXPECT_EQ(vnbase::GetTarnHomeDir(), c.want);
  }
}

TEST_F(VnbaseTest, AuthKeyIsCreatedOnceAndCheckedOnRead) {
  auto key = vnbase::ReadTarnAuthKey();
  ASSERT_TRUE(key.ok()) << key.error().message();
  EXPECT_TRUE(uuid::IsCanonical(*key));
  std::string path = home_ + "/zidirara.authkey";
  EXPECT_EQ(mode_of(path), 0600u);
  EXPECT_EQ(mode_of(home_), 0700u);
  EXPECT_EQ(mode_of(root_ + "/a"), 0700u);
  // A canonical id is 32 hex digits and 4 hyphens, so 36 bytes means the key is stored without a
  // newline.
  EXPECT_EQ(fs::file_size(path), 36u);
  auto again = vnbase::ReadTarnAuthKey();
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, *key);

  // The temporary stream closes at the end of this statement, so the 37 bytes are on disk before
  // the next read. The added newline must be refused, not trimmed.
  std::ofstream(path) << *key << "\n";
  auto bad = vnbase::ReadTarnAuthKey();
  ASSERT_FALSE(bad.ok());
  // rfind with position 0 tests for a prefix; the parser's own words after it are left open.
  EXPECT_EQ(bad.error().message().rfind("invalid authkey:" + path + " format: ", 0), 0u) << bad.error().message();

  // A home path that is a file cannot be used.
  homeVar_.emplace("ZIDIRARA_HOME", path);
  bad = vnbase::ReadTarnAuthKey();
  ASSERT_FALSE(bad.ok());
  // The cause is kept.
  EXPECT_EQ(bad.error().message(),
            "cannot find/create ZIDIRARA_HOME directory \"" + path + "\": '" + path + "' must be a directory");
}

// Starts bash holding (or trying to take) the lock file with flock(1); returns once it reports
// what happened. A holder keeps the lock until it is killed.
struct Flock {
  // Null once closed, so the stream is not passed to pclose twice.
  FILE* f = nullptr;
  // The shell's own id from the first output line. A holder's exec keeps that id, so it also names
  // the later sleep.
  pid_t pid = 0;
  std::string state;
  void finish() {
    // The kill must come first: pclose waits for the command to end, and a holder would sleep for
    // 60 seconds. A busy shell exits by itself and needs no signal.
    if (pid > 0 && state == "locked\n") kill(pid, SIGKILL);
    if (f) pclose(f);
    f = nullptr;
  }
};
Flock run_flock(const std::string& lockfile) {
  // The single quotes keep popen's shell from expanding $$, so bash prints its own id. Opening
  // with >> creates a missing file without truncating an existing one, and descriptor 9 stays open
  // across exec, so the lock lasts as long as the sleep.
  std::string cmd = "bash -c 'echo $$; exec 9>>" + lockfile +
                    "; if flock -n 9; then echo locked; exec sleep 60; else echo busy; fi' 2>&1";
  Flock r;
  r.f = popen(cmd.c_str(), "r");
  char buf[64] = {0};
  if (fgets(buf, sizeof buf, r.f)) r.pid = atoi(buf);
  // Blocks until flock has decided, so callers need no delay before looking at the state. The
  // newline is kept, hence "locked\n" in the comparisons.
  if (fgets(buf, sizeof buf, r.f)) r.state = buf;
  return r;
}

TEST_F(VnbaseTest, LockIsExclusiveAcrossProcessesAndNeverInherited) {
  auto lock = vnbase::AcquireTarnLock();
  ASSERT_TRUE(lock.ok()) << lock.error().message();
  std::string path = home_ + "/zidirara.lock";
  EXPECT_EQ(mode_of(path), 0600u);
  EXPECT_TRUE(fcntl((*lock)->fd(), F_GETFD) & FD_CLOEXEC);
  // Another process cannot take it while we hold it...
  Flock other = run_flock(path);
  EXPECT_EQ(other.state, "busy\n");
  other.finish();
  // ...nor can a second open in this process.
  auto second = vnbase::AcquireTarnLock();
  // The lock has to belong to the open file and not to the process; a per-process record lock
  // would let this second open through.
  EXPECT_FALSE(second.ok());
  // A child started now does not inherit the locked descriptor.
  std::string probe = "ls -l /proc/self/fd/ 2>/dev/null | grep -c zidirara.lock";
  // ls lists the descriptors it inherited itself, and grep -c prints 0 when none of them is the
  // lock file.
  FILE* f = popen(probe.c_str(), "r");
  char buf[16] = {0};
  fgets(buf, sizeof buf, f);
  pclose(f);
  EXPECT_STREQ(buf, "0\n");
  // Must happen before the next run_flock, or that shell would find the lock busy.
  lock = errs::Error("released");  // closes the file, releasing the lock

  // Held by another process: we fail at once and the other keeps it.
  Flock holder = run_flock(path);
  ASSERT_EQ(holder.state, "locked\n");
  auto mine = vnbase::AcquireTarnLock();
  EXPECT_FALSE(mine.ok());
  if (!mine.ok()) {
    EXPECT_EQ(mine.error().message(), errs::SysText(EWOULDBLOCK));
  }
  holder.finish();
  // Once the holder is gone the lock is free again.
  testsupport::PollUntil([&] {
    // The result is stored in the outer variable, so a lock that is won stays held through the
    // final check.
    mine = vnbase::AcquireTarnLock();
    return mine.ok();
  }, 30s, 50ms);
  EXPECT_TRUE(mine.ok());
}

TEST_F(VnbaseTest, ScreenFoldersAndOutputFileNames) {
  const std::string s = "0f0e0d0c-1111-4222-8333-444455556666";
  const std::string l = "a0e0d0c0-1111-4222-8333-444455556666";
  auto p = vnbase::PtyOutFile(s, l);
  ASSERT_TRUE(p.ok()) << p.error().message();
  EXPECT_EQ(*p, home_ + "/screens/" + s + "/" + l + ".ptyout.cf");
  EXPECT_EQ(mode_of(home_ + "/screens/" + s), 0700u);
  EXPECT_EQ(mode_of(home_ + "/screens"), 0700u);

  // A fresh id, so the folder found below can only come from the failing call: the screen folder
  // is made before the line id is checked.
  const std::string s2 = "1f0e0d0c-1111-4222-8333-444455556666";
  auto blank = vnbase::PtyOutFile(s2, "");
  ASSERT_FALSE(blank.ok());
  EXPECT_EQ(blank.error().message(), "cannot get ptyout file for blank lineid");
  EXPECT_TRUE(fs::is_directory(home_ + "/screens/" + s2));

  struct Case {
    std::string screen, line, want;
  } bad[] = {
      {"", l, "cannot get screen dir for blank screenid"},
      {"..", l, "invalid screenid \"..\", must be a UUID"},
      {"../../etc", l, "invalid screenid \"../../etc\", must be a UUID"},
      {s, "../../../x", "invalid lineid \"../../../x\", must be a UUID"},
      {s, l + "/..", "invalid lineid \"" + l + "/..\", must be a UUID"},
  };
  for (const auto& c : bad) {
    auto r = vnbase::PtyOutFile(c.screen, c.line);
    ASSERT_FALSE(r.ok()) << c.screen << " " << c.line;
    EXPECT_EQ(r.error().message(), c.want);
  }
  // Only the two real screen folders were made; nothing outside "screens".
  int n = 0;
  for (const auto& e : fs::directory_iterator(home_ + "/screens")) {
    EXPECT_TRUE(uuid::IsCanonical(e.path().filename().string())) << e.path();
    n++;
  }
  // One folder from the first call and one from the blank line id; the rejected ids added none.
  EXPECT_EQ(n, 2);
  EXPECT_FALSE(fs::exists(root_ + "/etc"));

  auto sess = vnbase::PtyOutFile_Sessions(s, "");
  ASSERT_FALSE(sess.ok());
  EXPECT_EQ(sess.error().message(), "cannot get ptyout file for blank cmdid");
  EXPECT_EQ(vnbase::EnsureSessionDir("").error().message(), "cannot get session dir for blank sessionid");
  EXPECT_EQ(vnbase::GetSessionsDir(), home_ + "/sessions");
  auto sp = vnbase::PtyOutFile_Sessions(s, l);
  ASSERT_TRUE(sp.ok());
  EXPECT_EQ(*sp, home_ + "/sessions/" + s + "/" + l + ".ptyout.cf");

  // A removed folder stays remembered for its id until it is forgotten (as a purge does); then
  // the next use makes it again.
  fs::remove_all(home_ + "/screens/" + s);
  // Succeeds although the folder is gone, because a remembered id is answered without looking at
  // the disk.
  auto again = vnbase::EnsureScreenDir(s);
  ASSERT_TRUE(again.ok());
  EXPECT_FALSE(fs::exists(*again));
  vnbase::ForgetScreenDir(s);
  again = vnbase::EnsureScreenDir(s);
  ASSERT_TRUE(again.ok());
  EXPECT_TRUE(fs::is_directory(*again));
}

TEST_F(VnbaseTest, PathsForReadingMakeNothing) {
  const std::string s = "2f0e0d0c-1111-4222-8333-444455556666";
  const std::string l = "b0e0d0c0-1111-4222-8333-444455556666";
  auto dir = vnbase::ScreenDirPath(s);
  ASSERT_TRUE(dir.ok());
  EXPECT_EQ(*dir, home_ + "/screens/" + s);
  auto p = vnbase::PtyOutFilePath(s, l);
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(*p, home_ + "/screens/" + s + "/" + l + ".ptyout.cf");
  // Not even the parent folder may appear. This is checked again after the failing calls.
  EXPECT_FALSE(fs::exists(home_ + "/screens"));
  // The same checks as the making forms, before any path is built.
  EXPECT_EQ(vnbase::ScreenDirPath("").error().message(), "cannot get screen dir for blank screenid");
  EXPECT_EQ(vnbase::PtyOutFilePath("..", l).error().message(), "invalid screenid \"..\", must be a UUID");
  EXPECT_EQ(vnbase::PtyOutFilePath(s, "").error().message(), "cannot get ptyout file for blank lineid");
  EXPECT_EQ(vnbase::PtyOutFilePath(s, "../x").error().message(), "invalid lineid \"../x\", must be a UUID");
  EXPECT_FALSE(fs::exists(home_ + "/screens"));
  // The making form gives the same name.
  EXPECT_EQ(*vnbase::PtyOutFile(s, l), *p);
}

TEST(VnbaseIds, GenTarnUUIDNeverLooksLikeALineNumber) {
  // A random id starts with eight decimal digits with a chance of (10/16)^8, about 2.3%, so
  // without the rule some 47 of 2000 ids would fail here.
  for (int i = 0; i < 2000; i++) {
    std::string id = vnbase::GenTarnUUID();
    ASSERT_TRUE(uuid::IsCanonical(id));
    // Index 14 is the version digit: eight characters, a hyphen, four more and another hyphen come
    // before it.
    EXPECT_EQ(id[14], '4');
    bool digits = true;
    for (int k = 0; k < 8; k++) digits = digits && id[k] >= '0' && id[k] <= '9';
    EXPECT_FALSE(digits) << id;
    for (char c : id) EXPECT_FALSE(c >= 'A' && c <= 'Z');
  }
}

TEST(VnbaseNumbers, NumFormatB2) {
  // Whole multiples show no decimals. The step to M comes at 1000000, not 1048576: 999999 / 1024
  // gives 976.56K, while 1000000 / 1048576 gives 0.95M. INT64_MIN has no positive counterpart in
  // 64 bits, so its row catches code that negates first; -2^63 / 2^30 is -8589934592.
  struct Case {
    int64_t n;
    const char* want;
  } cases[] = {
      {0, "0"},           {1023, "1023"},       {1024, "1K"},         {1536, "1.50K"},
      {999999, "976.56K"}, {1000000, "0.95M"},  {1048576, "1M"},      {3 * 1048576, "3M"},
      {-2048, "-2K"},      {1073741824, "1G"},   {999999999, "953.67M"}, {-1, "-1"},
      {INT64_MIN, "-8589934592G"},
  };
  for (const auto& c : cases) EXPECT_EQ(vnbase::NumFormatB2(c.n), c.want) << c.n;
}

TEST(VnbaseSkiff, BinaryPaths) {
  std::optional<testsupport::EnvVar> appVar;
  appVar.emplace("ZIDIRARA_APP_PATH", "/Applications/App.app/Contents/Resources/app/");
  auto p = vnbase::SkiffBinaryPath("v0.3.0", "linux", "arm64");
  ASSERT_TRUE(p.ok());
  // The file name carries only major and minor, so v0.3.0 becomes v0.3, and the trailing slash of
  // the app path is not doubled.
  EXPECT_EQ(*p, "/Applications/App.app/Contents/Resources/app/bin/skiff/skiff-v0.3-linux.arm64");
  // Both the version and the platform are bad here; the message shows that the platform is checked
  // first.
  auto bad = vnbase::SkiffBinaryPath("junk", "windows", "amd64");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "invalid goos/goarch combination: windows/amd64");
  bad = vnbase::SkiffBinaryPath("junk", "darwin", "amd64");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "invalid skiff version: \"junk\"");
  appVar.emplace("ZIDIRARA_APP_PATH", nullptr);
  EXPECT_EQ(vnbase::SkiffBinaryDir(), "bin/skiff");
  auto local = vnbase::LocalSkiffBinaryPath();
  ASSERT_TRUE(local.ok());
  // The slash in the architecture becomes a dot, so linux/amd64 ends the name as linux.amd64.
  EXPECT_EQ(*local, "bin/skiff/skiff-v0.3-" + vnbase::ClientArch().replace(vnbase::ClientArch().find('/'), 1, "."));
  auto r = vnbase::SkiffBinaryReader("v0.3.0", "linux", "amd64");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message().rfind("cannot open skiff binary \"bin/skiff/skiff-v0.3-linux.amd64\": ", 0), 0u)
      << r.error().message();

  // The stream reads the binary.
  testsupport::TempDir appDir("tarn-vnbase-app");
  std::string app = appDir.str();
  fs::create_directories(app + "/bin/skiff");
  std::ofstream(app + "/bin/skiff/skiff-v0.3-linux.arm64") << "AGENT";
  appVar.emplace("ZIDIRARA_APP_PATH", appDir.str());
  auto ok = vnbase::SkiffBinaryReader("v0.3.0", "linux", "arm64");
  // The file is already open, so changing the variable no longer affects what the stream reads.
  appVar.emplace("ZIDIRARA_APP_PATH", nullptr);
  ASSERT_TRUE(ok.ok()) << ok.error().message();
  EXPECT_EQ(proc::ReadAll((*ok)->fd()).value_or("?"), "AGENT");
}

TEST(VnbaseRelease, ComputedOnceAndWellFormed) {
  std::string r = vnbase::MacOSRelease();
  EXPECT_EQ(vnbase::MacOSRelease(), r);
  if (r != "-") {
    int dots = 0;
    for (char c : r) {
      if (c == '.') dots++;
      else EXPECT_TRUE(c >= '0' && c <= '9') << r;
    }
    // Three groups of digits, as in 23.1.0; a suffix such as "-generic" would already have failed
    // the digit check.
    EXPECT_EQ(dots, 2);
  }
}

TEST(VnbasePaths, CleanAndJoin) {
  // The doubled slash and "." vanish and ".." takes away c. Below, ".." cannot climb above the
  // root, but at the start of a relative path it is kept, as there is nothing to remove.
  EXPECT_EQ(base::CleanPath("a//b/./c/.."), "a/b");
  EXPECT_EQ(base::CleanPath("/../x/"), "/x");
  EXPECT_EQ(base::CleanPath("../a/../.."), "../..");
  EXPECT_EQ(base::CleanPath(""), ".");
  EXPECT_EQ(vnbase::JoinPath(".", "bin"), "bin");
  EXPECT_EQ(vnbase::JoinPath("/", ".zidirara"), "/.zidirara");
}

}  // namespace
