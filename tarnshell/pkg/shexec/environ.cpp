/*
 * Answers variable lookups from a map and supplies substitution hooks that report success without
 * doing anything. GetParserConfig joins both in one configuration for the word expander.
 */
#include "tarnshell/pkg/shexec/environ.h"

namespace shexec {

bashsyn::Variable ParseEnviron::Get(const std::string& name) const {
  auto it = Env.find(name);
  // The default Variable means unset, which differs from a name mapped to empty text: that one is
  // set.
  if (it == Env.end()) return bashsyn::Variable{};
  return bashsyn::Variable::String(it->second, true);
}

void ParseEnviron::Each(
    const std::function<bool(const std::string&, const bashsyn::Variable&)>& fn) const {
  for (const auto& [name, value] : Env) {
    if (!fn(name, bashsyn::Variable::String(value, true))) return;
  }
}

errs::Error doCmdSubst(std::string&, const bashsyn::CmdSubst&) { return {}; }

errs::Result<std::string> doProcSubst(const bashsyn::CmdSubst&, bool) { return std::string(); }

bashsyn::ExpandConfig GetParserConfig(std::map<std::string, std::string> env) {
  bashsyn::ExpandConfig cfg;
  cfg.env = std::make_shared<ParseEnviron>(std::move(env));
  cfg.noUnset = false;
  cfg.cmdSubst = doCmdSubst;
  cfg.procSubst = doProcSubst;
  return cfg;
}

}  // namespace shexec
