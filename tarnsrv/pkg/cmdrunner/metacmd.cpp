// The command table and dispatch.

#include "tarnsrv/pkg/cmdrunner/clientcmds.h"
#include "tarnsrv/pkg/cmdrunner/cmdrunner.h"
#include "tarnsrv/pkg/cmdrunner/compgencmd.h"
#include "tarnsrv/pkg/cmdrunner/familycmds.h"
#include "tarnsrv/pkg/cmdrunner/remotecmds.h"
#include "tarnsrv/pkg/cmdrunner/runcmd.h"
#include "tarnsrv/pkg/cmdrunner/viewcmds.h"

namespace cmdrunner {

namespace {

std::map<std::string, MetaCmdEntryType> buildMetaCmdTable() {
  std::map<std::string, MetaCmdEntryType> m;
  // Assigning through operator[] means that a name entered twice keeps the later handler, without
  // an error.
  auto add = [&m](const char* name, MetaCmdFn fn, bool isAlias = false) { m[name] = MetaCmdEntryType{isAlias, fn}; };
  // Only commands whose handlers exist are entered; dispatch refuses every other name.
  add("run", RunCommand);
  add("eval", EvalCommand);
  add("comment", CommentCommand);
  add("sync", SyncCommand);
  addFamilyCommands(m);
  addRemoteCommands(m);
  addCompGenCommand(m);
  addClientCommands(m);
  addViewCommands(m);
  return m;
}

}  // namespace

const std::map<std::string, MetaCmdEntryType>& MetaCmdFnMap() {
  // Built on the first call; C++ makes that initialization safe across threads, and the table is
  // const afterwards, so lookups need no lock.
  static const std::map<std::string, MetaCmdEntryType> table = buildMetaCmdTable();
  return table;
}

CmdResult HandleCommand(const ctx::Context& c, const FeCommandPacketType& pk) {
  const std::string name = SubMetaCmd(pk.MetaCmd);
  const std::string key = pk.MetaSubCmd.empty() ? name : name + ":" + pk.MetaSubCmd;
  const auto& table = MetaCmdFnMap();
  // The full key is tried first. For "line:foo" it is missing while "line" exists, so the error
  // names the subcommand. Without a subcommand key equals name, so a miss goes on to the "no
  // handler" error.
  if (auto it = table.find(key); it != table.end()) return it->second.Fn(c, pk);
  if (table.count(name) != 0) {
    return {nullptr, errs::errorf("invalid /%s subcommand '%s'", name, pk.MetaSubCmd)};
  }
  return {nullptr, errs::errorf("invalid command '/%s', no handler", key)};
}

}  // namespace cmdrunner
