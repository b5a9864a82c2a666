// Variable declaration lines of a captured shell state ("flags|name=value", each followed by a
// NUL byte in the state's variable field), and the application of a state diff to a base state.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errs/errs.h"
#include "tarnshell/pkg/packet/shellstate.h"

namespace shexec {

struct DeclareDeclType {
  std::string Args;   // the declare option letters (x exported, a array, A assoc, i integer, ...)
  std::string Name;
  std::string Value;  // shell word text, quoted as the shell prints it

  bool IsExport() const;
  // "array", "assoc", "int" or "normal", tested in that order.
  std::string DataType() const;
  // "flags|name=value" followed by one NUL byte.
  std::string Serialize() const;

  bool operator==(const DeclareDeclType&) const = default;
};

using DeclMap = std::map<std::string, DeclareDeclType>;

// The declaration in one line, or none when the line is not one (no "=", or no "|" before it).
std::optional<DeclareDeclType> ParseDeclLine(std::string_view line);

// Every declaration line of the state's variables (a later line of a name wins); none for no state.
std::optional<DeclMap> DeclMapFromState(const packet::ShellState* state);

// The names in ascending byte order.
std::vector<std::string> getOrderedKeysDeclMap(const DeclMap& m);

// The variable field for the declarations, in name order.
std::string SerializeDeclMap(const DeclMap& m);

// The exported variables as name -> plain value (quotes and escapes removed, nothing run);
// none for no state.
std::optional<std::map<std::string, std::string>> EnvMapFromState(const packet::ShellState* state);

// Same export flag, data type and value (and name when compareName); other flags are ignored.
bool DeclsEqual(bool compareName, const DeclareDeclType& d1, const DeclareDeclType& d2);

// Matches ^[a-zA-Z_][a-zA-Z0-9_]*$.
bool IsValidBashIdentifier(std::string_view s);

// The state that results from applying diff to base.
errs::Result<packet::ShellState> ApplyShellStateDiff(const packet::ShellState& base,
                                                     const packet::ShellStateDiff& diff);

// The variable field read into name -> whole declaration line; none for an empty field.
std::optional<std::map<std::string, std::string>> shellStateVarsToMap(std::string_view shellVars);
// The lines in name order, each followed by one NUL byte.
std::string strMapToShellStateVars(const std::map<std::string, std::string>& varMap);
std::vector<std::string> getOrderedKeysStrMap(const std::map<std::string, std::string>& m);

}  // namespace shexec
