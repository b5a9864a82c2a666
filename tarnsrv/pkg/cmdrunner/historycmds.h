// History and bookmark commands, and "line:bookmark".
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ctx/ctx.h"
#include "platform/errs/errs.h"
#include "tarnsrv/pkg/cmdrunner/cmdrunner.h"
#include "tarnsrv/pkg/sstore/records.h"

namespace cmdrunner {

// Keeps an item of the history view unless it is a plain "ls" or "cd".
bool historyCmdFilter(const sstore::HistoryItemType& item);
CmdResult HistoryCommand(const ctx::Context& c, const FeCommandPacketType& pk);
CmdResult HistoryViewAllCommand(const ctx::Context& c, const FeCommandPacketType& pk);
CmdResult HistoryPurgeCommand(const ctx::Context& c, const FeCommandPacketType& pk);
CmdResult BookmarksShowCommand(const ctx::Context& c, const FeCommandPacketType& pk);
CmdResult BookmarkSetCommand(const ctx::Context& c, const FeCommandPacketType& pk);
CmdResult BookmarkDeleteCommand(const ctx::Context& c, const FeCommandPacketType& pk);
CmdResult LineBookmarkCommand(const ctx::Context& c, const FeCommandPacketType& pk);

}  // namespace cmdrunner
