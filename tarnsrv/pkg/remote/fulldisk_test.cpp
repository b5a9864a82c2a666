// Commands on the local remote whose home (the database and the output files) lies on a disk that
// fills up while they run: a small tmpfs in a mount namespace of the test's own, so the store
// really answers "database or disk is full". A full disk may fail a write; it never leaves a
// command "running" with no end reaching its watchers, and the server's log says what failed.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <filesystem>
#include <fstream>

#include "platform/shquote/shquote.h"
#include "tarnsrv/pkg/dbutil/dbutil.h"
#include "tarnsrv/pkg/remote/remote.h"
#include "tarnsrv/pkg/sstore/cmds.h"
#include "tests/fixtures/buswatch.h"
#include "tests/fixtures/remoteconn.h"
#include "tests/fixtures/runpacket.h"
#include "tests/support/logcapture.h"
#include "tests/support/poll.h"
#include "tests/support/procs.h"
#include "tests/support/smalldisk.h"
#include "tests/support/tempdir.h"

namespace remote {
namespace {

using namespace std::chrono_literals;

size_t countLines(const std::vector<std::string>& lines, const std::string& text) {
  size_t n = 0;
  for (const auto& l : lines) n += l.find(text) != std::string::npos;
  return n;
}

class FullDiskTest : public ::testing::Test {
 protected:
  void SetUp() override {
    disk_ = std::make_unique<testsupport::SmallDisk>(outside_.path("disk"), 8 << 20);
    if (!disk_->Err().empty()) GTEST_SKIP() << disk_->Err();
    auto err = testfix::SetUpLocalAgent(home_, p_, &agent_, disk_->Dir());
    ASSERT_FALSE(err) << err.message();
    auto ss = testfix::MakeSessionScreen("s");
    ASSERT_TRUE(ss.ok()) << ss.error().message();
    ss_ = *ss;
    watch_ = std::make_unique<testfix::BusRecorder>(ss_.ScreenId);
  }
  void TearDown() override {
    // Room first, so that what still waits to be stored is stored and its task ends.
    if (disk_) disk_->Free();
    agent_.reset();
    GlobalStore().Tasks.Join();
    watch_.reset();
    testfix::TearDownLocalAgent(home_, agent_);
    disk_.reset();
  }

  // Starts cmd as command processing does: RunCommand, its line and command stored, released.
  std::shared_ptr<sstore::CmdType> start(const std::string& cmd) {
    auto pk = testfix::PtyRunPacket(ss_.ScreenId, cmd, 5000);
    auto [cx, cancel] = ctx::WithTimeout(ctx::Context(), 60s);
    auto r = RunCommand(cx, ss_.SessionId, ss_.ScreenId, {"", p_->GetRemoteId(), ""}, pk);
    if (!r.ok()) {
      ADD_FAILURE() << r.error().message();
      return nullptr;
    }
    if (auto err = testfix::StoreCmdLine(*r->Cmd, ++lineNum_)) ADD_FAILURE() << err.message();
    r->Release();
    return r->Cmd;
  }
  // A command that waits for the test's go (a file off the small disk), then runs what follows.
  std::string afterGo(const std::string& then) const {
    return "while [ ! -e " + shquote::Quote(goFile()) + " ]; do sleep 0.02; done; " + then;
  }
  std::string goFile() const { return outside_.path("go"); }
  void go() { std::ofstream(goFile()) << "go"; }

  // Fills the disk. The write-ahead log is emptied first, so that the store's next commit needs
  // new room (a log with room left from earlier commits would take it).
  void fillDisk() {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(dbutil::GetDBName().c_str(), &db), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(db, "PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
    ASSERT_EQ(disk_->Fill(), "");
  }

  std::shared_ptr<sstore::CmdType> stored(const std::string& lineId) {
    auto c = sstore::GetCmdByScreenId(ctx::Context(), ss_.ScreenId, lineId);
    EXPECT_TRUE(c.ok()) << c.error().message();
    return c.ok() ? *c : nullptr;
  }
  bool storedStatus(const std::string& lineId, const std::string& status) {
    auto c = stored(lineId);
    return c && c->Status == status;
  }

  testsupport::TempDir outside_{"tarn-fulldisk"};
  std::unique_ptr<testsupport::SmallDisk> disk_;
  std::unique_ptr<testfix::TempHome> home_;
  SkiffProcPtr p_;
  std::unique_ptr<testfix::LocalAgent> agent_;
  testfix::SessionScreen ss_;
  std::unique_ptr<testfix::BusRecorder> watch_;
  int64_t lineNum_ = 0;
};

// The command's output and its end meet a full disk: the watchers get the end from memory, the
// refused output is logged once with a count, and the end is stored once there is room again.
TEST_F(FullDiskTest, EndReachesWatchersAndIsStoredOnceThereIsRoom) {
  testsupport::LogCapture log;
  // First output that fills the file's first pages exactly (its header takes 256 bytes), so that
  // every byte after it needs room the full disk does not have.
  const size_t before = 2 * 4096 - 256;
  auto cmd = start("head -c " + std::to_string(before) + " /dev/zero | tr '\\0' x; " + afterGo("seq 1 20000; exit 3"));
  ASSERT_TRUE(cmd);
  const std::string ck = cmd->ScreenId + "/" + cmd->LineId;
  ASSERT_TRUE(watch_->WaitUntil([&](const auto& ups) {
    return testfix::BusRecorder::PtyTextOf(ups, cmd->LineId).size() == before;
  }, 60s));
  const size_t written = watch_->Pty(cmd->LineId).size();
  fillDisk();
  go();

  auto done = watch_->WaitCmd(cmd->LineId, sstore::CmdStatusDone, 60s);
  ASSERT_TRUE(done) << log.Text();
  EXPECT_EQ(done->ExitCode, 3);
  EXPECT_GT(done->DoneTs, 0);
  EXPECT_EQ(done->CmdStr, cmd->CmdStr);  // the whole command, not only its end
  EXPECT_EQ(p_->GetNumRunningCommands(), 0);
  // The store could not take it: still "running" there, and the log says so.
  EXPECT_TRUE(storedStatus(cmd->LineId, sstore::CmdStatusRunning));
  auto lines = log.Lines();
  EXPECT_EQ(countLines(lines, "cannot store the end of command " + ck + ": database or disk is full"), 1u)
      << log.Text();
  // Every output piece failed: one line when the first did, one with the count at the end.
  EXPECT_EQ(countLines(lines, "cannot write output of command " + ck), 1u) << log.Text();
  EXPECT_EQ(countLines(lines, "pieces of output of command " + ck), 1u) << log.Text();
  EXPECT_EQ(watch_->Pty(cmd->LineId).size(), written);  // nothing unwritten is shown as written

  disk_->Free();
  ASSERT_TRUE(testsupport::PollUntil([&] { return storedStatus(cmd->LineId, sstore::CmdStatusDone); }, 60s))
      << log.Text();
  auto c = stored(cmd->LineId);
  EXPECT_EQ(c->ExitCode, 3);
  EXPECT_EQ(c->DoneTs, done->DoneTs);
  EXPECT_EQ(c->DurationMs, done->DurationMs);
  EXPECT_TRUE(testsupport::PollUntil([&] { return log.Contains("stored the end of command " + ck + " after"); }, 30s))
      << log.Text();
  // The next command finds the store and the file writable again.
  auto next = start("echo again");
  ASSERT_TRUE(next);
  ASSERT_TRUE(watch_->WaitCmd(next->LineId, sstore::CmdStatusDone, 60s));
  EXPECT_TRUE(watch_->WaitPtyText(next->LineId, "again", 30s));
  EXPECT_TRUE(storedStatus(next->LineId, sstore::CmdStatusDone));
}

// The agent ends while a command runs on a full disk: the command cannot be marked hung up in the
// store, so its watchers get it hung up from memory, and the store follows once there is room.
TEST_F(FullDiskTest, HangupOfAnEndedAgentReachesWatchersAndIsStored) {
  testsupport::LogCapture log;
  const std::string secs = testsupport::UniqueSleepArg();
  auto cmd = start("sleep " + secs);
  ASSERT_TRUE(cmd);
  ASSERT_TRUE(testsupport::PollUntil([&] { return testsupport::FindProcess({"sleep", secs}) != 0; }, 30s));
  fillDisk();
  agent_->Kill();

  auto hung = watch_->WaitCmd(cmd->LineId, sstore::CmdStatusHangup, 60s);
  ASSERT_TRUE(hung) << log.Text();
  EXPECT_EQ(hung->CmdStr, cmd->CmdStr);
  EXPECT_TRUE(storedStatus(cmd->LineId, sstore::CmdStatusRunning));
  EXPECT_TRUE(log.Contains("cannot store the hang-up of its running commands: database or disk is full")) << log.Text();

  disk_->Free();
  EXPECT_TRUE(testsupport::PollUntil([&] { return storedStatus(cmd->LineId, sstore::CmdStatusHangup); }, 60s))
      << log.Text();
}

// A command the agent starts while the disk is full cannot get its output file: it is ended at
// once, the caller gets the error, and the log has it.
TEST_F(FullDiskTest, StartOnAFullDiskEndsTheCommand) {
  testsupport::LogCapture log;
  // The screen's folder exists already, as after any earlier command.
  auto first = start("true");
  ASSERT_TRUE(first);
  ASSERT_TRUE(watch_->WaitCmd(first->LineId, sstore::CmdStatusDone, 60s));
  fillDisk();

  const std::string secs = testsupport::UniqueSleepArg();
  auto pk = testfix::PtyRunPacket(ss_.ScreenId, "sleep " + secs, 5000);
  auto [cx, cancel] = ctx::WithTimeout(ctx::Context(), 60s);
  auto r = RunCommand(cx, ss_.SessionId, ss_.ScreenId, {"", p_->GetRemoteId(), ""}, pk);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().message().find("cannot create local ptyout file for running command"), std::string::npos)
      << r.error().message();
  EXPECT_NE(r.error().message().find("No space left on device"), std::string::npos) << r.error().message();
  EXPECT_EQ(p_->GetNumRunningCommands(), 0);
  EXPECT_EQ(testsupport::FindProcess({"sleep", secs}), 0);
  EXPECT_TRUE(log.Contains("cannot create local ptyout file for running command")) << log.Text();
}

}  // namespace
}  // namespace remote
