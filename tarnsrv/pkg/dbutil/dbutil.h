// The store's database: the file names, the one shared handle (GetDB, CloseDB), the
// single-connection getter that runs top-level transactions one at a time, the wrappers that
// carry a transaction function's results out, and the row mapping between row maps and records
// (column codecs, field-table mapping, generic readers).
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <vector>

#include "platform/ctx/ctx.h"
#include "platform/errs/errs.h"
#include "platform/fields/fields.h"
#include "platform/log/log.h"
#include "platform/sqldb/sqldb.h"
#include "tarnsrv/pkg/txgate/txgate.h"

namespace dbutil {

// ---- database file and handle ----

inline constexpr const char* DBFileName = "zidirara.db";
inline constexpr const char* DBWALFileName = "zidirara.db-wal";
inline constexpr const char* DBFileNameBackup = "backup.zidirara.db";
inline constexpr const char* DBWALFileNameBackup = "backup.zidirara.db-wal";

std::string GetDBName();
std::string GetDBWALName();
std::string GetDBBackupName();
std::string GetDBWALBackupName();

// "the database is closed: the server closed its store and does not open it again".
extern const errs::Error ErrDBClosed;

// The shared handle, set up on first use (shared cache, WAL, busy timeout 5000 ms). Refuses a
// context that carries a running transaction, and fails with ErrDBClosed after CloseDB.
errs::Result<std::shared_ptr<sqldb::DB>> GetDB(const ctx::Context& c);
// Waits for a running transaction, then closes the handle for the rest of the process: work
// still running after the shutdown closed the store fails rather than writing to a store
// the server has finished with.
void CloseDB();
// For tests that move to a fresh home folder in one process: closes the handle as CloseDB does,
// then forgets the closing and any retained open error, so the next GetDB opens the database of
// the home folder set at that time.
void ResetDBForTests();

// Hands the shared handle to the gate and holds SingleConnLock from GetDB to ReleaseDB, so that
// top-level transactions run one at a time.
class SingleConnDBGetter : public txgate::DBGetter {
 public:
  errs::Result<std::shared_ptr<sqldb::DB>> GetDB(const ctx::Context& c) override;
  void ReleaseDB(const std::shared_ptr<sqldb::DB>& db) override;

  // Guards no field: held across a whole transaction, it only puts them in a row, so it stays a
  // plain mutex taken in one function and released in another.
  std::mutex SingleConnLock;
};

// The store's one getter.
SingleConnDBGetter& DBWrap();

// DBGWithTx with the store's getter.
inline errs::Error WithTx(const ctx::Context& c, const txgate::TxFn& fn) {
  return txgate::DBGWithTx(c, DBWrap(), fn);
}

// Runs fn (TxGate* -> std::pair<T, errs::Error>) in a transaction; returns fn's value when fn
// succeeded (T{} otherwise) beside the transaction's error.
template <class F>
auto WithTxRtn(const ctx::Context& c, F&& fn) {
  using P = std::invoke_result_t<F, txgate::TxGate*>;
  using T = typename P::first_type;
  T rtn{};
  errs::Error err = WithTx(c, [&](txgate::TxGate* tx) -> errs::Error {
    auto [v, e] = fn(tx);
    if (e) return e;
    rtn = std::move(v);
    return {};
  });
  return std::pair<T, errs::Error>(std::move(rtn), std::move(err));
}

// As WithTxRtn for fn returning std::tuple<T1, T2, errs::Error>.
template <class F>
auto WithTxRtn3(const ctx::Context& c, F&& fn) {
  using P = std::invoke_result_t<F, txgate::TxGate*>;
  using T1 = std::tuple_element_t<0, P>;
  using T2 = std::tuple_element_t<1, P>;
  T1 r1{};
  T2 r2{};
  errs::Error err = WithTx(c, [&](txgate::TxGate* tx) -> errs::Error {
    auto [v1, v2, e] = fn(tx);
    if (e) return e;
    r1 = std::move(v1);
    r2 = std::move(v2);
    return {};
  });
  return std::tuple<T1, T2, errs::Error>(std::move(r1), std::move(r2), std::move(err));
}

// ---- secrets at rest ----

// The stored form of a secret: "tarnsec1:" and the Base64 of a 12-byte nonce, the AES-256-GCM
// ciphertext and its 16-byte tag, under the key in the home folder's key file (made on first
// use). A stored text without the prefix is an older clear value and reads back unchanged.
inline constexpr std::string_view SecretPrefix = "tarnsec1:";
inline constexpr const char* SecretKeyFileName = "zidirara.secretkey";

errs::Result<std::string> ProtectSecret(std::string_view clear);
// The clear value of a stored secret. Fails (naming the key file, never the value) when the key
// file is missing or is not the key the value was protected with.
errs::Result<std::string> RevealSecret(std::string_view stored);
// Forgets the key read from the key file (tests that change the home folder).
void ResetSecretKeyCache();

// ---- column codecs ----

// "Nil": no value at all (an empty pointer or optional, an empty function).
template <class T>
bool CheckNil(const T& v) {
  if constexpr (std::is_pointer_v<T>) {
    return v == nullptr;
  } else if constexpr (fields::is_shared_ptr<T>::value || fields::is_optional<T>::value) {
    return !v;
  } else if constexpr (requires { typename T::result_type; v.target_type(); }) {
    return !v;
  } else {
    return false;
  }
}

namespace detail {
inline std::optional<std::string_view> text_of(const sqldb::Row& m, std::string_view name) {
  const sqldb::Value* v = m.find(name);
  if (!v) return std::nullopt;
  if (const auto* s = std::get_if<std::string>(v)) return std::string_view(*s);
  if (const auto* b = std::get_if<sqldb::Bytes>(v))
    return std::string_view(reinterpret_cast<const char*>(b->data()), b->size());
  return std::nullopt;
}

// True when text is a JSON object with no member (white space aside).
inline bool is_empty_object(std::string_view text) {
  auto v = json::Parse(text);
  return v.ok() && v->is_object() && v->as_object().empty();
}

// True when a value of type T may hold secrets (a record with secrets, or a reference to one).
template <class T>
constexpr bool holds_secrets() {
  using R = typename fields::inner_record<T>::type;
  if constexpr (std::is_void_v<R>) return false;
  else return fields::HasSecrets<R>();
}

template <class T>
void set_json(T& field, const sqldb::Row& m, std::string_view name, std::string_view empty) {
  auto t = text_of(m, name);
  if (!t) return;
  std::string_view text = t->empty() ? empty : *t;
  // Decoding failures leave the field as it was.
  if (fields::JsonText<T>::Decode(text, field)) return;
  if constexpr (holds_secrets<T>()) {
    // No error can be returned from here: a secret that cannot be read is left empty and the
    // failure logged (the record readers fail the read instead).
    errs::Error first;
    auto reveal = [&](std::string_view stored) -> errs::Result<std::string> {
      auto r = RevealSecret(stored);
      if (r.ok()) return r;
      if (!first) first = r.error();
      return std::string();
    };
    (void)fields::MapSecrets(field, 0, reveal);
    if (first) tlog::Printf("[error] cannot read the secret in column %s: %v\n", name, first);
  }
}

// The column text of v; secrets only in their protected form when protect is set.
template <class T>
std::string encode_or(const T& v, const char* nil, bool protect = true) {
  if (CheckNil(v)) return nil;
  if constexpr (holds_secrets<T>()) {
    if (protect) {
      T copy = v;
      auto fn = [](std::string_view clear) { return ProtectSecret(clear); };
      if (errs::Error e = fields::MapSecrets(copy, 0, fn))
        throw std::runtime_error(errs::sprintf("cannot protect a secret: %v", e));
      return encode_or(copy, nil, false);
    }
  }
  auto r = fields::JsonText<T>::Encode(v);
  return r.ok() ? r.value() : std::string();
}

inline sqldb::Bytes to_bytes(const std::string& s) { return sqldb::Bytes(s.begin(), s.end()); }
}  // namespace detail

// Read side: each changes the field only when the column is present with an accepted kind.
void QuickSetStr(std::string& field, const sqldb::Row& m, std::string_view name);
void QuickSetInt(int& field, const sqldb::Row& m, std::string_view name);
void QuickSetInt64(int64_t& field, const sqldb::Row& m, std::string_view name);
void QuickSetBool(bool& field, const sqldb::Row& m, std::string_view name);
void QuickSetBytes(sqldb::Bytes& field, const sqldb::Row& m, std::string_view name);
template <class T>
void QuickSetJson(T& field, const sqldb::Row& m, std::string_view name) {
  detail::set_json(field, m, name, "{}");
}
template <class T>
void QuickSetNullableJson(T& field, const sqldb::Row& m, std::string_view name) {
  detail::set_json(field, m, name, "null");
}
template <class T>
void QuickSetJsonArr(T& field, const sqldb::Row& m, std::string_view name) {
  detail::set_json(field, m, name, "[]");
}

// Write side: the column text, secrets in their protected form; an encoding failure gives empty
// text.
template <class T>
std::string QuickJson(const T& v) {
  return detail::encode_or(v, "{}");
}
template <class T>
std::string QuickNullableJson(const T& v) {
  return detail::encode_or(v, "null");
}
template <class T>
std::string QuickJsonArr(const T& v) {
  return detail::encode_or(v, "[]");
}
template <class T>
sqldb::Bytes QuickJsonBytes(const T& v) {
  return detail::to_bytes(QuickJson(v));
}
template <class T>
sqldb::Bytes QuickJsonArrBytes(const T& v) {
  return detail::to_bytes(QuickJsonArr(v));
}

// Column adapters for records kept as one JSON column.
template <class T>
errs::Error QuickScanJson(T& dest, const sqldb::Value& v) {
  std::string_view text;
  if (const auto* s = std::get_if<std::string>(&v)) {
    text = *s;
  } else if (const auto* b = std::get_if<sqldb::Bytes>(&v)) {
    text = std::string_view(reinterpret_cast<const char*>(b->data()), b->size());
  } else {
    return errs::errorf("cannot scan '%s' into '%s'", sqldb::KindName(v), fields::TypeName<T>());
  }
  if (text.empty()) text = "{}";
  return fields::JsonText<T>::Decode(text, dest);
}
template <class T>
errs::Result<sqldb::Value> QuickValueJson(const T& v) {
  if (CheckNil(v)) return sqldb::Value{std::string("{}")};
  auto r = fields::JsonText<T>::Encode(v);
  if (!r.ok()) return r.error();
  return sqldb::Value{r.value()};
}

// ---- field-table mapping ----

// Records whose row form is their field table (marker UseDBMap()).
template <class T>
concept DBMappable = fields::HasFields<T> && requires(T& t) { t.UseDBMap(); };
// Records with hand-written codecs.
template <class T>
concept MapConverter = requires(T& t, const T& ct, const sqldb::Row& m) {
  { t.FromMap(m) } -> std::convertible_to<bool>;
  { ct.ToMap() } -> std::convertible_to<sqldb::Row>;
};
template <class T>
concept HasSimpleKey = requires(const T& t) {
  { t.GetSimpleKey() } -> std::convertible_to<std::string>;
};
template <class T>
concept HasSimpleInt64Key = requires(const T& t) {
  { t.GetSimpleKey() } -> std::same_as<int64_t>;
};

namespace detail {

// True when a member of type M may hold a secret (a secret text, or a record whose table marks
// one).
template <class M>
bool may_hold_secret(uint8_t flags) {
  if constexpr (std::is_same_v<M, std::string>) {
    return (flags & fields::kSecret) != 0;
  } else {
    using R = typename fields::inner_record<M>::type;
    if constexpr (std::is_void_v<R>) return false;
    else return fields::HasSecrets<R>();
  }
}

template <fields::HasFields T>
void append_db_map(sqldb::Row& out, const T& rec, bool useBytes, const std::string& prefix) {
  fields::ForEach<T>([&](const auto& f) {
    if (!f.has_column() || (f.flags & fields::kReadOnly)) return;
    using M = typename std::decay_t<decltype(f)>::member_type;
    std::string col = prefix + std::string(f.column);
    const M* v = &(rec.*(f.mem));
    if constexpr (fields::HasFields<M>) {
      if (f.flags & fields::kFlatten) {
        append_db_map(out, *v, useBytes, col);
        return;
      }
    }
    // A secret goes into its column only in its protected form.
    M prot;
    if (may_hold_secret<M>(f.flags)) {
      prot = *v;
      auto protect = [](std::string_view clear) { return ProtectSecret(clear); };
      if (errs::Error e = fields::MapSecrets(prot, f.flags, protect))
        throw std::runtime_error(errs::sprintf("cannot protect the secret of column %s: %v", col, e));
      v = &prot;
    }
    constexpr fields::Kind k = fields::KindOf<M>();
    sqldb::Value val;
    if constexpr (fields::IsJsonKind(k)) {
      std::string text;
      if constexpr (sqldb::HasDBValue<M>) {
        sqldb::Value dv = v->DBValue();
        if (auto* s = std::get_if<std::string>(&dv)) text = *s;
        else if (auto* b = std::get_if<sqldb::Bytes>(&dv)) text.assign(b->begin(), b->end());
        else text = "{}";
      } else {
        const char* nil = k == fields::Kind::List ? "[]" : ((f.flags & fields::kNullable) ? "null" : "{}");
        text = encode_or(*v, nil, false);  // protected above
      }
      if (useBytes) {
        val = to_bytes(text);
      } else {
        val = std::move(text);
      }
    } else {
      val = sqldb::ToValue(*v);
    }
    out.set(col, std::move(val));
  });
}

template <fields::HasFields T>
errs::Error fill_from_db_map(T& rec, const sqldb::Row& m, const std::string& prefix) {
  errs::Error err;
  fields::ForEach<T>([&](const auto& f) {
    if (err || !f.has_column()) return;
    using M = typename std::decay_t<decltype(f)>::member_type;
    std::string col = prefix + std::string(f.column);
    M& v = rec.*(f.mem);
    if constexpr (fields::HasFields<M>) {
      if (f.flags & fields::kFlatten) {
        err = fill_from_db_map(v, m, col);
        return;
      }
    }
    constexpr fields::Kind k = fields::KindOf<M>();
    if constexpr (k == fields::Kind::Bytes) {
      QuickSetBytes(v, m, col);
    } else if constexpr (fields::IsJsonKind(k)) {
      auto t = text_of(m, col);
      if (!t) return;
      std::string_view text = *t;
      if (text.empty()) text = k == fields::Kind::List ? "[]" : ((f.flags & fields::kNullable) ? "null" : "{}");
      if constexpr (fields::is_shared_ptr<M>::value) {
        if ((f.flags & fields::kNoneWhenEmpty) && is_empty_object(text)) {
          v.reset();
          return;
        }
      }
      // Text that does not decode leaves the member as it was.
      if constexpr (sqldb::HasDBScan<M>) {
        (void)v.DBScan(sqldb::Value{std::string(text)});
      } else {
        (void)fields::JsonText<M>::Decode(text, v);
      }
    } else if constexpr (k == fields::Kind::Str) {
      QuickSetStr(v, m, col);
    } else if constexpr (k == fields::Kind::Int64) {
      QuickSetInt64(v, m, col);
    } else if constexpr (k == fields::Kind::Int) {
      QuickSetInt(v, m, col);
    } else if constexpr (k == fields::Kind::Bool) {
      QuickSetBool(v, m, col);
    } else {
      throw std::logic_error(errs::sprintf("StructFromDBMap invalid field type %v in %s", fields::TypeName<M>(),
                                           fields::TypeName<T>()));
    }
    if (may_hold_secret<M>(f.flags)) {
      auto reveal = [](std::string_view stored) { return RevealSecret(stored); };
      if (errs::Error e = fields::MapSecrets(v, f.flags, reveal)) {
        err = errs::errorf("cannot read the secret in column %s: %w", col, e);
      }
    }
  });
  return err;
}

}  // namespace detail

// The row map of a record, by its field table: bytes unchanged, lists as JSON arrays ("[]" when
// absent), records, references and text-keyed maps as JSON objects ("{}" when absent, "null" for
// a nullable column; as bytes with useBytes), flattened records as their own prefixed columns,
// everything else unchanged; secrets only in their protected form. Read-only columns and
// members without a column are left out. No map for a missing record.
template <fields::HasFields T>
std::optional<sqldb::Row> ToDBMap(const T& rec, bool useBytes) {
  sqldb::Row m;
  detail::append_db_map(m, rec, useBytes, std::string());
  return m;
}
template <fields::HasFields T>
std::optional<sqldb::Row> ToDBMap(const T* rec, bool useBytes) {
  if (!rec) return std::nullopt;
  return ToDBMap(*rec, useBytes);
}
template <fields::HasFields T>
std::optional<sqldb::Row> ToDBMap(const std::shared_ptr<T>& rec, bool useBytes) {
  return ToDBMap(rec.get(), useBytes);
}

// Fills a record from a row map by its field table; columns missing from the map leave their
// members unchanged, and JSON text that does not decode is skipped. The only failure is a
// protected secret that cannot be read, named by its column. A member kind the mapping has no
// codec for is a programming error.
template <fields::HasFields T>
errs::Error FromDBMap(T* rec, const sqldb::Row& m) {
  if (!rec) throw std::logic_error("StructFromDBMap, v cannot be nil");
  return detail::fill_from_db_map(*rec, m, std::string());
}
template <fields::HasFields T>
errs::Error FromDBMap(T& rec, const sqldb::Row& m) {
  return FromDBMap(&rec, m);
}

namespace detail {
// Fills rec from one row map: through its field table (DBMappable), FromMapChecked, or FromMap.
// false: the record is to be left out; *err says why when a secret could not be read.
template <class T>
bool fill_record(T& rec, const sqldb::Row& m, errs::Error* err) {
  if constexpr (requires { { rec.FromMapChecked(m) } -> std::same_as<errs::Error>; }) {
    *err = rec.FromMapChecked(m);
    return !*err;
  } else if constexpr (MapConverter<T>) {
    return rec.FromMap(m);
  } else {
    *err = FromDBMap(rec, m);
    return !*err;
  }
}
}  // namespace detail

// ---- generic readers ----

// A new record from one row map through its FromMap; nothing for an empty or absent map, or
// when FromMap declines.
template <MapConverter T>
std::shared_ptr<T> FromMap(const std::optional<sqldb::Row>& m) {
  if (!m || m->empty()) return nullptr;
  auto rec = std::make_shared<T>();
  if (!rec->FromMap(*m)) return nullptr;
  return rec;
}

namespace detail {
// A new record from one row map of a query inside tx; a secret that cannot be read becomes the
// transaction's error, so the read fails instead of handing out a record without it.
template <class T>
std::shared_ptr<T> read_record(txgate::TxGate* tx, const sqldb::Row& m) {
  if (m.empty()) return nullptr;
  auto rec = std::make_shared<T>();
  errs::Error err;
  if (!fill_record(*rec, m, &err)) {
    tx->SetErr(err);
    return nullptr;
  }
  return rec;
}
}  // namespace detail

template <MapConverter T, class... A>
std::shared_ptr<T> GetMapGen(txgate::TxGate* tx, std::string_view query, const A&... args) {
  auto m = tx->GetMap(query, args...);
  if (!m) return nullptr;
  return detail::read_record<T>(tx, *m);
}

template <MapConverter T, class... A>
std::vector<std::shared_ptr<T>> SelectMapsGen(txgate::TxGate* tx, std::string_view query, const A&... args) {
  std::vector<std::shared_ptr<T>> out;
  for (const auto& m : tx->SelectMaps(query, args...)) {
    if (auto r = detail::read_record<T>(tx, m)) out.push_back(std::move(r));
    if (tx->Err) return {};
  }
  return out;
}

template <DBMappable T, class... A>
std::shared_ptr<T> GetMappable(txgate::TxGate* tx, std::string_view query, const A&... args) {
  auto m = tx->GetMap(query, args...);
  if (!m) return nullptr;
  return detail::read_record<T>(tx, *m);
}

template <DBMappable T, class... A>
std::vector<std::shared_ptr<T>> SelectMappable(txgate::TxGate* tx, std::string_view query, const A&... args) {
  std::vector<std::shared_ptr<T>> out;
  for (const auto& m : tx->SelectMaps(query, args...)) {
    if (auto r = detail::read_record<T>(tx, m)) out.push_back(std::move(r));
    if (tx->Err) return {};
  }
  return out;
}

// Records by their key; a later record with the same key replaces an earlier one.
template <HasSimpleKey T>
std::map<std::string, std::shared_ptr<T>> MakeGenMap(const std::vector<std::shared_ptr<T>>& arr) {
  std::map<std::string, std::shared_ptr<T>> out;
  for (const auto& r : arr) out[r->GetSimpleKey()] = r;
  return out;
}
template <HasSimpleInt64Key T>
std::map<int64_t, std::shared_ptr<T>> MakeGenMapInt64(const std::vector<std::shared_ptr<T>>& arr) {
  std::map<int64_t, std::shared_ptr<T>> out;
  for (const auto& r : arr) out[r->GetSimpleKey()] = r;
  return out;
}

}  // namespace dbutil
