// Completion of the line being typed: finds what the cursor is on, expands the typed prefix, asks
// a named completer for candidates (the built-in ones ask the remote's shell agent) and splices
// the candidates' common prefix into the line.
//
// Every position counts Unicode code points of the line, never bytes.
#pragma once

#include <any>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/ctx/ctx.h"
#include "platform/errs/errs.h"
#include "tarnsrv/pkg/sstore/records.h"
#include "tarnsrv/pkg/utilfn/utilfn.h"

namespace comp {

// One candidate.
struct CompEntry {
  std::string Word;
  bool IsMetaCmd = false;  // a command of this system, not something of the remote
};

// The result of one completer run.
struct CompReturn {
  std::string CompType;  // the completer that produced it
  std::vector<CompEntry> Entries;
  bool HasMore = false;  // the candidate list was cut short

  std::vector<std::string> GetCompStrs() const;
  // The words as shown to the user: "^" in front of each meta-command word.
  std::vector<std::string> GetCompDisplayStrs() const;
};
using CompReturnPtr = std::shared_ptr<CompReturn>;

struct CompContext {
  std::optional<sstore::RemotePtrType> RemotePtr;
  std::string Cwd;  // passed to the agent as is
  bool ForDisplay = false;  // only a list is wanted; the line is not extended
};

// A completer. Without an error it gives a result.
using SimpleCompFn = std::function<errs::Result<CompReturnPtr>(const ctx::Context& c, std::string_view prefix,
                                                               const CompContext& compCtx,
                                                               const std::vector<std::any>& args)>;

// What DoCompGen found: no result and no line when nothing can be completed here.
struct CompGenResult {
  CompReturnPtr Comps;
  std::optional<utilfn::StrWithPos> NewLine;
};

// Completes the line at its cursor (line.Pos, in characters).
errs::Result<CompGenResult> DoCompGen(const ctx::Context& c, const utilfn::StrWithPos& line,
                                      const CompContext& compCtx);
// Runs one registered completer; the result's CompType is set to name.
errs::Result<CompReturnPtr> DoSimpleComp(const ctx::Context& c, std::string_view name, std::string_view prefix,
                                         const CompContext& compCtx, const std::vector<std::any>& args);
// Adds a completer; start-up only. A name registered twice stops the process.
void RegisterSimpleCompFn(std::string_view name, SimpleCompFn fn);

CompReturnPtr CombineCompReturn(std::string_view compType, const CompReturnPtr& c1, const CompReturnPtr& c2);
// By word in byte order; of equal words the meta-command first.
void SortCompReturnEntries(CompReturn& c);

// The text to add after prefix, and whether it completes the word.
std::pair<std::string, bool> computeCompExtension(std::string_view prefix, const CompReturn* comps);

// The built-in completers.
errs::Result<CompReturnPtr> simpleCompFile(const ctx::Context& c, std::string_view prefix, const CompContext& compCtx,
                                           const std::vector<std::any>& args);
errs::Result<CompReturnPtr> simpleCompDir(const ctx::Context& c, std::string_view prefix, const CompContext& compCtx,
                                          const std::vector<std::any>& args);
errs::Result<CompReturnPtr> simpleCompVar(const ctx::Context& c, std::string_view prefix, const CompContext& compCtx,
                                          const std::vector<std::any>& args);
errs::Result<CompReturnPtr> simpleCompCommand(const ctx::Context& c, std::string_view prefix,
                                              const CompContext& compCtx, const std::vector<std::any>& args);

// One "compgen" request to the agent of the context's remote.
errs::Result<CompReturnPtr> doCompGen(const ctx::Context& c, std::string_view prefix, std::string_view compType,
                                      const CompContext& compCtx);
// The candidates of an agent's answer data.
CompReturnPtr compReturnFromData(const boost::json::value& data);

// The variable syntax around a typed variable name taken away.
std::string fixupVarPrefix(std::string_view prefix);
// The completer for a completion-position type.
std::string getCompType(std::string_view posCompType);

}  // namespace comp
