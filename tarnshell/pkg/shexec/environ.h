// The expansion environment handed to the platform's word expander for meta-command arguments:
// variables from a plain text map, and substitution hooks that run nothing.
#pragma once

#include <map>
#include <string>

#include "platform/bashsyn/expand.h"

namespace shexec {

// Every name of the map is an exported text variable; every other name is unset.
class ParseEnviron : public bashsyn::Environ {
 public:
  explicit ParseEnviron(std::map<std::string, std::string> env) : Env(std::move(env)) {}

  bashsyn::Variable Get(const std::string& name) const override;
  void Each(const std::function<bool(const std::string&, const bashsyn::Variable&)>& fn) const override;

  std::map<std::string, std::string> Env;
};

// Command substitution: runs nothing and writes nothing, so it expands to empty text.
errs::Error doCmdSubst(std::string& out, const bashsyn::CmdSubst& cs);
// Process substitution: an empty path.
errs::Result<std::string> doProcSubst(const bashsyn::CmdSubst& cs, bool output);

// Expansion settings over the map: unset variables allowed, the hooks above, no file-name
// expansion.
bashsyn::ExpandConfig GetParserConfig(std::map<std::string, std::string> env);

}  // namespace shexec
