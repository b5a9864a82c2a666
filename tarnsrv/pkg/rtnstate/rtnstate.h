// The text shown for what a state-returning command changed in its shell: the new folder,
// variables set or unset, aliases and functions defined or removed.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "platform/bashsyn/ast.h"
#include "platform/errs/errs.h"
#include "tarnshell/pkg/packet/shellstate.h"

namespace rtnstate {

// Names never listed: the marker variables and the agent's own.
const std::set<std::string>& IgnoreVars();

// Names and values longer than these (in bytes) are cut to three fewer bytes plus "...".
inline constexpr size_t MaxDiffKeyLen = 40;
inline constexpr size_t MaxDiffValLen = 50;

using AliasMap = std::map<std::string, std::string>;  // name -> definition
using FuncMap = std::map<std::string, std::string>;   // name -> body source text

// Loads one full state; called at most once each, initial first.
using FullStateFn = std::function<errs::Result<packet::ShellState>()>;

// The diff text of a command's two states, or "" when nothing changed. A failure of a loader is
// wrapped as "getting initial full state: %v" or "getting rtn full state: %v"; the returned
// state is not loaded when the initial one failed. The store-facing GetRtnStateDiff (command
// lookup by screen and line, the RtnState and base-hash checks) calls this with loaders over
// the store's full-state reads.
errs::Result<std::string> GetRtnStateDiffOfStates(const FullStateFn& initial, const FullStateFn& rtn);

// Appends the diff lines of two full states to buf.
void displayStateUpdateDiff(std::string& buf, const packet::ShellState& initial,
                            const packet::ShellState& rtn);

// Alias definitions as printed by `alias -p`. Statements of other shapes are skipped.
errs::Result<AliasMap> ParseAliases(std::string_view text);
// (name, definition) of one "alias name=definition" statement.
errs::Result<std::pair<std::string, std::string>> parseAliasStmt(const bashsyn::Stmt& stmt,
                                                                  std::string_view text);

// Function definitions as printed by `declare -f`, without the agent's own ("_skiff_...").
errs::Result<FuncMap> ParseFuncs(std::string_view text);
// (name, body text) of one function definition; a braced body keeps its braces.
errs::Result<std::pair<std::string, std::string>> parseFuncStmt(const bashsyn::Stmt& stmt,
                                                                 std::string_view text);

}  // namespace rtnstate
