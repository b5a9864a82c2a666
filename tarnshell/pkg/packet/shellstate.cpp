/*
 * Turns shell states and state diffs into packed bytes and back, and derives each record's
 * identity from those bytes. Encoding writes a pack version and then the fields in a fixed order,
 * and decoding reads them in that same order, so the two sides must change together. The JSON form
 * is the packed bytes in Base64, so reading JSON ends in the same decoder. Encoding never touches
 * HashVal, while decoding sets it from the bytes it was given.
 */
#include "tarnshell/pkg/packet/shellstate.h"

#include <boost/json.hpp>

#include "platform/b64/b64.h"
#include "platform/json/json.h"
#include "platform/sha1/sha1.h"

namespace packet {

std::string sha1Hash(std::string_view data) { return b64::Encode(sha1::Sum(data)); }

namespace detail {

// Base64 text holds no character that JSON must escape, so plain quotes are enough.
std::string packedJSON(std::string_view packed) { return "\"" + b64::Encode(packed) + "\""; }

void writePacked(json::Writer& w, std::string_view packed) { w.string(b64::Encode(packed)); }

errs::Result<std::string> packedFromJSON(const boost::json::value& v, std::string_view typeName) {
  if (!v.is_string()) {
    return errs::errorf("json: cannot unmarshal %s into value of type %s", json::KindName(v),
                        typeName);
  }
  const auto& s = v.get_string();
  return b64::Decode(std::string_view(s.data(), s.size()));
}

errs::Result<std::string> packedFromJSON(std::string_view jsonText, std::string_view typeName) {
  auto v = json::Parse(jsonText);
  if (!v.ok()) return v.error();
  return packedFromJSON(*v, typeName);
}

}  // namespace detail

// ---- ShellState ----

bool ShellState::IsEmpty() const {
  return Version.empty() && Cwd.empty() && ShellVars.empty() && Aliases.empty() && Funcs.empty() &&
         Error.empty();
}

std::pair<std::string, std::string> ShellState::EncodeAndHash() const {
  std::string out;
  out.reserve(16 + Version.size() + Cwd.size() + ShellVars.size() + Aliases.size() + Funcs.size() +
              Error.size());
  binpack::PackInt(out, ShellStatePackVersion);
  binpack::PackValue(out, Version);
  binpack::PackValue(out, Cwd);
  binpack::PackValue(out, ShellVars);
  binpack::PackValue(out, Aliases);
  binpack::PackValue(out, Funcs);
  binpack::PackValue(out, Error);
  std::string hash = sha1Hash(out);
  return {std::move(hash), std::move(out)};
}

errs::Error ShellState::DecodeShellState(std::string_view packed) {
  *this = ShellState{};
  // packed must not view this record's own strings, which the reset above has just replaced.
  HashVal = sha1Hash(packed);
  binpack::BytesReader r(packed);
  auto u = binpack::MakeUnpacker(r);
  int64_t version = u.UnpackInt("ShellState pack version");
  // Tested before the version is compared, so cut or missing bytes are reported as a read failure,
  // not as a wrong version.
  if (u.Error()) return u.Error();
  if (version != ShellStatePackVersion) {
    return errs::errorf("invalid ShellState pack version: %d", version);
  }
  // The unpacker keeps its first error and later reads give empty strings, so one check at the end
  // is enough: with Cwd cut short, Version stays filled and ShellVars to Error are empty.
  Version = u.UnpackValue("ShellState.Version");
  Cwd = u.UnpackValue("ShellState.Cwd");
  ShellVars = u.UnpackValue("ShellState.ShellVars");
  Aliases = u.UnpackValue("ShellState.Aliases");
  Funcs = u.UnpackValue("ShellState.Funcs");
  Error = u.UnpackValue("ShellState.Error");
  return u.Error();
}

// ---- ShellStateDiff ----

std::pair<std::string, std::string> ShellStateDiff::EncodeAndHash() const {
  std::string out;
  // DiffHashArr is not counted: this is only a size hint, and out grows as needed.
  out.reserve(32 + Version.size() + BaseHash.size() + Cwd.size() + VarsDiff.size() +
              AliasesDiff.size() + FuncsDiff.size() + Error.size());
  binpack::PackInt(out, ShellStateDiffPackVersion);
  binpack::PackValue(out, Version);
  binpack::PackValue(out, BaseHash);
  // The list goes in as JSON text with its length: absent is 4 and null, empty is 2 and [], so the
  // two get different identities.
  binpack::PackStrArr(out, DiffHashArr);
  binpack::PackValue(out, Cwd);
  binpack::PackValue(out, VarsDiff);
  binpack::PackValue(out, AliasesDiff);
  binpack::PackValue(out, FuncsDiff);
  binpack::PackValue(out, Error);
  std::string hash = sha1Hash(out);
  return {std::move(hash), std::move(out)};
}

errs::Error ShellStateDiff::DecodeShellStateDiff(std::string_view packed) {
  *this = ShellStateDiff{};
  HashVal = sha1Hash(packed);
  binpack::BytesReader r(packed);
  auto u = binpack::MakeUnpacker(r);
  // The version is read under the state's name: stored error texts have always said so.
  int64_t version = u.UnpackInt("ShellState pack version");
  if (u.Error()) return u.Error();
  if (version != ShellStateDiffPackVersion) {
    return errs::errorf("invalid ShellStateDiff pack version: %d", version);
  }
  Version = u.UnpackValue("ShellStateDiff.Version");
  BaseHash = u.UnpackValue("ShellStateDiff.BaseHash");
  DiffHashArr = u.UnpackStrArr("ShellStateDiff.DiffHashArr");
  Cwd = u.UnpackValue("ShellStateDiff.Cwd");
  VarsDiff = u.UnpackValue("ShellStateDiff.VarsDiff");
  AliasesDiff = u.UnpackValue("ShellStateDiff.AliasesDiff");
  FuncsDiff = u.UnpackValue("ShellStateDiff.FuncsDiff");
  Error = u.UnpackValue("ShellStateDiff.Error");
  return u.Error();
}

}  // namespace packet
