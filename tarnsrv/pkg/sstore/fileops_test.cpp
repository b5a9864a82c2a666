/*
 * Runs the pty output file operations, the screen folder removal and the session size count
 * against real files and checks both the returned values and what is left on disk. The tests
 * create a file, append at explicit positions and read back, which shows how the kept window moves
 * once the size limit is passed. Others check that failed calls leave nothing behind and that an
 * append to a web-shared screen queues an update. Paths come from vnbase, so the checks look where
 * the operations write.
 */
#include "tarnsrv/pkg/sstore/fileops.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/b64/b64.h"
#include "platform/uuid/uuid.h"
#include "tarnsrv/pkg/sstore/screenupdate.h"
#include "tarnsrv/pkg/sstore/storetest.h"
#include "tarnsrv/pkg/vnbase/vnbase.h"

namespace fs = std::filesystem;

namespace {

class FileOpsTest : public sstore_test::StoreTest {
 protected:
  // gtest builds a new fixture object for each test, so both ids are new every time and no test
  // meets another's files. They have to be real UUIDs, as other ids are refused.
  std::string screen_ = uuid::NewV4();
  std::string line_ = uuid::NewV4();
  ctx::Context c_;
};

TEST_F(FileOpsTest, WriteAndReadThroughTheStoreOperations) {
  // An errs::Error is true when it holds an error, so ASSERT_FALSE here means the call succeeded.
  ASSERT_FALSE(sstore::CreateCmdPtyFile(c_, screen_, line_, 10));
  errs::Error again = sstore::CreateCmdPtyFile(c_, screen_, line_, 10);
  ASSERT_TRUE(again);
  EXPECT_NE(again.message().find("already exists"), std::string::npos) << again.message();

  auto u = sstore::AppendToCmdPtyBlob(c_, screen_, line_, "hello", 0);
  ASSERT_TRUE(u.ok()) << u.error().message();
  EXPECT_EQ((*u)->ScreenId, screen_);
  EXPECT_EQ((*u)->LineId, line_);
  EXPECT_EQ((*u)->PtyPos, 0);
  EXPECT_EQ((*u)->PtyData64, b64::Encode("hello"));
  EXPECT_EQ((*u)->PtyDataLen, 5);

  // Past the maximum size the oldest bytes go, but the update still carries all it was given.
  u = sstore::AppendToCmdPtyBlob(c_, screen_, line_, " world!", 5);
  // The write covers positions 5 to 11, 12 bytes in all against a limit of 10, so the two oldest
  // bytes, "he", fall out of the file.
  ASSERT_TRUE(u.ok()) << u.error().message();
  EXPECT_EQ((*u)->PtyDataLen, 7);
  EXPECT_EQ((*u)->PtyData64, b64::Encode(" world!"));

  auto all = sstore::ReadFullPtyOutFile(c_, screen_, line_);
  ASSERT_TRUE(all.ok()) << all.error().message();
  // Offsets count from the first byte ever written, not from the start of what is kept: 12 written
  // less 10 kept gives 2.
  EXPECT_EQ(all->RealOffset, 2);
  EXPECT_EQ(all->Data, "llo world!");

  auto part = sstore::ReadPtyOutFile(c_, screen_, line_, 0, 4);  // offset 0 was dropped
  ASSERT_TRUE(part.ok()) << part.error().message();
  EXPECT_EQ(part->RealOffset, 2);
  // The start moves from 0 to 2 but the length asked for stays 4, so the read covers positions 2
  // to 5.
  EXPECT_EQ(part->Data, "llo ");

  auto st = sstore::StatCmdPtyFile(c_, screen_, line_);
  ASSERT_TRUE(st.ok()) << st.error().message();
  EXPECT_EQ(st->MaxSize, 10);
  // FileOffset plus DataSize, here 2 + 10 = 12, is the position where the next append would go on.
  EXPECT_EQ(st->FileOffset, 2);
  EXPECT_EQ(st->DataSize, 10);
  EXPECT_EQ(st->Location, *vnbase::PtyOutFile(screen_, line_));

  ASSERT_FALSE(sstore::DeletePtyOutFile(c_, screen_, line_));
  EXPECT_FALSE(fs::exists(*vnbase::PtyOutFile(screen_, line_)));
  EXPECT_FALSE(sstore::DeletePtyOutFile(c_, screen_, line_));  // missing counts as removed
}

TEST_F(FileOpsTest, AppendFailures) {
  ASSERT_FALSE(sstore::CreateCmdPtyFile(c_, screen_, line_, 100));
  struct Case {
    std::string screen;
    int64_t pos;
    std::string err;
  };
  // The second case has both faults, which fixes the order of the checks: the screen id is looked
  // at before the position.
  for (const auto& c : std::vector<Case>{{"", 0, "cannot append to PtyBlob, screenid is not set"},
                                         {"", -1, "cannot append to PtyBlob, screenid is not set"},
                                         {screen_, -1, "invalid seek pos '-1' in AppendToCmdPtyBlob"}}) {
    auto u = sstore::AppendToCmdPtyBlob(c_, c.screen, line_, "x", c.pos);
    ASSERT_FALSE(u.ok());
    EXPECT_EQ(u.error().message(), c.err);
  }
  // The file was not touched.
  auto all = sstore::ReadFullPtyOutFile(c_, screen_, line_);
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(all->Data, "");

  // A command without a file: the system's not-found error, and no update.
  std::string other = uuid::NewV4();
  // This id is well formed, so it gets past the id check and the failure comes from opening the
  // file.
  auto u = sstore::AppendToCmdPtyBlob(c_, screen_, other, "x", 0);
  ASSERT_FALSE(u.ok());
  EXPECT_TRUE(errs::is(u.error(), errs::ErrNotExist)) << u.error().message();
  auto r = sstore::ReadFullPtyOutFile(c_, screen_, other);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(errs::is(r.error(), errs::ErrNotExist)) << r.error().message();

  // Ids that are not UUIDs never become paths.
  EXPECT_FALSE(sstore::AppendToCmdPtyBlob(c_, "../../etc", line_, "x", 0).ok());
  EXPECT_TRUE(sstore::DeletePtyOutFile(c_, screen_, "../x"));
}

TEST_F(FileOpsTest, OnlyCreatingMakesTheScreenFolder) {
  // Reads, appends, stats and removals for ids that name nothing fail (or succeed, for removals)
  // without making a folder.
  const std::string dir = *vnbase::ScreenDirPath(screen_);
  EXPECT_TRUE(errs::is(sstore::ReadFullPtyOutFile(c_, screen_, line_).error(), errs::ErrNotExist));
  EXPECT_TRUE(errs::is(sstore::ReadPtyOutFile(c_, screen_, line_, 0, 10).error(), errs::ErrNotExist));
  EXPECT_FALSE(sstore::StatCmdPtyFile(c_, screen_, line_).ok());
  EXPECT_TRUE(errs::is(sstore::AppendToCmdPtyBlob(c_, screen_, line_, "x", 0).error(), errs::ErrNotExist));
  EXPECT_FALSE(sstore::DeletePtyOutFile(c_, screen_, line_));
  // This has to be checked before the create below, which is the one call here that may make the
  // folder.
  EXPECT_FALSE(fs::exists(dir));
  ASSERT_FALSE(sstore::CreateCmdPtyFile(c_, screen_, line_, 100));
  EXPECT_TRUE(fs::is_directory(dir));
}

TEST_F(FileOpsTest, RemovedScreenFolderIsMadeAgain) {
  // The screen's folder is remembered once made; its removal forgets it, so a later file for the
  // same screen id gets its folder back instead of failing on a path that is gone.
  ASSERT_FALSE(sstore::CreateCmdPtyFile(c_, screen_, line_, 100));
  ASSERT_FALSE(sstore::DeleteScreenDir(c_, screen_));
  const std::string other = uuid::NewV4();
  // A new line id keeps the "already exists" failure out of the picture, so that the folder alone
  // decides whether this succeeds.
  ASSERT_FALSE(sstore::CreateCmdPtyFile(c_, screen_, other, 100));
  EXPECT_TRUE(fs::exists(*vnbase::PtyOutFilePath(screen_, other)));
}

TEST_F(FileOpsTest, AppendToASharedScreenQueuesItsPosition) {
  // Whether a screen is shared is read from its row. The other tests append without adding a row
  // for their screen and so queue nothing they would have to account for.
  ASSERT_FALSE(Insert("screen", [&] {
    sstore::ScreenType sc;
    sc.ScreenId = screen_;
    sc.ShareMode = "web";
    return sc.ToMap();
  }()));
  ASSERT_FALSE(sstore::CreateCmdPtyFile(c_, screen_, line_, 100));
  ASSERT_TRUE(sstore::AppendToCmdPtyBlob(c_, screen_, line_, "a", 0).ok());
  ASSERT_TRUE(sstore::AppendToCmdPtyBlob(c_, screen_, line_, "b", 1).ok());
  auto q = sstore::GetScreenUpdates(c_, 10);
  ASSERT_TRUE(q.ok());
  ASSERT_EQ(q->size(), 2u);  // one per append; the writer collapses them
  EXPECT_EQ((*q)[0]->UpdateType, "pty:pos");
  EXPECT_EQ((*q)[0]->LineId, line_);
}

TEST_F(FileOpsTest, ScreenFolderAndSessionSize) {
  ASSERT_FALSE(sstore::CreateCmdPtyFile(c_, screen_, line_, 100));
  std::string dir = *vnbase::EnsureScreenDir(screen_);
  ASSERT_FALSE(sstore::DeleteScreenDir(c_, screen_));
  EXPECT_FALSE(fs::exists(dir));
  // A screen without a folder: nothing to remove, and nothing made.
  std::string noDir = uuid::NewV4();
  EXPECT_FALSE(sstore::DeleteScreenDir(c_, noDir));
  EXPECT_FALSE(fs::exists(*vnbase::ScreenDirPath(noDir)));
  auto bad = sstore::DeleteScreenDir(c_, "not-a-uuid");
  ASSERT_TRUE(bad);
  EXPECT_TRUE(bad.message().starts_with("error getting screendir: ")) << bad.message();

  std::string session = uuid::NewV4();
  std::string sdir = *vnbase::EnsureSessionDir(session);
  {
    // The temporary stream is closed at the end of the statement, so its bytes are written out
    // before the size is taken.
    std::ofstream(sdir + "/a") << "12345";
    std::ofstream(sdir + "/b") << "123";
  }
  fs::create_directory(sdir + "/sub");
  auto [size, err] = sstore::SessionDiskSize(session);
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(size.NumFiles, 2);
  EXPECT_EQ(size.TotalSize, 8);
  // The subfolder counts as one error and adds nothing to the two files or their 5 + 3 = 8 bytes,
  // while the call as a whole still succeeds.
  EXPECT_EQ(size.ErrorCount, 1);
  EXPECT_EQ(size.Location, sdir);
  // The path is put into the expected text as it is, so this holds for folders whose names need no
  // JSON escaping.
  EXPECT_EQ(sstore::ToJson(size), R"({"NumFiles":2,"TotalSize":8,"ErrorCount":1,"Location":")" + sdir + "\"}");

  auto [none, nerr] = sstore::directorySize(home_ + "/missing");
  EXPECT_TRUE(nerr);
  // Even on failure the result names the folder that was asked for.
  EXPECT_EQ(none.Location, home_ + "/missing");
  EXPECT_EQ(none.NumFiles, 0);
}

}  // namespace
