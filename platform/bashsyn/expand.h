// Expansion of one word over an environment, as bash expands a word that is neither split into
// fields nor matched against file names. Nothing is ever run: command and process substitutions
// go to hooks the caller supplies.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "platform/bashsyn/ast.h"
#include "platform/errs/errs.h"

namespace bashsyn {

struct Variable {
  enum class Kind { Unset, String, Indexed, Assoc };
  Kind kind = Kind::Unset;
  bool exported = false;
  bool local = false;
  bool readonly = false;
  std::string str;                            // String
  std::map<int64_t, std::string> indexed;     // Indexed
  std::map<std::string, std::string> assoc;   // Assoc

  bool IsSet() const { return kind != Kind::Unset; }
  static Variable String(std::string v, bool exported = false);
};

// The variables an expansion reads.
class Environ {
 public:
  virtual ~Environ() = default;
  // The variable of that name; an unset Variable when there is none.
  virtual Variable Get(const std::string& name) const = 0;
  // Calls fn with every variable until fn returns false.
  virtual void Each(const std::function<bool(const std::string&, const Variable&)>& fn) const = 0;
};

// Command substitution: writes the command's output to out. The expansion drops trailing newlines.
using CmdSubstHook = std::function<errs::Error(std::string& out, const CmdSubst& cs)>;
// Process substitution: gives the path that stands for the process.
using ProcSubstHook = std::function<errs::Result<std::string>(const CmdSubst& cs, bool output)>;

struct ExpandConfig {
  std::shared_ptr<const Environ> env;  // none: every variable is unset
  bool noUnset = false;                // an unset variable is an error (set -u)
  CmdSubstHook cmdSubst;               // none: a command substitution is an error
  ProcSubstHook procSubst;             // none: a process substitution is an error
  // There is deliberately no folder reader: words are never matched against file names.
};

// Expands a word to one text: parameters, arithmetic, substitutions through the hooks, quote
// removal. Differences from bash, on purpose: no brace expansion, no field splitting, no file-name
// globbing, a tilde stays as written, and arithmetic overflow is an error where bash wraps.
// Assignments made by ${x:=v} and arithmetic are seen by the rest of the same word only.
errs::Result<std::string> ExpandWord(const ExpandConfig& cfg, const Word& w);

// Like ExpandWord, but backslashes outside quotes are kept as written.
errs::Result<std::string> ExpandLiteral(const ExpandConfig& cfg, const Word& w);

// Evaluates an arithmetic expression text with bash's 64-bit rules.
errs::Result<int64_t> EvalArith(const ExpandConfig& cfg, std::string_view expr);

// Whether text matches a bash pattern (* ? [...] and backslash escapes), as a whole.
bool MatchPattern(std::string_view pattern, std::string_view text);

}  // namespace bashsyn
