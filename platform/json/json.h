// JSON for the wire: a writer that produces every JSON text leaving the process (our escaping
// rules, record field order, omit-when-empty members), the reader of every JSON text that comes
// from outside (Parse and ParseFirst: one set of rules for lone surrogates, invalid UTF-8 and
// nesting depth, where Boost's own parse differs), and read helpers over Boost.JSON
// (case-insensitive member lookup, strict kinds, errors with clear messages).
//
// Writing a record in its own field order:
//
//   json::Writer w;                       // json::Writer w(json::Mode::Packet) for packet lines
//   w.begin_object();
//   w.field("type", "data");              // always written
//   w.field("fdnum", p.fdnum);
//   w.field_opt("eof", p.eof);            // left out when false / 0 / "" / empty / nullopt
//   w.field("byterange", std::optional<std::vector<int64_t>>{});   // null
//   w.key("termopts"); p.termopts.write_json(w);                   // nested record
//   w.end_object();
//   if (w.error()) ...;  std::string text = w.take();
//
// A type joins field()/val() by having a member `void write_json(json::Writer&) const` (or a
// free `write_json(json::Writer&, const T&)` found by ADL); field_opt() omits it when it has a
// `bool empty() const` that says so, and always writes it otherwise.
//
// Reading a record:
//
//   auto v = json::Parse(text);          // errs::Result<boost::json::value>
//   const boost::json::object* o = v->if_object();
//   json::ObjectReader r(*o);
//   r.get("fdnum", p.fdnum).get("data64", p.data64).get("eof", p.eof);
//   if (r.error()) return r.error();
//
// A type joins get()/Decode() by having a member `errs::Error read_json(const
// boost::json::object&)` (or a free `read_json(const boost::json::object&, T&)` found by ADL).
#pragma once

#include <concepts>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/string.hpp>
#include <boost/json/value.hpp>

#include "platform/errs/errs.h"
#include "platform/fields/traits.h"

namespace json {

// ============================== writing ==============================

enum class Mode {
  // UTF-8 text kept as it is; < > & U+2028 U+2029, control characters, " and \ escaped; invalid
  // UTF-8 written as \ufffd.
  Wire,
  // Wire, and every character outside ASCII escaped as \uXXXX (a surrogate pair above U+FFFF):
  // every byte of the output is printable ASCII, as packet lines need.
  Packet,
};

// Appends s as a JSON string (with its quotes) to out.
void AppendQuoted(std::string& out, std::string_view s, Mode mode = Mode::Wire);
// Whether every byte of s stands for itself inside a JSON string in either mode: printable ASCII
// other than the quote, the backslash and < > &. A text that is (Base64, ids) is written and read
// as it is.
bool IsPlainText(std::string_view s);
// s as a JSON string, with its quotes.
std::string Quote(std::string_view s, Mode mode = Mode::Wire);
// Appends v in the shortest form that reads back as the same double: plain decimal digits for
// 1e-6 <= |v| < 1e21, otherwise an exponent ("1e+21", "1e-7"). Appends nothing and returns
// false for NaN and infinities, which JSON cannot hold.
bool AppendDouble(std::string& out, double v);

class Writer;

namespace detail {
template <class T>
concept HasMemberWrite = requires(const T& t, Writer& w) { t.write_json(w); };
template <class T>
concept HasFreeWrite = requires(const T& t, Writer& w) { write_json(w, t); };
template <class T>
concept HasEmpty = requires(const T& t) {
  { t.empty() } -> std::convertible_to<bool>;
};
using fields::is_optional;
using fields::is_shared_ptr;
using fields::is_smart_ptr;
using fields::is_vector;
template <class T>
using is_string_map = fields::is_str_map<T>;
}  // namespace detail

// Builds one compact JSON text. Commas and colons are placed by the writer; the caller says what
// comes in which order. Misuse (a value where a key belongs, unbalanced ends) and values JSON
// cannot hold (NaN) set a sticky error; the text is then not to be used.
class Writer {
 public:
  explicit Writer(Mode mode = Mode::Wire) : mode_(mode) {}
  Mode mode() const { return mode_; }

  // ---- structure ----
  Writer& begin_object();
  Writer& end_object();
  Writer& begin_array();
  Writer& end_array();
  // The key of the next member; the value follows with any value call.
  Writer& key(std::string_view k);

  // ---- single values (top level, array element, or after key()) ----
  Writer& null();
  Writer& boolean(bool b);
  Writer& int64(int64_t v);
  Writer& uint64(uint64_t v);
  Writer& dbl(double v);
  Writer& string(std::string_view s);
  // A Boost.JSON value with our escaping rules, object members in their stored order.
  Writer& value(const boost::json::value& v);
  // JSON text made by another Writer of the same mode, inserted as one value unchanged.
  Writer& raw(std::string_view json_text);

  // Any supported value: bool, integers, floating point, texts, nullptr, Boost.JSON values,
  // std::optional / shared_ptr / unique_ptr (null when empty), std::vector (an array, also when
  // empty), std::map<std::string, T> (an object, keys sorted), and types with write_json.
  template <class T>
  Writer& val(const T& v);

  // ---- members ----
  // Always written.
  template <class T>
  Writer& field(std::string_view k, const T& v) {
    key(k);
    return val(v);
  }
  // Left out when v is empty: "", 0, false, nullopt, a null pointer, an empty vector or map, a
  // null Boost.JSON value, or a type whose empty() says so.
  template <class T>
  Writer& field_opt(std::string_view k, const T& v) {
    if (!IsEmpty(v)) field(k, v);
    return *this;
  }
  // Always written; an empty vector or map as null (a list or map that is missing).
  template <class T>
  Writer& field_nullable(std::string_view k, const T& v) {
    key(k);
    if (IsEmpty(v)) return null();
    return val(v);
  }

  template <class T>
  static bool IsEmpty(const T& v);

  // ---- result ----
  // The first misuse or unsupported value; empty when the text is sound.
  const errs::Error& error() const { return err_; }
  // True when one complete top-level value has been written without error.
  bool complete() const { return !err_ && stack_.empty() && top_written_; }
  const std::string& str() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  enum class Frame : uint8_t { Object, Array };
  // Writes the separator a new value needs here; false (error set) when no value may come.
  bool before_value();
  void fail(std::string msg);
  Writer& object_value(const boost::json::object& o);
  Writer& array_value(const boost::json::array& a);

  Mode mode_;
  std::string out_;
  std::vector<Frame> stack_;
  std::vector<bool> first_;  // per open frame: nothing written in it yet
  bool key_pending_ = false;
  bool top_written_ = false;
  errs::Error err_;
};

// v as compact JSON text with our rules.
std::string Serialize(const boost::json::value& v, Mode mode = Mode::Wire);

template <class T>
bool Writer::IsEmpty(const T& v) {
  using U = std::decay_t<T>;
  if constexpr (std::is_same_v<U, bool>) {
    return !v;
  } else if constexpr (std::is_arithmetic_v<U>) {
    return v == 0;
  } else if constexpr (std::is_same_v<U, boost::json::value>) {
    return v.is_null();
  } else if constexpr (std::is_array_v<std::remove_reference_t<T>>) {
    return std::string_view(v).empty();  // a string literal
  } else if constexpr (std::is_same_v<U, const char*> || std::is_same_v<U, char*>) {
    return v == nullptr || *v == 0;
  } else if constexpr (std::is_pointer_v<U>) {
    return v == nullptr;
  } else if constexpr (detail::is_optional<U>::value) {
    return !v.has_value();
  } else if constexpr (detail::is_smart_ptr<U>::value) {
    return v == nullptr;
  } else if constexpr (detail::HasEmpty<U>) {
    return v.empty();
  } else {
    return false;
  }
}

template <class T>
Writer& Writer::val(const T& v) {
  using U = std::decay_t<T>;
  if constexpr (std::is_same_v<U, bool>) {
    return boolean(v);
  } else if constexpr (std::is_same_v<U, std::nullptr_t>) {
    return null();
  } else if constexpr (std::is_integral_v<U> && std::is_signed_v<U>) {
    return int64(static_cast<int64_t>(v));
  } else if constexpr (std::is_integral_v<U>) {
    return uint64(static_cast<uint64_t>(v));
  } else if constexpr (std::is_floating_point_v<U>) {
    return dbl(static_cast<double>(v));
  } else if constexpr (std::is_same_v<U, boost::json::value>) {
    return value(v);
  } else if constexpr (std::is_same_v<U, boost::json::object>) {
    return object_value(v);
  } else if constexpr (std::is_same_v<U, boost::json::array>) {
    return array_value(v);
  } else if constexpr (std::is_same_v<U, boost::json::string>) {
    return string(std::string_view(v.data(), v.size()));
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    if constexpr (std::is_pointer_v<T>) {  // not for string literals (arrays)
      if (v == nullptr) return null();
    }
    return string(std::string_view(v));
  } else if constexpr (detail::is_optional<U>::value || detail::is_smart_ptr<U>::value) {
    if (!v) return null();
    return val(*v);
  } else if constexpr (detail::is_vector<U>::value) {
    begin_array();
    for (const auto& e : v) val(e);
    return end_array();
  } else if constexpr (detail::is_string_map<U>::value) {
    begin_object();
    for (const auto& [k, e] : v) {
      key(k);
      val(e);
    }
    return end_object();
  } else if constexpr (detail::HasMemberWrite<U>) {
    v.write_json(*this);
    return *this;
  } else if constexpr (detail::HasFreeWrite<U>) {
    write_json(*this, v);
    return *this;
  } else {
    static_assert(sizeof(U) == 0, "json::Writer: no JSON form for this type (add write_json)");
    return *this;
  }
}

// ============================== reading ==============================

// Parses one JSON text (surrounding white space allowed). Invalid UTF-8 inside strings is
// accepted, as the peers' decoders do; Decode of a string turns it into U+FFFD. Errors:
// "unexpected end of JSON input", "invalid character 'x' ...", "invalid JSON ...".
errs::Result<boost::json::value> Parse(std::string_view text);
// The first JSON value of text, as a stream decoder reads a request body: what follows the value
// is not looked at. Errors as Parse gives them, except "EOF" for a text of white space alone and
// "unexpected EOF" for one that ends inside the value.
errs::Result<boost::json::value> ParseFirst(std::string_view text);
// How deeply arrays and objects may nest in what Parse and ParseFirst read; deeper fails with
// "exceeded max depth of 1000 at offset N".
inline constexpr int MaxDepth = 1000;

// The member named key: an exact match when there is one, otherwise the last member whose key
// equals key without regard to ASCII case. nullptr when none.
const boost::json::value* Find(const boost::json::object& o, std::string_view key);

// "string", "number", "bool", "object", "array" or "null": a value's kind as error texts name it.
std::string_view KindName(const boost::json::value& v);

// s with every byte that is not part of valid UTF-8 replaced by U+FFFD.
std::string ToValidUTF8(std::string_view s);

// Decoding with strict kinds. A JSON null leaves out as it was (optional, vector and map are
// emptied), as a missing member does. Integers are accepted from integer numbers and from
// doubles with an integral value, within the target's range. `where` names the value in
// messages (a member key, or empty for a whole value), e.g.
//   json: cannot unmarshal string into field "fdnum" of type int64
//   json: cannot unmarshal number 1.5 into field "rows" of type int64
//   json: cannot unmarshal array into value of type object
template <class T>
errs::Error Decode(const boost::json::value& v, T& out, std::string_view where = {});

// Finds key (as Find does) and decodes it into out; a missing member leaves out unchanged.
template <class T>
errs::Error Get(const boost::json::object& o, std::string_view key, T& out) {
  const boost::json::value* v = Find(o, key);
  if (!v) return {};
  return Decode(*v, out, key);
}

// Optional members: nullopt (or nullptr) when missing or null; an error on a wrong kind.
errs::Result<std::optional<std::string>> GetString(const boost::json::object& o, std::string_view key);
errs::Result<std::optional<int64_t>> GetInt(const boost::json::object& o, std::string_view key);
errs::Result<std::optional<uint64_t>> GetUint(const boost::json::object& o, std::string_view key);
errs::Result<std::optional<bool>> GetBool(const boost::json::object& o, std::string_view key);
errs::Result<std::optional<double>> GetDouble(const boost::json::object& o, std::string_view key);
errs::Result<const boost::json::object*> GetObject(const boost::json::object& o, std::string_view key);
errs::Result<const boost::json::array*> GetArray(const boost::json::object& o, std::string_view key);

// The object inside v, or "json: cannot unmarshal <kind> into value of type <type_name>".
errs::Result<const boost::json::object*> AsObject(const boost::json::value& v,
                                                  std::string_view type_name = "object");

// Reads members of one object in turn; the first error sticks and later gets do nothing.
class ObjectReader {
 public:
  explicit ObjectReader(const boost::json::object& o) : o_(o) {}
  template <class T>
  ObjectReader& get(std::string_view key, T& out) {
    if (!err_) err_ = Get(o_, key, out);
    return *this;
  }
  const boost::json::object& object() const { return o_; }
  const errs::Error& error() const { return err_; }

 private:
  const boost::json::object& o_;
  errs::Error err_;
};

namespace detail {
template <class T>
concept HasMemberRead = requires(T& t, const boost::json::object& o) {
  { t.read_json(o) } -> std::convertible_to<errs::Error>;
};
template <class T>
concept HasFreeRead = requires(T& t, const boost::json::object& o) {
  { read_json(o, t) } -> std::convertible_to<errs::Error>;
};

errs::Error kind_error(const boost::json::value& v, std::string_view where, std::string_view type);
errs::Error decode_string(const boost::json::value& v, std::string& out, std::string_view where);
errs::Error decode_bool(const boost::json::value& v, bool& out, std::string_view where);
errs::Error decode_double(const boost::json::value& v, double& out, std::string_view where);
// Integers of any width: the range [lo, hi] (signed) or [0, uhi] (unsigned) is checked.
errs::Error decode_signed(const boost::json::value& v, int64_t& out, int64_t lo, int64_t hi,
                          std::string_view where, std::string_view type);
errs::Error decode_unsigned(const boost::json::value& v, uint64_t& out, uint64_t hi,
                            std::string_view where, std::string_view type);

template <class I>
constexpr std::string_view int_type_name() {
  if constexpr (std::is_signed_v<I>) {
    if constexpr (sizeof(I) == 1) return "int8";
    else if constexpr (sizeof(I) == 2) return "int16";
    else if constexpr (sizeof(I) == 4) return "int32";
    else return "int64";
  } else {
    if constexpr (sizeof(I) == 1) return "uint8";
    else if constexpr (sizeof(I) == 2) return "uint16";
    else if constexpr (sizeof(I) == 4) return "uint32";
    else return "uint64";
  }
}
}  // namespace detail

template <class T>
errs::Error Decode(const boost::json::value& v, T& out, std::string_view where) {
  using U = T;
  if constexpr (std::is_same_v<U, boost::json::value>) {
    out = v;
    return {};
  } else if constexpr (detail::is_optional<U>::value) {
    if (v.is_null()) {
      out.reset();
      return {};
    }
    typename U::value_type inner{};
    if (auto e = Decode(v, inner, where)) return e;
    out = std::move(inner);
    return {};
  } else if constexpr (detail::is_shared_ptr<U>::value) {
    if (v.is_null()) {
      out.reset();
      return {};
    }
    auto p = std::make_shared<typename U::element_type>();
    if (auto e = Decode(v, *p, where)) return e;
    out = std::move(p);
    return {};
  } else if (v.is_null()) {
    if constexpr (detail::is_vector<U>::value || detail::is_string_map<U>::value) out.clear();
    return {};
  } else if constexpr (std::is_same_v<U, std::string>) {
    return detail::decode_string(v, out, where);
  } else if constexpr (std::is_same_v<U, bool>) {
    return detail::decode_bool(v, out, where);
  } else if constexpr (std::is_integral_v<U> && std::is_signed_v<U>) {
    int64_t x = 0;
    if (auto e = detail::decode_signed(v, x, std::numeric_limits<U>::min(),
                                       std::numeric_limits<U>::max(), where,
                                       detail::int_type_name<U>()))
      return e;
    out = static_cast<U>(x);
    return {};
  } else if constexpr (std::is_integral_v<U>) {
    uint64_t x = 0;
    if (auto e = detail::decode_unsigned(v, x, std::numeric_limits<U>::max(), where,
                                         detail::int_type_name<U>()))
      return e;
    out = static_cast<U>(x);
    return {};
  } else if constexpr (std::is_floating_point_v<U>) {
    double x = 0;
    if (auto e = detail::decode_double(v, x, where)) return e;
    out = static_cast<U>(x);
    return {};
  } else if constexpr (std::is_same_v<U, boost::json::object>) {
    if (!v.is_object()) return detail::kind_error(v, where, "object");
    out = v.get_object();
    return {};
  } else if constexpr (std::is_same_v<U, boost::json::array>) {
    if (!v.is_array()) return detail::kind_error(v, where, "array");
    out = v.get_array();
    return {};
  } else if constexpr (detail::is_vector<U>::value) {
    if (!v.is_array()) return detail::kind_error(v, where, "array");
    const boost::json::array& a = v.get_array();
    U tmp;
    tmp.resize(a.size());
    for (size_t i = 0; i < a.size(); i++)
      if (auto e = Decode(a[i], tmp[i], where)) return e;
    out = std::move(tmp);
    return {};
  } else if constexpr (detail::is_string_map<U>::value) {
    if (!v.is_object()) return detail::kind_error(v, where, "object");
    U tmp;
    for (const auto& kv : v.get_object()) {
      typename U::mapped_type e{};
      if (auto err = Decode(kv.value(), e, where)) return err;
      tmp[ToValidUTF8(std::string_view(kv.key().data(), kv.key().size()))] = std::move(e);
    }
    out = std::move(tmp);
    return {};
  } else if constexpr (detail::HasMemberRead<U>) {
    if (!v.is_object()) return detail::kind_error(v, where, "object");
    return out.read_json(v.get_object());
  } else if constexpr (detail::HasFreeRead<U>) {
    if (!v.is_object()) return detail::kind_error(v, where, "object");
    return read_json(v.get_object(), out);
  } else {
    static_assert(sizeof(U) == 0, "json::Decode: no JSON form for this type (add read_json)");
    return {};
  }
}

}  // namespace json
