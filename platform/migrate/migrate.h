// Schema migrations over numbered up and down SQL files built into the program.
//
// Files are named "<version>_<title>.up.sql" and "<version>_<title>.down.sql". The version and a
// dirty flag live in the table schema_migrations (version uint64, dirty bool; unique index
// version_unique), which holds no row before the first migration and exactly one row after.
// Each file runs in one transaction together with the change of the version it leads to, so a
// file that fails, or a process killed while it runs, leaves the last version that completed,
// clean, and the next run carries on from there. A file may not end that transaction or act
// outside it (transaction control, ATTACH, DETACH, setting a pragma): such a file fails and
// changes nothing. The dirty flag is only ever found set in a database left by an older runner
// that recorded it in a transaction of its own; moving from a dirty version is refused.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errs/errs.h"
#include "platform/sqldb/sqldb.h"

namespace migrate {

// "no change": the request changes nothing.
extern const errs::Error ErrNoChange;
// "no migration": the database has no recorded version yet.
extern const errs::Error ErrNilVersion;

// One embedded file.
struct File {
  std::string name;
  std::string_view body;
};

struct VersionInfo {
  uint64_t version = 0;
  bool dirty = false;
};

class Migrate {
 public:
  // A runner over the given files on the database file at dbpath, with a connection of its own.
  // Opening creates the file and the version table when they are missing.
  static errs::Result<std::unique_ptr<Migrate>> New(const std::vector<File>& files, const std::string& dbpath);
  ~Migrate();

  // The current version and dirty flag; ErrNilVersion when none is recorded.
  errs::Result<VersionInfo> Version();
  // Migrates to version target one file at a time: up files going up, down files going down
  // (target 0 runs every down file). ErrNoChange when already there.
  errs::Error Goto(uint64_t target);
  // Runs every down file from the current version down.
  errs::Error Down();
  // Runs every up file above the current version.
  errs::Error Up();
  // Versions present in the files, ascending.
  std::vector<uint64_t> Versions() const;

 private:
  struct Mig {
    std::string up_name, down_name;
    std::string_view up, down;
    bool has_up = false, has_down = false;
  };
  Migrate() = default;
  errs::Error ensure_table();
  errs::Error run_step(const std::string& name, std::string_view body, int64_t version);
  errs::Error step_up(uint64_t v);
  errs::Error step_down(uint64_t v, uint64_t prev);
  // The current version, 0 for none; fails on a dirty database.
  errs::Result<uint64_t> clean_current();

  std::map<uint64_t, Mig> migs_;
  std::shared_ptr<sqldb::DB> db_;
};

}  // namespace migrate
