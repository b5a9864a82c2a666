#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <thread>

#include "platform/fd/fd.h"
#include "platform/log/log.h"
#include "platform/proc/proc.h"
#include "tarnsrv/db/db.h"
#include "tarnsrv/pkg/dbutil/dbutil.h"
#include "tarnsrv/pkg/vnbase/vnbase.h"

namespace db {

struct cmdMigration13Type {
  std::string SessionId;
  std::string ScreenId;
  std::string CmdId;
  static constexpr auto Fields() {
    return std::make_tuple(fields::Field("sessionid", &cmdMigration13Type::SessionId),
                           fields::Field("screenid", &cmdMigration13Type::ScreenId),
                           fields::Field("cmdid", &cmdMigration13Type::CmdId));
  }
};

struct cmdMigration20Type {
  std::string ScreenId;
  std::string LineId;
  std::string CmdId;
  static constexpr auto Fields() {
    return std::make_tuple(fields::Field("screenid", &cmdMigration20Type::ScreenId),
                           fields::Field("lineid", &cmdMigration20Type::LineId),
                           fields::Field("cmdid", &cmdMigration20Type::CmdId));
  }
};

namespace {
// A duration as "1.5s", "12.345ms", "800µs".
std::string fmt_duration(std::chrono::steady_clock::duration d) {
  using namespace std::chrono;
  double ns = static_cast<double>(duration_cast<nanoseconds>(d).count());
  std::string num;
  const char* unit;
  if (ns >= 1e9) {
    num = errs::sprintf("%0.6f", ns / 1e9);
    unit = "s";
  } else if (ns >= 1e6) {
    num = errs::sprintf("%0.6f", ns / 1e6);
    unit = "ms";
  } else if (ns >= 1e3) {
    num = errs::sprintf("%0.3f", ns / 1e3);
    unit = "µs";
  } else {
    return errs::sprintf("%dns", static_cast<int64_t>(ns));
  }
  while (num.find('.') != std::string::npos && (num.back() == '0' || num.back() == '.')) {
    bool dot = num.back() == '.';
    num.pop_back();
    if (dot) break;
  }
  return num + unit;
}


bool is_no_change(const errs::Error& e) { return errs::is(e, migrate::ErrNoChange) || e.message() == "no change"; }

// The damage found in the database file, named with the file and the copy to recover from.
errs::Error damageError(const errs::Error& found) {
  std::string backup = dbutil::GetDBBackupName();
  std::string copy;
  if (access(backup.c_str(), F_OK) != 0) {
    copy = errs::sprintf("no backup copy was found at %s", backup);
  } else if (std::string wal = dbutil::GetDBWALBackupName(); access(wal.c_str(), F_OK) == 0) {
    copy = errs::sprintf("the copy made before the last migration is %s (with its log %s)", backup, wal);
  } else {
    copy = errs::sprintf("the copy made before the last migration is %s", backup);
  }
  return errs::Error(errs::sprintf("database file %s is damaged: %s; %s", dbutil::GetDBName(), found.message(), copy),
                     found);
}

// After work on the database failed: the damage of the file, named with the file and the copy
// to recover from, in place of whatever SQLite made of it ("out of memory", say); the failure as
// it is when the file is sound.
errs::Error explained(const errs::Error& failed) {
  errs::Error found = sqldb::CheckIntegrity(dbutil::GetDBName());
  // SQLite said so itself, though the check could not look (the file busy, say).
  if (!found && errs::is(failed, sqldb::ErrCorrupt)) found = errs::Error(failed.message(), sqldb::ErrCorrupt);
  return found ? damageError(found) : failed;
}

template <class T>
std::vector<std::vector<T>> chunks(const std::vector<T>& rows) {
  std::vector<std::vector<T>> out;
  for (size_t i = 0; i < rows.size(); i += MigrationChunkSize) {
    out.emplace_back(rows.begin() + i, rows.begin() + std::min(rows.size(), i + MigrationChunkSize));
  }
  return out;
}

// Where a data step moves one output file from and to, and the log texts of their failures.
struct FileMove {
  const char* table;       // the step's row table; a moved chunk's rows are deleted from it
  const char* toFailed;    // log line when the new path cannot be made
  const char* fromFailed;  // log line when the old path cannot be made
};

// Moves the output files of one chunk of rows (a file that cannot be moved is only logged), then
// deletes the chunk's rows from the step's table in one transaction, whose error is the result.
// The new path is made first: making it creates the screen folder the file moves into.
template <class Row, class ToFn, class FromFn>
errs::Error processMigrationChunk(const ctx::Context& c, const FileMove& mv, const std::vector<Row>& rows,
                                  ToFn newPathOf, FromFn oldPathOf) {
  for (const auto& r : rows) {
    auto newPath = newPathOf(r);
    if (!newPath.ok()) {
      tlog::Printf(mv.toFailed, newPath.error());
      continue;
    }
    auto oldPath = oldPathOf(r);
    if (!oldPath.ok()) {
      tlog::Printf(mv.fromFailed, oldPath.error());
      continue;
    }
    if (rename(oldPath->c_str(), newPath->c_str()) != 0) {
      tlog::Printf("error renaming %s => %s: %v\n", *oldPath, *newPath, errs::PathError("rename", *oldPath, errno));
    }
  }
  const std::string del = std::string("DELETE FROM ") + mv.table + " WHERE cmdid = ?";
  return dbutil::WithTx(c, [&](txgate::TxGate* tx) -> errs::Error {
    for (const auto& r : rows) tx->Exec(del, r.CmdId);
    return {};
  });
}

errs::Error processMigration13Chunk(const ctx::Context& c, const std::vector<cmdMigration13Type>& rows) {
  static const FileMove mv{"cmd_migrate", "ptyoutfile error: %v\n", "ptyoutfile_sessions error: %v\n"};
  return processMigrationChunk(
      c, mv, rows, [](const cmdMigration13Type& r) { return vnbase::PtyOutFile(r.ScreenId, r.CmdId); },
      [](const cmdMigration13Type& r) { return vnbase::PtyOutFile_Sessions(r.SessionId, r.CmdId); });
}

errs::Error processMigration20Chunk(const ctx::Context& c, const std::vector<cmdMigration20Type>& rows) {
  static const FileMove mv{"cmd_migrate20", "ptyoutfile(lineid) error: %v\n", "ptyoutfile(cmdid) error: %v\n"};
  return processMigrationChunk(
      c, mv, rows, [](const cmdMigration20Type& r) { return vnbase::PtyOutFile(r.ScreenId, r.LineId); },
      [](const cmdMigration20Type& r) { return vnbase::PtyOutFile(r.ScreenId, r.CmdId); });
}

// Reads every row of a data step and runs the chunk mover over them, ten rows at a time.
template <class Row>
errs::Error moveAllChunks(const ctx::Context& c, const char* selectSql, const char* readFailed,
                          const char* gotRows, errs::Error (*process)(const ctx::Context&, const std::vector<Row>&)) {
  auto [rows, err] = dbutil::WithTxRtn(c, [&](txgate::TxGate* tx) {
    std::vector<Row> rows;
    tx->Select(rows, selectSql);
    return std::pair(rows, errs::Error());
  });
  if (err) return errs::errorf(readFailed, err);
  tlog::Printf(gotRows, rows.size());
  for (const auto& chunk : chunks(rows)) {
    if (errs::Error e = process(c, chunk)) return errs::errorf("cmd migration failed on chunk: %w", e);
  }
  return {};
}

}  // namespace

errs::Result<std::unique_ptr<migrate::Migrate>> MakeMigrate() {
  std::string path = dbutil::GetDBName();
  auto m = migrate::Migrate::New(MigrationFS(), path);
  if (!m.ok()) return errs::errorf("making migration db[%s]: %w", path, explained(m.error()));
  return m;
}

errs::Result<migrate::VersionInfo> MigrateVersion(migrate::Migrate* m) {
  std::unique_ptr<migrate::Migrate> own;
  if (!m) {
    auto made = MakeMigrate();
    if (!made.ok()) return made.error();
    own = std::move(made).value();
    m = own.get();
  }
  auto vi = m->Version();
  if (!vi.ok() && errs::is(vi.error(), migrate::ErrNilVersion)) return migrate::VersionInfo{0, false};
  if (!vi.ok()) return errs::errorf("reading the version of %s: %w", dbutil::GetDBName(), explained(vi.error()));
  return vi;
}

errs::Error copyFile(const std::string& srcFile, const std::string& dstFile, bool notFoundOk) {
  if (srcFile == dstFile) return errs::errorf("cannot copy %s to itself", srcFile);
  fd::Fd in(open(srcFile.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in) {
    int err = errno;
    if (err == ENOENT && notFoundOk) return {};
    return errs::errorf("cannot open %s: %v", srcFile, errs::PathError("open", srcFile, err));
  }
  fd::Fd out(open(dstFile.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!out) return errs::errorf("cannot open destination file %s: %v", dstFile, errs::PathError("open", dstFile, errno));
  if (errs::Error e = proc::Copy(out.get(), in.get())) {
    return errs::errorf("error copying file %s to %s: %v", srcFile, dstFile, e);
  }
  if (out.close() != 0) return errs::PathError("close", dstFile, errno);
  return {};
}

errs::Error MigrateUpStep(migrate::Migrate* m, uint64_t newVersion) {
  auto start = std::chrono::steady_clock::now();
  if (errs::Error e = m->Goto(newVersion)) return e;
  if (newVersion == CmdScreenSpecialMigration) {
    if (errs::Error e = RunMigration13()) return errs::errorf("migrating to v%d: %w", newVersion, e);
  }
  if (newVersion == CmdLineSpecialMigration) {
    if (errs::Error e = RunMigration20()) return errs::errorf("migrating to v%d: %w", newVersion, e);
  }
  tlog::Printf("[db] migration v%d, elapsed %v\n", newVersion, fmt_duration(std::chrono::steady_clock::now() - start));
  return {};
}

namespace {
// A database written by a newer build: no file here knows its schema, in either direction.
errs::Error newerThanBuild(uint64_t cur) {
  return errs::errorf("database %s is at version %d, newer than version %d, the newest this build knows",
                      dbutil::GetDBName(), cur, MaxMigration);
}

// Fresh copies of the database and its log, made before any migration changes the file. A
// damaged file never replaces the copies: they may be the last sound state there is.
errs::Error backupDatabase() {
  if (errs::Error found = sqldb::CheckIntegrity(dbutil::GetDBName())) {
    return errs::errorf("error creating database backup: %w", damageError(found));
  }
  tlog::Printf("[db] backing up database %s to %s\n", dbutil::DBFileName, dbutil::DBFileNameBackup);
  unlink(dbutil::GetDBBackupName().c_str());
  unlink(dbutil::GetDBWALBackupName().c_str());
  if (errs::Error e = copyFile(dbutil::GetDBName(), dbutil::GetDBBackupName(), false)) {
    return errs::errorf("error creating database backup: %v", e);
  }
  if (errs::Error e = copyFile(dbutil::GetDBWALName(), dbutil::GetDBWALBackupName(), true)) {
    return errs::errorf("error creating database(wal) backup: %v", e);
  }
  return {};
}

// Whether the down file of version v can never succeed (it is written to fail, or missing): the
// data that migration v dropped or reshaped cannot be brought back.
bool irreversible(uint64_t v) {
  const std::string prefix = errs::sprintf("%06d_", v);
  for (const auto& f : MigrationFS()) {
    if (f.name.starts_with(prefix) && f.name.ends_with(".down.sql")) {
      return f.body.find("cannot_migrate_down_from_this_version") != std::string_view::npos;
    }
  }
  return true;
}

// The first version on the way down from cur to target whose down file cannot succeed.
std::optional<uint64_t> firstIrreversible(uint64_t cur, uint64_t target) {
  for (uint64_t v = cur; v > target; v--) {
    if (irreversible(v)) return v;
  }
  return std::nullopt;
}

// Checks a downgrade from cur to target before anything runs, then backs the database up.
errs::Error prepareDowngrade(uint64_t cur, uint64_t target, bool dirty) {
  if (dirty) return errs::New("cannot migrate down, database is dirty");
  if (cur > MaxMigration) return newerThanBuild(cur);
  if (auto v = firstIrreversible(cur, target)) {
    return errs::errorf("cannot migrate from version %d down to %d: migration v%d cannot be reversed", cur,
                        target, *v);
  }
  tlog::Printf("[db] migrating from %d to %d\n", cur, target);
  return backupDatabase();
}
}  // namespace

errs::Error MigrateUp(uint64_t targetVersion) {
  auto made = MakeMigrate();
  if (!made.ok()) return made.error();
  std::unique_ptr<migrate::Migrate> m = std::move(made).value();
  auto vi = MigrateVersion(m.get());
  if (vi.ok() && vi->dirty) return errs::New("cannot migrate up, database is dirty");
  if (!vi.ok()) return errs::errorf("cannot get current migration version: %w", vi.error());
  uint64_t cur = vi->version;
  if (cur > MaxMigration) return newerThanBuild(cur);
  if (cur >= targetVersion) return {};
  tlog::Printf("[db] migrating from %d to %d\n", cur, targetVersion);
  if (errs::Error e = backupDatabase()) return e;
  for (uint64_t v = cur + 1; v <= targetVersion; v++) {
    if (errs::Error e = MigrateUpStep(m.get(), v)) return errs::errorf("during migration v%d: %w", v, explained(e));
  }
  tlog::Printf("[db] migration done, new version = %d\n", targetVersion);
  return {};
}

// Runs every down file from the current version: the path is not checked first, as this command
// means to go as far as the files allow, but the database is backed up before it changes.
errs::Error MigrateDown() {
  auto made = MakeMigrate();
  if (!made.ok()) return made.error();
  auto vi = MigrateVersion(made->get());
  if (vi.ok() && vi->version > 0) {
    if (vi->dirty) return errs::New("cannot migrate down, database is dirty");
    if (vi->version > MaxMigration) return newerThanBuild(vi->version);
    tlog::Printf("[db] migrating from %d to %d\n", vi->version, 0);
    if (errs::Error e = backupDatabase()) return e;
  }
  return (*made)->Down();
}

// The whole way to the target is checked before any step runs: a downgrade that would stop at a
// version that cannot be reversed is refused at once, leaving the database as it was.
errs::Error MigrateGoto(uint64_t version) {
  auto made = MakeMigrate();
  if (!made.ok()) return made.error();
  auto vi = MigrateVersion(made->get());
  uint64_t cur = vi.ok() ? vi->version : 0;
  if (cur > MaxMigration) return newerThanBuild(cur);
  if (version == cur) return {};
  if (version > cur) {
    made->reset();
    return MigrateUp(version);
  }
  if (errs::Error e = prepareDowngrade(cur, version, vi->dirty)) return e;
  return (*made)->Goto(version);
}

errs::Error TryMigrateUp() {
  auto vi = MigrateVersion();
  // A damaged file is no database at version 0: migrating it would only fail further on.
  if (!vi.ok() && errs::is(vi.error(), sqldb::ErrCorrupt)) return vi.error();
  uint64_t cur = vi.ok() ? vi->version : 0;
  tlog::Printf("[db] db version = %d\n", cur);
  if (cur > MaxMigration) return newerThanBuild(cur);
  if (cur >= MaxMigration) return {};
  if (errs::Error e = MigrateUp(MaxMigration)) return e;
  return MigratePrintVersion();
}

errs::Error MigratePrintVersion() {
  auto vi = MigrateVersion();
  if (!vi.ok()) return errs::errorf("error getting db version: %w", vi.error());
  if (vi->dirty) return errs::errorf("error db is dirty, version=%d", vi->version);
  tlog::Printf("[db] version=%d\n", vi->version);
  return {};
}

namespace {
void announce(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
  std::this_thread::sleep_for(std::chrono::seconds(3));
}

// The target of "--migrate-goto": a decimal version from 0 to MaxMigration.
errs::Result<uint64_t> parseGotoVersion(const std::vector<std::string>& args) {
  if (args.size() < 2) {
    return errs::errorf("--migrate-goto needs a version number (0 to %d)", MaxMigration);
  }
  const std::string& s = args[1];
  int64_t v = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || r.ec != std::errc() || r.ptr != s.data() + s.size()) {
    return errs::errorf("invalid migration version %q: not a decimal number", s);
  }
  if (v < 0 || static_cast<uint64_t>(v) > MaxMigration) {
    return errs::errorf("invalid migration version %d: must be from 0 to %d", v, MaxMigration);
  }
  return static_cast<uint64_t>(v);
}
}  // namespace

errs::Error MigrateCommandOpts(const std::vector<std::string>& args) {
  std::string cmd = args.empty() ? "" : args[0];
  errs::Error err;
  if (cmd == "--migrate-up") {
    announce(errs::sprintf("migrate-up %v\n", dbutil::GetDBName()));
    err = MigrateUp(MaxMigration);
  } else if (cmd == "--migrate-down") {
    announce(errs::sprintf("migrate-down %v\n", dbutil::GetDBName()));
    err = MigrateDown();
  } else if (cmd == "--migrate-goto") {
    auto v = parseGotoVersion(args);
    if (!v.ok()) return v.error();
    announce(errs::sprintf("migrate-goto %v => %d\n", dbutil::GetDBName(), *v));
    err = MigrateGoto(*v);
  } else {
    return errs::New("invalid migration command");
  }
  if (err && !is_no_change(err)) return err;
  return MigratePrintVersion();
}

errs::Error RunMigration13() {
  auto start = std::chrono::steady_clock::now();
  ctx::Context c;
  if (errs::Error e = moveAllChunks<cmdMigration13Type>(c, "SELECT * FROM cmd_migrate", "trying to get cmd13 migrations: %w",
                                                        "[db] got %d cmd-screen migrations\n", processMigration13Chunk)) {
    return e;
  }
  std::string sessionsDir = vnbase::GetSessionsDir();
  std::error_code ec;
  std::filesystem::remove_all(sessionsDir, ec);
  if (ec) {
    return errs::errorf("cannot remove old sessions dir %s: %w\n", sessionsDir,
                        errs::New("unlinkat " + sessionsDir + ": " + ec.message()));
  }
  errs::Error err = dbutil::WithTx(c, [](txgate::TxGate* tx) -> errs::Error {
    tx->Exec("UPDATE client SET cmdstoretype = 'screen'");
    return {};
  });
  if (err) return errs::errorf("cannot change client cmdstoretype: %w", err);
  tlog::Printf("[db] cmd screen migration done: %v\n", fmt_duration(std::chrono::steady_clock::now() - start));
  return {};
}

errs::Error RunMigration20() {
  auto start = std::chrono::steady_clock::now();
  ctx::Context c;
  if (errs::Error e = moveAllChunks<cmdMigration20Type>(c, "SELECT * FROM cmd_migrate20", "trying to get cmd20 migrations: %w",
                                                        "[db] got %d cmd-line migrations\n", processMigration20Chunk)) {
    return e;
  }
  tlog::Printf("[db] cmd line migration done: %v\n", fmt_duration(std::chrono::steady_clock::now() - start));
  return {};
}

}  // namespace db
