// One field table per record drives both its JSON form and its reading: the keys in field order,
// which members are left out when empty, which text members are byte strings sent as Base64.
//
//   struct WinSize : packet::JsonRecord<WinSize> {
//     int64_t Rows = 0;
//     int64_t Cols = 0;
//     static constexpr auto JsonFields() {
//       return std::make_tuple(packet::Field("rows", &WinSize::Rows),
//                              packet::Field("cols", &WinSize::Cols));
//     }
//   };
//
// A member type joins by having a JSON form known to json::Writer / json::Decode, or by a
// specialisation of packet::FieldCodec<T> (as the command key and the shell states have below).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "platform/b64/b64.h"
#include "platform/errs/errs.h"
#include "platform/json/json.h"
#include "tarnshell/pkg/base/base.h"
#include "tarnshell/pkg/packet/shellstate.h"

namespace packet {

enum FieldFlags : uint8_t {
  // Always written; a missing record or list as null.
  kAlways = 0,
  // Left out when empty: "", 0, false, no record, an empty list.
  kOpt = 1,
  // A byte string (std::string or std::optional<std::string>) written as padded standard Base64.
  kBytes = 2,
};

template <class C, class T>
struct FieldDef {
  std::string_view key;
  T C::*mem;
  uint8_t flags;
};

template <class C, class T>
constexpr FieldDef<C, T> Field(std::string_view key, T C::*mem, uint8_t flags = kAlways) {
  return FieldDef<C, T>{key, mem, flags};
}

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

template <>
struct FieldCodec<base::CommandKey> {
  static bool empty(const base::CommandKey& v) { return v.IsEmpty(); }
  static void write(json::Writer& w, const base::CommandKey& v) { w.string(v.str()); }
  static errs::Error read(const boost::json::value& v, base::CommandKey& out, std::string_view key) {
    std::string s;
    if (auto e = json::Decode(v, s, key)) return e;
    if (!v.is_null()) out = base::CommandKey(std::move(s));
    return {};
  }
};

// The shell states travel as one Base64 string of their packed form; null means no state.
template <class S>
struct FieldCodec<std::shared_ptr<S>,
                  std::enable_if_t<std::is_same_v<S, ShellState> || std::is_same_v<S, ShellStateDiff>>> {
  static bool empty(const std::shared_ptr<S>& v) { return v == nullptr; }
  static void write(json::Writer& w, const std::shared_ptr<S>& v) {
    if (!v) {
      w.null();
      return;
    }
    w.raw(v->MarshalJSON());
  }
  static errs::Error read(const boost::json::value& v, std::shared_ptr<S>& out, std::string_view) {
    if (v.is_null()) {
      out.reset();
      return {};
    }
    auto s = std::make_shared<S>();
    if (auto e = s->UnmarshalJSON(v)) return e;
    out = std::move(s);
    return {};
  }
};

namespace fields_detail {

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

}  // namespace fields_detail

// Writes rec as a JSON object in its field order.
template <class Rec>
void WriteFields(json::Writer& w, const Rec& rec) {
  w.begin_object();
  std::apply(
      [&](const auto&... f) {
        (
            [&] {
              const auto& v = rec.*(f.mem);
              if ((f.flags & kOpt) && fields_detail::fieldEmpty(v, f.flags)) return;
              w.key(f.key);
              fields_detail::writeValue(w, v, f.flags);
            }(),
            ...);
      },
      Rec::JsonFields());
  w.end_object();
}

// Reads the members of o into rec: keys match without regard to case, unknown keys are ignored,
// a missing key leaves its field as it was. The first failure is returned.
template <class Rec>
errs::Error ReadFields(const boost::json::object& o, Rec& rec) {
  errs::Error err;
  std::apply(
      [&](const auto&... f) {
        (
            [&] {
              if (err) return;
              const boost::json::value* v = json::Find(o, f.key);
              if (!v) return;
              err = fields_detail::readValue(*v, rec.*(f.mem), f.key, f.flags);
            }(),
            ...);
      },
      Rec::JsonFields());
  return err;
}

// Gives a record with a field table the write_json / read_json members that json::Writer and
// json::Decode look for.
template <class Self>
struct JsonRecord {
  void write_json(json::Writer& w) const { WriteFields(w, static_cast<const Self&>(*this)); }
  errs::Error read_json(const boost::json::object& o) { return ReadFields(o, static_cast<Self&>(*this)); }
};

}  // namespace packet
