// The bash side of the agent: the text that makes bash write its own state (folder, variables,
// aliases, functions) into a file, the reading of that file into a ShellState, and the script
// that restores a state in a fresh bash before it runs a command.
//
// The state is always produced by bash itself: `declare -p`, `alias -p` and `declare -f` print
// re-executable definitions, which are kept as they are (variables as declaration lines
// "flags|name=value"), and restored by evaluating them in a new bash.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/errs/errs.h"
#include "tarnshell/pkg/packet/shellstate.h"

namespace skiff {

// Variables bash manages itself (read-only, dynamic or per-process); never captured or restored.
bool IsSkippedVar(std::string_view name);

// One variable of `declare -p` output.
struct Decl {
  std::string flags;  // "x", "ai", ... ("--" becomes empty)
  std::string name;
  std::string value;  // bash source text of the value, quotes included
};

// Reads `declare -p` output. Variables declared without a value, and lines of any other form,
// are left out.
errs::Result<std::vector<Decl>> ParseDeclareOutput(std::string_view out);

// The variable field of a state: "flags|name=value" lines, each followed by a NUL byte, sorted by
// name, without skipped variables.
std::string DeclsToShellVars(const std::vector<Decl>& decls);

// Bash commands (one line) that write the state of the running shell into file.
std::string CaptureCommands(const std::string& file);

// Reads the file written by CaptureCommands.
errs::Result<packet::ShellState> ParseCapture(std::string_view data);

// Bash commands that recreate the variables, aliases and functions of a state (not the folder).
// Definitions that bash refuses are dropped silently.
std::string RestoreCommands(const packet::ShellState& st);

// What a command runs in.
struct RunScriptOpts {
  const packet::ShellState* state = nullptr;  // restored first when given
  std::string command;                        // the user's command line
  std::string term;                           // exported as TERM when not empty
  std::string stateFile;                      // capture on exit into this file when not empty
  std::string cdTo;                           // cd here first (when the start folder differs)
};
std::string RunScript(const RunScriptOpts& o);

// The bash command line that lists completion candidates of one kind ("file", "directory",
// "command", "variable") for the word in "$1", one per NUL-terminated entry, folders with a "/".
std::string CompGenCommands(std::string_view compType);

}  // namespace skiff
