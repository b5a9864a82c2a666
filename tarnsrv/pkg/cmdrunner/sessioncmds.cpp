// Session commands: switch, open, purge, archive, show, list and rename sessions, and the
// shared-session command that is left only to count its click.

#include "platform/log/log.h"
#include "tarnsrv/pkg/cmdrunner/cmdrunner.h"
#include "tarnsrv/pkg/cmdrunner/answers.h"
#include "tarnsrv/pkg/cmdrunner/sessioncmds.h"
#include "tarnsrv/pkg/cmdrunner/resolve.h"
#include "tarnsrv/pkg/cmdrunner/screencmds.h"
#include "tarnsrv/pkg/sstore/client.h"
#include "tarnsrv/pkg/sstore/fileops.h"
#include "tarnsrv/pkg/sstore/screens.h"
#include "tarnsrv/pkg/sstore/sessions.h"

namespace cmdrunner {

namespace {

// The session an argument names; no argument gives the resolved one. prefix starts the messages.
errs::Result<std::string> sessionFromArgOrCur(const ctx::Context& c, const FeCommandPacketType& pk,
                                             std::string_view prefix) {
  // The 0 demands no particular id, so a missing session comes back as an empty id, not an error.
  // The check at the end catches that when no argument has replaced it.
  auto ids = resolveUiIds(c, pk, 0);
  if (!ids.ok()) return ids.error();
  std::string sessionId = ids->SessionId;
  // An empty first argument counts as absent. That lets a caller give a second argument and still
  // mean the current session.
  if (!pk.Args.empty() && !pk.Args[0].empty()) {
    const std::string& arg = pk.Args[0];
    auto item = resolveSession(c, arg, ids->SessionId);
    if (!item.ok()) return errs::errorf("%s error resolving session %q: %w", prefix, arg, item.error());
    // The lookup has three outcomes: an error, a success holding nothing, and an item. The empty
    // success must be caught before the dereference below.
    if (!*item) return errs::errorf("%s session %q not found", prefix, arg);
    sessionId = (*item)->Id;
  }
  if (sessionId.empty()) return errs::errorf("%s no sessionid found", prefix);
  return sessionId;
}

}  // namespace

// Resolves the argument relative to the current session, so "+" steps to the next open one and
// wraps from the last to the first. The switch is stored before the update is built, so the client
// isn't told of a switch that failed.
CmdResult SessionCommand(const ctx::Context& c, const FeCommandPacketType& pk) {
  auto ids = resolveUiIds(c, pk, 0);
  if (!ids.ok()) return {nullptr, ids.error()};
  std::string arg = firstArg(pk);
  if (arg.empty()) return {nullptr, errs::New("usage /session [name|id|pos], no param specified")};
  auto item = resolveSession(c, arg, ids->SessionId);
  if (!item.ok()) return {nullptr, item.error()};
  // With no session at all nothing can be named; switching to nothing would leave the client lost.
  if (!*item) return {nullptr, errs::errorf("/session session %q not found", arg)};
  if (auto e = sstore::SetActiveSessionId(c, (*item)->Id)) return {nullptr, e};
  auto upd = std::make_shared<sstore::ModelUpdate>();
  upd->ActiveSessionId = (*item)->Id;
  upd->Info = infoMsg(errs::sprintf("switched to session %q", (*item)->Name), 2000);
  return {upd, {}};
}

// A given name is validated before anything is inserted. An empty one skips the check and leaves
// the choice to the store, which yields names such as "workspace-2". A name already taken gets a
// number: a second "work" becomes "work-2".
CmdResult SessionOpenCommand(const ctx::Context& c, const FeCommandPacketType& pk) {
  bool activate = resolveBool(kwarg(pk, "activate"), true);
  std::string name = kwarg(pk, "name");
  if (!name.empty()) {
    if (auto e = validateName(name, "session")) return {nullptr, e};
  }
  auto upd = sstore::InsertSessionWithName(c, name, activate);
  if (!upd.ok()) return {nullptr, upd.error()};
  return {*upd, {}};
}

// Order matters here: collect the running commands, purge, then hang up. After the purge the
// screens can no longer be listed, so the commands must be in hand before it.
CmdResult SessionDeleteCommand(const ctx::Context& c, const FeCommandPacketType& pk) {
  auto sessionId = sessionFromArgOrCur(c, pk, "/session:purge");
  if (!sessionId.ok()) return {nullptr, sessionId.error()};
  // What still runs on the session's screens is ended once their rows are gone, as when a
  // screen is purged: nothing runs on without its line.
  std::vector<std::shared_ptr<sstore::CmdType>> running;
  if (auto screens = sstore::GetSessionScreens(c, *sessionId); screens.ok()) {
    for (const auto& scr : *screens) {
      // The null line list means the whole screen, not selected lines.
      auto cmds = runningCmds(c, scr->ScreenId, nullptr);
      running.insert(running.end(), cmds.begin(), cmds.end());
    }
  } else {
    // A failed listing is logged and doesn't stop the purge; there is then nothing collected to
    // hang up.
    tlog::Printf("error getting screens of session %s: %v\n", *sessionId, screens.error());
  }
  auto upd = sstore::PurgeSession(c, *sessionId, true);
  if (!upd.ok()) return {nullptr, errs::errorf("cannot delete session: %v", upd.error())};
  // Reached after a successful purge, so one that fails leaves the session's commands running
  // along with their rows.
  hangupCmds(c, running);
  return {*upd, {}};
}

// Archives unless the second argument is exactly "0" or "false"; "no" or "FALSE" still archives.
// The arguments "" and "0" un-archive the current session, since the empty first one falls back to
// it.
CmdResult SessionArchiveCommand(const ctx::Context& c, const FeCommandPacketType& pk) {
  auto sessionId = sessionFromArgOrCur(c, pk, "/session:archive");
  if (!sessionId.ok()) return {nullptr, sessionId.error()};
  if (pk.Args.size() >= 2 && (pk.Args[1] == "0" || pk.Args[1] == "false")) {
    // Un-archiving doesn't switch by default, unlike opening a session, where activate defaults to
    // true.
    bool activate = resolveBool(kwarg(pk, "activate"), false);
    auto upd = sstore::UnArchiveSession(c, *sessionId, activate);
    if (!upd.ok()) return {nullptr, errs::errorf("cannot un-archive session: %v", upd.error())};
    (*upd)->Info = infoMsg("session un-archived", 0);
    return {*upd, {}};
  }
  auto upd = sstore::ArchiveSession(c, *sessionId);
  if (!upd.ok()) return {nullptr, errs::errorf("cannot archive session: %v", upd.error())};
  (*upd)->Info = infoMsg("session archived", 0);
  return {*upd, {}};
}

// Builds the report as text, one padded label and value per row, and hands it to infoReportAnswer.
// Rows that don't apply, such as a zero index or the archive time of an open session, are left
// out, so later rows have no fixed place.
CmdResult SessionShowCommand(const ctx::Context& c, const FeCommandPacketType& pk) {
  auto ids = resolveUiIds(c, pk, R_Session);
  if (!ids.ok()) return {nullptr, ids.error()};
  auto session = sstore::GetSessionById(c, ids->SessionId);
  if (!session.ok()) return {nullptr, errs::errorf("cannot get session: %w", session.error())};
  if (!*session) return {nullptr, errs::New("session not found")};
  const auto& s = **session;
  std::string out;
  out += errs::sprintf("  %-15s %s\n", "sessionid", s.SessionId);
  out += errs::sprintf("  %-15s %s\n", "name", s.Name);
  if (s.SessionIdx != 0) out += errs::sprintf("  %-15s %d\n", "index", s.SessionIdx);
  if (s.Archived) {
    out += errs::sprintf("  %-15s %s\n", "archived", "true");
    out += errs::sprintf("  %-15s %s\n", "archivedts", formatLocalTs(s.ArchivedTs));
  }
  auto stats = sstore::GetSessionStats(c, s.SessionId);
  // Missing statistics fail the whole report, whereas the folder sizes further down are added as
  // far as they can be read.
  if (!stats.ok()) return {nullptr, errs::errorf("error getting session stats: %w", stats.error())};
  std::string archived;
  // Archived screens are shown beside the main count, as in "1 (1 archived)".
  if (stats->NumArchivedScreens > 0) archived = errs::sprintf(" (%d archived)", stats->NumArchivedScreens);
  out += errs::sprintf("  %-15s %d%s\n", "screens", stats->NumScreens, archived);
  out += errs::sprintf("  %-15s %d\n", "lines", stats->NumLines);
  out += errs::sprintf("  %-15s %d\n", "cmds", stats->NumCmds);
  // The output files live in the screens' folders, not in the session's: count those too.
  int64_t totalSize = stats->DiskStats.TotalSize;
  // If the screens can't be listed, the total stays at the size from the session statistics and
  // the report still goes out.
  if (auto screens = sstore::GetSessionScreens(c, s.SessionId); screens.ok()) {
    for (const auto& scr : *screens) {
      auto dir = vnbase::ScreenDirPath(scr->ScreenId);  // measuring makes no folder
      if (!dir.ok()) continue;
      auto [size, err] = sstore::directorySize(*dir);
      // A folder that can't be measured is skipped, so the size shown may be too low.
      if (!err) totalSize += size.TotalSize;
    }
  }
  // These are decimal megabytes: 1500000 bytes print as "1.50M".
  out += errs::sprintf("  %-15s %0.2fM\n", "disksize", static_cast<double>(totalSize) / 1000000.0);
  out += errs::sprintf("  %-15s %s\n", "disk-location", stats->DiskStats.Location);
  return infoReportAnswer("session info", out);
}

// Archived sessions are listed too, marked as such by listingRow.
CmdResult SessionShowAllCommand(const ctx::Context& c, const FeCommandPacketType&) {
  auto sessions = sstore::GetBareSessions(c);
  if (!sessions.ok()) return {nullptr, errs::errorf("error retrieving sessions: %v", sessions.error())};
  std::string out;
  for (const auto& s : *sessions) out += listingRow(s->Name, s->Archived, s->SessionId, s->SessionIdx);
  return infoReportAnswer("all sessions", out);
}

// Validates and stores the name, then reads the session back so the update carries the stored row.
// varsUpdated records what really changed and feeds the message.
CmdResult SessionSetCommand(const ctx::Context& c, const FeCommandPacketType& pk) {
  auto ids = resolveUiIds(c, pk, R_Session);
  if (!ids.ok()) return {nullptr, ids.error()};
  std::vector<std::string> varsUpdated;
  std::string name = kwarg(pk, "name");
  if (!name.empty()) {
    if (auto e = validateName(name, "session")) return {nullptr, e};
    if (auto e = sstore::SetSessionName(c, ids->SessionId, name)) {
      return {nullptr, errs::errorf("setting session name: %v", e)};
    }
    varsUpdated.push_back("name");
  }
  // "pos" is read but moves nothing: no stored operation changes a session's position.
  if (varsUpdated.empty()) {
    return {nullptr, errs::errorf("/session:set no updates, can set %s", formatStrs({"name", "pos"}, "or", false))};
  }
  auto session = sstore::GetBareSessionById(c, ids->SessionId);
  if (!session.ok()) return {nullptr, session.error()};
  auto upd = std::make_shared<sstore::ModelUpdate>();
  // The row can be missing when read back; the update then holds the message alone.
  if (*session) upd->Sessions.push_back(*session);
  upd->Info = infoMsg(errs::sprintf("session updated %s", formatStrs(varsUpdated, "and", false)), 2000);
  return {upd, {}};
}

// Adds one to the click count, then returns an error whatever happened. A failed count is only
// logged, so the user sees the same answer.
CmdResult SessionOpenSharedCommand(const ctx::Context& c, const FeCommandPacketType&) {
  sstore::ActivityUpdate act;
  act.ClickShared = 1;
  if (auto e = sstore::UpdateCurrentActivity(c, act)) tlog::Printf("error updating click-shared: %v\n", e);
  return {nullptr, errs::New("shared sessions are not available in this version of pindle (stay tuned)")};
}

}  // namespace cmdrunner
