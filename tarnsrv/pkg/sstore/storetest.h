// The fixture of the store's tests: a temporary home folder holding a database migrated to the
// newest schema, and helpers that write rows by their column names.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "tarnsrv/db/db.h"
#include "tarnsrv/pkg/dbutil/dbutil.h"

namespace sstore_test {

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tarn-sstore-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    home_ = tmpl;
    setenv("ZIDIRARA_HOME", home_.c_str(), 1);
    dbutil::ResetSecretKeyCache();
    ASSERT_FALSE(db::MigrateUp(db::MaxMigration));
  }
  void TearDown() override {
    dbutil::ResetDBForTests();
    dbutil::ResetSecretKeyCache();
    std::filesystem::remove_all(home_);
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

  std::string home_;
};

}  // namespace sstore_test
