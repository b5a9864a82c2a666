// Column values, row maps and the conversions between values and C++ fields.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "platform/errs/errs.h"
#include "platform/fields/traits.h"

namespace sqldb {

using Bytes = fields::Bytes;

// One column value as a row delivers it: NULL, a 64-bit integer, a floating-point number, text,
// bytes, or a boolean (only for columns declared "boolean").
using Value = std::variant<std::monostate, int64_t, double, std::string, Bytes, bool>;

inline bool IsNull(const Value& v) { return std::holds_alternative<std::monostate>(v); }

// The name of a value's kind, for messages ("int64", "string", "[]uint8", "bool", "float64",
// "<nil>").
const char* KindName(const Value& v);

// A row map: column name to value, in the order the columns were added.
class Row {
 public:
  using Entry = std::pair<std::string, Value>;
  Row() = default;
  Row(std::initializer_list<Entry> init);

  // Adds or replaces the value of a column.
  void set(std::string_view name, Value v);
  // The value of a column, or nullptr when the row has no such column.
  const Value* find(std::string_view name) const;
  bool has(std::string_view name) const { return find(name) != nullptr; }
  bool erase(std::string_view name);
  size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  const std::vector<Entry>& entries() const { return entries_; }
  auto begin() const { return entries_.begin(); }
  auto end() const { return entries_.end(); }
  bool operator==(const Row& o) const;

 private:
  std::vector<Entry> entries_;
};

// ---- values from C++ ----

using fields::is_optional;

// Types with `Value DBValue() const` write themselves (for example a record kept as JSON text).
template <class T>
concept HasDBValue = requires(const T& t) {
  { t.DBValue() } -> std::convertible_to<Value>;
};
// Types with `errs::Error DBScan(const Value&)` read themselves.
template <class T>
concept HasDBScan = requires(T& t, const Value& v) {
  { t.DBScan(v) } -> std::same_as<errs::Error>;
};

template <class T>
Value ToValue(const T& v) {
  using D = std::decay_t<T>;
  if constexpr (std::is_same_v<D, Value>) {
    return v;
  } else if constexpr (std::is_same_v<D, std::monostate> || std::is_same_v<D, std::nullptr_t>) {
    return Value{};
  } else if constexpr (std::is_same_v<D, bool>) {
    return Value{v};
  } else if constexpr (std::is_integral_v<D>) {
    return Value{static_cast<int64_t>(v)};
  } else if constexpr (std::is_floating_point_v<D>) {
    return Value{static_cast<double>(v)};
  } else if constexpr (std::is_same_v<D, std::string>) {
    return Value{v};
  } else if constexpr (std::is_convertible_v<D, std::string_view>) {
    return Value{std::string(std::string_view(v))};
  } else if constexpr (std::is_same_v<D, Bytes>) {
    return Value{v};
  } else if constexpr (is_optional<D>::value) {
    if (!v) return Value{};
    return ToValue(*v);
  } else if constexpr (HasDBValue<D>) {
    return v.DBValue();
  } else {
    static_assert(sizeof(D) == 0, "sqldb: no column value for this type");
  }
}

// ---- values into C++ fields (the conversions of a row scan) ----

errs::Error ScanInto(const Value& v, std::string& dst);
errs::Error ScanInto(const Value& v, int64_t& dst);
errs::Error ScanInto(const Value& v, double& dst);
errs::Error ScanInto(const Value& v, bool& dst);
errs::Error ScanInto(const Value& v, Bytes& dst);
inline errs::Error ScanInto(const Value& v, Value& dst) {
  dst = v;
  return {};
}

template <class T>
errs::Error ScanInto(const Value& v, T& dst) {
  if constexpr (HasDBScan<T>) {
    return dst.DBScan(v);
  } else if constexpr (is_optional<T>::value) {
    if (IsNull(v)) {
      dst.reset();
      return {};
    }
    typename T::value_type x{};
    errs::Error e = ScanInto(v, x);
    if (!e) dst = std::move(x);
    return e;
  } else if constexpr (std::is_integral_v<T> && !std::is_same_v<T, bool>) {
    int64_t x = 0;
    errs::Error e = ScanInto(v, x);
    if (e) return e;
    if (static_cast<int64_t>(static_cast<T>(x)) != x || (std::is_unsigned_v<T> && x < 0)) {
      return errs::errorf("converting value %d: value out of range", x);
    }
    dst = static_cast<T>(x);
    return {};
  } else {
    static_assert(sizeof(T) == 0, "sqldb: cannot scan a column into this type");
  }
}

}  // namespace sqldb
