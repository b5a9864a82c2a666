// Screen commands: switch, open, archive, purge, edit and list screens, clear a screen's lines,
// tell running commands a new width, and the web-share command that is left only to refuse.

#include <algorithm>

#include "platform/log/log.h"
#include "tarnsrv/pkg/cmdrunner/cmdrunner.h"
#include "tarnsrv/pkg/cmdrunner/answers.h"
#include "tarnsrv/pkg/cmdrunner/screencmds.h"
#include "tarnsrv/pkg/cmdrunner/resolve.h"
#include "tarnsrv/pkg/cmdrunner/runcmd.h"
#include "tarnsrv/pkg/remote/remote.h"
#include "tarnsrv/pkg/sstore/cmds.h"
#include "tarnsrv/pkg/sstore/lines.h"
#include "tarnsrv/pkg/sstore/screens.h"
#include "tarnsrv/pkg/sstore/states.h"
#include "platform/utf8/utf8.h"

namespace cmdrunner {

// The limit counts bytes of UTF-8, not characters, because validateTabIcon compares it with the
// string's size. Twelve four-byte code points take 48 bytes and pass; thirteen take 52 and are
// refused.
inline constexpr size_t MaxTabIconLen = 50;

// Gives the running commands of one screen, optionally narrowed to certain lines. A null lineIds
// means no filter, while a list that is present but empty matches nothing. Callers that delete
// lines must call this first, since the lookup goes by what is stored at that moment.
std::vector<std::shared_ptr<sstore::CmdType>> runningCmds(const ctx::Context& c, std::string_view screenId,
                                                          const std::vector<std::string>* lineIds) {
  std::vector<std::shared_ptr<sstore::CmdType>> out;
  auto cmds = sstore::GetRunningScreenCmds(c, screenId);
  // A failed lookup is only logged and gives an empty list, so to the caller it looks the same as
  // a screen with nothing running.
  if (!cmds.ok()) {
    tlog::Printf("error getting running commands: %v\n", cmds.error());
    return out;
  }
  for (const auto& cmd : *cmds) {
    if (lineIds && std::find(lineIds->begin(), lineIds->end(), cmd->LineId) == lineIds->end()) continue;
    out.push_back(cmd);
  }
  return out;
}

// Hangs up each command in two independent steps: signal its process through the remote, then mark
// its row. Failures are logged and never returned, so one command that cannot be reached does not
// keep the rest from being handled. The shared pointers keep the command records usable here even
// after a purge has removed their rows.
void hangupCmds(const ctx::Context& c, const std::vector<std::shared_ptr<sstore::CmdType>>& cmds) {
  for (const auto& cmd : cmds) {
    auto ck = base::MakeCommandKey(cmd->ScreenId, cmd->LineId);
    // When the remote is not found, only the signal is skipped; the row is still marked below.
    if (auto proc = remote::GetRemoteById(cmd->Remote.RemoteId)) {
      auto pk = std::make_shared<packet::SpecialInputPacketType>();
      pk->CK = ck;
      pk->SigName = "SIGHUP";
      // The agent makes sure it ends: a hang-up alone can be caught or lost.
      pk->HangUp = true;
      // A remote that is not connected has nothing left running to end.
      if (auto e = proc->SendSpecialInput(pk)) tlog::Printf("cannot send hangup to %s: %v\n", ck, e);
    }
    // The row may be gone with its line already; then there is nothing to mark.
    auto r = sstore::HangupCmd(c, ck);
    if (!r.ok()) tlog::Printf("error marking %s hung up: %v\n", ck, r.error());
  }
}

namespace {

// The screen named by the first argument, or the current one.
errs::Result<std::string> screenFromArgOrCur(const ctx::Context& c, const FeCommandPacketType& pk,
                                             const resolvedIds& ids, std::string_view prefix) {
  // An empty first argument counts the same as a missing one, so both fall back to the current
  // screen.
  std::string screenId = ids.ScreenId;
  if (!pk.Args.empty() && !pk.Args[0].empty()) {
    auto item = resolveSessionScreen(c, ids.SessionId, pk.Args[0], ids.ScreenId);
    if (!item.ok()) return errs::errorf("%s cannot resolve screen arg: %v", prefix, item.error());
    // A session without any screen row names nothing: refuse rather than act on no screen.
    if (!*item) return errs::errorf("%s cannot resolve screen arg: screen %q not found", prefix, pk.Args[0]);
    screenId = (*item)->Id;
  }
  // The callers ask resolveUiIds for the session only, so without an argument the current screen
  // id can still be empty at this point.
  if (screenId.empty()) return errs::errorf("%s no active screen or screen arg passed", prefix);
  return screenId;
}

// Bounded like the screen's other text settings.
errs::Error validateTabIcon(std::string_view icon) {
  if (icon.size() > MaxTabIconLen) return errs::errorf("tab icon too long, max length is %d", MaxTabIconLen);
  // Walks the icon by code point rather than by byte, since a multi-byte character must be judged
  // whole. The index moves by the length the decoder reports, and that length starts at 1 so the
  // loop moves on even if the decoder leaves it unset.
  for (size_t i = 0; i < icon.size();) {
    size_t len = 1;
    int32_t r = utf8::decode_rune(icon, i, &len);
    // A negative value from the decoder is treated as invalid text. The message quotes just the
    // bytes of the offending character, not the whole icon.
    if (r < 0 || !isPrintableRune(r)) return errs::errorf("invalid character %q in tab icon", icon.substr(i, len));
    i += len;
  }
  return {};
}

}  // namespace

// The argument is looked up within the current session, with the current screen passed along as
// the reference point. An error and an empty result are separate outcomes of that lookup, and both
// return before the switch, so a bad name leaves the active screen as it was.
CmdResult ScreenCommand(const ctx::Context& c, const FeCommandPacketType& pk) {
  auto ids = resolveUiIds(c, pk, R_Session);
  if (!ids.ok()) return {nullptr, errs::errorf("/screen cannot switch to screen: %w", ids.error())};
  std::string arg = firstArg(pk);
  if (arg.empty()) return {nullptr, errs::New("usage /screen [screen-name|screen-index|screen-id], no param specified")};
  auto item = resolveSessionScreen(c, ids->SessionId, arg, ids->ScreenId);
  if (!item.ok()) return {nullptr, item.error()};
  if (!*item) return {nullptr, errs::errorf("/screen screen %q not found", arg)};
  auto upd = sstore::SwitchScreenById(c, ids->SessionId, (*item)->Id);
  if (!upd.ok()) return {nullptr, upd.error()};
  return {*upd, {}};
}

CmdResult ScreenOpenCommand(const ctx::Context& c, const FeCommandPacketType& pk) {
  auto ids = resolveUiIds(c, pk, R_Session);
  if (!ids.ok()) return {nullptr, errs::errorf("/screen:open cannot open screen: %w", ids.error())};
  // The new screen becomes the active one unless the caller says otherwise.
  bool activate = resolveBool(kwarg(pk, "activate"), true);
  std::string name = kwarg(pk, "name");
  // A name is optional: an empty one skips validation and goes to InsertScreen as it is, while a
  // given one must pass before anything is created.
  if (!name.empty()) {
    if (auto e = validateName(name, "screen")) return {nullptr, e};
  }
  auto upd = sstore::InsertScreen(c, ids->SessionId, name, sstore::ScreenCreateOpts{}, activate);
  if (!upd.ok()) return {nullptr, upd.error()};
  return {*upd, {}};
}

CmdResult ScreenArchiveCommand(const ctx::Context& c, const FeCommandPacketType& pk) {
  auto ids = resolveUiIds(c, pk, R_Session);
  if (!ids.ok()) return {nullptr, errs::errorf("/screen:archive cannot archive screen: %w", ids.error())};
  auto screenId = screenFromArgOrCur(c, pk, *ids, "/screen:archive");
  if (!screenId.ok()) return {nullptr, screenId.error()};
  // Only the exact texts "0" and "false" in second place un-archive. Anything else there, such as
  // "no" or "False", archives the screen just as a missing argument does. Because the position
  // matters, un-archiving the current screen needs an empty first argument ahead of the "0".
  if (pk.Args.size() >= 2 && (pk.Args[1] == "0" || pk.Args[1] == "false")) {
    tlog::Printf("unarchive screen %s\n", *screenId);
    if (auto e = sstore::UnArchiveScreen(c, ids->SessionId, *screenId)) {
      return {nullptr, errs::errorf("/screen:archive cannot un-archive screen: %v", e)};
    }
    // UnArchiveScreen reports only an error, so the row is read again to have something to show
    // the client. ArchiveScreen below hands back its own update and needs no second read.
    auto screen = sstore::GetScreenById(c, *screenId);
    if (!screen.ok()) return {nullptr, errs::errorf("/screen:archive cannot get updated screen obj: %v", screen.error())};
    auto upd = std::make_shared<sstore::ModelUpdate>();
    if (*screen) upd->Screens.push_back(*screen);
    return {upd, {}};
  }
  auto upd = sstore::ArchiveScreen(c, ids->SessionId, *screenId);
  if (!upd.ok()) return {nullptr, upd.error()};
  return {*upd, {}};
}

CmdResult ScreenPurgeCommand(const ctx::Context& c, const FeCommandPacketType& pk) {
  auto ids = resolveUiIds(c, pk, R_Session);
  if (!ids.ok()) return {nullptr, errs::errorf("/screen:purge cannot purge screen: %w", ids.error())};
  auto screenId = screenFromArgOrCur(c, pk, *ids, "/screen:purge");
  if (!screenId.ok()) return {nullptr, screenId.error()};
  // What still runs is ended once its rows are gone for good, so nothing runs on without a line
  // and no stateful command keeps its remote locked.
  auto running = runningCmds(c, *screenId, nullptr);
  auto upd = sstore::PurgeScreen(c, *screenId, false);
  // A failed purge returns before the hang-up, so the commands are not ended while their screen is
  // still there.
  if (!upd.ok()) return {nullptr, upd.error()};
  hangupCmds(c, running);
  return {*upd, {}};
}

// Each setting is checked and collected in edit first, and a single UpdateScreen call at the end
// writes them all. One bad value therefore rejects the whole command: a valid name together with
// focus=other stores neither. An empty value counts as not given, so this command cannot blank a
// setting.
CmdResult ScreenSetCommand(const ctx::Context& c, const FeCommandPacketType& pk) {
  auto ids = resolveUiIds(c, pk, R_Session | R_Screen);
  if (!ids.ok()) return {nullptr, ids.error()};
  // Kept apart from edit because the two can differ: "pos" is listed here for the confirmation but
  // adds nothing to write.
  std::vector<std::string> varsUpdated;
  sstore::EditMap edit;
  if (std::string v = kwarg(pk, "name"); !v.empty()) {
    if (auto e = validateName(v, "screen")) return {nullptr, e};
    edit[sstore::ScreenField_Name] = sqldb::Value(v);
    varsUpdated.push_back("name");
  }
  if (std::string v = kwarg(pk, "sharename"); !v.empty()) {
    if (auto e = validateShareName(v)) return {nullptr, e};
    edit[sstore::ScreenField_ShareName] = sqldb::Value(v);
    varsUpdated.push_back("sharename");
  }
  if (std::string v = kwarg(pk, "tabcolor"); !v.empty()) {
    if (auto e = validateColor(v, "screen tabcolor")) return {nullptr, e};
    edit[sstore::ScreenField_TabColor] = sqldb::Value(v);
    varsUpdated.push_back("tabcolor");
  }
  if (std::string v = kwarg(pk, "tabicon"); !v.empty()) {
    if (auto e = validateTabIcon(v)) return {nullptr, e};
    edit[sstore::ScreenField_TabIcon] = sqldb::Value(v);
    varsUpdated.push_back("tabicon");
  }
  // "pos" is accepted and confirmed; no stored setting holds a screen's position.
  if (!kwarg(pk, "pos").empty()) varsUpdated.push_back("pos");
  if (std::string v = kwarg(pk, "focus"); !v.empty()) {
    if (v != "input" && v != "cmd") {
      return {nullptr, errs::errorf("/screen:set invalid focus argument %q, must be %s", v,
                                    formatStrs({"input", "cmd"}, "or", false))};
    }
    edit[sstore::ScreenField_Focus] = sqldb::Value(v);
    varsUpdated.push_back("focus");
  }
  if (std::string v = kwarg(pk, "line"); !v.empty()) {
    auto screen = sstore::GetScreenById(c, ids->ScreenId);
    if (!screen.ok()) return {nullptr, errs::errorf("/screen:set cannot get screen: %v", screen.error())};
    if (!*screen) return {nullptr, errs::New("/screen:set cannot get screen: screen not found")};
    // A selected line of zero or less means there is no selection and is passed on as an empty
    // string; 7 becomes "7". resolveLine takes this as the current line when it reads the
    // argument.
    std::string cur = (*screen)->SelectedLine > 0 ? std::to_string((*screen)->SelectedLine) : "";
    auto line = resolveLine(c, ids->SessionId, ids->ScreenId, v, cur);
    if (!line.ok()) return {nullptr, errs::errorf("/screen:set error resolving line: %v", line.error())};
    if (!*line) return {nullptr, errs::errorf("/screen:set could not resolve line %q", v)};
    // The screen stores the line's number, not its id.
    edit[sstore::ScreenField_SelectedLine] = sqldb::Value(int64_t{(*line)->Num});
    varsUpdated.push_back("line");
  }
  if (std::string v = kwarg(pk, "anchor"); !v.empty()) {
    std::string lineStr, offStr;
    if (!re2::RE2::FullMatch(v, screenAnchorRe(), &lineStr, &offStr)) {
      return {nullptr, errs::New("/screen:set invalid anchor argument (must be [line] or [line]:[offset])")};
    }
    // Digits beyond 64 bits hold at the bound rather than wrap.
    bool ok = true;
    int64_t anchorLine = parseInt64Saturating(lineStr, &ok);
    int64_t anchorOffset = offStr.empty() ? 0 : parseInt64Saturating(offStr, &ok);
    // Unlike "line", the anchor is stored by number as given, with no lookup of the line it names.
    edit[sstore::ScreenField_AnchorLine] = sqldb::Value(anchorLine);
    edit[sstore::ScreenField_AnchorOffset] = sqldb::Value(anchorOffset);
    varsUpdated.push_back("anchor");
  }
  // Tests the list of names rather than edit, so that "pos" alone is still confirmed and not
  // answered with the usage error.
  if (varsUpdated.empty()) {
    return {nullptr,
            errs::errorf("/screen:set no updates, can set %s",
                         formatStrs({"name", "pos", "tabcolor", "tabicon", "focus", "anchor", "line", "sharename"},
                                    "or", false))};
  }
  auto screen = sstore::UpdateScreen(c, ids->ScreenId, edit);
  if (!screen.ok()) return {nullptr, errs::errorf("error updating screen: %v", screen.error())};
  // A change of the anchor alone is stored but answered with neither an update nor a message.
  // Together with any other setting, the full answer below is sent.
  if (varsUpdated.size() == 1 && varsUpdated[0] == "anchor") return {nullptr, {}};
  auto upd = std::make_shared<sstore::ModelUpdate>();
  if (*screen) upd->Screens.push_back(*screen);
  upd->Info = infoMsg(errs::sprintf("screen updated %s", formatStrs(varsUpdated, "and", false)), 2000);
  return {upd, {}};
}

// Reads without changing anything and builds one text row per screen, in the order the store
// returns them. A session with no screens gives a report with an empty body.
CmdResult ScreenShowAllCommand(const ctx::Context& c, const FeCommandPacketType& pk) {
  auto ids = resolveUiIds(c, pk, R_Session);
  if (!ids.ok()) return {nullptr, ids.error()};
  auto screens = sstore::GetSessionScreens(c, ids->SessionId);
  if (!screens.ok()) return {nullptr, errs::errorf("/screen:showall error getting screen list: %v", screens.error())};
  std::string out;
  for (const auto& s : *screens) out += listingRow(s->Name, s->Archived, s->ScreenId, s->ScreenIdx);
  return infoReportAnswer("all screens for session", out);
}

CmdResult ScreenResetCommand(const ctx::Context& c, const FeCommandPacketType& pk) {
  auto ids = resolveUiIds(c, pk, R_Session | R_Screen | R_Remote);
  if (!ids.ok()) return {nullptr, ids.error()};
  // Looked up before anything is reset, so a missing local remote leaves the screen untouched.
  auto local = remote::GetLocalRemote();
  if (!local) return {nullptr, errs::New("error getting local remote (not found)")};
  auto markers = sstore::ScreenReset(c, ids->ScreenId);
  if (!markers.ok()) return {nullptr, errs::errorf("error resetting screen: %v", markers.error())};
  // Only the remote's id is set; the other fields keep their defaults.
  sstore::RemotePtrType localPtr;
  localPtr.RemoteId = local->GetRemoteId();
  if (auto e = sstore::UpdateCurRemote(c, ids->ScreenId, localPtr)) {
    return {nullptr, errs::errorf("cannot reset screen remote back to local: %w", e)};
  }
  // The line's command carries the remote the screen had before the reset, with its state.
  auto cmd = makeStaticCmd(c, "screen:reset", *ids, pk.GetRawStr(), "reset screen state (all remote state reset)");
  if (!cmd.ok()) return {nullptr, cmd.error()};
  auto upd = addLineForCmd(c, "/screen:reset", false, *ids, *cmd, "", std::nullopt);
  if (!upd.ok()) return {nullptr, upd.error()};
  (*upd)->Interactive = pk.Interactive;
  // A partial session object: just the id and the remote entries that ScreenReset returned, so the
  // client can update its remote state along with the new line. The entries are moved out, so
  // markers must not be read after this.
  auto sess = std::make_shared<sstore::SessionType>();
  sess->SessionId = ids->SessionId;
  sess->Remotes = std::move(*markers);
  (*upd)->Sessions = {sess};
  return {*upd, {}};
}

CmdResult ScreenWebShareCommand(const ctx::Context&, const FeCommandPacketType&) {
  return {nullptr, errs::New("websharing is no longer available")};
}

// Archives the screen's lines by default and deletes them only with purge. The two paths also
// differ for running commands: archiving leaves them alone, while purging hangs them up.
CmdResult ClearCommand(const ctx::Context& c, const FeCommandPacketType& pk) {
  auto ids = resolveUiIds(c, pk, R_Session | R_Screen);
  if (!ids.ok()) return {nullptr, ids.error()};
  // Deleting every line cannot be undone: only a plain true counts, never a typo.
  if (resolveStrictTrue(kwarg(pk, "purge"))) {
    // Collected before the purge, because afterwards the lines these commands belong to are gone.
    auto running = runningCmds(c, ids->ScreenId, nullptr);
    auto upd = sstore::PurgeScreenLines(c, ids->ScreenId);
    if (!upd.ok()) return {nullptr, errs::errorf("clearing screen: %v", upd.error())};
    // Running commands lose their lines: end them so none runs on without one.
    hangupCmds(c, running);
    (*upd)->Info = infoMsg("screen cleared (all lines purged)", 2000);
    return {*upd, {}};
  }
  auto upd = sstore::ArchiveScreenLines(c, ids->ScreenId);
  if (!upd.ok()) return {nullptr, errs::errorf("clearing screen: %v", upd.error())};
  (*upd)->Info = infoMsg("screen cleared", 2000);
  return {*upd, {}};
}

// Sends the new size to the remote first and stores the width only once the send has succeeded. On
// failure the stored width stays old, which is what makes ScreenResizeCommand pick this command
// again next time. The cmd passed in is not changed.
errs::Error resizeRunningCommand(const ctx::Context& c, const sstore::CmdType& cmd, int64_t newCols) {
  auto pk = std::make_shared<packet::SpecialInputPacketType>();
  pk->CK = base::MakeCommandKey(cmd.ScreenId, cmd.LineId);
  // WinSize has to hold a value before its fields can be set through it.
  pk->WinSize = packet::WinSize{};
  // The packet carries a whole window size, so the stored row count is sent along unchanged.
  pk->WinSize->Rows = cmd.TermOpts.Rows;
  pk->WinSize->Cols = newCols;
  auto proc = remote::GetRemoteById(cmd.Remote.RemoteId);
  if (!proc) return errs::New("cannot resize, cmd remote not found");
  if (auto e = proc->SendSpecialInput(pk)) return e;
  // Works on a copy so that the other terminal options are written back as they were, with only
  // the width replaced.
  sstore::TermOpts opts = cmd.TermOpts;
  opts.Cols = newCols;
  return sstore::UpdateCmdTermOpts(c, cmd.ScreenId, cmd.LineId, opts);
}

CmdResult ScreenResizeCommand(const ctx::Context& c, const FeCommandPacketType& pk) {
  auto ids = resolveUiIds(c, pk, R_Session | R_Screen);
  if (!ids.ok()) return {nullptr, ids.error()};
  std::string colsStr = kwarg(pk, "cols");
  if (colsStr.empty()) return {nullptr, errs::New("/screen:resize requires a numeric 'cols' argument")};
  auto cols = parseInt64(colsStr);
  if (!cols.ok()) return {nullptr, errs::errorf("/screen:resize requires a numeric 'cols' argument: %v", cols.error())};
  if (*cols <= 0) return {nullptr, errs::New("/screen:resize invalid zero/negative 'cols' argument")};
  // Zero and negative widths were refused above, but other extreme values are pulled into range: 5
  // becomes 10, 5000 becomes 1024, and 120 stays as it is.
  int64_t newCols = std::clamp<int64_t>(*cols, 10, 1024);
  auto cmds = sstore::GetRunningScreenCmds(c, ids->ScreenId);
  if (!cmds.ok()) return {nullptr, errs::errorf("/screen:resize cannot get running commands: %v", cmds.error())};
  for (const auto& cmd : *cmds) {
    // Compared with the clamped width, so repeating the same request sends nothing to commands
    // that already have it.
    if (cmd->TermOpts.Cols == newCols) continue;
    // Each command is on its own: one that refuses keeps its width and is tried again next time.
    (void)resizeRunningCommand(c, *cmd, newCols);
  }
  // Success with no update for the client, even when some of the commands could not be resized.
  return {nullptr, {}};
}

}  // namespace cmdrunner
