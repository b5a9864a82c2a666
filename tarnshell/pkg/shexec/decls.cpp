/*
 * Converts shell variables between NUL-terminated records of the form args|name=value and maps
 * keyed by name, and applies state diffs on top of them. Readers split the text and pass each
 * record to ParseDeclLine. One family of functions holds parsed declarations, the other keeps
 * whole records as text, which is what ApplyShellStateDiff patches. Both write in byte order of
 * the keys, so equal maps give equal text.
 */
#include "tarnshell/pkg/shexec/decls.h"

#include "tarnshell/pkg/binpack/binpack.h"
#include "tarnshell/pkg/simpleexpand/simpleexpand.h"
#include "tarnshell/pkg/statediff/statediff.h"

namespace shexec {

bool DeclareDeclType::IsExport() const { return Args.find('x') != std::string::npos; }

// The first match wins and case matters: Args "ai" gives "array", while "Ai" gives "assoc".
std::string DeclareDeclType::DataType() const {
  if (Args.find('a') != std::string::npos) return "array";
  if (Args.find('A') != std::string::npos) return "assoc";
  if (Args.find('i') != std::string::npos) return "int";
  return "normal";
}

std::string DeclareDeclType::Serialize() const {
  std::string s = Args + "|" + Name + "=" + Value;
  // Appended as a char, because a "\0" literal would be read as an empty string and add nothing.
  s += '\0';
  return s;
}

// The bar is sought only before the first equals sign, so values may hold both characters:
// "x|A=b|c=d" has eq 3 and bar 1, giving name "A" and value "b|c=d". Empty args or an empty name
// still parse.
std::optional<DeclareDeclType> ParseDeclLine(std::string_view line) {
  size_t eq = line.find('=');
  if (eq == std::string_view::npos) return std::nullopt;
  size_t bar = line.substr(0, eq).find('|');
  if (bar == std::string_view::npos) return std::nullopt;
  DeclareDeclType d;
  d.Args = std::string(line.substr(0, bar));
  d.Name = std::string(line.substr(bar + 1, eq - bar - 1));
  d.Value = std::string(line.substr(eq + 1));
  return d;
}

// A null state gives nullopt, a state without variables an empty map. Unparsable records are
// dropped, and the last of several with one name wins.
std::optional<DeclMap> DeclMapFromState(const packet::ShellState* state) {
  if (!state) return std::nullopt;
  DeclMap m;
  for (auto line : binpack::SplitNul(state->ShellVars)) {
    if (auto d = ParseDeclLine(line)) m[d->Name] = std::move(*d);
  }
  return m;
}

std::vector<std::string> getOrderedKeysDeclMap(const DeclMap& m) {
  std::vector<std::string> keys;
  for (const auto& [k, v] : m) keys.push_back(k);  // std::map keeps byte order
  return keys;
}

std::string SerializeDeclMap(const DeclMap& m) {
  std::string out;
  for (const auto& k : getOrderedKeysDeclMap(m)) out += m.at(k).Serialize();
  return out;
}

std::optional<std::map<std::string, std::string>> EnvMapFromState(const packet::ShellState* state) {
  if (!state) return std::nullopt;
  std::map<std::string, std::string> env;
  for (auto line : binpack::SplitNul(state->ShellVars)) {
    auto d = ParseDeclLine(line);
    if (!d || !d->IsExport()) continue;
    // The map receives the expanded value, which can differ from the stored text.
    env[d->Name] = simpleexpand::SimpleExpandPartialWord({}, d->Value, false).first;
  }
  return env;
}

// Compares what Args means here, not its text: "xi" equals "ix", and "rx" equals "x".
bool DeclsEqual(bool compareName, const DeclareDeclType& d1, const DeclareDeclType& d2) {
  if (d1.IsExport() != d2.IsExport()) return false;
  if (d1.DataType() != d2.DataType()) return false;
  if (compareName && d1.Name != d2.Name) return false;
  return d1.Value == d2.Value;
}

bool IsValidBashIdentifier(std::string_view s) {
  if (s.empty()) return false;
  for (size_t i = 0; i < s.size(); i++) {
    char c = s[i];
    bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
    bool digit = c >= '0' && c <= '9';
    // A digit passes only after the first character: "a1" is valid, "1a" is not.
    if (!letter && !(digit && i > 0)) return false;
  }
  return true;
}

std::optional<std::map<std::string, std::string>> shellStateVarsToMap(std::string_view shellVars) {
  if (shellVars.empty()) return std::nullopt;
  std::map<std::string, std::string> m;
  for (auto line : binpack::SplitNul(shellVars)) {
    auto d = ParseDeclLine(line);
    if (!d || d->Name.empty()) continue;
    // Keeps the whole record, so flags and value survive a round trip unchanged.
    m[d->Name] = std::string(line);
  }
  return m;
}

std::vector<std::string> getOrderedKeysStrMap(const std::map<std::string, std::string>& m) {
  std::vector<std::string> keys;
  for (const auto& [k, v] : m) keys.push_back(k);
  return keys;
}

std::string strMapToShellStateVars(const std::map<std::string, std::string>& varMap) {
  std::string out;
  for (const auto& k : getOrderedKeysStrMap(varMap)) {
    out += varMap.at(k);
    out += '\0';
  }
  return out;
}

// Neither input is changed, and the first failing part returns its error instead of a partial
// state. A record "x|B=1" filed under "A" ends up keyed and sorted as "B".
errs::Result<packet::ShellState> ApplyShellStateDiff(const packet::ShellState& base,
                                                     const packet::ShellStateDiff& diff) {
  packet::ShellState rtn;
  rtn.Version = base.Version;
  // An empty Cwd in the diff means unchanged, whereas Error is taken from the diff even when
  // empty.
  rtn.Cwd = diff.Cwd.empty() ? base.Cwd : diff.Cwd;
  rtn.Error = diff.Error;
  auto vars = statediff::ApplyMapDiff(shellStateVarsToMap(base.ShellVars).value_or(statediff::StrMap{}),
                                      diff.VarsDiff);
  if (!vars.ok()) return errs::errorf("applying mapdiff 'vars': %w", vars.error());
  // A diff from a peer may carry a value that is no declaration line, or one filed under another
  // name; read the result back as any later reader will, so applying is stable.
  rtn.ShellVars = strMapToShellStateVars(
      shellStateVarsToMap(strMapToShellStateVars(*vars)).value_or(std::map<std::string, std::string>{}));
  auto aliases = statediff::ApplyLineDiff(base.Aliases, diff.AliasesDiff);
  if (!aliases.ok()) return errs::errorf("applying diff 'aliases': %w", aliases.error());
  rtn.Aliases = std::move(*aliases);
  auto funcs = statediff::ApplyLineDiff(base.Funcs, diff.FuncsDiff);
  if (!funcs.ok()) return errs::errorf("applying diff 'funcs': %w", funcs.error());
  rtn.Funcs = std::move(*funcs);
  return rtn;
}

}  // namespace shexec
