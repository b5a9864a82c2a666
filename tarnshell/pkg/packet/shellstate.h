// A shell's captured state and a state given as a diff against a stored base: their packed
// forms (stored in the database and hashed, so the layout never changes), their identity and
// their JSON form.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/errs/errs.h"
#include "tarnshell/pkg/binpack/binpack.h"

namespace boost::json {
class value;
}
namespace json {
class Writer;
}

namespace packet {

inline constexpr int ShellStatePackVersion = 0;
inline constexpr int ShellStateDiffPackVersion = 0;

// The identity of packed bytes: padded standard Base64 of their SHA-1 digest (28 characters).
std::string sha1Hash(std::string_view data);

namespace detail {
// The packed bytes carried by the JSON text or value of a packed record named typeName.
errs::Result<std::string> packedFromJSON(std::string_view jsonText, std::string_view typeName);
errs::Result<std::string> packedFromJSON(const boost::json::value& v, std::string_view typeName);
// The JSON string of packed bytes, as text or through a writer.
std::string packedJSON(std::string_view packed);
void writePacked(json::Writer& w, std::string_view packed);
}  // namespace detail

// What a record with a packed form has on top of it: its identity, cached in HashVal, and its
// JSON form, one string holding the padded standard Base64 of the packed bytes. R gives
// EncodeAndHash() -> (identity, packed bytes), decode(packed) and kTypeName.
template <class R>
struct PackedRecord {
  std::string HashVal;  // the identity once known; never packed or sent

  // The identity; packs the record and stores it in HashVal when HashVal is empty or force is set.
  std::string GetHashVal(bool force) {
    if (HashVal.empty() || force) HashVal = self().EncodeAndHash().first;
    return HashVal;
  }

  std::string MarshalJSON() const { return detail::packedJSON(self().EncodeAndHash().second); }
  // Reads the JSON text of a string made by MarshalJSON. A JSON null where a state is expected
  // means "no state" and is the caller's to handle before calling this.
  errs::Error UnmarshalJSON(std::string_view jsonText) {
    auto packed = detail::packedFromJSON(jsonText, R::kTypeName);
    if (!packed.ok()) return packed.error();
    return self().decode(*packed);
  }
  // The same for a value already parsed (a member of a packet object).
  errs::Error UnmarshalJSON(const boost::json::value& v) {
    auto packed = detail::packedFromJSON(v, R::kTypeName);
    if (!packed.ok()) return packed.error();
    return self().decode(*packed);
  }
  // A boost::json::value can be built from texts, so texts get exact overloads.
  errs::Error UnmarshalJSON(const std::string& jsonText) { return UnmarshalJSON(std::string_view(jsonText)); }
  errs::Error UnmarshalJSON(const char* jsonText) { return UnmarshalJSON(std::string_view(jsonText)); }
  // The MarshalJSON value for a record written with json::Writer. There is deliberately no
  // empty(): an empty state is still a state, and only an absent one is left out.
  void write_json(json::Writer& w) const { detail::writePacked(w, self().EncodeAndHash().second); }

  bool operator==(const PackedRecord&) const = default;

 private:
  R& self() { return static_cast<R&>(*this); }
  const R& self() const { return static_cast<const R&>(*this); }
};

struct ShellState : PackedRecord<ShellState> {
  static constexpr std::string_view kTypeName = "ShellState";
  std::string Version;    // the shell version text the agent reports with the state
  std::string Cwd;        // the current folder
  std::string ShellVars;  // declaration lines, each followed by one NUL byte
  std::string Aliases;    // alias definitions, newline-separated
  std::string Funcs;      // function definitions, newline-separated
  std::string Error;      // what went wrong while the agent captured the state

  // Every field but HashVal is empty.
  bool IsEmpty() const;
  // (identity, packed bytes).
  std::pair<std::string, std::string> EncodeAndHash() const;
  // Fills the record from packed bytes. HashVal becomes the identity of the bytes as given,
  // even when decoding fails (the record must then be discarded).
  errs::Error DecodeShellState(std::string_view packed);
  errs::Error decode(std::string_view packed) { return DecodeShellState(packed); }

  bool operator==(const ShellState&) const = default;
};

struct ShellStateDiff : PackedRecord<ShellStateDiff> {
  static constexpr std::string_view kTypeName = "ShellStateDiff";
  std::string Version;
  std::string BaseHash;         // identity of the full state the diff chain starts from
  binpack::StrArr DiffHashArr;  // earlier diffs in apply order; absent and empty pack differently
  std::string Cwd;              // the new folder; empty means unchanged
  std::string VarsDiff;         // map diff over variable name -> declaration line
  std::string AliasesDiff;      // line diff over the alias text
  std::string FuncsDiff;        // line diff over the function text
  std::string Error;            // the new state's error text

  std::pair<std::string, std::string> EncodeAndHash() const;
  errs::Error DecodeShellStateDiff(std::string_view packed);
  errs::Error decode(std::string_view packed) { return DecodeShellStateDiff(packed); }

  bool operator==(const ShellStateDiff&) const = default;
};

}  // namespace packet
