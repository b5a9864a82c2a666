/*
 * Turns two full shell states into a short text of what changed between them, appended line by
 * line to one buffer: the folder, then variables, aliases and functions. Each part is first
 * compared as raw text and is parsed just when that text differs, so an unchanged part costs one
 * string comparison. Aliases and functions become sorted maps and share one map comparison, while
 * variables have their own, since values and the export flag matter there. Loading the states
 * comes before all of this and stops at the first failure.
 */
#include "tarnsrv/pkg/rtnstate/rtnstate.h"

#include <optional>

#include "platform/bashsyn/parse.h"
#include "platform/shquote/shquote.h"
#include "tarnshell/pkg/shexec/decls.h"
#include "tarnshell/pkg/simpleexpand/simpleexpand.h"

namespace rtnstate {

namespace {

// The result is never longer than max: with max 40, a 45-byte name keeps its first 37 bytes and
// the dots bring it back to 40. max must be at least 3, because max - 3 is unsigned.
std::string cut(std::string_view s, size_t max) {
  if (s.size() <= max) return std::string(s);
  return std::string(s.substr(0, max - 3)) + "...";
}

// Changed or new entries of rtn first, then the names rtn lost.
void writeMapDiff(std::string& buf, const std::map<std::string, std::string>& initial,
                  const std::map<std::string, std::string>& rtn, std::string_view setWord,
                  std::string_view removeWord) {
  for (const auto& [name, val] : rtn) {
    auto it = initial.find(name);
    // A changed value makes the entry count, but just the name is written, never the new
    // definition.
    if (it != initial.end() && it->second == val) continue;
    buf += setWord;
    buf += ' ';
    // Quoting comes before cutting, so the limit covers the quotes too, and a name that is cut
    // ends in dots instead of its closing quote.
    buf += cut(shquote::Quote(name, shquote::Style::Display), MaxDiffKeyLen);
    buf += '\n';
  }
  for (const auto& [name, val] : initial) {
    if (rtn.count(name)) continue;
    buf += removeWord;
    buf += ' ';
    buf += cut(shquote::Quote(name, shquote::Style::Display), MaxDiffKeyLen);
    buf += '\n';
  }
}

void writeVarsDiff(std::string& buf, const packet::ShellState& initial,
                   const packet::ShellState& rtn) {
  const auto& ignore = IgnoreVars();
  // A state whose variables do not decode counts as having none. If that happens to the new state,
  // each old variable outside the ignore list comes out as unset.
  shexec::DeclMap oldVars = shexec::DeclMapFromState(&initial).value_or(shexec::DeclMap{});
  shexec::DeclMap newVars = shexec::DeclMapFromState(&rtn).value_or(shexec::DeclMap{});
  for (const auto& [name, decl] : newVars) {
    if (ignore.count(name)) continue;
    auto it = oldVars.find(name);
    // Losing the export flag makes two declarations differ here, while becoming read-only does
    // not.
    if (it != oldVars.end() && shexec::DeclsEqual(false, it->second, decl)) continue;
    // The word reflects the new state, not the change: an exported variable with a new value gets
    // it too, and a variable that lost the flag is written as a bare name=value.
    if (decl.IsExport()) buf += "export ";
    buf += cut(name, MaxDiffKeyLen);
    buf += '=';
    buf += cut(decl.Value, MaxDiffValLen);
    buf += '\n';
  }
  for (const auto& [name, decl] : oldVars) {
    // The ignore list is needed in both loops, or an ignored name found just in the old state
    // would give an unset line.
    if (ignore.count(name) || newVars.count(name)) continue;
    buf += "unset ";
    buf += cut(name, MaxDiffKeyLen);
    buf += '\n';
  }
}

}  // namespace

// Built at the first call and shared by later ones, so callers may hold on to the reference.
const std::set<std::string>& IgnoreVars() {
  static const std::set<std::string> vars = {"PINDLE",       "PINDLE_VERSION", "SKIFF",
                                             "SKIFF_VERSION", "TARNSHELL",      "TARNSHELL_VERSION"};
  return vars;
}

errs::Result<std::string> GetRtnStateDiffOfStates(const FullStateFn& initial, const FullStateFn& rtn) {
  auto initialState = initial();
  if (!initialState.ok()) return errs::errorf("getting initial full state: %v", initialState.error());
  auto rtnState = rtn();
  if (!rtnState.ok()) return errs::errorf("getting rtn full state: %v", rtnState.error());
  std::string buf;
  displayStateUpdateDiff(buf, *initialState, *rtnState);
  return buf;
}

void displayStateUpdateDiff(std::string& buf, const packet::ShellState& initial,
                            const packet::ShellState& rtn) {
  // The folder is written whole, neither quoted nor cut: a folder with a space gives "cwd /tmp/a
  // b".
  if (initial.Cwd != rtn.Cwd) {
    buf += "cwd ";
    buf += rtn.Cwd;
    buf += '\n';
  }
  // Differing text is no proof of a listed change: a read-only flag alone passes this test and
  // then writes nothing.
  if (initial.ShellVars != rtn.ShellVars) writeVarsDiff(buf, initial, rtn);
  if (initial.Aliases != rtn.Aliases) {
    // A text that does not parse defines nothing.
    writeMapDiff(buf, ParseAliases(initial.Aliases).value_or(AliasMap{}),
                 ParseAliases(rtn.Aliases).value_or(AliasMap{}), "alias", "unalias");
  }
  if (initial.Funcs != rtn.Funcs) {
    writeMapDiff(buf, ParseFuncs(initial.Funcs).value_or(FuncMap{}),
                 ParseFuncs(rtn.Funcs).value_or(FuncMap{}), "function", "unset -f");
  }
}

errs::Result<std::pair<std::string, std::string>> parseAliasStmt(const bashsyn::Stmt& stmt,
                                                                  std::string_view text) {
  if (!stmt.cmd || stmt.cmd->kind != bashsyn::CmdKind::Call) return errs::New("wrong cmd type for alias");
  const auto& words = stmt.cmd->args;
  // Exactly two words are accepted, so "alias a=b c=d" is refused as a whole instead of giving two
  // aliases.
  if (words.size() != 2) return errs::errorf("wrong number of words in alias expr wordslen=%d", words.size());
  if (words[0].Lit() != "alias") return errs::New("invalid alias cmd word (not 'alias')");
  // The whole word is expanded before it is split, so quotes may span the "=". The word 'x=y'=z
  // expands to x=y=z and splits at the first "=" into the name x and the definition y=z.
  auto [expanded, info] = simpleexpand::SimpleExpandWord(simpleexpand::SimpleExpandContext{}, words[1], text);
  size_t eq = expanded.find('=');
  if (eq == std::string::npos) return errs::New("no '=' in alias definition");
  return std::make_pair(expanded.substr(0, eq), expanded.substr(eq + 1));
}

errs::Result<AliasMap> ParseAliases(std::string_view text) {
  auto stmts = bashsyn::Parse(text, "aliases");
  if (!stmts.ok()) return stmts.error();
  AliasMap m;
  for (const auto& stmt : *stmts) {
    auto def = parseAliasStmt(stmt, text);
    // A statement that is refused, or one with an empty name such as "alias =v", is passed over
    // without failing the rest of the text.
    if (!def.ok() || def->first.empty()) continue;
    // A later definition of the same name replaces the earlier one, as it does in the shell.
    m[def->first] = def->second;
  }
  return m;
}

// The body is copied out of text by position, so text must be the same string the statement was
// parsed from.
errs::Result<std::pair<std::string, std::string>> parseFuncStmt(const bashsyn::Stmt& stmt,
                                                                 std::string_view text) {
  if (!stmt.cmd || stmt.cmd->kind != bashsyn::CmdKind::Func || !stmt.cmd->body || !stmt.cmd->body->cmd) {
    return errs::New("cmd not FuncDecl");
  }
  const auto& body = *stmt.cmd->body->cmd;
  std::string bodyText;
  // A range that does not fit text leaves the body empty; the function itself still counts as
  // defined.
  if (body.pos <= body.end && body.end <= text.size()) bodyText = std::string(text.substr(body.pos, body.end - body.pos));
  return std::make_pair(stmt.cmd->name, std::move(bodyText));
}

errs::Result<FuncMap> ParseFuncs(std::string_view text) {
  auto stmts = bashsyn::Parse(text, "funcs");
  if (!stmts.ok()) return stmts.error();
  FuncMap m;
  for (const auto& stmt : *stmts) {
    auto def = parseFuncStmt(stmt, text);
    // rfind with start 0 can match just at the front, so a name that holds "_skiff_" further in is
    // kept.
    if (!def.ok() || def->first.empty() || def->first.rfind("_skiff_", 0) == 0) continue;
    m[def->first] = def->second;
  }
  return m;
}

}  // namespace rtnstate
