#include "tarnshell/cmd/skiff/shellenv.h"

#include <algorithm>
#include <map>
#include <set>

#include "platform/shquote/shquote.h"
#include "tarnshell/pkg/binpack/binpack.h"

namespace skiff {

namespace {

const std::set<std::string, std::less<>> kSkippedVars = {
    "_",           "BASH",           "BASHOPTS",      "BASHPID",          "BASH_ALIASES",
    "BASH_ARGC",   "BASH_ARGV",      "BASH_ARGV0",    "BASH_CMDS",        "BASH_COMMAND",
    "BASH_EXECUTION_STRING",         "BASH_LINENO",   "BASH_LOADABLES_PATH", "BASH_REMATCH",
    "BASH_SOURCE", "BASH_SUBSHELL",  "BASH_VERSINFO", "BASH_VERSION",     "COLUMNS",
    "COMP_WORDBREAKS",               "DIRSTACK",      "EPOCHREALTIME",    "EPOCHSECONDS",
    "EUID",        "FUNCNAME",       "GROUPS",        "HISTCMD",          "HOSTTYPE",
    "LINENO",      "LINES",          "MACHTYPE",      "OPTERR",           "OPTIND",
    "OSTYPE",      "PIPESTATUS",     "PPID",          "PWD",              "RANDOM",
    "SECONDS",     "SHELLOPTS",      "SHLVL",         "SRANDOM",          "UID",
};

bool validName(std::string_view n) {
  if (n.empty()) return false;
  for (size_t i = 0; i < n.size(); i++) {
    char c = n[i];
    bool ok = c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (i > 0 && c >= '0' && c <= '9');
    if (!ok) return false;
  }
  return true;
}

bool validFlags(std::string_view f) {
  for (char c : f)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) return false;
  return true;
}

// The end of a value written by declare -p that starts at pos: the first newline outside quotes
// and parentheses.
size_t valueEnd(std::string_view s, size_t pos) {
  enum { None, Single, Double, Ansi } q = None;
  int depth = 0;
  for (size_t i = pos; i < s.size(); i++) {
    char c = s[i];
    switch (q) {
      case Single:
        if (c == '\'') q = None;
        break;
      case Ansi:
        if (c == '\\') i++;
        else if (c == '\'') q = None;
        break;
      case Double:
        if (c == '\\') i++;
        else if (c == '"') q = None;
        break;
      case None:
        if (c == '\\') i++;
        else if (c == '\'') q = (i > pos && s[i - 1] == '$') ? Ansi : Single;
        else if (c == '"') q = Double;
        else if (c == '(') depth++;
        else if (c == ')') depth--;
        else if (c == '\n' && depth <= 0) return i;
        break;
    }
  }
  return s.size();
}

// Whether a value as declare -p writes it closes every quote, parenthesis and escape it opens.
bool selfContained(std::string_view v) {
  enum { None, Single, Double, Ansi } q = None;
  int depth = 0;
  for (size_t i = 0; i < v.size(); i++) {
    char c = v[i];
    bool last = i + 1 == v.size();
    switch (q) {
      case Single:
        if (c == '\'') q = None;
        break;
      case Ansi:
      case Double:
        if (c == '\\') {
          if (last) return false;
          i++;
        } else if (c == (q == Ansi ? '\'' : '"')) {
          q = None;
        }
        break;
      case None:
        if (c == '\\') {
          if (last) return false;
          i++;
        } else if (c == '\'') {
          q = (i > 0 && v[i - 1] == '$') ? Ansi : Single;
        } else if (c == '"') {
          q = Double;
        } else if (c == '(') {
          depth++;
        } else if (c == ')') {
          if (--depth < 0) return false;
        } else if (c == '<' && !last && v[i + 1] == '<') {
          return false;  // a here-document would read the lines after it
        }
        break;
    }
  }
  return q == None && depth == 0;
}

}  // namespace

bool IsSkippedVar(std::string_view name) { return kSkippedVars.count(name) > 0; }

errs::Result<std::vector<Decl>> ParseDeclareOutput(std::string_view out) {
  std::vector<Decl> res;
  size_t i = 0;
  while (i < out.size()) {
    if (out[i] == '\n' || out[i] == ' ') {
      i++;
      continue;
    }
    // A line of another form (none is known) is skipped rather than costing the whole state.
    auto skipLine = [&] {
      size_t nl = out.find('\n', i);
      i = nl == std::string_view::npos ? out.size() : nl + 1;
    };
    constexpr std::string_view kDeclare = "declare ";
    if (out.substr(i, kDeclare.size()) != kDeclare) {
      skipLine();
      continue;
    }
    i += kDeclare.size();
    size_t sp = out.find_first_of(" \n", i);
    if (sp == std::string_view::npos || out[sp] != ' ') {
      skipLine();
      continue;
    }
    Decl d;
    std::string_view flags = out.substr(i, sp - i);
    if (flags.size() < 2 || flags[0] != '-') {
      skipLine();
      continue;
    }
    d.flags = flags == "--" ? "" : std::string(flags.substr(1));
    i = sp + 1;
    size_t nameEnd = i;
    while (nameEnd < out.size() && out[nameEnd] != '=' && out[nameEnd] != '\n') nameEnd++;
    d.name = std::string(out.substr(i, nameEnd - i));
    if (nameEnd >= out.size() || out[nameEnd] == '\n') {
      i = nameEnd;  // declared without a value
      continue;
    }
    size_t vstart = nameEnd + 1;
    size_t vend = valueEnd(out, vstart);
    d.value = std::string(out.substr(vstart, vend - vstart));
    i = vend;
    res.push_back(std::move(d));
  }
  return res;
}

std::string DeclsToShellVars(const std::vector<Decl>& decls) {
  std::map<std::string, const Decl*> byName;
  for (const Decl& d : decls) {
    if (IsSkippedVar(d.name) || !validName(d.name) || !validFlags(d.flags)) continue;
    if (d.value.find('\0') != std::string::npos) continue;
    byName[d.name] = &d;
  }
  std::string out;
  for (const auto& [name, d] : byName) {
    out += d->flags;
    out += '|';
    out += name;
    out += '=';
    out += d->value;
    out += '\0';
  }
  return out;
}

std::string CaptureCommands(const std::string& file) {
  // Builtins are called through "\builtin" so that the user's aliases and functions of the same
  // names cannot stand in for them.
  return "{ \\builtin printf '%s\\0%s\\0' \"bash v$BASH_VERSION\" \"$PWD\"; \\builtin declare -p; "
         "\\builtin printf '\\0'; \\builtin alias -p; \\builtin printf '\\0'; \\builtin declare -f; "
         "\\builtin printf '\\0'; } >| " +
         shquote::Quote(file) + " 2>/dev/null";
}

errs::Result<packet::ShellState> ParseCapture(std::string_view data) {
  // Five NUL-ended sections; a capture cut short lacks the last NUL.
  auto parts = binpack::SplitNul(data);
  if (parts.size() < 6) return errs::New("shell state capture is incomplete");
  packet::ShellState st;
  st.Version = std::string(parts[0]);
  st.Cwd = std::string(parts[1]);
  auto decls = ParseDeclareOutput(parts[2]);
  if (!decls.ok()) return decls.error();
  st.ShellVars = DeclsToShellVars(*decls);
  auto trimNl = [](std::string_view s) {
    while (!s.empty() && s.back() == '\n') s.remove_suffix(1);
    return std::string(s);
  };
  st.Aliases = trimNl(parts[3]);
  st.Funcs = trimNl(parts[4]);
  return st;
}

std::string RestoreCommands(const packet::ShellState& st) {
  // The declarations run before any alias or function of the state exists, so a bare "declare"
  // (the only form bash takes array values from) is the builtin.
  //
  // All of them go in one eval: an eval per variable costs bash a parse and a command each, a good
  // part of a short command's run. A value bash cannot read must still cost only that variable:
  // a syntax error stops the eval where it is, so then the evals per variable run after all
  // (declaring again what is declared already changes nothing). A value that leaves a quote,
  // parenthesis or escape open would take the lines after it along: it gets its own eval.
  std::string joined, each, alone;
  std::string_view vars = st.ShellVars;
  while (!vars.empty()) {
    size_t nul = vars.find('\0');
    std::string_view line = vars.substr(0, nul);
    vars.remove_prefix(nul == std::string_view::npos ? vars.size() : nul + 1);
    size_t bar = line.find('|');
    size_t eq = line.find('=');
    if (bar == std::string_view::npos || eq == std::string_view::npos || eq < bar) continue;
    std::string_view flags = line.substr(0, bar);
    std::string_view name = line.substr(bar + 1, eq - bar - 1);
    if (!validFlags(flags) || !validName(name) || IsSkippedVar(name)) continue;
    std::string d = "declare -";
    d += flags.empty() ? std::string_view("-") : flags;
    d += ' ';
    d += name;
    d += '=';
    d += line.substr(eq + 1);
    std::string evalOne = "\\builtin eval " + shquote::Quote(d) + "\n";
    if (!selfContained(line.substr(eq + 1))) {
      alone += evalOne;
      continue;
    }
    joined += d + "\n";
    each += evalOne;
  }
  std::string out;
  if (!joined.empty() || !alone.empty()) {
    out += "{\n";
    if (!joined.empty())
      out += "\\builtin eval " + shquote::Quote(joined + "\\builtin true") + " || \\builtin eval " +
             shquote::Quote(each) + "\n";
    out += alone + "} 2>/dev/null\n";
  }
  if (!st.Aliases.empty()) out += "\\builtin eval " + shquote::Quote(st.Aliases) + " 2>/dev/null\n";
  if (!st.Funcs.empty()) out += "\\builtin eval " + shquote::Quote(st.Funcs) + " 2>/dev/null\n";
  return out;
}

std::string RunScript(const RunScriptOpts& o) {
  std::string s;
  if (o.state) s += RestoreCommands(*o.state);
  s += "\\builtin shopt -s expand_aliases\n";
  if (!o.cdTo.empty()) s += "\\builtin cd -- " + shquote::Quote(o.cdTo) + "\n";
  if (!o.term.empty()) s += "\\builtin export TERM=" + shquote::Quote(o.term) + "\n";
  // The exit trap also runs after `exit`, a syntax error or SIGINT/SIGTERM/SIGHUP; bash keeps the
  // command's exit status across it.
  if (!o.stateFile.empty()) s += "\\builtin trap " + shquote::Quote(CaptureCommands(o.stateFile)) + " EXIT\n";
  // eval (not the script itself) reads the command, so a syntax error in it ends only the command,
  // and aliases restored above are in effect while it is parsed.
  s += "\\builtin eval " + shquote::Quote(o.command) + "\n";
  return s;
}

std::string CompGenCommands(std::string_view compType) {
  std::string flag;
  bool markDirs = false;
  if (compType == "file") {
    flag = "-f";
    markDirs = true;
  } else if (compType == "directory") {
    flag = "-d";
    markDirs = true;
  } else if (compType == "command") {
    flag = "-c";
  } else if (compType == "variable") {
    flag = "-v";
  } else {
    return "";
  }
  std::string s = "\\builtin compgen " + flag + " -- \"$1\" 2>/dev/null | while IFS= \\builtin read -r _skiff_c; do ";
  if (markDirs)
    s += "if [[ -d $_skiff_c ]]; then \\builtin printf '%s/\\0' \"$_skiff_c\"; else \\builtin printf '%s\\0' \"$_skiff_c\"; fi; ";
  else
    s += "\\builtin printf '%s\\0' \"$_skiff_c\"; ";
  s += "done";
  return s;
}

}  // namespace skiff
