// The command table: every command name and its handler, and the dispatch of a command packet.

#include "tarnsrv/pkg/cmdrunner/chatcmd.h"
#include "tarnsrv/pkg/cmdrunner/clientcmds.h"
#include "tarnsrv/pkg/cmdrunner/cmdrunner.h"
#include "tarnsrv/pkg/cmdrunner/commentcmd.h"
#include "tarnsrv/pkg/cmdrunner/compgencmd.h"
#include "tarnsrv/pkg/cmdrunner/eval.h"
#include "tarnsrv/pkg/cmdrunner/historycmds.h"
#include "tarnsrv/pkg/cmdrunner/killservercmd.h"
#include "tarnsrv/pkg/cmdrunner/linecmds.h"
#include "tarnsrv/pkg/cmdrunner/remotecmds.h"
#include "tarnsrv/pkg/cmdrunner/remotedef.h"
#include "tarnsrv/pkg/cmdrunner/runcmd.h"
#include "tarnsrv/pkg/cmdrunner/screencmds.h"
#include "tarnsrv/pkg/cmdrunner/sessioncmds.h"
#include "tarnsrv/pkg/cmdrunner/signalcmd.h"
#include "tarnsrv/pkg/cmdrunner/viewcmds.h"

namespace cmdrunner {

namespace {

// Runs inside the initialisation of the static table in MetaCmdFnMap. Nothing called from here,
// the completer registration included, may ask for that table, since entering its initialisation
// again is undefined behaviour.
std::map<std::string, MetaCmdEntryType> buildMetaCmdTable() {
  // The completers read the table only once it is built; they are registered before it.
  registerMetaCompleters();
  std::map<std::string, MetaCmdEntryType> m;
  // Assigns by key, so adding the same name twice silently keeps the later handler. A key must
  // have the form "name" or "name:sub", as HandleCommand builds it.
  auto add = [&m](const char* name, MetaCmdFn fn, bool isAlias = false) { m[name] = MetaCmdEntryType{isAlias, fn}; };
  add("run", RunCommand);
  add("eval", EvalCommand);
  add("comment", CommentCommand);
  add("cr", CrCommand);
  // Shares a handler with "cr" but is not marked as an alias, so completion may offer both;
  // compare session:new below.
  add("connect", CrCommand);
  add("_compgen", CompGenCommand);
  add("clear", ClearCommand);
  add("reset", RemoteResetCommand);
  add("signal", SignalCommand);
  add("sync", SyncCommand);
  add("session", SessionCommand);
  add("session:open", SessionOpenCommand);
  add("session:new", SessionOpenCommand, true);
  add("session:set", SessionSetCommand);
  // Here the marked name is the one that says delete: completion hides it and leaves
  // session:purge, while both run the same handler.
  add("session:delete", SessionDeleteCommand, true);
  add("session:purge", SessionDeleteCommand);
  add("session:archive", SessionArchiveCommand);
  add("session:showall", SessionShowAllCommand);
  add("session:show", SessionShowCommand);
  add("session:openshared", SessionOpenSharedCommand);
  add("screen", ScreenCommand);
  add("screen:archive", ScreenArchiveCommand);
  add("screen:purge", ScreenPurgeCommand);
  add("screen:open", ScreenOpenCommand);
  add("screen:new", ScreenOpenCommand, true);
  add("screen:set", ScreenSetCommand);
  add("screen:showall", ScreenShowAllCommand);
  add("screen:reset", ScreenResetCommand);
  add("screen:webshare", ScreenWebShareCommand);
  // Marked to keep the bare name out of completion, although no other entry shares its handler.
  // The flag plays no part in dispatch.
  add("remote", RemoteCommand, true);
  add("remote:show", RemoteShowCommand);
  add("remote:showall", RemoteShowAllCommand);
  add("remote:new", RemoteNewCommand);
  add("remote:archive", RemoteArchiveCommand);
  add("remote:set", RemoteSetCommand);
  add("remote:disconnect", RemoteDisconnectCommand);
  add("remote:connect", RemoteConnectCommand);
  add("remote:install", RemoteInstallCommand);
  add("remote:installcancel", RemoteInstallCancelCommand);
  add("remote:reset", RemoteResetCommand);
  add("screen:resize", ScreenResizeCommand);
  add("line", LineCommand);
  add("line:show", LineShowCommand);
  add("line:star", LineStarCommand);
  add("line:bookmark", LineBookmarkCommand);
  add("line:pin", LinePinCommand);
  add("line:archive", LineArchiveCommand);
  add("line:purge", LinePurgeCommand);
  add("line:setheight", LineSetHeightCommand);
  add("line:view", LineViewCommand);
  add("line:set", LineSetCommand);
  // The bare entry also decides which error an unknown subcommand gets, because HandleCommand
  // looks for it when the full key is missing.
  add("client", ClientCommand);
  add("client:show", ClientShowCommand);
  add("client:set", ClientSetCommand);
  add("client:notifyupdatewriter", ClientNotifyUpdateWriterCommand);
  add("client:accepttos", ClientAcceptTosCommand);
  add("telemetry", TelemetryCommand);
  add("telemetry:on", TelemetryOnCommand);
  add("telemetry:off", TelemetryOffCommand);
  add("telemetry:send", TelemetrySendCommand);
  add("telemetry:show", TelemetryShowCommand);
  add("history", HistoryCommand);
  add("history:viewall", HistoryViewAllCommand);
  add("history:purge", HistoryPurgeCommand);
  add("bookmarks:show", BookmarksShowCommand);
  add("bookmark:set", BookmarkSetCommand);
  add("bookmark:delete", BookmarkDeleteCommand);
  add("chat", OpenAICommand);
  add("_killserver", KillServerCommand);
  add("set", SetCommand);
  add("view:stat", ViewStatCommand);
  add("view:test", ViewTestCommand);
  add("edit:test", EditTestCommand);
  add("codeedit", CodeEditCommand);
  add("codeview", CodeEditCommand);
  add("imageview", ImageViewCommand);
  add("mdview", MarkdownViewCommand);
  add("markdownview", MarkdownViewCommand);
  add("csvview", CSVViewCommand);
  return m;
}

}  // namespace

const std::map<std::string, MetaCmdEntryType>& MetaCmdFnMap() {
  // Initialised once, by the first caller, even when several threads arrive together. After that
  // it is only read, so lookups need no lock and the returned reference stays valid.
  static const std::map<std::string, MetaCmdEntryType> table = buildMetaCmdTable();
  return table;
}

CmdResult HandleCommand(const ctx::Context& c, const FeCommandPacketType& pk) {
  const std::string name = SubMetaCmd(pk.MetaCmd);
  // "client" with "show" gives "client:show", and without a subcommand the key is just "client".
  // Only the command name goes through SubMetaCmd; the subcommand is used as it came.
  const std::string key = pk.MetaSubCmd.empty() ? name : name + ":" + pk.MetaSubCmd;
  const auto& table = MetaCmdFnMap();
  if (auto it = table.find(key); it != table.end()) return it->second.Fn(c, pk);
  // Tells a wrong subcommand from an unknown command: "client:foo" gets this message because
  // "client" has an entry. A family without a bare entry, such as "view", falls through to the
  // last error, which shows the full key.
  if (table.count(name) != 0) {
    return {nullptr, errs::errorf("invalid /%s subcommand '%s'", name, pk.MetaSubCmd)};
  }
  return {nullptr, errs::errorf("invalid command '/%s', no handler", key)};
}

}  // namespace cmdrunner
