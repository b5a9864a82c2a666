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

// The shared handle, set up on first use (shared cache, WAL, busy timeout 5000 ms). Refuses a
// context that carries a running transaction.
errs::Result<std::shared_ptr<sqldb::DB>> GetDB(const ctx::Context& c);
// Waits for a running transaction, closes the handle and forgets it; a later GetDB opens the
// file again.
void CloseDB();

// Hands the shared handle to the gate and holds SingleConnLock from GetDB to ReleaseDB, so that
// top-level transactions run one at a time.
class SingleConnDBGetter : public txgate::DBGetter {
 public:
  errs::Result<std::shared_ptr<sqldb::DB>> GetDB(const ctx::Context& c) override;
  void ReleaseDB(const std::shared_ptr<sqldb::DB>& db) override;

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

// ---- column codecs ----

// "Nil": no value at all (an empty pointer or optional, an empty function).
template <class T>
bool CheckNil(const T& v) {
  if constexpr (std::is_pointer_v<T>) {
    return v == nullptr;
  } else if constexpr (sqldb::is_shared_ptr<T>::value || sqldb::is_optional<T>::value) {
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

template <class T>
void set_json(T& field, const sqldb::Row& m, std::string_view name, std::string_view empty) {
  auto t = text_of(m, name);
  if (!t) return;
  std::string_view text = t->empty() ? empty : *t;
  // Decoding failures leave the field as it was.
  (void)sqldb::JsonCodec<T>::Decode(text, field);
}

template <class T>
std::string encode_or(const T& v, const char* nil) {
  if (CheckNil(v)) return nil;
  auto r = sqldb::JsonCodec<T>::Encode(v);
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

// Write side: the column text; an encoding failure gives empty text.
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
    return errs::errorf("cannot scan '%s' into '%s'", sqldb::KindName(v), typeid(T).name());
  }
  if (text.empty()) text = "{}";
  return sqldb::JsonCodec<T>::Decode(text, dest);
}
template <class T>
errs::Result<sqldb::Value> QuickValueJson(const T& v) {
  if (CheckNil(v)) return sqldb::Value{std::string("{}")};
  auto r = sqldb::JsonCodec<T>::Encode(v);
  if (!r.ok()) return r.error();
  return sqldb::Value{r.value()};
}

// ---- field-table mapping ----

// Records whose row form is their field table (marker UseDBMap()).
template <class T>
concept DBMappable = sqldb::HasFields<T> && requires(T& t) { t.UseDBMap(); };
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

// The row map of a record, by its field table: bytes unchanged, lists as JSON arrays, records,
// references and text-keyed maps as JSON objects (as bytes with useBytes), everything else
// unchanged. No map for a missing record.
template <sqldb::HasFields T>
std::optional<sqldb::Row> ToDBMap(const T& rec, bool useBytes) {
  sqldb::Row m;
  for (const auto& f : T::DBFields().fields()) {
    if (f.skipped()) continue;
    sqldb::Value v;
    if (f.kind == sqldb::FieldKind::Bytes) {
      v = f.value(rec);
    } else if (sqldb::IsJsonKind(f.kind) && f.json_encode) {
      auto enc = f.json_encode(rec);
      const char* nil = f.kind == sqldb::FieldKind::List ? "[]" : "{}";
      std::string text = !enc ? std::string(nil) : (enc->ok() ? enc->value() : std::string());
      if (useBytes) {
        v = detail::to_bytes(text);
      } else {
        v = std::move(text);
      }
    } else {
      v = f.value(rec);
    }
    m.set(f.column(), std::move(v));
  }
  return m;
}
template <sqldb::HasFields T>
std::optional<sqldb::Row> ToDBMap(const T* rec, bool useBytes) {
  if (!rec) return std::nullopt;
  return ToDBMap(*rec, useBytes);
}
template <sqldb::HasFields T>
std::optional<sqldb::Row> ToDBMap(const std::shared_ptr<T>& rec, bool useBytes) {
  return ToDBMap(rec.get(), useBytes);
}

// Fills a record from a row map by its field table; columns missing from the map leave their
// fields unchanged. A member kind the mapping has no codec for is a programming error.
template <sqldb::HasFields T>
void FromDBMap(T* rec, const sqldb::Row& m) {
  if (!rec) throw std::logic_error("StructFromDBMap, v cannot be nil");
  for (const auto& f : T::DBFields().fields()) {
    if (f.skipped()) continue;
    const std::string& col = f.column();
    switch (f.kind) {
      case sqldb::FieldKind::Bytes: QuickSetBytes(*static_cast<sqldb::Bytes*>(f.ptr(*rec)), m, col); break;
      case sqldb::FieldKind::List:
      case sqldb::FieldKind::Map:
      case sqldb::FieldKind::Ptr:
      case sqldb::FieldKind::Record: {
        if (!f.json_decode) throw std::logic_error(errs::sprintf("StructFromDBMap invalid field type %v in %s", f.type_name, typeid(T).name()));
        auto t = detail::text_of(m, col);
        if (!t) break;
        std::string_view text = *t;
        if (text.empty()) text = f.kind == sqldb::FieldKind::List ? "[]" : "{}";
        (void)f.json_decode(*rec, text);
        break;
      }
      case sqldb::FieldKind::Str: QuickSetStr(*static_cast<std::string*>(f.ptr(*rec)), m, col); break;
      case sqldb::FieldKind::Int64: QuickSetInt64(*static_cast<int64_t*>(f.ptr(*rec)), m, col); break;
      case sqldb::FieldKind::Int: QuickSetInt(*static_cast<int*>(f.ptr(*rec)), m, col); break;
      case sqldb::FieldKind::Bool: QuickSetBool(*static_cast<bool*>(f.ptr(*rec)), m, col); break;
      default:
        throw std::logic_error(
            errs::sprintf("StructFromDBMap invalid field type %v in %s", f.type_name, typeid(T).name()));
    }
  }
}
template <sqldb::HasFields T>
void FromDBMap(T& rec, const sqldb::Row& m) {
  FromDBMap(&rec, m);
}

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

template <MapConverter T, class... A>
std::shared_ptr<T> GetMapGen(txgate::TxGate* tx, std::string_view query, const A&... args) {
  return FromMap<T>(tx->GetMap(query, args...));
}

template <MapConverter T, class... A>
std::vector<std::shared_ptr<T>> SelectMapsGen(txgate::TxGate* tx, std::string_view query, const A&... args) {
  std::vector<std::shared_ptr<T>> out;
  for (const auto& m : tx->SelectMaps(query, args...)) {
    if (auto r = FromMap<T>(m)) out.push_back(std::move(r));
  }
  return out;
}

template <DBMappable T, class... A>
std::shared_ptr<T> GetMappable(txgate::TxGate* tx, std::string_view query, const A&... args) {
  auto m = tx->GetMap(query, args...);
  if (!m || m->empty()) return nullptr;
  auto rec = std::make_shared<T>();
  FromDBMap(rec.get(), *m);
  return rec;
}

template <DBMappable T, class... A>
std::vector<std::shared_ptr<T>> SelectMappable(txgate::TxGate* tx, std::string_view query, const A&... args) {
  std::vector<std::shared_ptr<T>> out;
  for (const auto& m : tx->SelectMaps(query, args...)) {
    if (m.empty()) continue;
    auto rec = std::make_shared<T>();
    FromDBMap(rec.get(), m);
    out.push_back(std::move(rec));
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
