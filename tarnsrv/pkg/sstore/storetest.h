// The fixture of the store's tests: a temporary home folder holding a database migrated to the
// newest schema, and helpers that write rows by their column names.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <optional>
#include <string>

#include "tarnsrv/db/db.h"
#include "tarnsrv/pkg/dbutil/dbutil.h"
#include "tests/support/envvar.h"
#include "tests/support/tempdir.h"

namespace sstore_test {

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tmp_.emplace("tarn-sstore-test");
    home_ = tmp_->str();
    homeVar_.emplace("ZIDIRARA_HOME", home_);
    dbutil::ResetSecretKeyCache();
    ASSERT_FALSE(db::MigrateUp(db::MaxMigration));
  }
  void TearDown() override {
    dbutil::ResetDBForTests();
    dbutil::ResetSecretKeyCache();
    homeVar_.reset();
    tmp_.reset();
  }

  // INSERT of one row map into table, every key a named parameter.
  static std::string InsertSql(const std::string& table, const sqldb::Row& row) {
    std::string cols, vals;
    for (const auto& [k, v] : row) {
      cols += (cols.empty() ? "" : ", ") + k;
      vals += (vals.empty() ? ":" : ", :") + k;
    }
    return "INSERT INTO " + table + " (" + cols + ") VALUES (" + vals + ")";
  }
  static errs::Error Insert(const std::string& table, const sqldb::Row& row) {
    return dbutil::WithTx(ctx::Context(), [&](txgate::TxGate* tx) {
      tx->NamedExec(InsertSql(table, row), row);
      return errs::Error();
    });
  }

  std::optional<testsupport::TempDir> tmp_;
  std::optional<testsupport::EnvVar> homeVar_;
  std::string home_;
};

}  // namespace sstore_test
