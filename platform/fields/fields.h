// One field table per record drives every outward form of it: the JSON object (keys in field
// order, members left out when empty, byte strings as Base64) and the table row (the column of
// each member, how it is stored). A column can therefore never drift from its JSON key.
//
//   struct WinSize : fields::Record<WinSize> {          // gives write_json / read_json
//     int64_t Rows = 0;
//     std::string Secret;
//     std::vector<uint8_t> Key;
//     static constexpr auto Fields() {
//       return std::make_tuple(fields::Field("rows", &WinSize::Rows),              // key = column
//                              fields::Field("secret", &WinSize::Secret, fields::kOpt).nocol(),
//                              fields::Column("keybytes", &WinSize::Key));         // no JSON
//     }
//   };
//
// A member type joins by having a JSON form known to json::Writer / json::Decode, or by a
// specialisation of fields::FieldCodec<T>. The JSON layer writes and reads the records
// (WriteFields, ReadFields); the SQL layer (sqldb) scans rows and binds named parameters by the
// columns; the store's row maps (dbutil) use the columns with the storage flags below.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <typeinfo>
#include <utility>

#include <boost/core/demangle.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "platform/b64/b64.h"
#include "platform/errs/errs.h"
#include "platform/fields/traits.h"
#include "platform/json/json.h"

namespace fields {

enum FieldFlags : uint8_t {
  // Always written; a missing record, list or map as null.
  kAlways = 0,
  // Left out of JSON when empty: "", 0, false, no record, an empty list or map. A record held by
  // value is always written.
  kOpt = 1,
  // A byte string (std::string or std::optional<std::string>) written as padded standard Base64.
  kBytes = 2,
  // A secret text: kept only in a protected form in its column (see ProtectSecrets).
  kSecret = 4,
  // An object column that holds "null" (not "{}") when the record is absent.
  kNullable = 8,
  // A record stored flattened into the columns of its own table, each prefixed with column.
  kFlatten = 16,
  // A column that is read into the record but never written from it (a query's result column).
  kReadOnly = 32,
  // A referenced record whose object column holds no member reads as none: the column's default
  // "{}" means the record was never set, which its JSON form then shows by leaving it out.
  kNoneWhenEmpty = 64,
};

template <class C, class T>
struct FieldDef {
  using record_type = C;
  using member_type = T;
  std::string_view key;     // JSON key; empty: no JSON form
  std::string_view column;  // column; empty: no column
  T C::*mem;
  uint8_t flags;

  constexpr FieldDef col(std::string_view c) const {
    FieldDef f = *this;
    f.column = c;
    return f;
  }
  constexpr FieldDef nocol() const { return col({}); }
  constexpr bool has_key() const { return !key.empty(); }
  constexpr bool has_column() const { return !column.empty(); }
};

// A member with a JSON key; its column has the same name unless col()/nocol() say otherwise.
template <class C, class T>
constexpr FieldDef<C, T> Field(std::string_view key, T C::*mem, uint8_t flags = kAlways) {
  return FieldDef<C, T>{key, key, mem, flags};
}
// A member that only has a column (no JSON form).
template <class C, class T>
constexpr FieldDef<C, T> Column(std::string_view column, T C::*mem, uint8_t flags = kAlways) {
  return FieldDef<C, T>{{}, column, mem, flags};
}

// Records with a field table.
template <class T>
concept HasFields = requires { T::Fields(); };

// Calls fn(field) for every entry of T's table, in order.
template <class T, class Fn>
void ForEach(Fn&& fn) {
  std::apply([&](const auto&... f) { (fn(f), ...); }, T::Fields());
}

// ---- JSON ----

// How one member type is written, read and tested for emptiness. The default serves every type
// json::Writer and json::Decode know.
template <class T, class Enable = void>
struct FieldCodec {
  static bool empty(const T& v) { return json::Writer::IsEmpty(v); }
  static void write(json::Writer& w, const T& v) { w.val(v); }
  static errs::Error read(const boost::json::value& v, T& out, std::string_view key) {
    return json::Decode(v, out, key);
  }
};

namespace detail {

inline errs::Error readBytes(const boost::json::value& v, std::optional<std::string>& out,
                             std::string_view key) {
  if (v.is_null()) {
    out.reset();
    return {};
  }
  std::string text;
  if (auto e = json::Decode(v, text, key)) return e;
  auto dec = b64::Decode(text);
  if (!dec.ok()) return dec.error();
  out = std::move(dec).value();
  return {};
}

template <class T>
bool fieldEmpty(const T& v, uint8_t flags) {
  if constexpr (std::is_same_v<T, std::optional<std::string>>) {
    if (flags & kBytes) return !v.has_value() || v->empty();
  }
  return FieldCodec<T>::empty(v);
}

template <class T>
void writeValue(json::Writer& w, const T& v, uint8_t flags) {
  if constexpr (std::is_same_v<T, std::string>) {
    if (flags & kBytes) {
      w.string(b64::Encode(v));
      return;
    }
  } else if constexpr (std::is_same_v<T, std::optional<std::string>>) {
    if (flags & kBytes) {
      if (!v) {
        w.null();
      } else {
        w.string(b64::Encode(*v));
      }
      return;
    }
  }
  FieldCodec<T>::write(w, v);
}

template <class T>
errs::Error readValue(const boost::json::value& v, T& out, std::string_view key, uint8_t flags) {
  if constexpr (std::is_same_v<T, std::string>) {
    if (flags & kBytes) {
      std::optional<std::string> tmp;
      if (auto e = readBytes(v, tmp, key)) return e;
      if (tmp) out = std::move(*tmp);
      return {};
    }
  } else if constexpr (std::is_same_v<T, std::optional<std::string>>) {
    if (flags & kBytes) return readBytes(v, out, key);
  }
  return FieldCodec<T>::read(v, out, key);
}

}  // namespace detail

// Writes rec as a JSON object in its field order.
template <class Rec>
void WriteFields(json::Writer& w, const Rec& rec) {
  w.begin_object();
  ForEach<Rec>([&](const auto& f) {
    if (!f.has_key()) return;
    const auto& v = rec.*(f.mem);
    if ((f.flags & kOpt) && detail::fieldEmpty(v, f.flags)) return;
    w.key(f.key);
    detail::writeValue(w, v, f.flags);
  });
  w.end_object();
}

// Reads the members of o into rec: keys match without regard to case, unknown keys are ignored,
// a missing key leaves its field as it was. The first failure is returned.
template <class Rec>
errs::Error ReadFields(const boost::json::object& o, Rec& rec) {
  errs::Error err;
  ForEach<Rec>([&](const auto& f) {
    if (err || !f.has_key()) return;
    const boost::json::value* v = json::Find(o, f.key);
    if (!v) return;
    err = detail::readValue(*v, rec.*(f.mem), f.key, f.flags);
  });
  return err;
}

// Gives a record with a field table the write_json / read_json members that json::Writer and
// json::Decode look for.
template <class Self>
struct Record {
  // No state of its own: a record's defaulted == compares its members alone.
  bool operator==(const Record&) const = default;
  void write_json(json::Writer& w) const { WriteFields(w, static_cast<const Self&>(*this)); }
  errs::Error read_json(const boost::json::object& o) { return ReadFields(o, static_cast<Self&>(*this)); }
};

// The JSON text of one member (a column's text), through its FieldCodec.
template <class M>
struct JsonText {
  static errs::Result<std::string> Encode(const M& v) {
    json::Writer w;
    FieldCodec<M>::write(w, v);
    if (w.error()) return w.error();
    return w.take();
  }
  // Decodes text into v; on failure v keeps what it held.
  static errs::Error Decode(std::string_view text, M& v) {
    auto jv = json::Parse(text);
    if (!jv.ok()) return jv.error();
    M tmp = v;
    if (errs::Error e = FieldCodec<M>::read(*jv, tmp, {})) return e;
    v = std::move(tmp);
    return {};
  }
};

// ---- storage kinds of members ----

enum class Kind {
  Bytes,   // byte array, stored as it is
  List,    // any other list (or an optional one), stored as a JSON array
  Map,     // map with text keys (or an optional one), stored as a JSON object
  Ptr,     // reference to a record (may be absent), stored as a JSON object
  Record,  // record held by value, stored as a JSON object
  Str,
  Int64,
  Int,
  Bool,
  Other,   // anything else (floating point, nullable scalars, ...): scans only
};

template <class M>
constexpr Kind KindOf() {
  if constexpr (std::is_same_v<M, Bytes>) return Kind::Bytes;
  else if constexpr (is_vector<M>::value) return Kind::List;
  else if constexpr (is_str_map<M>::value) return Kind::Map;
  else if constexpr (is_shared_ptr<M>::value) return Kind::Ptr;
  else if constexpr (is_optional<M>::value) {
    using V = typename M::value_type;
    if constexpr (is_vector<V>::value && !std::is_same_v<V, Bytes>) return Kind::List;
    else if constexpr (is_str_map<V>::value) return Kind::Map;
    else if constexpr (std::is_class_v<V> && !std::is_same_v<V, std::string> && !std::is_same_v<V, Bytes>)
      return Kind::Ptr;
    else return Kind::Other;
  }
  else if constexpr (std::is_same_v<M, std::string>) return Kind::Str;
  else if constexpr (std::is_same_v<M, bool>) return Kind::Bool;
  else if constexpr (std::is_same_v<M, int64_t>) return Kind::Int64;
  else if constexpr (std::is_same_v<M, int>) return Kind::Int;
  else if constexpr (std::is_class_v<M>) return Kind::Record;
  else return Kind::Other;
}

constexpr bool IsJsonKind(Kind k) {
  return k == Kind::List || k == Kind::Map || k == Kind::Ptr || k == Kind::Record;
}

// A member type's name for messages, in the words the messages use.
template <class M>
std::string TypeName() {
  if constexpr (std::is_same_v<M, std::string>) return "string";
  else if constexpr (std::is_same_v<M, bool>) return "bool";
  else if constexpr (std::is_same_v<M, int64_t>) return "int64";
  else if constexpr (std::is_integral_v<M>) return "int";
  else if constexpr (std::is_floating_point_v<M>) return "float64";
  else if constexpr (std::is_same_v<M, Bytes>) return "[]uint8";
  else return boost::core::demangle(typeid(M).name());
}

// ASCII case-insensitive equality (column names).
inline bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// ---- secrets ----

// The record type M, when M is a record with a table held by value, shared_ptr or optional.
template <class M>
struct inner_record {
  using type = void;
};
template <HasFields M>
struct inner_record<M> {
  using type = M;
};
template <HasFields M>
struct inner_record<std::shared_ptr<M>> {
  using type = M;
};
template <HasFields M>
struct inner_record<std::optional<M>> {
  using type = M;
};

// True when T's table, or the table of a record it holds, marks a secret.
template <class T>
constexpr bool HasSecrets() {
  if constexpr (!HasFields<T>) {
    return false;
  } else {
    return std::apply(
        [](const auto&... f) {
          return ((((f.flags & kSecret) != 0) ||
                   [&] {
                     using M = typename std::decay_t<decltype(f)>::member_type;
                     using R = typename inner_record<M>::type;
                     if constexpr (std::is_void_v<R>) return false;
                     else return HasSecrets<R>();
                   }()) ||
                  ...);
        },
        T::Fields());
  }
}

// Runs fn(text) -> errs::Result<std::string> over every secret text in the member m (a secret
// text, or a record holding secrets), replacing each non-empty secret with fn's result. Records
// held by reference are copied before they change, so the caller's records are never touched
// through a shared pointer. The first failure is returned and stops the walk.
template <class M, class Fn>
errs::Error MapSecrets(M& m, uint8_t flags, Fn& fn);

template <class T, class Fn>
errs::Error MapRecordSecrets(T& rec, Fn& fn) {
  errs::Error err;
  ForEach<T>([&](const auto& f) {
    if (err) return;
    err = MapSecrets(rec.*(f.mem), f.flags, fn);
  });
  return err;
}

template <class M, class Fn>
errs::Error MapSecrets(M& m, uint8_t flags, Fn& fn) {
  if constexpr (std::is_same_v<M, std::string>) {
    if (!(flags & kSecret) || m.empty()) return {};
    auto r = fn(std::string_view(m));
    if (!r.ok()) return r.error();
    m = std::move(r).value();
    return {};
  } else if constexpr (is_shared_ptr<M>::value) {
    using R = typename M::element_type;
    if constexpr (HasSecrets<R>()) {
      if (!m) return {};
      auto copy = std::make_shared<R>(*m);
      if (auto e = MapRecordSecrets(*copy, fn)) return e;
      m = std::move(copy);
    }
    return {};
  } else if constexpr (is_optional<M>::value) {
    using R = typename M::value_type;
    if constexpr (HasSecrets<R>()) {
      if (!m) return {};
      return MapRecordSecrets(*m, fn);
    }
    return {};
  } else if constexpr (HasFields<M>) {
    if constexpr (HasSecrets<M>()) return MapRecordSecrets(m, fn);
    return {};
  } else {
    return {};
  }
}

}  // namespace fields
