// The returned-state diff of a stored command, as the front end and the web-share writer show
// it.
#pragma once

#include <string>
#include <string_view>

#include "platform/ctx/ctx.h"
#include "platform/errs/errs.h"

namespace rtnstate {

// The diff text of the command of the screen and line (GetRtnStateDiffOfStates over the
// store's full states); "" when there is no such command, it returned no state, or its
// returned state has no base.
errs::Result<std::string> GetRtnStateDiff(const ctx::Context& c, std::string_view screenId, std::string_view lineId);

}  // namespace rtnstate
