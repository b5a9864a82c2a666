/*
 * Checks the queue of screen changes kept in the screenupdate table, from the inserts made by line
 * and screen operations to the calls a writer uses to read, count, remove and wait for entries.
 * Each test starts from one screen shared to the web and one local screen, changes lines or
 * screens inside transactions, and compares the queue as short strings in queue order. The stored
 * output positions in webptypos are checked alongside, because deleting a screen must clear both.
 * The last test needs a second thread, since the wait for more data blocks its caller.
 */
#include "tarnsrv/pkg/sstore/screenupdate.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "tarnsrv/pkg/sstore/storetest.h"

namespace {

class ScreenUpdateTest : public sstore_test::StoreTest {
 protected:
  void SetUp() override {
    // The base set-up has to come first, because the inserts below already write to the store.
    StoreTest::SetUp();
    for (const auto& [id, mode] : {std::pair{"web1", "web"}, std::pair{"loc1", "local"}}) {
      sstore::ScreenType sc;
      sc.ScreenId = id;
      sc.ShareMode = mode;
      ASSERT_FALSE(Insert("screen", sc.ToMap()));
    }
  }
  // (screen, line, kind) of every queued entry, in queue order.
  std::vector<std::string> Queue() {
    // The limit of 100 is far above what a test queues, so the list is the whole queue.
    auto q = sstore::GetScreenUpdates(c_, 100);
    EXPECT_TRUE(q.ok());
    std::vector<std::string> out;
    for (const auto& u : *q) out.push_back(u->ScreenId + "/" + u->LineId + "/" + u->UpdateType);
    return out;
  }
  // What a line store operation does: queue when the screen is shared.
  errs::Error LineChange(const std::string& screen, const std::string& line, const char* kind) {
    return dbutil::WithTx(c_, [&](txgate::TxGate* tx) {
      // The share check and the insert use the same transaction, so the mode cannot change between
      // them.
      if (sstore::IsWebShare(tx, screen)) sstore::insertScreenLineUpdate(tx, screen, line, kind);
      return errs::Error();
    });
  }
  // Empties only the queue; stored output positions in webptypos stay. A failed assertion here
  // leaves this helper, not the test that called it.
  void ClearQueue() {
    ASSERT_FALSE(dbutil::WithTx(c_, [](txgate::TxGate* tx) {
      tx->Exec("DELETE FROM screenupdate");
      return errs::Error();
    }));
  }
  // Carries no transaction, so each call made with it runs in one of its own.
  ctx::Context c_;
};

TEST_F(ScreenUpdateTest, LineEntriesAndTheirReplacement) {
  ASSERT_FALSE(LineChange("web1", "l1", sstore::UpdateType_LineNew));
  // A new line queues two entries, its own and one for its output position.
  EXPECT_EQ(Queue(), (std::vector<std::string>{"web1/l1/line:new", "web1/l1/pty:pos"}));
  ASSERT_FALSE(LineChange("web1", "l1", sstore::UpdateType_LineState));
  ASSERT_FALSE(LineChange("web1", "l2", sstore::UpdateType_LineRenderer));
  ASSERT_FALSE(LineChange("web1", "l1", sstore::UpdateType_LineDel));
  // The delete replaced all that was queued for l1 (line:new, pty:pos and line:state), while the
  // entry of l2 kept its place. Five entries were queued in all and two are left.
  EXPECT_EQ(Queue(), (std::vector<std::string>{"web1/l2/line:renderer", "web1/l1/line:del"}));

  // A local screen queues nothing.
  ASSERT_FALSE(LineChange("loc1", "l1", sstore::UpdateType_LineNew));
  ASSERT_FALSE(sstore::MaybeInsertPtyPosUpdate(c_, "loc1", "l1"));
  // The two entries are those left from the steps above.
  EXPECT_EQ(Queue().size(), 2u);

  ASSERT_FALSE(sstore::MaybeInsertPtyPosUpdate(c_, "web1", "l2"));
  EXPECT_EQ(Queue().back(), "web1/l2/pty:pos");
}

// Output pieces keep the answer "not shared" between writes: any change of the share mode, made
// however, is seen by the next piece, in the same transaction as well as after it.
TEST_F(ScreenUpdateTest, OutputPositionFollowsEveryShareModeChange) {
  // Writes the column with plain SQL, past any sstore function, so a remembered answer has to be
  // dropped because the table changed and not because some setter was called.
  auto setMode = [&](const char* mode) {
    ASSERT_FALSE(dbutil::WithTx(c_, [&](txgate::TxGate* tx) {
      tx->Exec("UPDATE screen SET sharemode = ? WHERE screenid = 'loc1'", std::string(mode));
      return errs::Error();
    }));
  };
  // Repeated so that the later calls can meet an answer remembered from the first.
  for (int i = 0; i < 3; i++) ASSERT_FALSE(sstore::MaybeInsertPtyPosUpdate(c_, "loc1", "l1"));
  EXPECT_TRUE(Queue().empty());

  setMode("web");
  ASSERT_FALSE(sstore::MaybeInsertPtyPosUpdate(c_, "loc1", "l1"));
  EXPECT_EQ(Queue(), (std::vector<std::string>{"loc1/l1/pty:pos"}));

  setMode("local");
  // Removes the l1 entry queued while the screen was shared; otherwise the empty check below could
  // not show that l2 queued nothing.
  ClearQueue();
  ASSERT_FALSE(sstore::MaybeInsertPtyPosUpdate(c_, "loc1", "l2"));
  EXPECT_TRUE(Queue().empty());

  // Shared and asked inside one transaction, before its commit.
  ASSERT_FALSE(dbutil::WithTx(c_, [&](txgate::TxGate* tx) {
    tx->Exec("UPDATE screen SET sharemode = 'web' WHERE screenid = 'loc1'");
    // The context of the open transaction makes the call see the uncommitted mode.
    return sstore::MaybeInsertPtyPosUpdate(tx->Context(), "loc1", "l3");
  }));
  EXPECT_EQ(Queue(), (std::vector<std::string>{"loc1/l3/pty:pos"}));

  // A screen purged and made again under the same id, now shared.
  setMode("local");
  ClearQueue();
  // Leaves a fresh "not shared" answer for loc1 just before its row goes away; that answer must
  // not outlive the row.
  ASSERT_FALSE(sstore::MaybeInsertPtyPosUpdate(c_, "loc1", "l4"));
  ASSERT_FALSE(dbutil::WithTx(c_, [](txgate::TxGate* tx) {
    tx->Exec("DELETE FROM screen WHERE screenid = 'loc1'");
    return errs::Error();
  }));
  sstore::ScreenType sc;
  sc.ScreenId = "loc1";
  sc.ShareMode = "web";
  ASSERT_FALSE(Insert("screen", sc.ToMap()));
  ASSERT_FALSE(sstore::MaybeInsertPtyPosUpdate(c_, "loc1", "l4"));
  EXPECT_EQ(Queue(), (std::vector<std::string>{"loc1/l4/pty:pos"}));
}

TEST_F(ScreenUpdateTest, EmptyIdsFailTheSurroundingOperation) {
  // The lambda itself returns no error. The insert records its failure in the transaction, and
  // WithTx must both return it and undo the rename made before it.
  errs::Error e = dbutil::WithTx(c_, [&](txgate::TxGate* tx) {
    tx->Exec("UPDATE screen SET name = 'changed' WHERE screenid = 'web1'");
    sstore::insertScreenLineUpdate(tx, "web1", "", sstore::UpdateType_LineState);
    return errs::Error();
  });
  ASSERT_TRUE(e);
  EXPECT_EQ(e.message(), "invalid screen-update, lineid is empty");
  e = dbutil::WithTx(c_, [&](txgate::TxGate* tx) {
    sstore::insertScreenUpdate(tx, "", sstore::UpdateType_ScreenSelectedLine);
    sstore::insertScreenLineUpdate(tx, "", "", sstore::UpdateType_LineState);  // the first error stays
    return errs::Error();
  });
  ASSERT_TRUE(e);
  EXPECT_EQ(e.message(), "invalid screen-update, screenid is empty");
  EXPECT_TRUE(Queue().empty());
  auto name = dbutil::WithTxRtn(c_, [](txgate::TxGate* tx) {
    return std::pair(tx->GetString("SELECT name FROM screen WHERE screenid = 'web1'"), errs::Error());
  });
  EXPECT_EQ(name.first, "");  // rolled back
}

TEST_F(ScreenUpdateTest, ScreenPurgeLeavesOnlyItsDelete) {
  ASSERT_FALSE(LineChange("web1", "l1", sstore::UpdateType_LineNew));
  ASSERT_FALSE(LineChange("web2", "l9", sstore::UpdateType_LineNew));  // not a shared screen row: nothing
  // A position other than 0 is stored so that the 0 read at the end proves the purge removed it.
  ASSERT_FALSE(sstore::SetWebPtyPos(c_, "web1", "l1", 40));
  ASSERT_FALSE(dbutil::WithTx(c_, [](txgate::TxGate* tx) {
    // loc1 is local, yet this entry is queued: the insert does not look at the share mode, so that
    // check belongs to the caller, as in LineChange.
    sstore::insertScreenUpdate(tx, "loc1", sstore::UpdateType_ScreenSelectedLine);
    sstore::insertScreenDelUpdate(tx, "web1");
    return errs::Error();
  }));
  // A screen entry has an empty line id, hence the two slashes. Both l1 entries of web1 are gone
  // and only its delete remains.
  EXPECT_EQ(Queue(), (std::vector<std::string>{"loc1//screen:selectedline", "web1//screen:del"}));
  auto pos = sstore::GetWebPtyPos(c_, "web1", "l1");
  ASSERT_TRUE(pos.ok());
  EXPECT_EQ(*pos, 0);
}

TEST_F(ScreenUpdateTest, WriterOperations) {
  // A state change queues one entry per line, unlike a new line, so three lines give three
  // entries.
  for (const char* l : {"a", "b", "c"}) ASSERT_FALSE(LineChange("web1", l, sstore::UpdateType_LineState));
  auto q = sstore::GetScreenUpdates(c_, 10);
  ASSERT_TRUE(q.ok());
  ASSERT_EQ(q->size(), 3u);
  // Update ids rise in queue order.
  EXPECT_LT((*q)[0]->UpdateId, (*q)[1]->UpdateId);
  EXPECT_LT((*q)[1]->UpdateId, (*q)[2]->UpdateId);
  EXPECT_GT((*q)[0]->UpdateTs, 0);
  EXPECT_EQ(sstore::GetScreenUpdates(c_, 2)->size(), 2u);

  // Removing an id that is not queued is no error and leaves the count at 3.
  EXPECT_FALSE(sstore::RemoveScreenUpdate(c_, -1));
  EXPECT_EQ(*sstore::CountScreenUpdates(c_), 3);
  EXPECT_FALSE(sstore::RemoveScreenUpdate(c_, (*q)[1]->UpdateId));
  EXPECT_FALSE(sstore::RemoveScreenUpdates(c_, {}));
  EXPECT_EQ(*sstore::CountScreenUpdates(c_), 2);
  // The unknown id 999 does not stop the two known ones from being removed.
  EXPECT_FALSE(sstore::RemoveScreenUpdates(c_, {(*q)[0]->UpdateId, (*q)[2]->UpdateId, 999}));
  EXPECT_EQ(*sstore::CountScreenUpdates(c_), 0);

  // A line without a stored position reads as 0, not as an error.
  EXPECT_EQ(*sstore::GetWebPtyPos(c_, "web1", "a"), 0);
  ASSERT_FALSE(sstore::SetWebPtyPos(c_, "web1", "a", 10));
  ASSERT_FALSE(sstore::SetWebPtyPos(c_, "web1", "a", 25));
  EXPECT_EQ(*sstore::GetWebPtyPos(c_, "web1", "a"), 25);
  auto rows = dbutil::WithTxRtn(c_, [](txgate::TxGate* tx) {
    return std::pair(tx->GetInt64("SELECT count(*) FROM webptypos"), errs::Error());
  });
  // The second write replaced the first, 10 by 25, instead of adding a row.
  EXPECT_EQ(rows.first, 1);
  ASSERT_FALSE(sstore::DeleteWebPtyPos(c_, "web1", "a"));
  EXPECT_EQ(*sstore::GetWebPtyPos(c_, "web1", "a"), 0);
}

TEST_F(ScreenUpdateTest, WriterWakesOnInsertAndOnItsContext) {
  // Data already queued: no wait.
  ASSERT_FALSE(LineChange("web1", "a", sstore::UpdateType_LineState));
  // Must return at once. If it waited, the test would hang here, as no other thread is there to
  // wake it.
  ASSERT_FALSE(sstore::UpdateWriterCheckMoreData(c_));
  ClearQueue();
  ASSERT_EQ(*sstore::CountScreenUpdates(c_), 0);

  std::atomic<bool> returned{false};
  errs::Error werr;
  // The thread writes werr without a lock, so the test reads it only after join.
  std::thread writer([&] {
    werr = sstore::UpdateWriterCheckMoreData(c_);
    returned = true;
  });
  // Wake-ups without data send it back to waiting.
  sstore::NotifyUpdateWriter();
  sstore::NotifyUpdateWriter();
  // No notify call follows: the insert has to wake the writer by itself.
  ASSERT_FALSE(LineChange("web1", "b", sstore::UpdateType_LineState));
  writer.join();  // returns only once it has seen the entry
  EXPECT_TRUE(returned);
  EXPECT_FALSE(werr) << werr.message();

  ClearQueue();
  ASSERT_EQ(*sstore::CountScreenUpdates(c_), 0);
  auto [wc, cancel] = ctx::WithCancel(c_);
  // The thread gets its own copy of the context through the init capture.
  std::thread writer2([&, wc = wc] { werr = sstore::UpdateWriterCheckMoreData(wc); });
  // The cancel may come before or after the thread begins to wait; either way the call must end
  // with Canceled.
  cancel();
  writer2.join();
  EXPECT_TRUE(errs::is(werr, ctx::Canceled)) << werr.message();

  sstore::StopUpdateWriterNotifier();
  sstore::NotifyUpdateWriter();  // starts the task again
  sstore::StopUpdateWriterNotifier();
}

}  // namespace
