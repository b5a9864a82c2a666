// Evaluation of a typed line: bracket prefix, command word, argument modes and word expansion.

#include "tarnsrv/pkg/cmdrunner/eval.h"

#include <cstdio>
#include <optional>

#include "platform/bashsyn/bashsyn.h"
#include "platform/log/log.h"
#include "tarnshell/pkg/shexec/decls.h"
#include "tarnshell/pkg/shexec/environ.h"
#include "tarnshell/pkg/simpleexpand/simpleexpand.h"
#include "tarnsrv/pkg/cmdrunner/cmdrunner.h"
#include "tarnsrv/pkg/cmdrunner/resolve.h"
#include "tarnsrv/pkg/sstore/client.h"
#include "tarnsrv/pkg/sstore/history.h"
#include "tarnsrv/pkg/utilfn/utilfn.h"
#include "tarnsrv/pkg/vnbase/vnbase.h"

namespace cmdrunner {

namespace {

// Set while a line is evaluated only to find its secrets: that evaluation prints no dump.
thread_local bool quietEval = false;

// Spells out the six ASCII white space characters, so the result does not depend on the process's
// locale or on the sign of char.
bool isSpace(char ch) { return ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r' || ch == '\v' || ch == '\f'; }

// Trimmed at both ends; stays a view into the same text, so offsets can be recovered.
std::string_view trimSpace(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

// Gives the text of a word as typed, with its quotes and escapes. The end is cut at the end of
// src, and a word that starts past it or has no length gives an empty view, so callers need no
// range check.
std::string_view sourceOf(std::string_view src, const bashsyn::Word& w) {
  if (w.pos >= src.size() || w.end <= w.pos) return {};
  return src.substr(w.pos, std::min(w.end, src.size()) - w.pos);
}

// Looks at the source because expansion removes the quotes. Only the first character counts:
// '"a=b"' is a quoted word, while 'a="b"' is not and can still become a keyword.
bool isQuoted(std::string_view src, const bashsyn::Word& w) {
  std::string_view s = sourceOf(src, w);
  return !s.empty() && (s[0] == '"' || s[0] == '\'');
}

}  // namespace

// Drops each escaping backslash and keeps the character after it unchanged, so "a\=b" gives "a=b"
// and two backslashes give one. A single backslash at the very end disappears.
std::string unescapeBackSlashes(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] == '\\') {
      if (i + 1 < s.size()) out.push_back(s[++i]);
      continue;
    }
    out.push_back(s[i]);
  }
  return out;
}

// Chooses how the text after the command word is read. "raw" hands it over unsplit as one
// argument, "pos" splits it but keeps name=value words positional, and the empty mode turns such
// words into keywords. A subcommand matters only for "pos": with one, "set" is read in the empty
// mode.
std::string argMode(std::string_view metaCmd, std::string_view metaSubCmd) {
  if (metaCmd == "run" || metaCmd == "comment" || metaCmd == "chat") return "raw";
  if ((metaCmd == "set" || metaCmd == "setenv" || metaCmd == "unset") && metaSubCmd.empty()) return "pos";
  return "";
}

// Reads the inside of a bracket prefix into kwargs, replacing entries of the same name. A word
// without a value gets "1", so "nohist" and "nohist=" mean the same. When a word is invalid, those
// before it have already been stored.
errs::Error setBracketArgs(std::map<std::string, std::string>& kwargs, std::string_view argStr,
                           std::vector<ArgSpan>* spans, size_t base) {
  std::string_view trimmed = trimSpace(argStr);
  if (trimmed.empty()) return {};
  // trimmed is a view into argStr, so the pointer difference is the number of bytes cut off in
  // front. With base added, the spans become offsets into the whole line, which is what masking
  // works on.
  size_t off = base + static_cast<size_t>(trimmed.data() - argStr.data());
  auto words = bashsyn::SplitWords(trimmed);
  if (!words.ok()) return words.error();
  simpleexpand::SimpleExpandContext sec;  // no home folder: a "~" stays as written
  for (const auto& w : *words) {
    std::string expanded = simpleexpand::SimpleExpandWord(sec, w, trimmed).first;
    std::string name = expanded, value;
    // Splits at the first "=", so "a=b=c" has the name "a" and the value "b=c".
    size_t eq = expanded.find('=');
    if (eq != std::string::npos) {
      name = expanded.substr(0, eq);
      value = expanded.substr(eq + 1);
    }
    if (!shexec::IsValidBashIdentifier(name)) {
      return errs::errorf("invalid identifier %s in bracket args", utilfn::ShellQuote(name, true, 20));
    }
    kwargs[name] = value.empty() ? "1" : value;
    if (spans) spans->push_back(ArgSpan{off + w.pos, off + w.end, name, true});
  }
  return {};
}

// Separates the bracket keywords from the command text. A leading space sets nohist before the
// brackets are read, so a nohist given there replaces it. Without a bracket, cmdText is the whole
// line untrimmed. In both cases it is a view into line, which has to outlive it.
errs::Error EvalBracketArgs(std::string_view line, std::map<std::string, std::string>& kwargs,
                            std::string_view* cmdText, std::vector<ArgSpan>* spans, size_t base) {
  if (!line.empty() && line[0] == ' ') kwargs["nohist"] = "1";
  std::string_view t = trimSpace(line);
  if (t.empty() || t[0] != '[') {
    *cmdText = line;
    return {};
  }
  // The prefix ends at the first "]", quoted or not, because this search comes before the words
  // are split.
  size_t close = t.find(']');
  if (close == std::string_view::npos) return errs::New("unmatched '[' found in command");
  std::string_view inner = t.substr(1, close - 1);
  if (auto e = setBracketArgs(kwargs, inner, spans, base + static_cast<size_t>(inner.data() - line.data()))) return e;
  *cmdText = trimSpace(t.substr(close + 1));
  return {};
}

// Finds the command word and the text after it. "/c second" gives comment with the rest "second".
// Text that is neither a bare command word nor of the slash form is a shell command: "ls -l" gives
// run with origCmdText as it stands, untrimmed.
ParsedMetaCmd parseMetaCmd(std::string_view origCmdText) {
  std::string_view cmdText = trimSpace(origCmdText);
  // A single character, such as a lone "/", goes to run without a lookup.
  if (cmdText.size() <= 1) return {"run", "", origCmdText};
  size_t sp = cmdText.find(' ');
  std::string_view first = cmdText.substr(0, sp);
  // Without a space the rest is an empty view at the end of the same text, not a null one.
  std::string_view rest = sp == std::string_view::npos ? cmdText.substr(cmdText.size()) : trimSpace(cmdText.substr(sp));
  for (const auto& decl : BareMetaCmds()) {
    if (first == decl.CmdStr) return {decl.MetaCmd, "", rest};
  }
  std::string name, sub;
  if (!re2::RE2::FullMatch(first, ValidMetaCmdRe(), &name, &sub)) return {"run", "", origCmdText};
  return {SubMetaCmd(name), sub, rest};
}

// Secrecy depends on the command that gets the argument and on how it arrives: client:set takes
// openaiapitoken as a keyword, while "set" gets it as a positional word, since argMode reads that
// command in "pos" mode.
bool isSecretArg(std::string_view cmdStr, std::string_view name, bool isKwarg) {
  if (isKwarg) {
    if (cmdStr == "client:set") return name == "openaiapitoken";
    if (cmdStr == "remote:new" || cmdStr == "remote:set") return name == "password";
    return false;
  }
  if (cmdStr != "set") return false;
  // A "set" variable, with its scope or without one.
  std::string_view var = name;
  if (size_t dot = var.find('.'); dot != std::string_view::npos) var = var.substr(dot + 1);
  return var == "password" || var == "openaiapitoken";
}

// Each name other than openaiapitoken gets the password mask, so the name has to pass isSecretArg
// first.
std::string secretMask(std::string_view name) {
  std::string_view var = name;
  if (size_t dot = var.find('.'); dot != std::string_view::npos) var = var.substr(dot + 1);
  return var == "openaiapitoken" ? "--apitoken--" : "--unchanged--";
}

// Turns a line into the packet to run: bracket prefix, command word, then arguments according to
// argMode. If spans is given, it receives the place of each bracket and argument word, for
// masking; raw text gets no span. Keywords are laid down in rising priority: those of the eval
// packet, those in brackets, then the name=value words.
errs::Result<std::shared_ptr<FeCommandPacketType>> evalMetaCommandSpans(const ctx::Context& c,
                                                                        const FeCommandPacketType& evalPk,
                                                                        std::vector<ArgSpan>* spans) {
  (void)c;
  if (evalPk.Args.empty()) return errs::New("empty command (no fields)");
  const std::string& line = evalPk.Args[0];
  if (trimSpace(line).empty()) return errs::New("empty command");

  std::map<std::string, std::string> bracketArgs;
  std::string_view cmdText;
  if (auto e = EvalBracketArgs(line, bracketArgs, &cmdText, spans, 0)) return e;
  ParsedMetaCmd parsed = parseMetaCmd(cmdText);

  auto pk = std::make_shared<FeCommandPacketType>();
  pk->MetaCmd = parsed.MetaCmd;
  pk->MetaSubCmd = parsed.MetaSubCmd;
  pk->Kwargs = evalPk.Kwargs;
  for (const auto& [k, v] : bracketArgs) pk->Kwargs[k] = v;
  pk->UIContext = evalPk.UIContext;
  pk->RawStr = evalPk.RawStr;
  // With the flag off, an eval started by this packet is not counted as another typed line.
  pk->Interactive = false;

  std::string mode = argMode(pk->MetaCmd, pk->MetaSubCmd);
  if (mode == "raw") {
    pk->Args = {std::string(parsed.Rest)};
    return pk;
  }
  std::string_view rest = parsed.Rest;
  // An empty rest has no words to place, so its offset is not used.
  size_t restOff = rest.empty() ? 0 : static_cast<size_t>(rest.data() - line.data());
  auto words = bashsyn::SplitWords(rest);
  if (!words.ok()) return errs::errorf("parsing metacmd, position %v", words.error());
  // An empty environment, and substitution hooks that run nothing and give empty text.
  bashsyn::ExpandConfig cfg = shexec::GetParserConfig({});
  int argNum = 0;
  for (const auto& w : *words) {
    argNum++;
    std::string_view src = sourceOf(rest, w);
    auto expanded = bashsyn::ExpandLiteral(cfg, w);
    if (!expanded.ok()) {
      return errs::errorf("error evaluating metacmd argument %d [%s]: %v", argNum, src, expanded.error());
    }
    const std::string& val = *expanded;
    ArgSpan span{restOff + w.pos, restOff + w.end, "", false};
    size_t eq = val.find('=');
    // A quoted word, or a word in "pos" mode, stays positional, and its span keeps the part before
    // "=" for masking. Otherwise a word with a name before "=" becomes a keyword. What remains,
    // including "=x" with its empty name, is positional and has its backslashes removed.
    if (isQuoted(rest, w) || mode == "pos") {
      pk->Args.push_back(val);
      if (eq != std::string::npos) span.Name = val.substr(0, eq);
    } else if (eq != std::string::npos && eq > 0) {
      span.Name = val.substr(0, eq);
      span.IsKwarg = true;
      pk->Kwargs[span.Name] = val.substr(eq + 1);
    } else {
      pk->Args.push_back(unescapeBackSlashes(val));
    }
    if (spans) spans->push_back(std::move(span));
  }
  if (!quietEval && resolveBool(kwarg(*pk, "dump"), false)) DumpPacket(pk.get());
  return pk;
}

errs::Result<std::shared_ptr<FeCommandPacketType>> EvalMetaCommand(const ctx::Context& c,
                                                                   const FeCommandPacketType& evalPk) {
  return evalMetaCommandSpans(c, evalPk, nullptr);
}

namespace {

// The result handed up through nested evals, so that an outer eval learns which command its own
// keywords end up in.
struct maskedLine {
  std::string Line;
  std::string TargetCmdStr;  // the command that finally gets the keyword arguments
};

// Declared ahead because this function and maskEvalLine call each other.
maskedLine maskTypedLineDepth(std::string_view line, const FeCommandPacketType& evaluated,
                              const std::vector<ArgSpan>& spans, int64_t depth);

// The line an "/eval" packet runs, with its secrets masked, and the command that finally gets
// the keyword arguments (an eval hands them on to its line). The line is evaluated quietly.
maskedLine maskEvalLine(const FeCommandPacketType& evalPk, int64_t depth) {
  // Callers have already checked that Args is not empty.
  const std::string& line = evalPk.Args[0];
  FeCommandPacketType innerPk;
  innerPk.MetaCmd = "eval";
  innerPk.Args = {line};
  innerPk.Kwargs = evalPk.Kwargs;
  std::vector<ArgSpan> spans;
  const bool wasQuiet = quietEval;
  // Set for this one call and then put back, so a real evaluation on the same thread still prints
  // its dump.
  quietEval = true;
  auto inner = evalMetaCommandSpans(ctx::Context(), innerPk, &spans);
  quietEval = wasQuiet;
  if (!inner.ok()) return {line, "eval"};
  return maskTypedLineDepth(line, **inner, spans, depth + 1);
}

// Rebuilds the line by copying the text between spans and replacing the spans that hold a secret.
// In "[openaiapitoken=x] /e /client:set" the command is eval, but the line it runs makes cmdStr
// client:set, so the bracket becomes [openaiapitoken=--apitoken--].
maskedLine maskTypedLineDepth(std::string_view line, const FeCommandPacketType& evaluated,
                              const std::vector<ArgSpan>& spans, int64_t depth) {
  std::string cmdStr = GetCmdStr(evaluated);
  // The secrets of an eval are those of the command that finally runs, in the keywords and in
  // the line it runs (its first positional word).
  const ArgSpan* lineSpan = nullptr;
  std::string innerMasked;
  // The depth test ends the recursion when an eval runs an eval that runs another.
  if (cmdStr == "eval" && !evaluated.Args.empty() && depth < MaxEvalDepth) {
    maskedLine m = maskEvalLine(evaluated, depth);
    cmdStr = m.TargetCmdStr;
    // An inner line without secrets is not written back, which keeps the quoting the user typed.
    if (m.Line != evaluated.Args[0]) {
      // The inner line is unquoted text that may hold spaces, so it is quoted again to remain one
      // word of the outer line.
      innerMasked = utilfn::ShellQuote(m.Line, false, 1 << 20);
      for (const auto& s : spans) {
        // Keywords, such as those of a bracket prefix, can come before the line; the first
        // positional span is the one that belongs to Args[0].
        if (s.IsKwarg) continue;
        lineSpan = &s;
        break;
      }
    }
  }
  std::string out;
  size_t at = 0;
  for (const auto& s : spans) {
    bool isLine = &s == lineSpan;
    if (!isLine && (s.Name.empty() || !isSecretArg(cmdStr, s.Name, s.IsKwarg))) continue;
    // Keeps the copy moving forward and the substr calls in range: a span has to start at or after
    // the end of the last one replaced and end within the line.
    if (s.Pos < at || s.End > line.size() || s.End < s.Pos) continue;
    out.append(line.substr(at, s.Pos - at));
    // The whole word is replaced and not just the value, so quotes around it go too: password='x'
    // becomes password=--unchanged--.
    out += isLine ? innerMasked : utilfn::ShellQuote(s.Name, false, 1 << 20) + "=" + secretMask(s.Name);
    at = s.End;
  }
  out.append(line.substr(at));
  return {std::move(out), std::move(cmdStr)};
}

}  // namespace

std::string maskTypedLine(std::string_view line, const FeCommandPacketType& evaluated,
                          const std::vector<ArgSpan>& spans) {
  return maskTypedLineDepth(line, evaluated, spans, 0).Line;
}

// Prints a packet to stdout with its secrets masked, or a short note if it is null or has no
// command. For an eval, the first argument is shown as its masked line, and the keywords are
// judged by the command which that line finally runs.
void DumpPacket(const FeCommandPacketType* pk) {
  std::string out;
  if (pk == nullptr || pk->MetaCmd.empty()) {
    out = "[no metacmd]\n";
  } else {
    std::string cmdStr = GetCmdStr(*pk);
    std::optional<maskedLine> evalLine;
    if (cmdStr == "eval" && !pk->Args.empty()) {
      evalLine = maskEvalLine(*pk, 0);
      cmdStr = evalLine->TargetCmdStr;
    }
    out = pk->MetaSubCmd.empty() ? errs::sprintf("/%s\n", pk->MetaCmd)
                                 : errs::sprintf("/%s:%s\n", pk->MetaCmd, pk->MetaSubCmd);
    for (const auto& a : pk->Args) {
      std::string shown = a;
      // Compares addresses, since a later argument may hold the same text as the first.
      if (evalLine && &a == &pk->Args[0]) {
        shown = evalLine->Line;
      } else if (size_t eq = a.find('='); eq != std::string::npos && isSecretArg(cmdStr, a.substr(0, eq), false)) {
        shown = a.substr(0, eq) + "=" + secretMask(a.substr(0, eq));
      }
      out += errs::sprintf("  %q\n", shown);
    }
    for (const auto& [k, v] : pk->Kwargs) {
      out += errs::sprintf("  [%s]=%q\n", k, isSecretArg(cmdStr, k, true) ? secretMask(k) : v);
    }
  }
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);
}

// Stores one history item under the session and screen that evalPk refers to, and fails if they
// cannot be resolved. hctx holds what the handler left behind; if it failed before adding a line,
// the id is empty and the number 0.
errs::Error addToHistory(const ctx::Context& c, const FeCommandPacketType& evalPk, const historyContextType& hctx,
                         std::string_view cmdStr, bool isMetaCmd, bool hadError) {
  auto ids = resolveUiIds(c, evalPk, R_Session | R_Screen);
  if (!ids.ok()) return ids.error();
  sstore::HistoryItemType item;
  item.HistoryId = vnbase::GenTarnUUID();
  item.Ts = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
                .count();
  item.UserId = "user";
  item.SessionId = ids->SessionId;
  item.ScreenId = ids->ScreenId;
  item.LineId = hctx.LineId;
  item.LineNum = hctx.LineNum;
  item.HadError = hadError;
  item.CmdStr = std::string(cmdStr);
  item.IsMetaCmd = isMetaCmd;
  item.Incognito = false;
  // A remote is recorded only for a shell command, and only if the handler supplied one.
  if (!isMetaCmd && hctx.RemotePtr) item.Remote = *hctx.RemotePtr;
  return sstore::InsertHistoryItem(c, &item);
}

// Evaluates the line, runs the resulting packet through HandleCommand and then records it. History
// comes last because the handler fills hctx and decides HadError. A line that cannot be evaluated
// returns early without a history item, while a command that was run and failed is recorded as
// failed.
CmdResult EvalCommand(const ctx::Context& c, const FeCommandPacketType& pk) {
  if (pk.Args.empty()) return {nullptr, errs::New("usage: /eval [command], no command passed to eval")};
  const std::string& line = pk.Args[0];
  if (line.size() > MaxCommandLen) {
    return {nullptr, errs::errorf("command length too long len:%d, max:%d", line.size(), MaxCommandLen)};
  }
  int64_t depth = getEvalDepth(c);
  // A typed line is counted after its command is under way: the count is a write of its own, and
  // a command's start need not wait for it.
  auto countTyped = [&] {
    if (!pk.Interactive || depth != 0) return;
    sstore::ActivityUpdate upd;
    upd.NumCommands = 1;
    if (auto e = sstore::UpdateCurrentActivity(c, upd))
      tlog::Printf("[error] incrementing activity numcommands: %v\n", e);
  };
  // Ends evals that keep leading to further evals, before the line is looked at.
  if (depth > MaxEvalDepth) return {nullptr, errs::New("alias/history expansion max-depth exceeded")};

  // The handler writes to this object through the context and addToHistory reads it below, so
  // HandleCommand must be given hc and not c.
  auto hctx = std::make_shared<historyContextType>();
  ctx::Context hc = ctx::WithValue(c, historyContextKey, hctx);
  std::vector<ArgSpan> spans;
  auto newPk = evalMetaCommandSpans(hc, pk, &spans);
  if (!newPk.ok()) {
    countTyped();
    return {nullptr, newPk.error()};
  }
  // The typed line is kept only with its secrets masked; no handler needs it whole.
  std::string maskedLine = maskTypedLine(line, **newPk, spans);
  // The packet is changed before it runs, so handlers see the masked text as well. A RawStr that
  // differs from the line is left as it is.
  if ((*newPk)->RawStr == line) (*newPk)->RawStr = maskedLine;

  CmdResult rtn = HandleCommand(hc, **newPk);
  countTyped();
  // Asks the packet given to eval, not the evaluated one, so a nohist from brackets or from a
  // leading space does not hold back the item.
  if (!resolveBool(kwarg(pk, "nohist"), false)) {
    bool isMeta = (*newPk)->MetaCmd != "run";
    // The command has already taken effect, so a failed history write is only logged and its
    // result is still returned.
    if (auto e = addToHistory(c, pk, *hctx, maskedLine, isMeta, static_cast<bool>(rtn.Err))) {
      tlog::Printf("[error] adding to history: %v\n", e);
    }
  }
  return rtn;
}

}  // namespace cmdrunner
