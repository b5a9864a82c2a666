// Command processing: the single entry for user actions. A command packet is looked up in the
// command table (cmdtable.cpp) and run by its handler; a typed line ("eval", eval.h) is first
// turned into the packet of a meta command or of a shell command.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "platform/ctx/ctx.h"
#include "platform/errs/errs.h"
#include "tarnsrv/pkg/cmdrunner/helpers.h"
#include "tarnsrv/pkg/sstore/updatebus.h"
#include "tarnsrv/pkg/vnpacket/vnpacket.h"

namespace cmdrunner {

// What a handler gives back: an update to show (or none) and an error whose text the user sees.
struct CmdResult {
  sstore::UpdatePtr Update;
  errs::Error Err;
};

// A command handler. The packet is the handler's to read, never to change.
using MetaCmdFn = CmdResult (*)(const ctx::Context& c, const FeCommandPacketType& pk);

struct MetaCmdEntryType {
  bool IsAlias = false;  // hidden from meta-command completion only
  MetaCmdFn Fn = nullptr;
};

// The command table, keyed by "name" or "name:sub"; built once, then only read.
const std::map<std::string, MetaCmdEntryType>& MetaCmdFnMap();

// Runs the handler the packet's command names.
CmdResult HandleCommand(const ctx::Context& c, const FeCommandPacketType& pk);

}  // namespace cmdrunner
