#include "tarnsrv/pkg/dbutil/dbutil.h"

#include "platform/log/log.h"
#include "platform/tsa/thread_annotations.h"
#include "tarnsrv/pkg/vnbase/vnbase.h"

namespace dbutil {

std::string GetDBName() { return vnbase::JoinPath(vnbase::GetTarnHomeDir(), DBFileName); }
std::string GetDBWALName() { return vnbase::JoinPath(vnbase::GetTarnHomeDir(), DBWALFileName); }
std::string GetDBBackupName() { return vnbase::JoinPath(vnbase::GetTarnHomeDir(), DBFileNameBackup); }
std::string GetDBWALBackupName() { return vnbase::JoinPath(vnbase::GetTarnHomeDir(), DBWALFileNameBackup); }

const errs::Error ErrDBClosed("the database is closed: the server closed its store and does not open it again");

namespace {
// The handle state, guarded by globalDBLock (held only inside GetDB, CloseDB and ResetDBForTests).
tsa::Mutex globalDBLock;
std::shared_ptr<sqldb::DB> globalDB GUARDED_BY(globalDBLock);
errs::Error globalDBErr GUARDED_BY(globalDBLock);
bool globalDBClosed GUARDED_BY(globalDBLock) = false;

void closeLocked() REQUIRES(globalDBLock) {
  if (!globalDB) return;
  // Close waits for a transaction that is still running, so shutdown never cuts one short.
  if (errs::Error e = globalDB->Close()) tlog::Printf("[db] error closing database: %v\n", e);
  globalDB.reset();
}
}  // namespace

errs::Result<std::shared_ptr<sqldb::DB>> GetDB(const ctx::Context& c) {
  if (txgate::FromContext(c)) return errs::New("cannot call GetDB from within a running transaction");
  tsa::Lock lk(globalDBLock);
  if (globalDBClosed) return ErrDBClosed;
  if (!globalDB && !globalDBErr) {
    std::string path = GetDBName();
    sqldb::Options o;
    o.path = path;
    o.shared_cache = true;
    o.wal = true;
    o.busy_timeout_ms = 5000;
    // With the write-ahead log, NORMAL syncs at checkpoints instead of at every commit: a commit
    // is in the log (the OS's page cache) before it returns, so a crash of this process loses
    // nothing; only an OS crash or power loss may lose the last commits, never consistency.
    o.init = "PRAGMA synchronous=NORMAL";
    globalDB = sqldb::DB::Open(o);
    if (!globalDB) {
      globalDBErr = errs::errorf("opening db[%s]: %w", path, errs::New("cannot set up database handle"));
      tlog::Printf("[db] error: %v\n", globalDBErr);
    } else {
      tlog::Printf("[db] successfully opened db %s\n", path);
    }
  }
  if (globalDBErr) return globalDBErr;
  return globalDB;
}

void CloseDB() {
  tsa::Lock lk(globalDBLock);
  globalDBClosed = true;
  closeLocked();
}

void ResetDBForTests() {
  tsa::Lock lk(globalDBLock);
  closeLocked();
  globalDBClosed = false;
  globalDBErr = {};
}

errs::Result<std::shared_ptr<sqldb::DB>> SingleConnDBGetter::GetDB(const ctx::Context& c) {
  auto db = dbutil::GetDB(c);
  if (!db.ok()) return db.error();
  SingleConnLock.lock();
  return db;
}

void SingleConnDBGetter::ReleaseDB(const std::shared_ptr<sqldb::DB>&) { SingleConnLock.unlock(); }

SingleConnDBGetter& DBWrap() {
  static SingleConnDBGetter dbWrap;
  return dbWrap;
}

void QuickSetStr(std::string& field, const sqldb::Row& m, std::string_view name) {
  const sqldb::Value* v = m.find(name);
  if (!v) return;
  if (const auto* s = std::get_if<std::string>(v)) {
    field = *s;
  } else if (const auto* i = std::get_if<int64_t>(v)) {
    field = std::to_string(*i);
  }
}

void QuickSetInt(int& field, const sqldb::Row& m, std::string_view name) {
  const sqldb::Value* v = m.find(name);
  if (!v) return;
  if (const auto* i = std::get_if<int64_t>(v)) field = static_cast<int>(*i);
}

void QuickSetInt64(int64_t& field, const sqldb::Row& m, std::string_view name) {
  const sqldb::Value* v = m.find(name);
  if (!v) return;
  if (const auto* i = std::get_if<int64_t>(v)) field = *i;
}

void QuickSetBool(bool& field, const sqldb::Row& m, std::string_view name) {
  const sqldb::Value* v = m.find(name);
  if (!v) return;
  if (const auto* b = std::get_if<bool>(v)) {
    field = *b;
  } else if (const auto* i = std::get_if<int64_t>(v)) {
    if (*i > 0) field = true;
  }
}

void QuickSetBytes(sqldb::Bytes& field, const sqldb::Row& m, std::string_view name) {
  const sqldb::Value* v = m.find(name);
  if (!v) return;
  if (const auto* b = std::get_if<sqldb::Bytes>(v)) field = *b;
}

}  // namespace dbutil
