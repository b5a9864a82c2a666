/*
 * Runs DBGWithTx against a real database file in a temporary directory and checks what survives
 * each way a transaction can end. Every fixture starts with an empty table t, which set-up creates
 * through the gate itself. A test lets its transaction end in success, a sticky error, an
 * exception or a cancelled context, then usually calls rows() to see from a second transaction
 * what was committed. The getter's two counters show whether each handle taken was given back.
 */
#include "tarnsrv/pkg/txgate/txgate.h"

#include <gtest/gtest.h>

#include "tests/support/tempdir.h"
#include <unistd.h>

#include <filesystem>
#include <stdexcept>

namespace fs = std::filesystem;

namespace {

// A getter over one handle that counts its releases.
class TestGetter : public txgate::DBGetter {
 public:
  std::shared_ptr<sqldb::DB> db;
  errs::Error fail;
  bool give_nil = false;
  int gets = 0, releases = 0;
  errs::Result<std::shared_ptr<sqldb::DB>> GetDB(const ctx::Context&) override {
    if (fail) return fail;
    // Counted only once the call is past the error return, because a getter that fails holds
    // nothing to release.
    gets++;
    if (give_nil) return std::shared_ptr<sqldb::DB>();
    return db;
  }
  void ReleaseDB(const std::shared_ptr<sqldb::DB>&) override { releases++; }
};

class TxGateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_.db = sqldb::DB::Open({dir_ + "/g.db", true, true, 5000});
    ASSERT_FALSE(txgate::DBGWithTx(ctx::Context(), g_, [](txgate::TxGate* tx) {
      tx->Exec("CREATE TABLE t (k text PRIMARY KEY, v int, b boolean)");
      return errs::Error();
    }));
  }
  void TearDown() override { EXPECT_FALSE(g_.db->Close()); }
  // Counts in a transaction of its own, so it sees committed rows only. Each call takes and
  // releases one more handle, which matters to tests that compare g_.gets with a fixed number.
  int64_t rows() {
    int64_t n = -1;
    EXPECT_FALSE(txgate::DBGWithTx(ctx::Context(), g_, [&](txgate::TxGate* tx) {
      n = tx->GetInt64("SELECT count(*) FROM t");
      return errs::Error();
    }));
    return n;
  }
  // Declared first because dir_ is initialised from it, and destroyed last, after g_ has dropped
  // its database handle.
  testsupport::TempDir tmp_{"tarn-txgate-test"};
  std::string dir_ = tmp_.str();
  TestGetter g_;
};

TEST_F(TxGateTest, FirstErrorSticksAndLaterStatementsAreSkipped) {
  errs::Error check("check failed");
  int after = -1;
  errs::Error e = txgate::DBGWithTx(ctx::Context(), g_, [&](txgate::TxGate* tx) {
    tx->Exec("INSERT INTO t VALUES ('a', 1, 0)");
    tx->Exec("INSERT INTO nowhere VALUES (1)");
    tx->Exec("INSERT INTO t VALUES ('b', 2, 0)");
    // Skipped as well, so GetInt falls back to 0. One row is already inserted at this point, so a
    // count that really ran would give 1.
    after = tx->GetInt("SELECT count(*) FROM t");
    tx->SetErr(errs::New("second"));
    return check;  // a check failing after a statement failed: the statement's error wins
  });
  ASSERT_TRUE(e);
  EXPECT_EQ(e.message(), "no such table: nowhere");
  EXPECT_EQ(after, 0);
  EXPECT_EQ(rows(), 0);
  // Set-up, this transaction and rows() took one handle each, so both counters stand at 3.
  EXPECT_EQ(g_.releases, g_.gets);
}

TEST_F(TxGateTest, JoinedFailureRollsBackTheOuterTransaction) {
  errs::Error inner_err("inner refused");
  errs::Error e = txgate::DBGWithTx(ctx::Context(), g_, [&](txgate::TxGate* tx) {
    tx->Exec("INSERT INTO t VALUES ('a', 1, 0)");
    // A nested operation joins through the gate's context.
    errs::Error ie = txgate::DBGWithTx(tx->Context(), g_, [&](txgate::TxGate* inner) {
      // Joining hands out the very gate found in the context, so an error set by the inner
      // function is at once the outer one's error.
      EXPECT_EQ(inner, tx);
      inner->Exec("INSERT INTO t VALUES ('b', 2, 0)");
      return inner_err;
    });
    EXPECT_TRUE(errs::is(ie, inner_err));
    // A later joined call returns the earlier failure without running.
    bool ran = false;
    errs::Error again = txgate::DBGWithTx(tx->Context(), g_, [&](txgate::TxGate*) {
      ran = true;
      return errs::Error();
    });
    EXPECT_FALSE(ran);
    EXPECT_TRUE(errs::is(again, inner_err));
    return errs::Error();  // the outer function ignores it: still rolled back
  });
  EXPECT_TRUE(errs::is(e, inner_err));
  // Has to come before rows(), which takes a third handle.
  EXPECT_EQ(g_.gets, 2);  // set-up + this one: the joined calls took no handle
  EXPECT_EQ(rows(), 0);
}

TEST_F(TxGateTest, ExceptionRollsBackReleasesAndPropagates) {
  // The lambda names its return type because its body only throws; a deduced void would not fit
  // TxFn.
  EXPECT_THROW(txgate::DBGWithTx(ctx::Context(), g_,
                                 [&](txgate::TxGate* tx) -> errs::Error {
                                   tx->Exec("INSERT INTO t VALUES ('a', 1, 0)");
                                   throw std::runtime_error("boom");
                                 }),
               std::runtime_error);
  // The release happens while the exception unwinds through DBGWithTx, after its rollback.
  EXPECT_EQ(g_.releases, g_.gets);
  EXPECT_EQ(rows(), 0);
}

TEST_F(TxGateTest, ReadersGiveEmptyResultsForMissingRowsAndNulls) {
  errs::Error e = txgate::DBGWithTx(ctx::Context(), g_, [&](txgate::TxGate* tx) {
    tx->Exec("INSERT INTO t VALUES ('a', NULL, 1)");
    tx->Exec("INSERT INTO t VALUES ('b', 7, 0)");
    int v = 99;
    // A missing row is not a sticky error: Get returns false and leaves v at 99, and the
    // statements below still run.
    EXPECT_FALSE(tx->Get(v, "SELECT v FROM t WHERE k = ?", "zz"));
    EXPECT_EQ(v, 99);
    EXPECT_EQ(tx->GetString("SELECT v FROM t WHERE k = 'a'"), "");
    EXPECT_EQ(tx->GetInt("SELECT v FROM t WHERE k = 'a'"), 0);
    // The integer 7 is read into a text target and arrives as "7".
    EXPECT_EQ(tx->GetString("SELECT v FROM t WHERE k = 'b'"), "7");
    EXPECT_TRUE(tx->GetBool("SELECT b FROM t WHERE k = 'a'"));
    EXPECT_FALSE(tx->GetBool("SELECT b FROM t WHERE k = 'zz'"));
    EXPECT_TRUE(tx->Exists("SELECT 1 FROM t WHERE k = ?", std::string("b")));
    EXPECT_EQ(tx->SelectStrings("SELECT k FROM t ORDER BY k"), (std::vector<std::string>{"a", "b"}));
    EXPECT_FALSE(tx->GetMap("SELECT * FROM t WHERE k = 'zz'").has_value());
    auto maps = tx->SelectMaps("SELECT k, b FROM t ORDER BY k");
    EXPECT_EQ(maps.size(), 2u);
    // std::get throws when another type is held, so this also checks that the stored 1 comes back
    // as a boolean.
    EXPECT_EQ(std::get<bool>(*maps[0].find("b")), true);
    return errs::Error();
  });
  EXPECT_FALSE(e);
  EXPECT_EQ(rows(), 2);  // a missing row is no failure: the transaction committed
}

TEST_F(TxGateTest, GetterFailures) {
  g_.fail = errs::New("no handle today");
  errs::Error e = txgate::DBGWithTx(ctx::Context(), g_, [](txgate::TxGate*) { return errs::Error(); });
  EXPECT_EQ(e.message(), "no handle today");
  g_.fail = {};
  // A null handle is refused before the releasing guard exists, so gets ends up one ahead of
  // releases here and the two are not compared.
  g_.give_nil = true;
  e = txgate::DBGWithTx(ctx::Context(), g_, [](txgate::TxGate*) { return errs::Error(); });
  EXPECT_EQ(e.message(), "GetDB returned nil DB");
  g_.give_nil = false;
  EXPECT_EQ(txgate::FromContext(ctx::Context()), nullptr);
}

TEST_F(TxGateTest, CancelledContextFailsTheTransaction) {
  auto [c, cancel] = ctx::WithCancel(ctx::Context());
  errs::Error e = txgate::DBGWithTx(c, g_, [&](txgate::TxGate* tx) {
    tx->Exec("INSERT INTO t VALUES ('a', 1, 0)");
    // Cancelled after the insert, while the function itself reports no error, so the failure
    // reaches the caller through Commit.
    cancel();
    return errs::Error();
  });
  EXPECT_TRUE(errs::is(e, ctx::Canceled));
  // rows() starts from a fresh context; the cancelled one could not be used for the check.
  EXPECT_EQ(rows(), 0);
}

}  // namespace
