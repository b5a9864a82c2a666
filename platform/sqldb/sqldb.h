// A thin layer over the SQLite C API: one lazily opened connection per handle, statements
// prepared once per SQL text, positional (?) and named (:name) parameters, transactions bound to
// a context, and rows read as values, row maps, scalars or records (by their field tables,
// platform/fields: a column fills the member whose column name it equals without regard to case).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/ctx/ctx.h"
#include "platform/errs/errs.h"
#include "platform/fields/fields.h"
#include "platform/sqldb/value.h"
#include "platform/tsa/thread_annotations.h"

struct sqlite3;
struct sqlite3_stmt;

namespace sqldb {

// "sql: no rows in result set": a single-row read that found no row.
extern const errs::Error ErrNoRows;
// "sql: database is closed".
extern const errs::Error ErrClosed;
// "sql: transaction has already been committed or rolled back".
extern const errs::Error ErrTxDone;
// "database file is damaged": the cause of every error SQLite reports as a malformed file or not
// a database (SQLITE_CORRUPT, SQLITE_NOTADB); the error's own text is SQLite's.
extern const errs::Error ErrCorrupt;

// Looks at the database file at path with a connection of its own (never creating it) and
// reports damage: an error with ErrCorrupt as its cause, naming what SQLite found. No error when
// the file checks out, or when it cannot be looked at for another reason (missing, locked):
// the caller's own error then stands.
errs::Error CheckIntegrity(const std::string& path);

// How Tx::ExecScript treats the transaction it runs in.
enum class Script {
  Plain,
  // Everything stays inside the transaction: transaction control, savepoints, ATTACH, DETACH
  // and setting a pragma are refused before they run, so the script commits or rolls back
  // whole with the statements around it.
  Contained,
};

struct Options {
  std::string path;             // the database file
  bool shared_cache = false;    // open with a shared cache
  bool wal = false;             // journal mode WAL
  int busy_timeout_ms = 0;      // wait this long for a locked database
  std::string init;             // statements run on the connection when it opens (e.g. pragmas)
};

struct ExecResult {
  int64_t rows_affected = 0;
  int64_t last_insert_id = 0;
};

// The rows of a query, read whole.
struct Rows {
  std::vector<std::string> columns;
  std::vector<std::vector<Value>> rows;
  // Row i as a row map.
  Row map(size_t i) const;
};

class Tx;

// s in ASCII lower case (declared column types, column names).
std::string Lower(std::string_view s);

// ---- members of records with a field table ----

// Records, maps, lists and references are kept as JSON text; everything else as its own value.
template <class M>
constexpr bool IsJsonMember() {
  return fields::IsJsonKind(fields::KindOf<M>()) && !HasDBScan<M> && !HasDBValue<M>;
}

// The column value of one member.
template <class M>
Value MemberValue(const M& m) {
  if constexpr (IsJsonMember<M>()) {
    auto r = fields::JsonText<M>::Encode(m);
    return r.ok() ? Value{r.value()} : Value{};
  } else {
    return ToValue(m);
  }
}

// Reads one column value into a member.
template <class M>
errs::Error ScanMember(const Value& v, M& m) {
  if constexpr (IsJsonMember<M>()) {
    if (const auto* s = std::get_if<std::string>(&v)) return fields::JsonText<M>::Decode(*s, m);
    if (const auto* b = std::get_if<Bytes>(&v))
      return fields::JsonText<M>::Decode(std::string_view(reinterpret_cast<const char*>(b->data()), b->size()), m);
    return errs::errorf("cannot scan '%s' into '%s'", KindName(v), fields::TypeName<M>());
  } else {
    return ScanInto(v, m);
  }
}

// A record's columns as named parameters (flattened records are not parameters).
template <fields::HasFields T>
Row FieldParams(const T& rec) {
  Row r;
  fields::ForEach<T>([&](const auto& f) {
    if (!f.has_column() || (f.flags & fields::kFlatten)) return;
    r.set(f.column, MemberValue(rec.*(f.mem)));
  });
  return r;
}

// One database handle: a single connection, opened when a transaction first needs it (a failed
// open fails only that transaction). One transaction runs at a time; Begin waits for the
// previous one to end.
class DB : public std::enable_shared_from_this<DB> {
 public:
  // Sets the handle up; does not touch the file.
  static std::shared_ptr<DB> Open(Options opts);
  ~DB();
  DB(const DB&) = delete;
  DB& operator=(const DB&) = delete;

  const Options& options() const { return opts_; }

  // Begins a deferred transaction bound to c: when c ends before the commit, the transaction
  // rolls back and its statements and commit fail with the context's error.
  errs::Result<std::unique_ptr<Tx>> Begin(const ctx::Context& c) EXCLUDES(m_);

  // Waits for a running transaction to end, then closes the connection. Later Begins fail with
  // ErrClosed.
  errs::Error Close() EXCLUDES(m_);

  // Changes whenever rows may have changed through this handle (a write, committed or not, or a
  // new connection), so a value read from the database can be kept for as long as the stamp
  // stays the same. Runs no statement and waits for no transaction. Writes by other processes
  // are not seen.
  struct Stamp {
    uint64_t conn = 0;  // which connection: unique in the process, 0 while none is open
    int64_t changes = 0;
    bool operator==(const Stamp&) const = default;
  };
  Stamp ChangeStamp() EXCLUDES(m_);

 private:
  friend class Tx;
  explicit DB(Options opts) : opts_(std::move(opts)) {}
  errs::Error open_nolock() REQUIRES(m_);
  void end_tx() EXCLUDES(m_);

  Options opts_;
  tsa::Mutex m_;
  std::condition_variable_any cv_;
  bool tx_open_ GUARDED_BY(m_) = false;
  bool closed_ GUARDED_BY(m_) = false;
  uint64_t connId_ GUARDED_BY(m_) = 0;
  // The connection and its statements belong to the running transaction, which uses them without
  // m_; they are replaced only under m_ while no transaction runs (Begin before it marks one
  // open, Close after the last one ended), which the analysis cannot express.
  sqlite3* conn_ = nullptr;
  std::unordered_map<std::string, sqlite3_stmt*> stmts_;
};

// A running transaction. Destroying it without Commit rolls it back.
class Tx {
 public:
  ~Tx();
  Tx(const Tx&) = delete;
  Tx& operator=(const Tx&) = delete;

  const ctx::Context& context() const { return ctx_; }
  bool done() const { return done_; }

  // One statement with positional parameters.
  errs::Result<ExecResult> Exec(std::string_view sql, const std::vector<Value>& args = {});
  template <class... A>
  errs::Result<ExecResult> ExecV(std::string_view sql, const A&... args) {
    return Exec(sql, std::vector<Value>{ToValue(args)...});
  }
  // One statement whose :name parameters come from a row map, or from a record's columns.
  errs::Result<ExecResult> NamedExec(std::string_view sql, const Row& params);
  template <fields::HasFields T>
  errs::Result<ExecResult> NamedExec(std::string_view sql, const T& rec) {
    return NamedExec(sql, FieldParams(rec));
  }
  // Several statements without parameters (migration files).
  errs::Error ExecScript(std::string_view sql, Script mode = Script::Plain);

  // A query, all rows read.
  errs::Result<Rows> Query(std::string_view sql, const std::vector<Value>& args = {});

  errs::Error Commit();
  errs::Error Rollback();

 private:
  friend class DB;
  Tx(std::shared_ptr<DB> db, ctx::Context c) : db_(std::move(db)), ctx_(std::move(c)) {}
  errs::Error check();
  errs::Result<sqlite3_stmt*> prepare(std::string_view sql);
  errs::Error step_all(sqlite3_stmt* st, Rows* out);
  errs::Error finish(const char* sql);

  std::shared_ptr<DB> db_;
  ctx::Context ctx_;
  bool done_ = false;
};

// ---- reading rows into destinations ----

// Fills dest from row i: a record with a field table takes every column by lower-cased member
// name (a column without such a member is an error); anything else takes the single column.
template <class D>
errs::Error ScanRow(const Rows& rs, size_t i, D& dest) {
  const auto& row = rs.rows[i];
  if constexpr (fields::HasFields<D>) {
    for (size_t c = 0; c < rs.columns.size(); c++) {
      bool found = false;
      errs::Error e;
      fields::ForEach<D>([&](const auto& f) {
        if (found || !f.has_column() || (f.flags & fields::kFlatten) || !fields::EqualFold(f.column, rs.columns[c]))
          return;
        found = true;
        e = ScanMember(row[c], dest.*(f.mem));
      });
      if (!found) return errs::errorf("missing destination name %s in %s", rs.columns[c], fields::TypeName<D>());
      if (e) return errs::errorf("sql: Scan error on column index %d, name %q: %v", c, rs.columns[c], e);
    }
    return {};
  } else {
    if (rs.columns.size() != 1) {
      return errs::errorf("scannable dest type with >1 columns (%d) in result", rs.columns.size());
    }
    errs::Error e = ScanInto(row[0], dest);
    if (e) return errs::errorf("sql: Scan error on column index 0, name %q: %v", rs.columns[0], e);
    return {};
  }
}

// The first row into dest; ErrNoRows when there is none.
template <class D>
errs::Error Get(Tx& tx, D& dest, std::string_view sql, const std::vector<Value>& args = {}) {
  auto rs = tx.Query(sql, args);
  if (!rs.ok()) return rs.error();
  if (rs->rows.empty()) return ErrNoRows;
  return ScanRow(*rs, 0, dest);
}

// Every row appended to dest.
template <class D>
errs::Error Select(Tx& tx, std::vector<D>& dest, std::string_view sql, const std::vector<Value>& args = {}) {
  auto rs = tx.Query(sql, args);
  if (!rs.ok()) return rs.error();
  std::vector<D> out;
  out.reserve(rs->rows.size());
  for (size_t i = 0; i < rs->rows.size(); i++) {
    D d{};
    errs::Error e = ScanRow(*rs, i, d);
    if (e) return e;
    out.push_back(std::move(d));
  }
  for (auto& d : out) dest.push_back(std::move(d));
  return {};
}

}  // namespace sqldb
