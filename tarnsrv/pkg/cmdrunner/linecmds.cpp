// Line commands: show, star, hide, purge, size, restyle and view lines of a screen.

#include <boost/json.hpp>

#include "platform/json/json.h"
#include "platform/log/log.h"
#include "tarnsrv/pkg/cmdrunner/cmdrunner.h"
#include "tarnsrv/pkg/cmdrunner/answers.h"
#include "tarnsrv/pkg/cmdrunner/screencmds.h"
#include "tarnsrv/pkg/cmdrunner/linecmds.h"
#include "tarnsrv/pkg/cmdrunner/resolve.h"
#include "tarnsrv/pkg/cmdrunner/runcmd.h"
#include "tarnsrv/pkg/dbutil/dbutil.h"
#include "tarnsrv/pkg/sstore/fileops.h"
#include "tarnsrv/pkg/sstore/lines.h"
#include "tarnsrv/pkg/sstore/screens.h"
#include "tarnsrv/pkg/vnbase/vnbase.h"

namespace cmdrunner {

// The largest height "line:setheight" accepts: 10000 passes, 10001 is refused.
inline constexpr int64_t MaxLineHeight = 10000;
// A limit in bytes on the JSON text as it was sent, not on the parsed state.
inline constexpr size_t MaxLineStateSize = 4096;

// An empty id without an error means that no line matches, which is for the caller to report; an
// error means the lookup itself failed.
errs::Result<std::string> findLineId(const ctx::Context& c, std::string_view screenId, std::string_view lineArg) {
  // Ids and id prefixes are hexadecimal: other text names no line, whatever the store would make of it.
  bool isNum = !lineArg.empty() && parseInt64(lineArg).ok();
  // Text like "12345678" can be read as a number and as an id prefix. It goes on unchanged, and
  // the store lookup decides which it is.
  if (!isNum && !isIdText(lineArg)) return std::string();
  return sstore::FindLineIdByArg(c, screenId, lineArg);
}

namespace {

// The name is padded to 15 columns so that the values line up: "lineid" is followed by nine
// padding spaces and the separating one.
std::string field(std::string_view name, std::string_view value) { return errs::sprintf("  %-15s %s\n", name, value); }

// The line id an argument names in the screen; the two failures every line command shares.
errs::Result<std::string> lineIdOrNotFound(const ctx::Context& c, std::string_view screenId, const std::string& arg) {
  auto lineId = findLineId(c, screenId, arg);
  if (!lineId.ok()) return errs::errorf("error looking up lineid: %v", lineId.error());
  // The message quotes the argument as typed, since there is no resolved id to show.
  if (lineId->empty()) return errs::errorf("line %q not found", arg);
  return *lineId;
}

// The common ending of the star and archive commands: the line is read again after the change, so
// the client receives what is stored. A line that has vanished by then gives an empty success, not
// an error.
CmdResult lineAnswer(const ctx::Context& c, std::string_view screenId, std::string_view lineId, std::string_view prefix) {
  auto line = sstore::GetLineById(c, screenId, lineId);
  if (!line.ok()) return {nullptr, errs::errorf("%s error getting line: %v", prefix, line.error())};
  if (!*line) return {nullptr, {}};
  auto upd = std::make_shared<sstore::ModelUpdate>();
  upd->Line = *line;
  return {upd, {}};
}

}  // namespace

// Without a subcommand there is nothing to do, so it always refuses and lists the choices.
CmdResult LineCommand(const ctx::Context&, const FeCommandPacketType&) {
  return {nullptr, errs::errorf("/line requires a subcommand: %s",
                                formatStrs({"show", "star", "hide", "purge", "setheight", "set"}, "or", false))};
}

CmdResult LinePinCommand(const ctx::Context&, const FeCommandPacketType&) { return {nullptr, {}}; }

// Builds the report as text, field by field. Fields that do not apply are left out, so a comment
// line ends up with a shorter report than a command.
CmdResult LineShowCommand(const ctx::Context& c, const FeCommandPacketType& pk) {
  auto ids = resolveUiIds(c, pk, R_Session | R_Screen);
  if (!ids.ok()) return {nullptr, ids.error()};
  if (pk.Args.empty()) return {nullptr, errs::New("/line:show requires an argument (line number or id)")};
  auto lineId = lineIdOrNotFound(c, ids->ScreenId, pk.Args[0]);
  if (!lineId.ok()) return {nullptr, lineId.error()};
  auto [line, cmd, err] = sstore::GetLineCmdByLineId(c, ids->ScreenId, *lineId);
  if (err) return {nullptr, errs::errorf("error getting line: %v", err)};
  // The line can disappear between the lookup and this read; the answer is then the same as for an
  // unknown line.
  if (!line) return {nullptr, errs::errorf("line %q not found", pk.Args[0])};
  std::string out;
  out += field("screenid", line->ScreenId);
  out += field("lineid", line->LineId);
  out += field("type", line->LineType);
  // A temporary line number gets a leading "~", so 12 is shown as "~12".
  out += field("linenum", (line->LineNumTemp ? "~" : "") + std::to_string(line->LineNum));
  out += field("ts", formatLocalTs(line->Ts));
  if (line->Ephemeral) out += field("ephemeral", "true");
  // An empty renderer is what a line has when none is set, and it is reported as "terminal".
  out += field("renderer", line->Renderer.empty() ? "terminal" : line->Renderer);
  if (cmd) {
    out += field("remote", cmd->Remote.MakeFullRemoteRef());
    out += field("status", cmd->Status);
    // The state may be null, and its "cwd" may be missing or empty; each of these leaves the field
    // out.
    if (cmd->FeState) {
      if (auto it = cmd->FeState->find("cwd"); it != cmd->FeState->end() && !it->second.empty()) {
        out += field("cwd", it->second);
      }
    }
    out += field("termopts", formatTermOpts(cmd->TermOpts));
    const auto &t = cmd->TermOpts, &o = cmd->OrigTermOpts;
    // The original options are listed only when one of the four values differs, so a repeat of the
    // same options is not printed.
    if (t.Rows != o.Rows || t.Cols != o.Cols || t.FlexRows != o.FlexRows || t.MaxPtySize != o.MaxPtySize) {
      out += field("orig-termopts", formatTermOpts(o));
    }
    if (cmd->RtnState) out += field("rtnstate", "true");
    auto st = sstore::StatCmdPtyFile(c, cmd->ScreenId, cmd->LineId);
    // An output file that cannot be examined does not fail the report; "-" stands in its place.
    if (!st.ok()) {
      out += field("file", "-");
    } else {
      out += field("file", st->Location);
      out += field("file-data", errs::sprintf("v%d data=%d offset=%d max=%s", int64_t{st->Version}, st->DataSize,
                                              st->FileOffset, vnbase::NumFormatB2(st->MaxSize)));
    }
    // A DoneTs of 0 marks a command that has not finished. Leaving these fields out keeps its
    // unset exit code from being read as a success.
    if (cmd->DoneTs != 0) {
      out += field("donets", formatLocalTs(cmd->DoneTs));
      out += field("exitcode", std::to_string(cmd->ExitCode));
      out += field("duration", std::to_string(cmd->DurationMs) + "ms");
    }
  }
  std::string state = line->LineState ? dbutil::QuickJson(*line->LineState) : "{}";
  // A longer state is cut to 77 bytes plus three dots, 80 in total; one of exactly 80 bytes is
  // shown whole.
  if (state.size() > 80) state = state.substr(0, 77) + "...";
  out += field("state", state);
  return infoReportAnswer(errs::sprintf("line %d info", line->LineNum), out);
}

// Everything is checked before the update: the argument count, the line, then the value, so a
// refused call changes no star.
CmdResult LineStarCommand(const ctx::Context& c, const FeCommandPacketType& pk) {
  auto ids = resolveUiIds(c, pk, R_Session | R_Screen);
  if (!ids.ok()) return {nullptr, ids.error()};
  if (pk.Args.empty()) return {nullptr, errs::New("/line:star requires an argument (line number or id)")};
  if (pk.Args.size() > 2) {
    return {nullptr, errs::New("/line:star only takes up to 2 arguments (line-number and star-value)")};
  }
  auto lineId = lineIdOrNotFound(c, ids->ScreenId, pk.Args[0]);
  if (!lineId.ok()) return {nullptr, lineId.error()};
  // Without a second argument the star value is 1. Negative values are refused here and values
  // above 5 just below, so 0 to 5 reach the store.
  auto star = resolveNonNegInt(pk.Args.size() > 1 ? pk.Args[1] : "", 1);
  if (!star.ok()) return {nullptr, errs::errorf("/line:star invalid star-value (not integer): %v", star.error())};
  if (*star > 5) return {nullptr, errs::New("/line:star invalid star-value must be in the range of 0-5")};
  if (auto e = sstore::UpdateLineStar(c, ids->ScreenId, *lineId, *star)) {
    return {nullptr, errs::errorf("/line:star error updating star value: %v", e)};
  }
  return lineAnswer(c, ids->ScreenId, *lineId, "/line:star");
}

CmdResult LineArchiveCommand(const ctx::Context& c, const FeCommandPacketType& pk) {
  auto ids = resolveUiIds(c, pk, R_Session | R_Screen);
  if (!ids.ok()) return {nullptr, ids.error()};
  if (pk.Args.empty()) return {nullptr, errs::New("/line:archive requires an argument (line number or id)")};
  auto lineId = lineIdOrNotFound(c, ids->ScreenId, pk.Args[0]);
  if (!lineId.ok()) return {nullptr, lineId.error()};
  // Archiving is the default, and only a second argument of exactly "0" or "false" reverses it.
  // Other text there still archives.
  bool archive = !(pk.Args.size() > 1 && (pk.Args[1] == "0" || pk.Args[1] == "false"));
  if (auto e = sstore::SetLineArchivedById(c, ids->ScreenId, *lineId, archive)) {
    return {nullptr, errs::errorf("/line:archive error updating hidden status: %v", e)};
  }
  return lineAnswer(c, ids->ScreenId, *lineId, "/line:archive");
}

CmdResult LinePurgeCommand(const ctx::Context& c, const FeCommandPacketType& pk) {
  auto ids = resolveUiIds(c, pk, R_Session | R_Screen);
  if (!ids.ok()) return {nullptr, ids.error()};
  if (pk.Args.empty()) return {nullptr, errs::New("/line:purge requires at least one argument (line number or id)")};
  std::vector<std::string> lineIds;
  // All arguments are resolved before the purge, so one unknown line refuses the whole call and
  // nothing is deleted.
  for (const auto& arg : pk.Args) {
    auto lineId = lineIdOrNotFound(c, ids->ScreenId, arg);
    if (!lineId.ok()) return {nullptr, lineId.error()};
    lineIds.push_back(*lineId);
  }
  // The running commands are collected while their lines still exist, because after the purge they
  // could not be looked up. They are ended only once the purge has succeeded, so a failed one
  // leaves them running.
  auto running = runningCmds(c, ids->ScreenId, &lineIds);
  if (auto e = sstore::PurgeLinesByIds(c, ids->ScreenId, lineIds)) {
    return {nullptr, errs::errorf("/line:purge error purging lines: %v", e)};
  }
  // A running command whose line is gone is ended, so nothing runs on without its line.
  hangupCmds(c, running);
  auto upd = std::make_shared<sstore::ModelUpdate>();
  for (const auto& lineId : lineIds) {
    // A marker carries only the two ids and the Remove flag, which is how a client is told to drop
    // the line.
    auto marker = std::make_shared<sstore::LineType>();
    marker->ScreenId = ids->ScreenId;
    marker->LineId = lineId;
    marker->Remove = true;
    upd->Lines.push_back(std::move(marker));
  }
  return {upd, {}};
}

// Needs exactly two arguments. A success sends no update back, unlike the star and archive
// commands, which answer with the line.
CmdResult LineSetHeightCommand(const ctx::Context& c, const FeCommandPacketType& pk) {
  auto ids = resolveUiIds(c, pk, R_Session | R_Screen);
  if (!ids.ok()) return {nullptr, ids.error()};
  if (pk.Args.size() != 2) return {nullptr, errs::New("/line:setheight requires 2 arguments (linearg and height)")};
  auto lineId = findLineId(c, ids->ScreenId, pk.Args[0]);
  if (!lineId.ok()) return {nullptr, errs::errorf("error looking up lineid: %v", lineId.error())};
  auto height = resolveNonNegInt(pk.Args[1], 0);
  if (!height.ok()) return {nullptr, errs::errorf("/line:setheight invalid height val: %v", height.error())};
  if (*height > MaxLineHeight) return {nullptr, errs::errorf("/line:setheight invalid height val (too large): %d", *height)};
  if (auto e = sstore::UpdateLineHeight(c, ids->ScreenId, *lineId, *height)) {
    return {nullptr, errs::errorf("/line:setheight error updating height: %v", e)};
  }
  return {nullptr, {}};
}

// The settings are applied one at a time, in the order renderer, view, state, and each one written
// is noted in varsUpdated. That list then decides whether anything was set and what the message
// says.
CmdResult LineSetCommand(const ctx::Context& c, const FeCommandPacketType& pk) {
  auto ids = resolveUiIds(c, pk, R_Session | R_Screen);
  if (!ids.ok()) return {nullptr, ids.error()};
  if (pk.Args.size() != 1) return {nullptr, errs::New("/line:set requires 1 argument (linearg)")};
  auto lineId = findLineId(c, ids->ScreenId, pk.Args[0]);
  if (!lineId.ok()) return {nullptr, errs::errorf("error looking up lineid: %v", lineId.error())};
  std::vector<std::string> varsUpdated;
  // Both keys write the same renderer field of the line. "view" comes second, so it wins when both
  // are given.
  for (const char* key : {"renderer", "view"}) {
    auto it = pk.Kwargs.find(key);
    if (it == pk.Kwargs.end()) continue;
    // The name is validated before it is written, so an unknown renderer is not stored through
    // this key.
    if (auto e = validateRenderer(it->second)) return {nullptr, errs::errorf("invalid %s value: %w", key, e)};
    if (auto e = sstore::UpdateLineRenderer(c, ids->ScreenId, *lineId, it->second)) {
      return {nullptr, errs::errorf(std::string(key) == "view" ? "error changing line view: %v"
                                                               : "error changing line renderer: %v",
                                    e)};
    }
    varsUpdated.push_back(key);
  }
  if (auto it = pk.Kwargs.find("state"); it != pk.Kwargs.end()) {
    const std::string& v = it->second;
    // The size is checked before parsing, so the parser is never given more than 4096 bytes.
    if (v.size() > MaxLineStateSize) {
      return {nullptr, errs::errorf("invalid state value (too large), size[%d], max[%d]", int64_t(v.size()),
                                    int64_t(MaxLineStateSize))};
    }
    auto parsed = json::Parse(v);
    if (!parsed) return {nullptr, errs::errorf("invalid state value, cannot parse json: %v", parsed.error())};
    const boost::json::value& jv = *parsed;
    // Three outcomes are possible: an object becomes the new state, null becomes an empty state,
    // and any other JSON, such as a number or an array, is refused.
    std::optional<sstore::LineStateMap> state;
    if (jv.is_object()) {
      // Creating the map before the loop makes "{}" an empty state and not an absent one.
      state.emplace();
      for (const auto& kv : jv.as_object()) (*state)[std::string(kv.key())] = kv.value();
    } else if (!jv.is_null()) {
      return {nullptr, errs::errorf("invalid state value, cannot parse json: %v",
                                    std::string("json value is not an object"))};
    } else {
      // JSON null gives the same empty map as "{}", so the optional is filled whenever the update
      // below is reached.
      state.emplace();
    }
    if (auto e = sstore::UpdateLineState(c, ids->ScreenId, *lineId, state)) {
      return {nullptr, errs::errorf("cannot update linestate: %v", e)};
    }
    varsUpdated.push_back("state");
  }
  // An empty list means that none of the three keys was given; other keywords are ignored.
  if (varsUpdated.empty()) {
    return {nullptr, errs::errorf("/line:set requires a value to set: %s", formatStrs({"view", "state"}, "or", false))};
  }
  // The line is read again after all the updates, so the answer shows their combined result.
  auto line = sstore::GetLineById(c, ids->ScreenId, *lineId);
  if (!line.ok()) return {nullptr, errs::errorf("/line:set cannot retrieve updated line: %v", line.error())};
  auto upd = std::make_shared<sstore::ModelUpdate>();
  upd->Line = *line;
  upd->Info = infoMsg(errs::sprintf("line updated %s", formatStrs(varsUpdated, "and", false)), 2000);
  return {upd, {}};
}

// Works from its three arguments and not from the ui ids, so it can jump to a line in another
// session. All lookups come before the switch, so an argument that cannot be resolved leaves the
// current screen as it is.
CmdResult LineViewCommand(const ctx::Context& c, const FeCommandPacketType& pk) {
  if (pk.Args.size() != 3) return {nullptr, errs::New("usage /line:view [session] [screen] [line]")};
  auto sessionId = resolveSessionArg(pk.Args[0]);
  if (!sessionId.ok()) return {nullptr, errs::errorf("/line:view invalid session arg: %v", sessionId.error())};
  // An empty id without an error means no session matched, and it must not reach the screen
  // lookup.
  if (sessionId->empty()) return {nullptr, errs::New("/line:view no session found")};
  auto screen = resolveSessionScreen(c, *sessionId, pk.Args[1], "");
  if (!screen.ok()) return {nullptr, errs::errorf("/line:view invalid screen arg: %v", screen.error())};
  if (!*screen) return {nullptr, errs::New("/line:view no screen found")};
  std::string screenId = (*screen)->Id;
  // Only the error of this read matters; the record itself is not used.
  auto screenRec = sstore::GetScreenById(c, screenId);
  if (!screenRec.ok()) return {nullptr, errs::errorf("/line:view could not get screen: %v", screenRec.error())};
  auto line = resolveLine(c, *sessionId, screenId, pk.Args[2], "");
  if (!line.ok()) return {nullptr, errs::errorf("/line:view invalid line arg: %v", line.error())};
  auto upd = sstore::SwitchScreenById(c, *sessionId, screenId);
  if (!upd.ok()) return {nullptr, upd.error()};
  // A line that resolves to null without an error does not undo anything: the screen is still
  // switched, just without a new selection.
  if (*line) {
    sstore::EditMap edit;
    // The selection and the anchor are set to the same line number with offset 0, so the view is
    // placed at the chosen line and not at an older position.
    edit[sstore::ScreenField_SelectedLine] = sqldb::Value(int64_t{(*line)->Num});
    edit[sstore::ScreenField_AnchorLine] = sqldb::Value(int64_t{(*line)->Num});
    edit[sstore::ScreenField_AnchorOffset] = sqldb::Value(int64_t{0});
    auto changed = sstore::UpdateScreen(c, screenId, edit);
    if (!changed.ok()) return {nullptr, changed.error()};
    // The switch was done before the selection changed, so its screens are replaced by the record
    // just updated. If there is none, the update from the switch is sent as it is.
    if (*changed) (*upd)->Screens = {*changed};
  }
  return {*upd, {}};
}

}  // namespace cmdrunner
