// Running typed shell commands on the screen's remote, and the command lines of meta commands.

#include "tarnsrv/pkg/cmdrunner/runcmd.h"

#include <algorithm>
#include <charconv>

#include "platform/bashsyn/bashsyn.h"
#include "platform/log/log.h"
#include "platform/uuid/uuid.h"
#include "tarnshell/pkg/base/base.h"
#include "tarnshell/pkg/shexec/shexec.h"
#include "tarnsrv/pkg/cmdrunner/eval.h"
#include "tarnsrv/pkg/dbutil/dbutil.h"
#include "tarnsrv/pkg/remote/remote.h"
#include "tarnsrv/pkg/sstore/fileops.h"
#include "tarnsrv/pkg/sstore/history.h"
#include "tarnsrv/pkg/sstore/screens.h"
#include "tarnsrv/pkg/vnbase/vnbase.h"

namespace cmdrunner {

namespace {

// These are the six ASCII whitespace bytes. The set is fixed, so trimming does not vary with the
// locale, and other Unicode spaces stay in the text.
constexpr std::string_view kSpace = " \t\n\r\v\f";
constexpr size_t MaxLangLen = 50;

// Takes the span from the first to the last byte that is not a space; spaces inside it stay. Text
// of spaces alone must return early, as there is no first byte for the length to be counted from.
// " 30x100 " gives b = 1 and e = 6, so six bytes are copied.
std::string trimSpace(std::string_view s) {
  size_t b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return "";
  size_t e = s.find_last_not_of(kSpace);
  return std::string(s.substr(b, e - b + 1));
}

// A sign or a space fails the test, so "-3" is not digits. An empty string passes, since all_of is
// true on an empty range; parseTermPart turns an empty side into "M" before asking.
bool allDigits(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char ch) { return ch >= '0' && ch <= '9'; });
}

// The side's size: the window's for "M", the digits' value, or def when they do not fit.
int64_t termSide(const std::string& side, int64_t winVal, int64_t def) {
  if (side == "M") return winVal;
  int64_t v = 0;
  // from_chars reports a value too large for int64_t through ec instead of throwing or wrapping,
  // so a side of twenty nines ends as def. The check on ptr demands that the whole string was
  // used.
  auto [ptr, ec] = std::from_chars(side.data(), side.data() + side.size(), v);
  if (ec != std::errc() || ptr != side.data() + side.size()) return def;
  return v;
}

// The plain unquoted text a word begins with, or "" when it begins with a quote or expansion.
std::string literalPart(const bashsyn::Word& w) {
  // Only the first part is looked at: a word made of plain text followed by an expansion gives
  // just the plain text.
  if (w.parts.empty() || w.parts[0].kind != bashsyn::PartKind::Lit) return "";
  return w.parts[0].text;
}

// A command the agent has started, until its line is stored: kept (its held updates released)
// once the line is there, ended otherwise, whatever the path (an exception included), so that a
// command answered with an error never runs on without a line.
class startedCmd {
 public:
  // Takes the started command over by move. From here on, either keep() or end() settles it, or
  // the destructor does.
  explicit startedCmd(remote::RunCommandResult r) : r_(std::move(r)) {}
  // A copy would carry its own settled_ flag, and both objects could then settle the same command.
  startedCmd(const startedCmd&) = delete;
  startedCmd& operator=(const startedCmd&) = delete;
  ~startedCmd() {
    // Left on an exception: the command is ended all the same; endUnkeptCmd logs what fails.
    if (!settled_) (void)end({});
  }
  const std::shared_ptr<sstore::CmdType>& cmd() const { return r_.Cmd; }
  void keep() {
    // Set before the release, so that the destructor does not end a command that has its line.
    settled_ = true;
    r_.Release();
  }
  // Ends the command and gives the failure that made it go, with the end's own failure added.
  errs::Error end(const errs::Error& cause) {
    // Set before End() is called, so that the destructor does not end the command a second time if
    // End() throws.
    settled_ = true;
    errs::Error e = r_.End();
    if (!e) return cause;
    // The destructor passes no cause, so the end's own failure is then the whole answer. With both
    // present the cause comes first, joined as "cause; end failure".
    if (!cause) return e;
    return errs::errorf("%v; %v", cause, e);
  }

 private:
  remote::RunCommandResult r_;
  // While this is false the destructor ends the command.
  bool settled_ = false;
};

// Gives null both when the packet has no UI context and when the context has no window size;
// GetUITermOpts then uses its default size. The pointer is borrowed from the packet and must not
// outlive its window size.
const packet::WinSize* uiWinSize(const FeCommandPacketType& pk) {
  return pk.UIContext ? pk.UIContext->WinSize.get() : nullptr;
}

// Starts the run packet on the resolved remote and adds its line; shared by "run" and "sync".
CmdResult startRunLine(const ctx::Context& c, const FeCommandPacketType& pk, const resolvedIds& ids,
                       const std::shared_ptr<packet::RunPacketType>& runPacket, std::string_view cmdName,
                       std::string_view renderer, const std::optional<sstore::LineStateMap>& lineState) {
  // What can be checked before the agent starts anything is checked first: a screen that is gone
  // would only refuse the line once the command runs.
  auto screen = sstore::GetScreenById(c, ids.ScreenId);
  // A failed lookup passes its own error on. A lookup that works but finds nothing gives a null
  // screen, which the next line turns into a message naming the id.
  if (!screen.ok()) return {nullptr, screen.error()};
  if (!*screen) return {nullptr, errs::errorf("screen not found, cannot insert line[%s]", ids.ScreenId)};
  auto started = remote::RunCommand(c, ids.SessionId, ids.ScreenId, ids.Remote->RemotePtr, runPacket);
  if (!started.ok()) return {nullptr, started.error()};
  // Wrapped as soon as the start is known to have worked, so no return or exception below can
  // leave the command unsettled.
  startedCmd run(std::move(*started));
  auto cmd = run.cmd();
  // Must be set before addLineForCmd, which hands the record to the store. It keeps the text as
  // typed, while the run packet carries the trimmed or expanded command.
  cmd->RawCmdStr = pk.GetRawStr();
  auto upd = addLineForCmd(c, cmdName, true, ids, cmd, renderer, lineState);
  if (!upd.ok()) {
    tlog::Printf("[error] %s: cannot store the line of command %s: %v; ending it\n", cmdName, runPacket->CK,
                 upd.error());
    // The line is not stored at this point, so the command is ended first and the answer then
    // carries the store's error, plus the end's if that fails too.
    return {nullptr, run.end(upd.error())};
  }
  (*upd)->Interactive = pk.Interactive;
  // The line is published before keep() releases the held updates. In the other order, output or
  // the end of the command could reach the bus ahead of the line it belongs to.
  sstore::MainBus().SendScreenUpdate(ids.ScreenId, *upd);
  run.keep();
  // No update is returned, because it has already gone out on the bus.
  return {nullptr, {}};
}

// Builds the packet without contacting the agent. An empty command is accepted, so a bare "/run"
// goes through like any other text.
std::shared_ptr<packet::RunPacketType> newRunPacket(const resolvedIds& ids, std::string_view cmdStr,
                                                    const packet::TermOpts& termOpts, bool returnState) {
  auto pk = packet::MakeRunPacket();
  pk->ReqId = uuid::NewV4();
  // The key joins the screen id with a fresh id, and that second half is the id the command's line
  // gets, so the line can be found from the key and the key from the line.
  pk->CK = base::MakeCommandKey(ids.ScreenId, vnbase::GenTarnUUID());
  // Trimming happens after history expansion has looked at the text. " !!" is therefore not
  // expanded, yet is sent to the shell as "!!".
  pk->Command = trimSpace(cmdStr);
  pk->UsePty = true;
  pk->TermOpts = termOpts;
  pk->ReturnState = returnState;
  return pk;
}

// Shared by makeDynCmd and makeStaticCmd. No agent is involved: it fills a record with a new line
// id and creates the output file. Giving the record a line is left to addLineForCmd.
errs::Result<std::shared_ptr<sstore::CmdType>> makeCmd(const ctx::Context& c, std::string_view cmdName,
                                                       const resolvedIds& ids, std::string_view cmdStr,
                                                       const sstore::TermOpts& termOpts, std::string_view status) {
  auto cmd = std::make_shared<sstore::CmdType>();
  cmd->ScreenId = ids.ScreenId;
  cmd->LineId = vnbase::GenTarnUUID();
  cmd->CmdStr = std::string(cmdStr);
  cmd->RawCmdStr = std::string(cmdStr);
  // Ids may come without a remote; the record's remote and both states then keep their default
  // values. Each state pointer is also checked by itself before its value is copied.
  if (ids.Remote) {
    cmd->Remote = ids.Remote->RemotePtr;
    if (ids.Remote->StatePtr) cmd->StatePtr = *ids.Remote->StatePtr;
    if (ids.Remote->FeState) cmd->FeState = *ids.Remote->FeState;
  }
  cmd->TermOpts = termOpts;
  cmd->Status = std::string(status);
  // The last step that can fail. On an error the record is dropped and the caller gets no command.
  if (auto e = sstore::CreateCmdPtyFile(c, cmd->ScreenId, cmd->LineId, cmd->TermOpts.MaxPtySize)) {
    return errs::errorf("cannot create local ptyout file for %s command: %w", cmdName, e);
  }
  return cmd;
}

}  // namespace

const std::vector<std::string>& literalRtnStateCommands() {
  // Built once, on the first call, and kept for the life of the program, so the returned reference
  // stays valid. "git" is absent because only two of its subcommands count; IsReturnStateCommand
  // handles it apart.
  static const std::vector<std::string> cmds = {".",     "source", "unset",      "cd",  "alias", "unalias",
                                                 "deactivate", "eval", "asdf", "nvm", "virtualenv"};
  return cmds;
}

// Decides from the syntax alone; nothing is run. Only top-level statements are examined: "cd /tmp;
// ls" has a plain cd statement and gives true, while "cd /tmp && ls" and "(cd /tmp)" are compound
// and give false. RunCommand lets the "rtnstate" argument override the answer.
bool IsReturnStateCommand(std::string_view cmdStr) {
  auto stmts = bashsyn::Parse(cmdStr);
  // Text that does not parse is not refused here. RunCommand still sends it, and the shell reports
  // the problem.
  if (!stmts.ok()) return false;
  const auto& words = literalRtnStateCommands();
  for (const auto& stmt : *stmts) {
    if (!stmt.cmd) continue;
    const bashsyn::Command& cmd = *stmt.cmd;
    // Declarations such as "export A=1" and "declare -x B=2" are a kind of their own in the parse,
    // not calls.
    if (cmd.kind == bashsyn::CmdKind::Decl) return true;
    if (cmd.kind != bashsyn::CmdKind::Call) continue;
    // "x=1" alone sets a variable in the shell itself. In "x=1 ls" the assignment holds only for
    // ls, so that text has to qualify by its first word instead.
    if (!cmd.assigns.empty() && cmd.args.empty()) return true;
    if (cmd.args.empty()) continue;
    std::string first = literalPart(cmd.args[0]);
    // A first word that begins with a quote or an expansion, such as "$CD", cannot be matched
    // against the list and counts as no state change.
    if (first.empty()) continue;
    if (std::find(words.begin(), words.end(), first) != words.end()) return true;
    if (first == "git" && cmd.args.size() >= 2) {
      std::string second = literalPart(cmd.args[1]);
      if (second == "checkout" || second == "switch") return true;
    }
  }
  return false;
}

errs::Result<std::string> doHistoryExpansion(const ctx::Context& c, const resolvedIds& ids, int64_t n) {
  // The accepted values of n are -1, for the highest line number, and positive line numbers. These
  // two checks refuse the rest before the store is asked.
  if (n == 0) return errs::New("invalid history expansion, cannot expand line number '0'");
  if (n < -1) return errs::New("invalid history expansion, cannot expand negative history offsets");
  int64_t lineNum = n;
  if (n == -1) {
    auto last = sstore::GetLastHistoryLineNum(c, ids.ScreenId);
    if (!last.ok()) return errs::errorf("cannot expand history, error finding last history item: %v", last.error());
    // Zero stands for no numbered item at all, so it is reported here instead of being looked up.
    if (*last == 0) return errs::New("cannot expand history, no last history item");
    lineNum = *last;
  }
  auto item = sstore::GetHistoryItemByLineNum(c, ids.ScreenId, lineNum);
  if (!item.ok()) return errs::errorf("cannot get history item '%d': %v", lineNum, item.error());
  // A lookup that works but finds nothing gives a null item, which must be caught before its text
  // is read.
  if (!*item) return errs::errorf("cannot expand history, history item '%d' not found", lineNum);
  return (*item)->CmdStr;
}

errs::Result<std::string> doCmdHistoryExpansion(const ctx::Context& c, const resolvedIds& ids,
                                                std::string_view cmdStr) {
  // An empty result tells RunCommand to run the text as typed. Only the very first byte counts, so
  // a leading space prevents expansion.
  if (cmdStr.empty() || cmdStr[0] != '!') return std::string();
  // "! cmd" is the shell's negation and must reach the shell unchanged.
  if (cmdStr.size() >= 2 && cmdStr[1] == ' ') return std::string();
  if (cmdStr == "!!") return doHistoryExpansion(c, ids, -1);
  // Tested before the number pattern, so that "!-1" gets this advice and not the general refusal
  // at the end.
  if (cmdStr.starts_with("!-")) {
    return errs::New(
        "tarn does not support negative history offsets, use a stable positive history offset instead: "
        "'![linenum]'");
  }
  std::string digits;
  if (re2::RE2::FullMatch(cmdStr, histExpansionRe(), &digits)) {
    int64_t n = 0;
    auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    // "!99999999999999999999" matches the pattern but exceeds int64_t, so it is refused instead of
    // being looked up under a wrong number.
    if (ec != std::errc() || ptr != digits.data() + digits.size()) return errs::New("invalid history expansion");
    return doHistoryExpansion(c, ids, n);
  }
  // "!ls", "!!x", "!! " and a lone "!" end here. They are refused and not passed to the shell.
  return errs::New("unsupported history substitution, can use '!!' or '![linenum]'");
}

errs::Result<std::pair<std::string, bool>> parseTermPart(std::string_view part, std::string_view partType) {
  // A trailing "!" fixes the side: "50!" gives ("50", false), "50" gives ("50", true). Only one
  // "!" is taken off, so "M!!" leaves "M!" and is refused below.
  bool flex = true;
  if (part.ends_with("!")) {
    flex = false;
    part.remove_suffix(1);
  }
  // A missing side means the window's size, so "Mx" equals "MxM", and a lone "!" gives ("M",
  // false).
  if (part.empty() || part == "M") return std::make_pair(std::string("M"), flex);
  if (allDigits(part)) return std::make_pair(std::string(part), flex);
  return errs::errorf("invalid PTERM %s: must be '%s' or [number]", partType, "M");
}

errs::Result<PTermOptsType> parseSingleTermStr(std::string_view termStr) {
  std::string s = trimSpace(termStr);
  // Splits at the first lower-case "x". "Mx1x2" therefore has the columns part "1x2", which is
  // refused, and "40X20" has no separator at all.
  size_t x = s.find('x');
  if (x == std::string::npos) {
    return errs::New("invalid PTERM, must include 'x' to separate width and height (e.g. WxH)");
  }
  auto rows = parseTermPart(std::string_view(s).substr(0, x), "rows");
  if (!rows.ok()) return rows.error();
  // When "x" is the last character, x + 1 equals the string's size, which substr allows; the part
  // is then empty and becomes "M".
  auto cols = parseTermPart(std::string_view(s).substr(x + 1), "cols");
  if (!cols.ok()) return cols.error();
  PTermOptsType rtn;
  rtn.Rows = rows->first;
  rtn.RowsFlex = rows->second;
  rtn.Cols = cols->first;
  rtn.ColsFlex = cols->second;
  return rtn;
}

errs::Result<packet::TermOpts> GetUITermOpts(const packet::WinSize* winSize, std::string_view ptermStr) {
  auto opts = parseSingleTermStr(ptermStr);
  if (!opts.ok()) return opts.error();
  packet::TermOpts t;
  t.Rows = shexec::DefaultTermRows;
  t.Cols = shexec::DefaultTermCols;
  t.Term = "xterm-256color";
  t.MaxPtySize = shexec::DefaultMaxPtySize;
  // A zero in the window size counts as unknown, side by side: a window of 40 rows and 0 columns
  // gives 40 and 80.
  int64_t winRows = shexec::DefaultTermRows, winCols = shexec::DefaultTermCols;
  if (winSize) {
    if (winSize->Rows != 0) winRows = winSize->Rows;
    if (winSize->Cols != 0) winCols = winSize->Cols;
  }
  // Digits too large to convert fall back to the default and not to the window: in a 40x120 window
  // they give 24x80.
  t.Rows = termSide(opts->Rows, winRows, t.Rows);
  t.Cols = termSide(opts->Cols, winCols, t.Cols);
  t.MaxPtySize = std::clamp(t.MaxPtySize, shexec::MinMaxPtySize, shexec::MaxMaxPtySize);
  // Limits are applied after the sides are resolved, so they hold for window sizes as well as for
  // typed numbers. "1x5000" becomes 2 rows by 1024 columns, and "0x0" becomes 2 by 10.
  t.Cols = std::clamp(t.Cols, shexec::MinTermCols, shexec::MaxTermCols);
  t.Rows = std::clamp(t.Rows, shexec::MinTermRows, shexec::MaxTermRows);
  return t;
}

std::string formatTermOpts(const sstore::TermOpts& opts) {
  // Zero columns are taken as options that were never set, whatever the other fields hold.
  if (opts.Cols == 0) return "???";
  std::string s = errs::sprintf("%dx%d", opts.Rows, opts.Cols);
  if (opts.FlexRows) s += " flexrows";
  if (opts.MaxPtySize > 0) s += " maxbuf=" + vnbase::NumFormatB2(opts.MaxPtySize);
  return s;
}

errs::Result<std::string> getRendererArg(const FeCommandPacketType& pk) {
  // "view" wins when both arguments are given, and "renderer" is then not even validated. With
  // neither, the empty result is a success.
  std::string renderer = kwarg(pk, "view");
  if (renderer.empty()) renderer = kwarg(pk, "renderer");
  if (renderer.empty()) return std::string();
  if (auto e = validateRenderer(renderer)) return e;
  return renderer;
}

std::string getLangArg(const FeCommandPacketType& pk) {
  std::string lang = kwarg(pk, "lang");
  // A longer value is dropped without an error, and RunCommand then stores no "lang" for the line.
  return lang.size() <= MaxLangLen ? lang : "";
}

errs::Result<std::shared_ptr<sstore::CmdType>> makeDynCmd(const ctx::Context& c, std::string_view cmdName,
                                                          const resolvedIds& ids, std::string_view cmdStr,
                                                          const sstore::TermOpts& termOpts) {
  return makeCmd(c, cmdName, ids, cmdStr, termOpts, sstore::CmdStatusRunning);
}

errs::Result<std::shared_ptr<sstore::CmdType>> makeStaticCmd(const ctx::Context& c, std::string_view cmdName,
                                                             const resolvedIds& ids, std::string_view cmdStr,
                                                             std::string_view cmdOutput) {
  // Fixed output is not laid out for a window, so the default size is used instead of the user's.
  sstore::TermOpts termOpts;
  termOpts.Rows = shexec::DefaultTermRows;
  termOpts.Cols = shexec::DefaultTermCols;
  termOpts.FlexRows = true;
  termOpts.MaxPtySize = shexec::DefaultMaxPtySize;
  auto cmd = makeCmd(c, cmdName, ids, cmdStr, termOpts, sstore::CmdStatusDone);
  if (!cmd.ok()) return cmd;
  // Written at offset 0 of the file makeCmd has just created. The output may be empty.
  auto app = sstore::AppendToCmdPtyBlob(c, ids.ScreenId, (*cmd)->LineId, cmdOutput, 0);
  if (!app.ok()) {
    // No command comes of it, so neither may its output file.
    if (auto e = sstore::DeletePtyOutFile(c, ids.ScreenId, (*cmd)->LineId)) {
      // A failed removal is only logged, so that the caller still gets the append error that
      // caused it.
      tlog::Printf("[error] %s cannot remove output file of line %s: %v\n", cmdName, (*cmd)->LineId, e);
    }
    return errs::errorf("cannot append to local ptyout file for %s command: %v", cmdName, app.error());
  }
  return cmd;
}

errs::Result<std::shared_ptr<sstore::ModelUpdate>> addLineForCmd(const ctx::Context& c, std::string_view cmdName,
                                                                 bool setFocus, const resolvedIds& ids,
                                                                 const std::shared_ptr<sstore::CmdType>& cmd,
                                                                 std::string_view renderer,
                                                                 const std::optional<sstore::LineStateMap>& lineState) {
  // Adding the line is the only step whose failure fails the call, so startRunLine may take an
  // error to mean that the command has no line. It comes before the transaction below, whose
  // failures are just logged.
  auto line = sstore::AddCmdLine(c, ids.ScreenId, "user", cmd.get(), renderer, lineState);
  if (!line.ok()) return line.error();
  // The screen is read and moved to the new line in one transaction; a failed move still
  // publishes the screen as read.
  sstore::ScreenPtr read, edited;
  // Tells the two failures apart for the log: still false means the screen could not be read, true
  // means that the move failed.
  bool screenRead = false;
  errs::Error screenErr = dbutil::WithTx(c, [&](txgate::TxGate* tx) -> errs::Error {
    // The store calls take the transaction's context and not c, so that the read and the update
    // belong to this transaction.
    auto screen = sstore::GetScreenById(tx->Context(), ids.ScreenId);
    if (!screen.ok()) return screen.error();
    screenRead = true;
    read = *screen;
    if (!read) return {};
    sstore::EditMap edit;
    edit[sstore::ScreenField_SelectedLine] = sqldb::Value(int64_t{(*line)->LineNum});
    // Without setFocus the selection still moves, but the focus stays where the user has it.
    if (setFocus) edit[sstore::ScreenField_Focus] = sqldb::Value(std::string(sstore::ScreenFocusCmd));
    auto u = sstore::UpdateScreen(tx->Context(), ids.ScreenId, edit);
    if (!u.ok()) return u.error();
    edited = *u;
    return {};
  });
  // After a failed transaction edited is not used even if it was set, because the move it shows
  // may not have been committed.
  sstore::ScreenPtr updated = screenErr ? read : (edited ? edited : read);
  if (screenErr && !screenRead) {
    tlog::Printf("%s error getting screen: %v\n", cmdName, screenErr);
  } else if (screenErr) {
    tlog::Printf("%s error updating screen selected line: %v\n", cmdName, screenErr);
  }
  auto upd = std::make_shared<sstore::ModelUpdate>();
  upd->Line = *line;
  upd->Cmd = cmd;
  if (updated) upd->Screens.push_back(updated);
  updateHistoryContext(c, line->get(), cmd.get());
  return upd;
}

CmdResult RunCommand(const ctx::Context& c, const FeCommandPacketType& pk) {
  auto ids = resolveUiIds(c, pk, R_Session | R_Screen | R_RemoteConnected);
  if (!ids.ok()) return {nullptr, errs::errorf("/run error: %w", ids.error())};
  auto renderer = getRendererArg(pk);
  if (!renderer.ok()) return {nullptr, errs::errorf("/run error, invalid view/renderer: %w", renderer.error())};
  // Holds only keys with a non-empty value, so a command given neither argument gets an empty map.
  sstore::LineStateMap lineState;
  if (std::string t = kwarg(pk, "template"); !t.empty()) lineState["template"] = t;
  if (std::string lang = getLangArg(pk); !lang.empty()) lineState["lang"] = lang;

  std::string cmdStr = firstArg(pk);
  auto expanded = doCmdHistoryExpansion(c, *ids, cmdStr);
  if (!expanded.ok()) return {nullptr, expanded.error()};
  if (!expanded->empty()) {
    // The expanded text goes back through eval because it may itself be a meta command or another
    // expansion. The arguments go along, so "[nohist] !2" applies to the re-run, and the raw text
    // stays what the user typed.
    FeCommandPacketType evalPk;
    evalPk.MetaCmd = "eval";
    evalPk.Args = {*expanded};
    evalPk.Kwargs = pk.Kwargs;
    evalPk.RawStr = pk.RawStr;
    evalPk.UIContext = pk.UIContext;
    evalPk.Interactive = pk.Interactive;
    // Each expansion adds one to the depth. Without that, an item whose text is "!7" and whose
    // line number is 7 would expand to itself forever.
    ctx::Context deeper = ctx::WithValue(c, depthContextKey, getEvalDepth(c) + 1);
    return EvalCommand(deeper, evalPk);
  }

  bool rtnState = IsReturnStateCommand(cmdStr);
  // An explicit "rtnstate" decides; the answer found from the syntax is passed along as its
  // default.
  if (std::string arg = kwarg(pk, "rtnstate"); !arg.empty()) rtnState = resolveBool(arg, rtnState);
  // "MxM" makes both sides follow the user's window.
  std::string pterm = defaultStr(kwarg(pk, "wterm"), "MxM");
  auto termOpts = GetUITermOpts(uiWinSize(pk), pterm);
  if (!termOpts.ok()) return {nullptr, errs::errorf("/run error, invalid 'pterm' value %q: %v", pterm, termOpts.error())};
  auto runPacket = newRunPacket(*ids, cmdStr, *termOpts, rtnState);
  return startRunLine(c, pk, *ids, runPacket, "/run", *renderer, lineState);
}

CmdResult SyncCommand(const ctx::Context& c, const FeCommandPacketType& pk) {
  auto ids = resolveUiIds(c, pk, R_Session | R_Screen | R_RemoteConnected);
  if (!ids.ok()) return {nullptr, errs::errorf("/run error: %w", ids.error())};
  std::string pterm = defaultStr(kwarg(pk, "wterm"), "MxM");
  auto termOpts = GetUITermOpts(uiWinSize(pk), pterm);
  if (!termOpts.ok()) {
    return {nullptr, errs::errorf("/sync error, invalid 'wterm' value %q: %v", pterm, termOpts.error())};
  }
  // ":" is the shell's no-op, so the command is run just for the state it returns; that is why
  // returnState is fixed to true here.
  auto runPacket = newRunPacket(*ids, ":", *termOpts, true);
  return startRunLine(c, pk, *ids, runPacket, "/sync", "terminal", std::nullopt);
}

}  // namespace cmdrunner
