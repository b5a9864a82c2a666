// The transaction gate: DBGWithTx runs a function inside one database transaction, or inside the
// transaction the caller's context already carries. The function reaches the database only
// through the TxGate, whose statement methods keep the first error and skip everything after it.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "platform/ctx/ctx.h"
#include "platform/errs/errs.h"
#include "platform/sqldb/sqldb.h"

namespace txgate {

// Where the gate gets its handle. A getter either returns a handle (and then holds whatever
// ReleaseDB gives back) or an error (and then holds nothing). A null handle without an error is
// a fault of the getter.
class DBGetter {
 public:
  virtual ~DBGetter() = default;
  virtual errs::Result<std::shared_ptr<sqldb::DB>> GetDB(const ctx::Context& c) = 0;
  virtual void ReleaseDB(const std::shared_ptr<sqldb::DB>& db) = 0;
};

namespace detail {
template <class T>
void append_arg(std::vector<sqldb::Value>& out, const T& a) {
  if constexpr (std::is_same_v<T, std::vector<sqldb::Value>>) {
    out.insert(out.end(), a.begin(), a.end());
  } else {
    out.push_back(sqldb::ToValue(a));
  }
}
template <class... A>
std::vector<sqldb::Value> args_of(const A&... a) {
  std::vector<sqldb::Value> out;
  (append_arg(out, a), ...);
  return out;
}
}  // namespace detail

// The record of one top-level transaction. Nested store operations borrow it through the
// context (Context()) and never own it.
class TxGate {
 public:
  TxGate(sqldb::Tx* tx, ctx::Context c);
  TxGate(const TxGate&) = delete;
  TxGate& operator=(const TxGate&) = delete;

  sqldb::Tx* Txx;
  // The sticky first error: once set, every statement method is skipped.
  errs::Error Err;

  // The begin context extended with this gate; pass it to store operations called inside the
  // transaction function so they join this transaction.
  const ctx::Context& Context() const { return gctx_; }

  void NamedExec(std::string_view sql, const sqldb::Row& params) {
    if (Err) return;
    auto r = Txx->NamedExec(sql, params);
    if (!r.ok()) SetErr(r.error());
  }
  template <fields::HasFields T>
  void NamedExec(std::string_view sql, const T& rec) {
    if (Err) return;
    auto r = Txx->NamedExec(sql, rec);
    if (!r.ok()) SetErr(r.error());
  }

  template <class... A>
  void Exec(std::string_view sql, const A&... args) {
    if (Err) return;
    auto r = Txx->Exec(sql, detail::args_of(args...));
    if (!r.ok()) SetErr(r.error());
  }

  template <class... A>
  bool Exists(std::string_view sql, const A&... args) {
    if (Err) return false;
    auto rs = Txx->Query(sql, detail::args_of(args...));
    if (!rs.ok()) {
      SetErr(rs.error());
      return false;
    }
    return !rs->rows.empty();
  }

  // The one selected column of the first row as text; empty text for no row or NULL.
  template <class... A>
  std::string GetString(std::string_view sql, const A&... args) {
    std::optional<std::string> v;
    Get(v, sql, args...);
    return v.value_or("");
  }
  template <class... A>
  bool GetBool(std::string_view sql, const A&... args) {
    std::optional<bool> v;
    Get(v, sql, args...);
    return v.value_or(false);
  }
  template <class... A>
  std::vector<std::string> SelectStrings(std::string_view sql, const A&... args) {
    std::vector<std::optional<std::string>> v;
    Select(v, sql, args...);
    std::vector<std::string> out;
    out.reserve(v.size());
    for (auto& s : v) out.push_back(s.value_or(""));
    return out;
  }
  template <class... A>
  int GetInt(std::string_view sql, const A&... args) {
    return static_cast<int>(GetInt64(sql, args...));
  }
  template <class... A>
  int64_t GetInt64(std::string_view sql, const A&... args) {
    std::optional<int64_t> v;
    Get(v, sql, args...);
    return v.value_or(0);
  }

  // The first row into dest (a scalar for a one-column query, or a record with a field table).
  // No row gives false and no error.
  template <class D, class... A>
  bool Get(D& dest, std::string_view sql, const A&... args) {
    if (Err) return false;
    errs::Error e = sqldb::Get(*Txx, dest, sql, detail::args_of(args...));
    if (e) {
      if (!errs::is(e, sqldb::ErrNoRows)) SetErr(e);
      return false;
    }
    return true;
  }

  // Every row appended to dest.
  template <class D, class... A>
  void Select(std::vector<D>& dest, std::string_view sql, const A&... args) {
    if (Err) return;
    errs::Error e = sqldb::Select(*Txx, dest, sql, detail::args_of(args...));
    if (e) SetErr(e);
  }

  template <class... A>
  std::vector<sqldb::Row> SelectMaps(std::string_view sql, const A&... args) {
    std::vector<sqldb::Row> out;
    if (Err) return out;
    auto rs = Txx->Query(sql, detail::args_of(args...));
    if (!rs.ok()) {
      SetErr(rs.error());
      return out;
    }
    out.reserve(rs->rows.size());
    for (size_t i = 0; i < rs->rows.size(); i++) out.push_back(rs->map(i));
    return out;
  }

  // The first row as a row map; nothing when there is no row.
  template <class... A>
  std::optional<sqldb::Row> GetMap(std::string_view sql, const A&... args) {
    if (Err) return std::nullopt;
    auto rs = Txx->Query(sql, detail::args_of(args...));
    if (!rs.ok()) {
      SetErr(rs.error());
      return std::nullopt;
    }
    if (rs->rows.empty()) return std::nullopt;
    return rs->map(0);
  }

  // Runs fn unless an error is set; its error becomes the sticky error.
  void Run(const std::function<errs::Error()>& fn) {
    if (Err) return;
    SetErr(fn());
  }

  // Sets the sticky error unless one is set already (the first error wins).
  void SetErr(const errs::Error& e) {
    if (!Err && e) Err = e;
  }

 private:
  ctx::Context gctx_;
};

using TxFn = std::function<errs::Error(TxGate*)>;

// The running gate that c carries, or nullptr.
TxGate* FromContext(const ctx::Context& c);

// Runs fn inside the transaction carried by c (joined), or inside a new one taken from getter
// (top level). The result is the first error of the transaction: the first failed statement,
// else fn's error, else the commit's. A failure that unwinds through fn rolls back, gives the
// handle back and continues to the caller.
errs::Error DBGWithTx(const ctx::Context& c, DBGetter& getter, const TxFn& fn);

}  // namespace txgate
