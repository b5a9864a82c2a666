// Field tables: how a record's members meet table columns.
//
// A record type that is read from rows or written as named parameters declares its members once:
//
//   struct ScreenType {
//     std::string ScreenId; ...
//     static const sqldb::FieldTable<ScreenType>& DBFields() {
//       static const sqldb::FieldTable<ScreenType> t{
//           sqldb::F("ScreenId", &ScreenType::ScreenId),
//           sqldb::F("WinSize", &ScreenType::WinSize, "winsize"),   // explicit column (dbmap)
//           sqldb::F("UserPrivateKey", &ScreenType::Key, "-"),      // not a column
//       };
//       return t;
//     }
//   };
//
// Row scans match a column to the member whose lower-cased name equals it; the row-map mapping
// of the store uses the explicit column name when one is given. Members kept as JSON text
// (records, maps, lists, pointers to records) go through JsonCodec<M>, which by default uses the
// JSON layer (records join it with write_json/read_json), or a specialisation of JsonCodec.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "platform/errs/errs.h"
#include "platform/json/json.h"
#include "platform/sqldb/value.h"

namespace sqldb {

// ---- JSON text of members ----

template <class T>
struct is_vector : std::false_type {};
template <class T, class A>
struct is_vector<std::vector<T, A>> : std::true_type {};
template <class T>
struct is_str_map : std::false_type {};
template <class V, class C, class A>
struct is_str_map<std::map<std::string, V, C, A>> : std::true_type {};
template <class V, class H, class E, class A>
struct is_str_map<std::unordered_map<std::string, V, H, E, A>> : std::true_type {};
template <class T>
struct is_shared_ptr : std::false_type {};
template <class T>
struct is_shared_ptr<std::shared_ptr<T>> : std::true_type {};

template <class M>
struct JsonCodec {
  static errs::Result<std::string> Encode(const M& v) {
    json::Writer w;
    w.val(v);
    if (w.error()) return w.error();
    return w.take();
  }
  // Decodes text into v; on failure v keeps what it held.
  static errs::Error Decode(std::string_view text, M& v) {
    auto jv = json::Parse(text);
    if (!jv.ok()) return jv.error();
    M tmp = v;
    if (errs::Error e = json::Decode(*jv, tmp)) return e;
    v = std::move(tmp);
    return {};
  }
};

// ---- field kinds ----

enum class FieldKind {
  Bytes,   // byte array, stored as it is
  List,    // any other list, stored as a JSON array
  Map,     // map with text keys, stored as a JSON object
  Ptr,     // reference to a record (may be absent), stored as a JSON object
  Record,  // record held by value, stored as a JSON object
  Str,
  Int64,
  Int,
  Bool,
  Other,   // anything else (floating point, ...): usable in scans, refused by the row mapping
};

template <class M>
constexpr FieldKind KindOf() {
  if constexpr (std::is_same_v<M, Bytes>) return FieldKind::Bytes;
  else if constexpr (is_vector<M>::value) return FieldKind::List;
  else if constexpr (is_str_map<M>::value) return FieldKind::Map;
  else if constexpr (is_shared_ptr<M>::value) return FieldKind::Ptr;
  else if constexpr (is_optional<M>::value) {
    // An optional record is a reference kept as JSON; an optional scalar is a nullable column.
    using V = typename M::value_type;
    if constexpr (std::is_class_v<V> && !std::is_same_v<V, std::string> && !std::is_same_v<V, Bytes>)
      return FieldKind::Ptr;
    else
      return FieldKind::Other;
  }
  else if constexpr (std::is_same_v<M, std::string>) return FieldKind::Str;
  else if constexpr (std::is_same_v<M, bool>) return FieldKind::Bool;
  else if constexpr (std::is_same_v<M, int64_t>) return FieldKind::Int64;
  else if constexpr (std::is_same_v<M, int>) return FieldKind::Int;
  else if constexpr (std::is_class_v<M>) return FieldKind::Record;
  else return FieldKind::Other;
}

constexpr bool IsJsonKind(FieldKind k) {
  return k == FieldKind::List || k == FieldKind::Map || k == FieldKind::Ptr || k == FieldKind::Record;
}

std::string Lower(std::string_view s);

// One member of a record type T.
template <class T>
struct Field {
  std::string name;     // the member's name as written in the record, e.g. "ClientId"
  std::string lname;    // name in lower case: the column a row scan fills it from
  std::string dbmap;    // explicit column of the row-map mapping; "-" leaves the member out
  FieldKind kind = FieldKind::Other;
  std::string type_name;  // for messages

  // Scan conversion (row scans and named parameters).
  std::function<errs::Error(T&, const Value&)> scan;
  std::function<Value(const T&)> value;
  // JSON members: text of the value (nullopt when the value is absent), and decoding.
  std::function<std::optional<errs::Result<std::string>>(const T&)> json_encode;
  std::function<errs::Error(T&, std::string_view)> json_decode;
  // Direct access for the row-map mapping's scalar codecs.
  std::function<void*(T&)> ptr;

  // The column of the row-map mapping (dbmap when given, else the lower-cased name).
  const std::string& column() const { return dbmap.empty() ? lname : dbmap; }
  bool skipped() const { return dbmap == "-"; }
};

template <class M>
const char* TypeNameOf() {
  if constexpr (std::is_same_v<M, std::string>) return "string";
  else if constexpr (std::is_same_v<M, bool>) return "bool";
  else if constexpr (std::is_same_v<M, int64_t>) return "int64";
  else if constexpr (std::is_integral_v<M>) return "int";
  else if constexpr (std::is_floating_point_v<M>) return "float64";
  else if constexpr (std::is_same_v<M, Bytes>) return "[]uint8";
  else return typeid(M).name();
}

// F("Name", &T::Name [, dbmap]): one field-table entry.
template <class T, class M>
Field<T> F(std::string name, M T::*member, std::string dbmap = "") {
  Field<T> f;
  f.lname = Lower(name);
  f.name = std::move(name);
  f.dbmap = std::move(dbmap);
  f.kind = KindOf<M>();
  f.type_name = TypeNameOf<M>();
  f.ptr = [member](T& t) -> void* { return &(t.*member); };
  constexpr FieldKind k = KindOf<M>();
  if constexpr (IsJsonKind(k) && !HasDBScan<M> && !HasDBValue<M>) {
    f.json_encode = [member](const T& t) -> std::optional<errs::Result<std::string>> {
      const M& m = t.*member;
      if constexpr (is_shared_ptr<M>::value || is_optional<M>::value) {
        if (!m) return std::nullopt;
      }
      return JsonCodec<M>::Encode(m);
    };
    f.json_decode = [member](T& t, std::string_view text) { return JsonCodec<M>::Decode(text, t.*member); };
    f.scan = [member](T& t, const Value& v) -> errs::Error {
      if (const auto* s = std::get_if<std::string>(&v)) return JsonCodec<M>::Decode(*s, t.*member);
      if (const auto* b = std::get_if<Bytes>(&v))
        return JsonCodec<M>::Decode(std::string_view(reinterpret_cast<const char*>(b->data()), b->size()),
                                    t.*member);
      return errs::errorf("cannot scan '%s' into '%s'", KindName(v), TypeNameOf<M>());
    };
    f.value = [member](const T& t) -> Value {
      auto r = JsonCodec<M>::Encode(t.*member);
      return r.ok() ? Value{r.value()} : Value{};
    };
  } else {
    if constexpr (HasDBValue<M> && IsJsonKind(k)) {
      // A record that writes itself: JSON text through its own value and scan.
      f.json_encode = [member](const T& t) -> std::optional<errs::Result<std::string>> {
        Value v = (t.*member).DBValue();
        if (auto* s = std::get_if<std::string>(&v)) return errs::Result<std::string>(*s);
        if (auto* b = std::get_if<Bytes>(&v)) return errs::Result<std::string>(std::string(b->begin(), b->end()));
        return errs::Result<std::string>(std::string("{}"));
      };
      if constexpr (HasDBScan<M>) {
        f.json_decode = [member](T& t, std::string_view text) {
          return (t.*member).DBScan(Value{std::string(text)});
        };
      }
    }
    f.scan = [member](T& t, const Value& v) { return ScanInto(v, t.*member); };
    f.value = [member](const T& t) { return ToValue(t.*member); };
  }
  return f;
}

// The fields of a record type, in declaration order.
template <class T>
class FieldTable {
 public:
  FieldTable(std::initializer_list<Field<T>> fields) : fields_(fields) {}
  const std::vector<Field<T>>& fields() const { return fields_; }
  // The field a row scan fills from the column (case-insensitive on the member's name).
  const Field<T>* by_lname(std::string_view col) const {
    for (const auto& f : fields_)
      if (f.lname == col) return &f;
    std::string lc = Lower(col);
    for (const auto& f : fields_)
      if (f.lname == lc) return &f;
    return nullptr;
  }

 private:
  std::vector<Field<T>> fields_;
};

template <class T>
concept HasFields = requires {
  { T::DBFields() } -> std::convertible_to<const FieldTable<T>&>;
};

}  // namespace sqldb
