// The completion command and the completers that add this system's own commands.
#pragma once

#include <any>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "tarnsrv/pkg/cmdrunner/cmdrunner.h"
#include "tarnsrv/pkg/comp/comp.h"

namespace cmdrunner {

// Registers the "metacmd" and "command+meta" completers.
void registerMetaCompleters();

CmdResult CompGenCommand(const ctx::Context& c, const FeCommandPacketType& pk);

// The list answer: the display strings, meta-commands first, under "<compType> completions".
std::shared_ptr<sstore::ModelUpdate> makeInfoFromComps(std::string_view compType, std::vector<std::string> comps,
                                                       bool hasMore);

errs::Result<comp::CompReturnPtr> simpleCompMeta(const ctx::Context& c, std::string_view prefix,
                                                 const comp::CompContext& compCtx, const std::vector<std::any>& args);
errs::Result<comp::CompReturnPtr> simpleCompCommandMeta(const ctx::Context& c, std::string_view prefix,
                                                        const comp::CompContext& compCtx,
                                                        const std::vector<std::any>& args);

}  // namespace cmdrunner
