// The remote commands that act on connections from a screen: install, connect, disconnect, the
// console and list views, archiving, switching the screen's remote, and re-reading its state.

#include "tarnsrv/pkg/cmdrunner/remotecmds.h"

#include <functional>
#include <set>

#include "tarnsrv/pkg/cmdrunner/answers.h"
#include "tarnsrv/pkg/cmdrunner/runcmd.h"
#include "tarnsrv/pkg/sstore/screens.h"
#include "tarnsrv/pkg/sstore/states.h"

namespace cmdrunner {

namespace {

// What most commands here need resolved from the request. They use ids->Remote without a further
// test once resolveUiIds has succeeded, so this set must keep R_Remote.
constexpr int kSessScreenRemote = R_Session | R_Screen | R_Remote;

std::shared_ptr<sstore::ModelUpdate> remoteViewUpdate(std::shared_ptr<sstore::RemoteViewType> view) {
  auto upd = std::make_shared<sstore::ModelUpdate>();
  upd->RemoteView = std::move(view);
  return upd;
}

// The console view of a remote.
std::shared_ptr<sstore::ModelUpdate> consoleView(const std::string& remoteId) {
  auto view = std::make_shared<sstore::RemoteViewType>();
  view->PtyRemoteId = remoteId;
  return remoteViewUpdate(std::move(view));
}

// Resolves the remote and starts op on its connection in a task of the connections' own group:
// the task outlives the request, so it gets nothing of it. The outcome shows in the console.
CmdResult startConnectionOp(const ctx::Context& c, const FeCommandPacketType& pk, const char* taskName,
                            std::function<void(const remote::SkiffProcPtr&)> op) {
  // Resolving happens inside the request, so a bad session, screen or remote is reported to the
  // caller and no task is started.
  auto ids = resolveUiIds(c, pk, kSessScreenRemote);
  if (!ids.ok()) return {nullptr, ids.error()};
  // ids ends with this function, so the task captures its own copy of the connection pointer and
  // takes op over by move.
  remote::SkiffProcPtr proc = ids->Remote->Skiff;
  if (errs::Error e = remote::GlobalStore().Tasks.Go(taskName, [proc, op = std::move(op)] { op(proc); }))
    return {nullptr, errs::errorf("cannot start %s: %v", taskName, e)};
  // The answer goes out without waiting for op; an error of op itself is not part of this result.
  return {consoleView(ids->Remote->RState.RemoteId), {}};
}

// The alias, else the canonical name, of a connection's stored record.
std::string baseName(const sstore::RemoteType& r) {
  return r.RemoteAlias.empty() ? r.RemoteCanonicalName : r.RemoteAlias;
}

// Gives "-" when there is no state, no "cwd" entry or an empty one, so the folder column is never
// blank.
std::string cwdOf(const std::optional<sstore::FeStateType>& fe) {
  if (!fe) return "-";
  auto it = fe->find("cwd");
  return it == fe->end() || it->second.empty() ? "-" : it->second;
}

// The static line of "cr" and "reset": the command record carries the remote resolved from the
// request (with its state pointer and front-end state), the output is the given text.
errs::Result<std::shared_ptr<sstore::ModelUpdate>> addStaticLine(const ctx::Context& c, const std::string& cmdName,
                                                                 const resolvedIds& ids,
                                                                 const FeCommandPacketType& pk,
                                                                 std::string_view output) {
  // The command record, with its output, is made first because the line is then added for it. The
  // line carries the name with a slash: "reset" becomes "/reset".
  auto cmd = makeStaticCmd(c, cmdName, ids, pk.GetRawStr(), output);
  if (!cmd.ok()) return cmd.error();
  return addLineForCmd(c, "/" + cmdName, false, ids, *cmd, "", std::nullopt);
}

}  // namespace

CmdResult RemoteInstallCommand(const ctx::Context& c, const FeCommandPacketType& pk) {
  return startConnectionOp(c, pk, "remote install", [](const remote::SkiffProcPtr& p) { p->RunInstall(); });
}

CmdResult RemoteInstallCancelCommand(const ctx::Context& c, const FeCommandPacketType& pk) {
  return startConnectionOp(c, pk, "remote install cancel", [](const remote::SkiffProcPtr& p) { p->CancelInstall(); });
}

CmdResult RemoteConnectCommand(const ctx::Context& c, const FeCommandPacketType& pk) {
  return startConnectionOp(c, pk, "remote connect", [](const remote::SkiffProcPtr& p) { p->Launch(true); });
}

CmdResult RemoteDisconnectCommand(const ctx::Context& c, const FeCommandPacketType& pk) {
  // Read here and captured by value, since the task must not refer to the packet. Without the
  // argument the disconnect is not forced.
  bool force = resolveBool(kwarg(pk, "force"), false);
  return startConnectionOp(c, pk, "remote disconnect",
                           [force](const remote::SkiffProcPtr& p) { p->Disconnect(force); });
}

// Only picks the remote to show; nothing is started on the connection.
CmdResult RemoteShowCommand(const ctx::Context& c, const FeCommandPacketType& pk) {
  auto ids = resolveUiIds(c, pk, kSessScreenRemote);
  if (!ids.ok()) return {nullptr, ids.error()};
  return {consoleView(ids->Remote->RState.RemoteId), {}};
}

// Needs no session, screen or remote, so it resolves nothing and cannot fail; it just asks for the
// view of all remotes.
CmdResult RemoteShowAllCommand(const ctx::Context&, const FeCommandPacketType&) {
  auto view = std::make_shared<sstore::RemoteViewType>();
  view->RemoteShowAll = true;
  return {remoteViewUpdate(std::move(view)), {}};
}

// Bare "/remote" does nothing itself and always answers with an error that points to a subcommand.
CmdResult RemoteCommand(const ctx::Context&, const FeCommandPacketType&) {
  return {nullptr, errs::errorf("/remote requires a subcommand: %s", formatStrs({"show"}, "or", false))};
}

CmdResult RemoteArchiveCommand(const ctx::Context& c, const FeCommandPacketType& pk) {
  auto ids = resolveUiIds(c, pk, kSessScreenRemote);
  if (!ids.ok()) return {nullptr, ids.error()};
  const ResolvedRemote& rr = *ids->Remote;
  // Archiving comes before any change to the screens, so a refusal, for example because the remote
  // is connected, leaves them on their remote.
  if (auto e = remote::ArchiveRemote(c, rr.RState.RemoteId)) return {nullptr, errs::errorf("archiving remote: %v", e)};
  auto upd = std::make_shared<sstore::ModelUpdate>();
  upd->Info = infoMsg(errs::sprintf("remote [%s] archived", rr.DisplayName), 0);
  // Every screen that was on the archived remote goes back to the local remote, and only those.
  auto local = remote::GetLocalRemote();
  if (!local) return {nullptr, errs::errorf("cannot switch remote back to local: %w", errs::New("no local remote"))};
  // Only the remote id is set, which selects the plain local remote and no named instance of it.
  sstore::RemotePtrType localPtr{"", local->GetRemoteId(), ""};
  auto moved = sstore::MoveScreensOffRemote(c, rr.RState.RemoteId, localPtr);
  if (!moved.ok()) return {nullptr, errs::errorf("cannot switch remote back to local: %w", moved.error())};
  // The move returns only screen ids. Each screen is read again so that the answer carries it with
  // its new remote; one that is no longer found is left out.
  for (const auto& screenId : *moved) {
    auto screen = sstore::GetScreenById(c, screenId);
    if (!screen.ok()) return {nullptr, errs::errorf("cannot get updated screen: %w", screen.error())};
    if (*screen) upd->Screens.push_back(*screen);
  }
  return {upd, {}};
}

// With alias "web", canonical name "box" and instance "b" this gives "[web:b] (box)". Without the
// alias it is "[box:b]", and without an instance name as well "[box]". A null pointer gives
// "(invalid)".
std::string GetFullRemoteDisplayName(const sstore::RemotePtrType* rptr, const remote::RemoteRuntimeState& state) {
  if (rptr == nullptr) return "(invalid)";
  if (!state.RemoteAlias.empty()) {
    std::string alias = state.RemoteAlias;
    if (!rptr->Name.empty()) alias += ":" + rptr->Name;
    return errs::sprintf("[%s] (%s)", alias, state.RemoteCanonicalName);
  }
  if (!rptr->Name.empty()) return errs::sprintf("[%s:%s]", state.RemoteCanonicalName, rptr->Name);
  return errs::sprintf("[%s]", state.RemoteCanonicalName);
}

// Lists in two passes: first the instances stored for the screen, then the default state of the
// remotes that the first pass did not cover with a plain instance.
errs::Result<std::shared_ptr<sstore::ModelUpdate>> crShowCommand(const ctx::Context& c, std::string_view sessionId,
                                                                 std::string_view screenId) {
  auto ris = sstore::GetRIsForScreen(c, sessionId, screenId);
  if (!ris.ok()) return errs::errorf("cannot get remote instances: %w", ris.error());
  auto procs = remote::GetRemoteMap();
  std::string out;
  std::set<std::string> withPlainInstance;
  for (const auto& ri : *ris) {
    auto it = procs.find(ri->RemoteId);
    // An instance whose remote is not in the connection map has no record to take a name from, so
    // it is skipped.
    if (it == procs.end()) continue;
    std::string name = baseName(it->second->GetRemoteCopy());
    if (!ri->Name.empty()) name += ":" + ri->Name;
    // Only an instance without a name hides the default row. A remote that has just the named
    // instance "web:b" here is listed twice: as "web:b" and as "web" with "(default)".
    if (ri->Name.empty()) withPlainInstance.insert(ri->RemoteId);
    out += errs::sprintf("%-30s %-50s\n", name, cwdOf(ri->FeState));
  }
  for (const auto& [id, proc] : procs) {
    if (withPlainInstance.count(id) != 0) continue;
    auto fe = proc->GetDefaultFeState();
    // A remote without a current state has no folder to report and gets no row.
    if (!fe) continue;
    out += errs::sprintf("%-30s %-50s (default)\n", baseName(proc->GetRemoteCopy()), cwdOf(fe));
  }
  auto upd = std::make_shared<sstore::ModelUpdate>();
  upd->Info = std::make_shared<sstore::InfoMsgType>();
  upd->Info->InfoLines = splitLinesForInfo(out);
  return upd;
}

CmdResult CrCommand(const ctx::Context& c, const FeCommandPacketType& pk) {
  const std::string cmdName = GetCmdStr(pk);
  // R_Remote is not asked for: the remote to switch to comes from the argument and is resolved
  // separately below.
  auto ids = resolveUiIds(c, pk, R_Session | R_Screen);
  if (!ids.ok()) return {nullptr, errs::errorf("/%s error: %w", cmdName, ids.error())};
  const std::string arg = firstArg(pk);
  // Without an argument the command only lists and changes nothing.
  if (arg.empty()) {
    auto upd = crShowCommand(c, ids->SessionId, ids->ScreenId);
    if (!upd.ok()) return {nullptr, upd.error()};
    return {*upd, {}};
  }
  auto ref = resolveRemote(c, arg, ids->SessionId, ids->ScreenId);
  if (!ref.ok()) return {nullptr, ref.error()};
  // The reference's instance name is stored as typed: check it before the screen keeps it.
  if (auto e = ref->Ptr->Validate()) return {nullptr, errs::errorf("/%s error: %w", cmdName, e)};
  // Tested before the update, so a refused switch leaves the screen on the remote it had.
  if (ref->State->Archived) {
    return {nullptr, errs::errorf("/%s error: remote %q cannot switch to archived remote", cmdName, arg)};
  }
  if (auto e = sstore::UpdateCurRemote(c, ids->ScreenId, *ref->Ptr)) {
    return {nullptr, errs::errorf("/%s error: cannot update curremote: %w", cmdName, e)};
  }
  // With "nohist" the switch adds no line to the screen. The screen is read after the update, so
  // the answer carries the new remote.
  if (resolveBool(kwarg(pk, "nohist"), false)) {
    auto screen = sstore::GetScreenById(c, ids->ScreenId);
    if (!screen.ok()) return {nullptr, errs::errorf("/%s error: cannot resolve screen for update: %w", cmdName, screen.error())};
    auto upd = std::make_shared<sstore::ModelUpdate>();
    if (*screen) upd->Screens.push_back(*screen);
    upd->Interactive = pk.Interactive;
    return {upd, {}};
  }
  std::string output = errs::sprintf("connected to %s", GetFullRemoteDisplayName(ref->Ptr.get(), *ref->State));
  // ids was resolved before the switch and is passed on unchanged; the new remote is named by the
  // output text.
  auto upd = addStaticLine(c, cmdName, *ids, pk, output);
  if (!upd.ok()) return {nullptr, upd.error()};
  (*upd)->Interactive = pk.Interactive;
  return {*upd, {}};
}

// Unlike connect or install, this waits for the remote inside the request and under its context,
// because the new state is needed for the answer. It is stored first and the line added
// afterwards, so "reset remote state" appears only when both the remote and the store succeeded.
CmdResult RemoteResetCommand(const ctx::Context& c, const FeCommandPacketType& pk) {
  auto ids = resolveUiIds(c, pk, kSessScreenRemote);
  if (!ids.ok()) return {nullptr, ids.error()};
  auto initPk = ids->Remote->Skiff->ReInit(c);
  if (!initPk.ok()) return {nullptr, initPk.error()};
  // Both the packet and its state may be null, and the copy below dereferences both.
  if (!*initPk || !(*initPk)->State) return {nullptr, errs::New("invalid initpk received from remote (no remote state)")};
  // A copy: the store fills in its hash, and the connection may hold the packet's state.
  packet::ShellState state = *(*initPk)->State;
  auto feState = sstore::FeStateFromShellState(&state);
  // The state is stored for this session and screen under the resolved remote pointer. If no
  // front-end state can be derived from the shell state, an empty one is stored. The returned ri
  // is the instance that the session update sends to the front end.
  auto [ri, err] = sstore::UpdateRemoteState(c, ids->SessionId, ids->ScreenId, ids->Remote->RemotePtr,
                                             feState.value_or(sstore::FeStateType{}), &state, nullptr);
  if (err) return {nullptr, err};
  auto upd = addStaticLine(c, "reset", *ids, pk, "reset remote state");
  if (!upd.ok()) return {nullptr, upd.error()};
  (*upd)->Interactive = pk.Interactive;
  (*upd)->Sessions = sstore::MakeSessionsUpdateForRemote(ids->SessionId, ri);
  return {*upd, {}};
}

}  // namespace cmdrunner
