/*
 * Runs SQL on one SQLite connection that transactions take in turn, and converts values between
 * SQLite's storage types and C++ destinations. DB::Begin claims the connection by setting
 * tx_open_, opening it on first need, and hands out a Tx; Tx::finish gives the claim back through
 * DB::end_tx, which wakes the waiters. In between, a statement call passes check, takes a cached
 * statement from prepare, binds its values and runs it to the end in step_all, which resets it for
 * its next use. Scripts skip the cache and go straight to sqlite3_exec. Failures to open, prepare,
 * bind or step go through sql_err, which marks file damage with ErrCorrupt.
 */
#include "platform/sqldb/sqldb.h"

#include <sqlite3.h>

#include <atomic>
#include <cctype>
#include <charconv>
#include <cstring>

namespace sqldb {

// Tx::Query treats an empty result as success; this error comes from the single-row Get template.
const errs::Error ErrNoRows("sql: no rows in result set");
const errs::Error ErrClosed("sql: database is closed");
const errs::Error ErrTxDone("sql: transaction has already been committed or rolled back");
const errs::Error ErrCorrupt("database file is damaged");

// ---- values ----

const char* KindName(const Value& v) {
  // The case numbers are positions in the Value variant. The ScanInto overloads and bind_value
  // switch on the same numbers, so reordering the alternatives means changing them too.
  switch (v.index()) {
    case 0: return "<nil>";
    case 1: return "int64";
    case 2: return "float64";
    case 3: return "string";
    case 4: return "[]uint8";
    default: return "bool";
  }
}

std::string Lower(std::string_view s) {
  std::string out(s);
  // The cast to unsigned char matters: std::tolower is undefined for negative values, which a
  // plain char can hold for bytes above 127.
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

Row::Row(std::initializer_list<Entry> init) {
  // Goes through set, so a name given twice ends up once, in its first position with its last
  // value.
  for (const auto& e : init) set(e.first, e.second);
}

// Replaces in place or appends, which keeps names unique and entries in order of first insertion.
// Lookup is a linear scan and names match with regard to case.
void Row::set(std::string_view name, Value v) {
  for (auto& e : entries_) {
    if (e.first == name) {
      e.second = std::move(v);
      return;
    }
  }
  entries_.emplace_back(std::string(name), std::move(v));
}

// The pointer leads into entries_, so use it before the row is changed again.
const Value* Row::find(std::string_view name) const {
  for (const auto& e : entries_)
    if (e.first == name) return &e.second;
  return nullptr;
}

bool Row::erase(std::string_view name) {
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (it->first == name) {
      entries_.erase(it);
      return true;
    }
  }
  return false;
}

// Order does not count: {a:1, b:2} equals {b:2, a:1}. Equal sizes plus a match for each name here
// are enough only because set keeps names unique.
bool Row::operator==(const Row& o) const {
  if (size() != o.size()) return false;
  for (const auto& e : entries_) {
    const Value* v = o.find(e.first);
    if (!v || !(*v == e.second)) return false;
  }
  return true;
}

namespace {
errs::Error null_err(const char* to) { return errs::errorf("converting NULL to %s is unsupported", to); }

// The whole text must be one decimal number in range: "42" passes, while "42x", " 42" and "+42"
// fail. On "42x" out has already become 42, so callers pass a temporary and copy it only on
// success.
bool parse_int(std::string_view s, int64_t& out) {
  if (s.empty()) return false;
  auto r = std::from_chars(s.data(), s.data() + s.size(), out);
  return r.ec == std::errc() && r.ptr == s.data() + s.size();
}
}  // namespace

// An error return leaves dst as it was, here and in the overloads below.
errs::Error ScanInto(const Value& v, std::string& dst) {
  switch (v.index()) {
    case 0: return null_err("string");
    case 1: dst = std::to_string(std::get<int64_t>(v)); return {};
    case 2: dst = errs::sprintf("%v", std::get<double>(v)); return {};
    case 3: dst = std::get<std::string>(v); return {};
    case 4: {
      const auto& b = std::get<Bytes>(v);
      dst.assign(b.begin(), b.end());
      return {};
    }
    default: dst = std::get<bool>(v) ? "true" : "false"; return {};
  }
}

errs::Error ScanInto(const Value& v, int64_t& dst) {
  switch (v.index()) {
    case 0: return null_err("int64");
    case 1: dst = std::get<int64_t>(v); return {};
    case 2: {
      double d = std::get<double>(v);
      // Accepts only a value without a fraction: 3.0 becomes 3 and compares equal again, while 3.5
      // becomes 3, differs from 3.0 and is refused.
      if (d != static_cast<double>(static_cast<int64_t>(d))) {
        return errs::errorf("converting driver.Value type float64 (%v) to a int64: invalid syntax", d);
      }
      dst = static_cast<int64_t>(d);
      return {};
    }
    case 3:
    case 4: {
      std::string s;
      // text and blob values always scan into a string
      (void)ScanInto(v, s);
      int64_t x = 0;
      if (!parse_int(s, x)) {
        return errs::errorf("converting driver.Value type %s (%q) to a int64: invalid syntax", KindName(v), s);
      }
      dst = x;
      return {};
    }
    default: dst = std::get<bool>(v) ? 1 : 0; return {};
  }
}

errs::Error ScanInto(const Value& v, double& dst) {
  switch (v.index()) {
    case 0: return null_err("float64");
    case 1: dst = static_cast<double>(std::get<int64_t>(v)); return {};
    case 2: dst = std::get<double>(v); return {};
    case 3:
    case 4: {
      std::string s;
      // text and blob values always scan into a string
      (void)ScanInto(v, s);
      try {
        size_t pos = 0;
        // std::stod throws on text that is no number or is out of range, and stops quietly at
        // trailing characters. For "1.5kg" pos is 3 while the size is 5, so the next line throws
        // to reach the same handler.
        double d = std::stod(s, &pos);
        if (pos != s.size()) throw std::invalid_argument(s);
        dst = d;
        return {};
      } catch (const std::exception&) {
        return errs::errorf("converting driver.Value type %s (%q) to a float64: invalid syntax", KindName(v), s);
      }
    }
    default: dst = std::get<bool>(v) ? 1 : 0; return {};
  }
}

errs::Error ScanInto(const Value& v, bool& dst) {
  switch (v.index()) {
    case 0: return null_err("bool");
    case 1: {
      int64_t i = std::get<int64_t>(v);
      // Stricter than column_value, which turns an integer above 0 in a boolean column into true:
      // here a 2 is an error.
      if (i != 0 && i != 1) return errs::errorf("sql/driver: couldn't convert %d into type bool", i);
      dst = i == 1;
      return {};
    }
    case 2: return errs::errorf("sql/driver: couldn't convert %v into type bool", std::get<double>(v));
    case 3:
    case 4: {
      std::string s;
      // text and blob values always scan into a string
      (void)ScanInto(v, s);
      if (s == "1" || s == "t" || s == "T" || s == "true" || s == "TRUE" || s == "True") {
        dst = true;
      } else if (s == "0" || s == "f" || s == "F" || s == "false" || s == "FALSE" || s == "False") {
        dst = false;
      } else {
        return errs::errorf("sql/driver: couldn't convert %q into type bool", s);
      }
      return {};
    }
    default: dst = std::get<bool>(v); return {};
  }
}

errs::Error ScanInto(const Value& v, Bytes& dst) {
  switch (v.index()) {
    // NULL becomes empty bytes without an error, unlike the other overloads, so dst cannot tell a
    // NULL from a zero-length blob.
    case 0: dst.clear(); return {};
    case 3: {
      const auto& s = std::get<std::string>(v);
      dst.assign(s.begin(), s.end());
      return {};
    }
    case 4: dst = std::get<Bytes>(v); return {};
    default: {
      // Numbers and booleans are stored as their text: the int64 12 gives the two bytes '1' and
      // '2'.
      std::string s;
      // only NULL fails to scan into a string, and it was handled above
      (void)ScanInto(v, s);
      dst.assign(s.begin(), s.end());
      return {};
    }
  }
}

Row Rows::map(size_t i) const {
  Row r;
  // The index i must be below rows.size(). Two result columns of the same name collapse into one
  // entry holding the later value, so a join that needs both has to alias them.
  for (size_t c = 0; c < columns.size(); c++) r.set(columns[c], rows[i][c]);
  return r;
}

// ---- handle ----

namespace {
std::string uri_path(const std::string& p) {
  std::string out;
  for (char c : p) {
    // In a file: URI, ? starts the parameters, # the fragment and % an escape. Left as they are,
    // they would cut or change the file name: "a?b%.db" becomes "a%3Fb%25.db".
    if (c == '?' || c == '#' || c == '%') {
      out += errs::sprintf("%%%02X", static_cast<unsigned char>(c));
    } else {
      out += c;
    }
  }
  return out;
}

// SQLite's text for a failure; a damaged file keeps SQLite's own words with ErrCorrupt as the
// cause, so callers can tell it from a failure of the moment.
errs::Error sql_err(int rc, const char* text) {
  // An extended result code keeps its primary code in the low byte: SQLITE_CORRUPT_VTAB is 267,
  // and 267 & 0xff is 11, SQLITE_CORRUPT.
  int primary = rc & 0xff;
  if (primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB) return errs::Error(text, ErrCorrupt);
  return errs::New(text);
}

// Call it right after the failing call, because a later call on the same connection can replace
// the stored code and message.
errs::Error conn_err(sqlite3* conn) {
  if (!conn) return errs::New("out of memory");
  return sql_err(sqlite3_extended_errcode(conn), sqlite3_errmsg(conn));
}

// The error of a failed sqlite3_exec, freeing its message.
errs::Error exec_err(int rc, char* msg) {
  // Builds the error before freeing msg, which may supply its text. With no message, SQLite's
  // general text for rc stands in, and sqlite3_free accepts null.
  errs::Error e = sql_err(rc, msg ? msg : sqlite3_errstr(rc));
  sqlite3_free(msg);
  return e;
}
}  // namespace

// The constructor is private, which rules out std::make_shared. The handle has to be owned by a
// shared_ptr because Begin calls shared_from_this.
std::shared_ptr<DB> DB::Open(Options opts) { return std::shared_ptr<DB>(new DB(std::move(opts))); }

DB::~DB() {
  // A Tx holds a shared_ptr to its DB, so none is left by now. Statements are finalized first,
  // since sqlite3_close_v2 keeps a connection alive while it still has some. After Close both
  // members are empty and nothing happens here.
  for (auto& [sql, st] : stmts_) sqlite3_finalize(st);
  if (conn_) sqlite3_close_v2(conn_);
}

errs::Error DB::open_nolock() {
  std::string uri = "file:" + uri_path(opts_.path) + "?mode=rwc";
  if (opts_.shared_cache) uri += "&cache=shared";
  // SQLITE_OPEN_URI makes SQLite read the name as a URI; by default "file:...?mode=rwc" would be
  // taken as a literal file name.
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI |
              (opts_.shared_cache ? SQLITE_OPEN_SHAREDCACHE : SQLITE_OPEN_PRIVATECACHE);
  sqlite3* c = nullptr;
  int rc = sqlite3_open_v2(uri.c_str(), &c, flags, nullptr);
  if (rc != SQLITE_OK) {
    // SQLite usually hands back a connection even when the open fails. It holds the detailed
    // message, so it is read first and then closed.
    errs::Error e = c ? conn_err(c) : sql_err(rc, sqlite3_errstr(rc));
    sqlite3_close_v2(c);
    return e;
  }
  // From here on result codes carry extra detail above the low byte, which is why comparisons with
  // a primary code mask with 0xff.
  sqlite3_extended_result_codes(c, 1);
  if (opts_.busy_timeout_ms > 0) sqlite3_busy_timeout(c, opts_.busy_timeout_ms);
  if (opts_.wal) {
    char* msg = nullptr;
    rc = sqlite3_exec(c, "PRAGMA journal_mode=WAL", nullptr, nullptr, &msg);
    if (rc != SQLITE_OK) {
      errs::Error e = exec_err(rc, msg);
      sqlite3_close_v2(c);
      return e;
    }
  }
  if (!opts_.init.empty()) {
    char* msg = nullptr;
    rc = sqlite3_exec(c, opts_.init.c_str(), nullptr, nullptr, &msg);
    if (rc != SQLITE_OK) {
      errs::Error e = exec_err(rc, msg);
      sqlite3_close_v2(c);
      return e;
    }
  }
  // Assigned only once each step has succeeded, so a failed open leaves conn_ null and the next
  // Begin tries again.
  conn_ = c;
  static std::atomic<uint64_t> nextConnId{0};
  // Counting starts at 1, which keeps 0 as the mark of no connection. The counter is shared by the
  // handles of the process while m_ guards just one of them, hence the atomic.
  connId_ = ++nextConnId;
  return {};
}

DB::Stamp DB::ChangeStamp() {
  tsa::Lock lk(m_);
  // Before the first successful open and after Close, the stamp is {0, 0}.
  if (!conn_) return {};
  // The connection's own mutex guards the counter while another task runs a transaction on it.
  return {connId_, static_cast<int64_t>(sqlite3_total_changes64(conn_))};
}

errs::Result<std::unique_ptr<Tx>> DB::Begin(const ctx::Context& c) {
  {
    tsa::UniqueLock lk(m_);
    // With closed_ in the condition, waiters leave as soon as Close starts, although a transaction
    // may still be running. The returns up to the assignment of tx_open_ hold no claim and so need
    // no end_tx.
    errs::Error e = c.wait(lk, cv_, [&] {
      m_.AssertHeld();
      return !tx_open_ || closed_;
    });
    if (e) return e;
    if (closed_) return ErrClosed;
    if (!conn_) {
      e = open_nolock();
      if (e) return e;
    }
    // From here the connection belongs to this caller, and each failure below must call end_tx or
    // later Begins and Close would wait forever.
    tx_open_ = true;
  }
  // Opening the file can take time, and the context may have ended meanwhile.
  if (c.err()) {
    end_tx();
    return c.err();
  }
  char* msg = nullptr;
  // Runs without m_, so a ChangeStamp call or another waiting Begin is not blocked by the mutex.
  int rc = sqlite3_exec(conn_, "BEGIN", nullptr, nullptr, &msg);
  if (rc != SQLITE_OK) {
    errs::Error e = exec_err(rc, msg);
    end_tx();
    return e;
  }
  return std::unique_ptr<Tx>(new Tx(shared_from_this(), c));
}

void DB::end_tx() {
  tsa::Lock lk(m_);
  tx_open_ = false;
  // Begin and Close wait on the same condition variable for different conditions, so waking a
  // single waiter could pick one that cannot go on.
  cv_.notify_all();
}

errs::Error DB::Close() {
  tsa::UniqueLock lk(m_);
  // Set before the wait, so no new transaction can slip in ahead of the close. The caller must not
  // keep an unfinished Tx of its own, or the wait below never ends.
  closed_ = true;
  cv_.notify_all();
  cv_.wait(lk, [&] {
    m_.AssertHeld();
    return !tx_open_;
  });
  for (auto& [sql, st] : stmts_) sqlite3_finalize(st);
  stmts_.clear();
  // A handle that never opened its connection, or is closed a second time, closes without an
  // error.
  if (!conn_) return {};
  int rc = sqlite3_close_v2(conn_);
  conn_ = nullptr;
  if (rc != SQLITE_OK) return errs::New(sqlite3_errstr(rc));
  return {};
}

// ---- checking a file ----

namespace {
// Runs "PRAGMA quick_check" on an open connection, collecting its lines.
int quick_check(sqlite3* c, std::vector<std::string>& lines, char** msg) {
  auto collect = [](void* out, int n, char** vals, char**) {
    // SQLite's text lasts only for the callback, so it is copied into lines. Returning 0 lets the
    // check go on; another value would abort it.
    if (n > 0 && vals[0]) static_cast<std::vector<std::string>*>(out)->emplace_back(vals[0]);
    return 0;
  };
  // The 5 caps how many problems are listed, which keeps the error text short for a badly damaged
  // file. The message in msg is left for the caller to free.
  return sqlite3_exec(c, "PRAGMA quick_check(5)", collect, &lines, msg);
}
}  // namespace

errs::Error CheckIntegrity(const std::string& path) {
  struct Conn {
    sqlite3* c = nullptr;
    // Closes the connection on each return path; sqlite3_close_v2 does nothing on null.
    ~Conn() { sqlite3_close_v2(c); }
  } conn;
  // Read-write without create: a missing file is not made here, and a write-ahead log left by a
  // killed process can still be read.
  std::string uri = "file:" + uri_path(path) + "?mode=rw";
  int rc = sqlite3_open_v2(uri.c_str(), &conn.c, SQLITE_OPEN_READWRITE | SQLITE_OPEN_URI | SQLITE_OPEN_PRIVATECACHE,
                           nullptr);
  if (rc != SQLITE_OK) {
    errs::Error e = conn.c ? conn_err(conn.c) : sql_err(rc, sqlite3_errstr(rc));
    return errs::is(e, ErrCorrupt) ? e : errs::Error();
  }
  sqlite3_extended_result_codes(conn.c, 1);
  sqlite3_busy_timeout(conn.c, 5000);
  std::vector<std::string> lines;
  char* msg = nullptr;
  // A successful open proves little, because SQLite reads the file only when a statement needs it.
  // Damage therefore mostly shows here, either as a failed run or as lines of findings.
  rc = quick_check(conn.c, lines, &msg);
  if (rc == SQLITE_OK) {
    // An intact file answers with the single row "ok". Other rows are findings, joined below as
    // "first; second".
    if (lines.size() == 1 && lines[0] == "ok") return {};
    std::string found;
    for (const auto& l : lines) found += (found.empty() ? "" : "; ") + l;
    return errs::Error("quick_check: " + found, ErrCorrupt);
  }
  errs::Error e = exec_err(rc, msg);
  if (errs::is(e, ErrCorrupt)) return e;
  if ((rc & 0xff) != SQLITE_NOMEM) return {};
  // SQLite answers "out of memory" when the file's records claim sizes no allocation can meet.
  // The same check on an empty database in memory tells that apart from a real shortage.
  Conn mem;
  if (sqlite3_open_v2(":memory:", &mem.c, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) return {};
  std::vector<std::string> memLines;
  char* memMsg = nullptr;
  int mrc = quick_check(mem.c, memLines, &memMsg);
  sqlite3_free(memMsg);
  // If even an empty database cannot be checked, memory really is short, and that says nothing
  // about the file.
  if (mrc != SQLITE_OK) return {};
  return errs::Error("its structure cannot be read (SQLite's check answers \"" + e.message() + "\")", ErrCorrupt);
}

// ---- transaction ----

Tx::~Tx() {
  // Nobody to tell here; a rollback ends the transaction even when SQLite reports a failure.
  if (!done_) (void)Rollback();
}

errs::Error Tx::check() {
  // Once the context has ended, its error wins over ErrTxDone, so later statements keep naming the
  // cause. Commit and Rollback answer ErrTxDone in that state.
  if (done_) return ctx_.err() ? ctx_.err() : ErrTxDone;
  if (errs::Error e = ctx_.err()) {
    // The context's end is the failure to report; the rollback ends the transaction either way.
    (void)Rollback();
    return e;
  }
  return {};
}

errs::Result<sqlite3_stmt*> Tx::prepare(std::string_view sql) {
  // The key is the exact SQL text, so a difference in spacing makes a separate entry. Entries stay
  // until the handle closes, and SQL with values written into it adds one for each new text. The
  // cache owns the statements: callers must not finalize them.
  auto& cache = db_->stmts_;
  std::string key(sql);
  auto it = cache.find(key);
  if (it != cache.end()) return it->second;
  sqlite3_stmt* st = nullptr;
  const char* tail = nullptr;
  int rc = sqlite3_prepare_v3(db_->conn_, key.data(), static_cast<int>(key.size()), SQLITE_PREPARE_PERSISTENT, &st,
                              &tail);
  if (rc != SQLITE_OK) return conn_err(db_->conn_);
  // Blank text or a lone comment compiles without error to no statement at all.
  if (!st) return errs::New("sql: empty statement");
  // Only spaces and semicolons may follow the first statement: "SELECT 1; " passes, "SELECT 1;
  // SELECT 2" does not, nor does a trailing comment. tail points into key, so this has to run
  // before key is moved into the cache.
  for (const char* p = tail; p && p < key.data() + key.size(); p++) {
    if (!std::isspace(static_cast<unsigned char>(*p)) && *p != ';') {
      sqlite3_finalize(st);
      return errs::New("sql: more than one statement in one call");
    }
  }
  cache.emplace(std::move(key), st);
  return st;
}

namespace {
errs::Error bind_value(sqlite3* conn, sqlite3_stmt* st, int i, const Value& v) {
  int rc = SQLITE_OK;
  switch (v.index()) {
    case 0: rc = sqlite3_bind_null(st, i); break;
    case 1: rc = sqlite3_bind_int64(st, i, std::get<int64_t>(v)); break;
    case 2: rc = sqlite3_bind_double(st, i, std::get<double>(v)); break;
    case 3: {
      const auto& s = std::get<std::string>(v);
      // SQLITE_TRANSIENT makes SQLite copy the bytes at once, so the argument need not outlive the
      // call. The explicit size keeps embedded zero bytes.
      rc = sqlite3_bind_text64(st, i, s.data(), s.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
      break;
    }
    case 4: {
      const auto& b = std::get<Bytes>(v);
      // An empty vector may have a null data pointer, which SQLite would bind as NULL. The ""
      // stands in so that a zero-length blob stays a blob.
      rc = sqlite3_bind_blob64(st, i, b.empty() ? "" : static_cast<const void*>(b.data()), b.size(),
                               SQLITE_TRANSIENT);
      break;
    }
    // A bool is stored as integer 0 or 1, and column_value turns it back into a bool only if the
    // column is declared boolean.
    default: rc = sqlite3_bind_int64(st, i, std::get<bool>(v) ? 1 : 0); break;
  }
  if (rc != SQLITE_OK) return conn_err(conn);
  return {};
}

// Binds args to the statement's positional parameters, which must match them in number.
errs::Error bind_positional(sqlite3* conn, sqlite3_stmt* st, const std::vector<Value>& args) {
  // This is the highest parameter index, not the number of question marks: a statement that uses
  // ?1 twice takes one argument.
  int n = sqlite3_bind_parameter_count(st);
  if (n != static_cast<int>(args.size())) {
    return errs::errorf("sql: expected %d arguments, got %d", n, args.size());
  }
  for (int i = 0; i < n; i++) {
    // SQLite numbers parameters from 1, so args[0] goes to parameter 1.
    if (errs::Error e = bind_value(conn, st, i + 1, args[i])) {
      // The statement stays in the cache, so the values bound so far are dropped rather than held
      // until its next use.
      sqlite3_clear_bindings(st);
      return e;
    }
  }
  return {};
}

// An integer of a column declared "boolean" reads as a boolean.
Value column_value(sqlite3_stmt* st, int c, bool boolean) {
  // Asks for the type of this row's value, not of the column, so one column can yield different
  // kinds from row to row.
  switch (sqlite3_column_type(st, c)) {
    case SQLITE_INTEGER: {
      int64_t v = sqlite3_column_int64(st, c);
      // 1 and 2 read as true, 0 and -1 as false.
      if (boolean) return Value{v > 0};
      return Value{v};
    }
    case SQLITE_FLOAT: return Value{sqlite3_column_double(st, c)};
    case SQLITE_TEXT: {
      const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st, c));
      // The size is asked after the text, because fetching the text may convert the value and
      // change its length.
      int n = sqlite3_column_bytes(st, c);
      return Value{std::string(p ? p : "", static_cast<size_t>(n))};
    }
    case SQLITE_BLOB: {
      const auto* p = static_cast<const uint8_t*>(sqlite3_column_blob(st, c));
      int n = sqlite3_column_bytes(st, c);
      // For a zero-length blob SQLite returns null and n is 0, which gives empty Bytes.
      return Value{Bytes(p, p + n)};
    }
    default: return Value{};
  }
}
}  // namespace

errs::Error Tx::step_all(sqlite3_stmt* st, Rows* out) {
  int ncol = sqlite3_column_count(st);
  // Declared types belong to the statement: look them up once, not per row.
  std::vector<bool> boolean;
  if (out) {
    out->columns.clear();
    boolean.resize(ncol);
    for (int c = 0; c < ncol; c++) {
      out->columns.emplace_back(sqlite3_column_name(st, c));
      const char* decl = sqlite3_column_decltype(st, c);
      // The declared type is null for an expression such as count(*), whose integers then stay
      // int64. "BOOLEAN" matches in any case, "bool" does not.
      boolean[c] = decl && Lower(decl) == "boolean";
    }
  }
  errs::Error err;
  for (;;) {
    int rc = sqlite3_step(st);
    if (rc == SQLITE_ROW) {
      // Without out the rows are dropped, but stepping goes on so that a statement that returns
      // rows still runs to its end.
      if (out) {
        std::vector<Value> row;
        row.reserve(ncol);
        for (int c = 0; c < ncol; c++) row.push_back(column_value(st, c, boolean[c]));
        out->rows.push_back(std::move(row));
      }
      continue;
    }
    // Read before the reset and clear below, while the connection still holds this failure.
    if (rc != SQLITE_DONE) err = conn_err(db_->conn_);
    break;
  }
  // Also runs after an error: a cached statement that was not reset would refuse new bindings at
  // its next use and could keep its locks.
  sqlite3_reset(st);
  sqlite3_clear_bindings(st);
  return err;
}

errs::Result<ExecResult> Tx::Exec(std::string_view sql, const std::vector<Value>& args) {
  if (errs::Error e = check()) return e;
  auto st = prepare(sql);
  if (!st.ok()) return st.error();
  if (errs::Error e = bind_positional(db_->conn_, *st, args)) return e;
  if (errs::Error e = step_all(*st, nullptr)) return e;
  // Both numbers belong to the connection, not to this statement. After something like CREATE
  // TABLE they still show the last insert, update or delete.
  return ExecResult{sqlite3_changes64(db_->conn_), sqlite3_last_insert_rowid(db_->conn_)};
}

errs::Result<ExecResult> Tx::NamedExec(std::string_view sql, const Row& params) {
  if (errs::Error e = check()) return e;
  auto st = prepare(sql);
  if (!st.ok()) return st.error();
  int n = sqlite3_bind_parameter_count(*st);
  for (int i = 1; i <= n; i++) {
    const char* pname = sqlite3_bind_parameter_name(*st, i);
    // A bare ? has no name to look up.
    if (!pname || !pname[0] || !pname[1]) {
      sqlite3_clear_bindings(*st);
      return errs::New("sql: positional parameter in a named statement");
    }
    // SQLite's name includes the prefix, so ":id" is looked up as "id". A name used several times
    // in the statement is one parameter and is bound once.
    std::string_view name(pname + 1);
    const Value* v = params.find(name);
    // A missing name is an error, while a NULL has to be present as an entry. Entries the
    // statement does not use are ignored.
    if (!v) {
      sqlite3_clear_bindings(*st);
      return errs::errorf("could not find name %s in map", name);
    }
    if (errs::Error e = bind_value(db_->conn_, *st, i, *v)) {
      sqlite3_clear_bindings(*st);
      return e;
    }
  }
  if (errs::Error e = step_all(*st, nullptr)) return e;
  return ExecResult{sqlite3_changes64(db_->conn_), sqlite3_last_insert_rowid(db_->conn_)};
}

namespace {
// Refuses, when a statement is prepared, whatever would end the running transaction or act
// outside it: a script run with Contained stays one unit that commits or rolls back whole.
int contained_only(void*, int action, const char*, const char* arg2, const char*, const char*) {
  switch (action) {
    case SQLITE_TRANSACTION:
    case SQLITE_SAVEPOINT:
    case SQLITE_ATTACH:
    case SQLITE_DETACH:
      return SQLITE_DENY;
    case SQLITE_PRAGMA:
      // A bare pragma only reads; one with a value inside a transaction is ignored or refused.
      return arg2 ? SQLITE_DENY : SQLITE_OK;
    default:
      return SQLITE_OK;
  }
}
}  // namespace

errs::Error Tx::ExecScript(std::string_view sql, Script mode) {
  if (errs::Error e = check()) return e;
  // sqlite3_exec needs a terminating zero, which a string_view does not promise.
  std::string s(sql);
  if (mode == Script::Contained) sqlite3_set_authorizer(db_->conn_, contained_only, nullptr);
  char* msg = nullptr;
  // Prepares and runs the statements one by one, so those ahead of a refused or failing one have
  // already taken effect. Only rolling back the transaction undoes them.
  int rc = sqlite3_exec(db_->conn_, s.c_str(), nullptr, nullptr, &msg);
  // The authorizer belongs to the connection and must come off before any return, or it would
  // refuse the COMMIT or ROLLBACK that finish runs.
  if (mode == Script::Contained) sqlite3_set_authorizer(db_->conn_, nullptr, nullptr);
  if (rc != SQLITE_OK) {
    if ((rc & 0xff) == SQLITE_AUTH) {
      sqlite3_free(msg);
      return errs::New("statement not allowed inside a transaction (transaction control, ATTACH, DETACH or setting a "
                       "pragma)");
    }
    return exec_err(rc, msg);
  }
  // VACUUM and the like fail on their own inside a transaction; anything that still ended it
  // must not pass for part of it.
  if (mode == Script::Contained && sqlite3_get_autocommit(db_->conn_)) {
    return errs::New("the script ended the transaction it ran in");
  }
  return {};
}

errs::Result<Rows> Tx::Query(std::string_view sql, const std::vector<Value>& args) {
  if (errs::Error e = check()) return e;
  auto st = prepare(sql);
  if (!st.ok()) return st.error();
  if (errs::Error e = bind_positional(db_->conn_, *st, args)) return e;
  // Kept local, so rows read before a failure are dropped and the caller gets just the error.
  Rows rs;
  if (errs::Error e = step_all(*st, &rs)) return e;
  return rs;
}

// The one way a transaction ends, for Commit, Rollback, the destructor and an ended context alike.
// Callers test done_ first, because a second run could release a claim that by then belongs to
// another transaction.
errs::Error Tx::finish(const char* sql) {
  errs::Error err;
  // SQL is sent only while SQLite still has a transaction open, since a ROLLBACK without one is
  // itself an error.
  if (!sqlite3_get_autocommit(db_->conn_)) {
    char* msg = nullptr;
    int rc = sqlite3_exec(db_->conn_, sql, nullptr, nullptr, &msg);
    if (rc != SQLITE_OK) {
      err = exec_err(rc, msg);
      // A commit that failed leaves the transaction open: undo it rather than leave it
      // holding the connection's locks.
      if (!sqlite3_get_autocommit(db_->conn_)) sqlite3_exec(db_->conn_, "ROLLBACK", nullptr, nullptr, nullptr);
    }
  } else if (std::strcmp(sql, "COMMIT") == 0) {
    // SQLite already rolled the transaction back (after a failed statement it could not keep).
    err = errs::New("sql: transaction was rolled back by the database");
  }
  done_ = true;
  // Reached on failure too, so a failed commit does not block the handle. Another Begin may take
  // the connection from here on, so nothing after this may touch it; err was filled before.
  db_->end_tx();
  return err;
}

errs::Error Tx::Commit() {
  if (done_) return ErrTxDone;
  if (errs::Error e = ctx_.err()) {
    // The context's end is the failure to report; the rollback ends the transaction either way.
    (void)finish("ROLLBACK");
    return e;
  }
  return finish("COMMIT");
}

errs::Error Tx::Rollback() {
  if (done_) return ErrTxDone;
  // The context is not asked, since an ended one calls for the same rollback.
  return finish("ROLLBACK");
}

}  // namespace sqldb
