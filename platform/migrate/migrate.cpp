/*
 * Indexes up and down files by version number and moves a database between versions one file at a
 * time. New checks the file names before it opens the database, then makes the version table that
 * the later calls read and write. Up and Down are Goto with the highest version or 0. Goto asks
 * clean_current where the database stands, then walks the map through step_up or step_down, which
 * both end in run_step. Version 0 stands for "none" throughout, so it is not stored as a row and
 * no file may carry it.
 */
#include "platform/migrate/migrate.h"

#include <charconv>

namespace migrate {

const errs::Error ErrNoChange("no change");
const errs::Error ErrNilVersion("no migration");

namespace {
// "<digits>_<title>.<up|down>.sql"
bool parse_name(std::string_view name, uint64_t& version, bool& up) {
  size_t us = name.find('_');
  if (us == 0 || us == std::string_view::npos) return false;
  auto r = std::from_chars(name.data(), name.data() + us, version);
  // The number must fill everything before the underscore: for "12x_a.up.sql" parsing stops at the
  // x, one short of it, and the name is refused. A number too large for 64 bits sets ec.
  if (r.ec != std::errc() || r.ptr != name.data() + us) return false;
  if (name.ends_with(".up.sql")) {
    up = true;
  } else if (name.ends_with(".down.sql")) {
    up = false;
  } else {
    return false;
  }
  return true;
}
}  // namespace

errs::Result<std::unique_ptr<Migrate>> Migrate::New(const std::vector<File>& files, const std::string& dbpath) {
  std::unique_ptr<Migrate> m(new Migrate());
  for (const auto& f : files) {
    uint64_t v = 0;
    bool up = false;
    if (!parse_name(f.name, v, up)) return errs::errorf("invalid migration file name %q", f.name);
    if (v == 0) return errs::errorf("invalid migration version 0 in %q", f.name);
    Mig& mg = m->migs_[v];
    // Versions are compared as numbers, so "1_a.up.sql" and "000001_b.up.sql" clash although their
    // names differ.
    if (up ? mg.has_up : mg.has_down) return errs::errorf("duplicate migration file %q", f.name);
    if (up) {
      mg.has_up = true;
      // Only a view is kept: the text behind f.body must outlive this object.
      mg.up = f.body;
      mg.up_name = f.name;
    } else {
      mg.has_down = true;
      mg.down = f.body;
      mg.down_name = f.name;
    }
  }
  sqldb::Options o;
  o.path = dbpath;
  o.busy_timeout_ms = 5000;
  m->db_ = sqldb::DB::Open(o);
  if (errs::Error e = m->ensure_table()) return e;
  return m;
}

Migrate::~Migrate() {
  // Nobody to tell here; the connection is let go either way.
  if (db_) (void)db_->Close();
}

std::vector<uint64_t> Migrate::Versions() const {
  std::vector<uint64_t> out;
  for (const auto& [v, m] : migs_) out.push_back(v);
  return out;
}

errs::Error Migrate::ensure_table() {
  auto tx = db_->Begin(ctx::Context());
  if (!tx.ok()) return tx.error();
  errs::Error e = (*tx)->ExecScript(
      "CREATE TABLE IF NOT EXISTS schema_migrations (version uint64,dirty bool);\n"
      "CREATE UNIQUE INDEX IF NOT EXISTS version_unique ON schema_migrations (version);");
  if (e) return e;
  return (*tx)->Commit();
}

errs::Result<VersionInfo> Migrate::Version() {
  auto tx = db_->Begin(ctx::Context());
  if (!tx.ok()) return tx.error();
  auto rs = (*tx)->Query("SELECT version, dirty FROM schema_migrations LIMIT 1");
  // Only read: ending the transaction changes nothing read; the query's own failure counts.
  (void)(*tx)->Rollback();
  if (!rs.ok()) return rs.error();
  if (rs->rows.empty()) return ErrNilVersion;
  int64_t v = 0;
  bool dirty = false;
  if (errs::Error e = sqldb::ScanInto(rs->rows[0][0], v)) return e;
  if (errs::Error e = sqldb::ScanInto(rs->rows[0][1], dirty)) return e;
  if (v < 0) v = 0;
  return VersionInfo{static_cast<uint64_t>(v), dirty};
}

// Runs one file and records the version it leads to, clean, in the same transaction: a file that
// fails, or a process killed while it runs, leaves the database at the version before it.
errs::Error Migrate::run_step(const std::string& name, std::string_view body, int64_t version) {
  auto tx = db_->Begin(ctx::Context());
  if (!tx.ok()) return tx.error();
  errs::Error e = (*tx)->ExecScript(body, sqldb::Script::Contained);
  if (!e) {
    // Deleting before inserting keeps the table at one row at most. For version 0 it stays empty,
    // which Version reports as ErrNilVersion.
    auto r = (*tx)->Exec("DELETE FROM schema_migrations");
    // No row means no version.
    if (r.ok() && version > 0) {
      r = (*tx)->ExecV("INSERT INTO schema_migrations (version, dirty) VALUES (?, ?)", version, false);
    }
    if (!r.ok()) e = r.error();
  }
  if (!e) e = (*tx)->Commit();
  if (e) return errs::errorf("migration %s failed: %w", name, e);
  return {};
}

errs::Error Migrate::step_up(uint64_t v) {
  const Mig& m = migs_.at(v);
  if (!m.has_up) return errs::errorf("no up migration for version %d", v);
  return run_step(m.up_name, m.up, static_cast<int64_t>(v));
}

errs::Error Migrate::step_down(uint64_t v, uint64_t prev) {
  const Mig& m = migs_.at(v);
  if (!m.has_down) return errs::errorf("no down migration for version %d", v);
  // Undoing v leads to the version below it, so prev is what gets recorded.
  return run_step(m.down_name, m.down, static_cast<int64_t>(prev));
}

errs::Result<uint64_t> Migrate::clean_current() {
  auto vi = Version();
  if (!vi.ok()) {
    if (errs::is(vi.error(), ErrNilVersion)) return uint64_t{0};
    return vi.error();
  }
  if (vi->dirty) return errs::errorf("Dirty database version %d. Fix and force version.", vi->version);
  return vi->version;
}

errs::Error Migrate::Goto(uint64_t target) {
  auto cur = clean_current();
  if (!cur.ok()) return cur.error();
  // This check comes before the first step, so an unknown target changes nothing.
  if (target != 0 && !migs_.count(target)) return errs::errorf("no migration found for version %d", target);
  if (*cur == target) return ErrNoChange;
  if (target > *cur) {
    // Starts at the first file above the current version: from 2 to 4 it runs 3, then 4. Each step
    // commits by itself, so a failure at 4 leaves the database at 3.
    for (auto it = migs_.upper_bound(*cur); it != migs_.end() && it->first <= target; ++it) {
      if (errs::Error e = step_up(it->first)) return e;
    }
    return {};
  }
  // Going down needs the current version's own file. A database ahead of the files is therefore
  // refused here, even when the call came from Up.
  if (!migs_.count(*cur)) return errs::errorf("no migration found for version %d", *cur);
  for (auto it = migs_.find(*cur);;) {
    uint64_t v = it->first;
    uint64_t prev = it == migs_.begin() ? 0 : std::prev(it)->first;
    if (errs::Error e = step_down(v, prev)) return e;
    // From 3 to 1: undoing 3 records 2, still above the target; undoing 2 records 1, and the loop
    // ends with file 1 still applied.
    if (prev <= target || it == migs_.begin()) break;
    --it;
  }
  return {};
}

errs::Error Migrate::Down() { return Goto(0); }

errs::Error Migrate::Up() {
  // An empty map has no last element for rbegin to give.
  if (migs_.empty()) return ErrNoChange;
  return Goto(migs_.rbegin()->first);
}

}  // namespace migrate
