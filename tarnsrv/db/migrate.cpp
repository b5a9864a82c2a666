#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <thread>

#include "platform/log/log.h"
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

template <class T>
std::vector<std::vector<T>> chunks(const std::vector<T>& rows) {
  std::vector<std::vector<T>> out;
  for (size_t i = 0; i < rows.size(); i += MigrationChunkSize) {
    out.emplace_back(rows.begin() + i, rows.begin() + std::min(rows.size(), i + MigrationChunkSize));
  }
  return out;
}

errs::Error processMigration13Chunk(const ctx::Context& c, const std::vector<cmdMigration13Type>& rows) {
  for (const auto& r : rows) {
    auto newPath = vnbase::PtyOutFile(r.ScreenId, r.CmdId);
    if (!newPath.ok()) {
      tlog::Printf("ptyoutfile error: %v\n", newPath.error());
      continue;
    }
    auto oldPath = vnbase::PtyOutFile_Sessions(r.SessionId, r.CmdId);
    if (!oldPath.ok()) {
      tlog::Printf("ptyoutfile_sessions error: %v\n", oldPath.error());
      continue;
    }
    if (rename(oldPath->c_str(), newPath->c_str()) != 0) {
      tlog::Printf("error renaming %s => %s: %v\n", *oldPath, *newPath, errs::PathError("rename", *oldPath, errno));
    }
  }
  return dbutil::WithTx(c, [&](txgate::TxGate* tx) -> errs::Error {
    for (const auto& r : rows) tx->Exec("DELETE FROM cmd_migrate WHERE cmdid = ?", r.CmdId);
    return {};
  });
}

errs::Error processMigration20Chunk(const ctx::Context& c, const std::vector<cmdMigration20Type>& rows) {
  for (const auto& r : rows) {
    auto newPath = vnbase::PtyOutFile(r.ScreenId, r.LineId);
    if (!newPath.ok()) {
      tlog::Printf("ptyoutfile(lineid) error: %v\n", newPath.error());
      continue;
    }
    auto oldPath = vnbase::PtyOutFile(r.ScreenId, r.CmdId);
    if (!oldPath.ok()) {
      tlog::Printf("ptyoutfile(cmdid) error: %v\n", oldPath.error());
      continue;
    }
    if (rename(oldPath->c_str(), newPath->c_str()) != 0) {
      tlog::Printf("error renaming %s => %s: %v\n", *oldPath, *newPath, errs::PathError("rename", *oldPath, errno));
    }
  }
  return dbutil::WithTx(c, [&](txgate::TxGate* tx) -> errs::Error {
    for (const auto& r : rows) tx->Exec("DELETE FROM cmd_migrate20 WHERE cmdid = ?", r.CmdId);
    return {};
  });
}
}  // namespace

errs::Result<std::unique_ptr<migrate::Migrate>> MakeMigrate() {
  std::string path = dbutil::GetDBName();
  auto m = migrate::Migrate::New(MigrationFS(), path);
  if (!m.ok()) return errs::errorf("making migration db[%s]: %w", path, m.error());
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
  return vi;
}

errs::Error copyFile(const std::string& srcFile, const std::string& dstFile, bool notFoundOk) {
  if (srcFile == dstFile) return errs::errorf("cannot copy %s to itself", srcFile);
  int in = open(srcFile.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) {
    int err = errno;
    if (err == ENOENT && notFoundOk) return {};
    return errs::errorf("cannot open %s: %v", srcFile, errs::PathError("open", srcFile, err));
  }
  vnbase::File src(in, srcFile);
  int out = open(dstFile.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (out < 0) return errs::errorf("cannot open destination file %s: %v", dstFile, errs::PathError("open", dstFile, errno));
  char buf[65536];
  for (;;) {
    ssize_t n = read(in, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      errs::Error e = errs::PathError("read", srcFile, errno);
      close(out);
      return errs::errorf("error copying file: %v", e);
    }
    if (n == 0) break;
    ssize_t off = 0;
    while (off < n) {
      ssize_t w = write(out, buf + off, static_cast<size_t>(n - off));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) {
        errs::Error e = errs::PathError("write", dstFile, errno);
        close(out);
        return errs::errorf("error copying file: %v", e);
      }
      off += w;
    }
  }
  if (close(out) != 0) return errs::PathError("close", dstFile, errno);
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

errs::Error MigrateUp(uint64_t targetVersion) {
  auto made = MakeMigrate();
  if (!made.ok()) return made.error();
  std::unique_ptr<migrate::Migrate> m = std::move(made).value();
  auto vi = MigrateVersion(m.get());
  if (vi.ok() && vi->dirty) return errs::New("cannot migrate up, database is dirty");
  if (!vi.ok()) return errs::errorf("cannot get current migration version: %v", vi.error());
  uint64_t cur = vi->version;
  if (cur >= targetVersion) return {};
  tlog::Printf("[db] migrating from %d to %d\n", cur, targetVersion);
  tlog::Printf("[db] backing up database %s to %s\n", dbutil::DBFileName, dbutil::DBFileNameBackup);
  unlink(dbutil::GetDBBackupName().c_str());
  unlink(dbutil::GetDBWALBackupName().c_str());
  if (errs::Error e = copyFile(dbutil::GetDBName(), dbutil::GetDBBackupName(), false)) {
    return errs::errorf("error creating database backup: %v", e);
  }
  if (errs::Error e = copyFile(dbutil::GetDBWALName(), dbutil::GetDBWALBackupName(), true)) {
    return errs::errorf("error creating database(wal) backup: %v", e);
  }
  for (uint64_t v = cur + 1; v <= targetVersion; v++) {
    if (errs::Error e = MigrateUpStep(m.get(), v)) return errs::errorf("during migration v%d: %w", v, e);
  }
  tlog::Printf("[db] migration done, new version = %d\n", targetVersion);
  return {};
}

errs::Error MigrateDown() {
  auto made = MakeMigrate();
  if (!made.ok()) return made.error();
  return (*made)->Down();
}

errs::Error MigrateGoto(uint64_t version) {
  auto vi = MigrateVersion();
  uint64_t cur = vi.ok() ? vi->version : 0;
  if (version == cur) return {};
  if (version > cur) return MigrateUp(version);
  auto made = MakeMigrate();
  if (!made.ok()) return made.error();
  return (*made)->Goto(version);
}

errs::Error TryMigrateUp() {
  auto vi = MigrateVersion();
  uint64_t cur = vi.ok() ? vi->version : 0;
  tlog::Printf("[db] db version = %d\n", cur);
  if (cur >= MaxMigration) return {};
  if (errs::Error e = MigrateUp(MaxMigration)) return e;
  return MigratePrintVersion();
}

errs::Error MigratePrintVersion() {
  auto vi = MigrateVersion();
  if (!vi.ok()) return errs::errorf("error getting db version: %v", vi.error());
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
  auto [rows, err] = dbutil::WithTxRtn(c, [](txgate::TxGate* tx) {
    std::vector<cmdMigration13Type> rows;
    tx->Select(rows, "SELECT * FROM cmd_migrate");
    return std::pair(rows, errs::Error());
  });
  if (err) return errs::errorf("trying to get cmd13 migrations: %w", err);
  tlog::Printf("[db] got %d cmd-screen migrations\n", rows.size());
  for (const auto& chunk : chunks(rows)) {
    if (errs::Error e = processMigration13Chunk(c, chunk)) return errs::errorf("cmd migration failed on chunk: %w", e);
  }
  std::string sessionsDir = vnbase::GetSessionsDir();
  std::error_code ec;
  std::filesystem::remove_all(sessionsDir, ec);
  if (ec) {
    return errs::errorf("cannot remove old sessions dir %s: %w\n", sessionsDir,
                        errs::New("unlinkat " + sessionsDir + ": " + ec.message()));
  }
  err = dbutil::WithTx(c, [](txgate::TxGate* tx) -> errs::Error {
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
  auto [rows, err] = dbutil::WithTxRtn(c, [](txgate::TxGate* tx) {
    std::vector<cmdMigration20Type> rows;
    tx->Select(rows, "SELECT * FROM cmd_migrate20");
    return std::pair(rows, errs::Error());
  });
  if (err) return errs::errorf("trying to get cmd20 migrations: %w", err);
  tlog::Printf("[db] got %d cmd-line migrations\n", rows.size());
  for (const auto& chunk : chunks(rows)) {
    if (errs::Error e = processMigration20Chunk(c, chunk)) return errs::errorf("cmd migration failed on chunk: %w", e);
  }
  tlog::Printf("[db] cmd line migration done: %v\n", fmt_duration(std::chrono::steady_clock::now() - start));
  return {};
}

}  // namespace db
