/*
 * Answers completion requests: CompGenCommand passes the line and a cursor position to
 * comp::DoCompGen and turns the outcome into a list of candidates, an edited command line or no
 * update. The completers here add this system's own commands to that engine, which knows them by
 * the names given in registerMetaCompleters, so that call has to come first. For a command word,
 * the remote's answer is merged with the slash commands if the prefix starts with a slash, and
 * with the bare command words otherwise.
 */
#include "tarnsrv/pkg/cmdrunner/compgencmd.h"

#include <algorithm>

#include "platform/utf8/utf8.h"
#include "tarnsrv/pkg/cmdrunner/resolve.h"

namespace cmdrunner {

namespace {

// The slash commands that completion offers: the table's names that are not aliases.
std::vector<std::string> getValidCommands() {
  std::vector<std::string> r;
  // The slash is added here, so prefixes are compared with it in place: "/scr" matches "/screen".
  for (const auto& [name, e] : MetaCmdFnMap())
    if (!e.IsAlias) r.push_back("/" + name);
  return r;
}

comp::CompReturnPtr simpleCompBareCmds(std::string_view prefix) {
  auto r = std::make_shared<comp::CompReturn>();
  // The true marks the entry as a meta command, which the display strings show as a leading "^".
  for (const auto& b : BareMetaCmds())
    if (std::string_view(b.CmdStr).starts_with(prefix)) r->Entries.push_back(comp::CompEntry{b.CmdStr, true});
  return r;
}

}  // namespace

errs::Result<comp::CompReturnPtr> simpleCompMeta(const ctx::Context&, std::string_view prefix,
                                                 const comp::CompContext&, const std::vector<std::any>&) {
  auto r = std::make_shared<comp::CompReturn>();
  const bool hidden = prefix.starts_with("/_");
  for (const auto& name : getValidCommands()) {
    // Commands beginning with "_" are for the front end; they show only when asked for by "/_".
    if (std::string_view(name).starts_with("/_") && !hidden) continue;
    if (std::string_view(name).starts_with(prefix)) r->Entries.push_back(comp::CompEntry{name, true});
  }
  return r;
}

errs::Result<comp::CompReturnPtr> simpleCompCommandMeta(const ctx::Context& c, std::string_view prefix,
                                                        const comp::CompContext& compCtx,
                                                        const std::vector<std::any>& args) {
  // The remote's part is optional: with the remote down the meta side still answers.
  comp::CompReturnPtr cmdPart;
  if (auto r = comp::DoSimpleComp(c, "command", prefix, compCtx, {}); r.ok()) cmdPart = *r;
  if (prefix.starts_with("/")) {
    auto meta = simpleCompMeta(c, prefix, compCtx, args);
    return comp::CombineCompReturn("command+meta", cmdPart, meta.ok() ? *meta : nullptr);
  }
  return comp::CombineCompReturn("command", cmdPart, simpleCompBareCmds(prefix));
}

std::shared_ptr<sstore::ModelUpdate> makeInfoFromComps(std::string_view compType, std::vector<std::string> comps,
                                                       bool hasMore) {
  // Meta commands are told apart by the "^" of their display string, so plain words without the
  // mark would mix with the rest. {"b", "^/z", "a", "^clear"} becomes "^/z", "^clear", "a", "b":
  // marked entries first, then byte order within each group.
  std::sort(comps.begin(), comps.end(), [](const std::string& a, const std::string& b) {
    const bool ma = a.starts_with("^"), mb = b.starts_with("^");
    if (ma != mb) return ma;
    return a < b;
  });
  if (comps.empty()) comps.push_back("(no completions)");
  auto u = std::make_shared<sstore::ModelUpdate>();
  u->Info = std::make_shared<sstore::InfoMsgType>();
  u->Info->InfoTitle = errs::sprintf("%s completions", compType);
  u->Info->InfoComps = std::move(comps);
  u->Info->InfoCompsMore = hasMore;
  return u;
}

CmdResult CompGenCommand(const ctx::Context& c, const FeCommandPacketType& pk) {
  auto ids = resolveUiIds(c, pk, 0);
  if (!ids.ok()) return {nullptr, errs::errorf("/_compgen error: %w", ids.error())};
  const std::string line = firstArg(pk);
  // Positions count characters, not bytes: "echo $HOM é" has 11 characters in 12 bytes, and its
  // end is position 11.
  const int64_t lineLen = static_cast<int64_t>(utf8::char_count(line));
  int64_t pos = lineLen;
  // A missing or empty comppos leaves the cursor at the end. Numbers out of range are clamped, so
  // on "/scr" 99 becomes 4 and -3 becomes 0, while text that is not a number is an error.
  if (auto it = pk.Kwargs.find("comppos"); it != pk.Kwargs.end() && !it->second.empty()) {
    auto v = parseInt64(it->second);
    if (!v.ok()) return {nullptr, errs::errorf("/_compgen invalid comppos '%s': %w", it->second, v.error())};
    pos = std::clamp<int64_t>(*v, 0, lineLen);
  }
  bool compShow = false;
  if (auto it = pk.Kwargs.find("compshow"); it != pk.Kwargs.end()) compShow = resolveBool(it->second, false);

  comp::CompContext cc;
  // The remote and its state are both optional; without them Cwd keeps its default.
  if (ids->Remote) {
    cc.RemotePtr = ids->Remote->RemotePtr;
    if (ids->Remote->FeState) {
      if (auto it = ids->Remote->FeState->find("cwd"); it != ids->Remote->FeState->end()) cc.Cwd = it->second;
    }
  }
  cc.ForDisplay = compShow;

  auto r = comp::DoCompGen(c, utilfn::StrWithPos{line, static_cast<int>(pos)}, cc);
  if (!r.ok()) return {nullptr, r.error()};
  // No completions is a success without an update, not an error.
  if (!r->Comps) return {};
  if (compShow) return {makeInfoFromComps(r->Comps->CompType, r->Comps->GetCompDisplayStrs(), r->Comps->HasMore), {}};
  // An update goes out only if the text or the cursor changed. "/scr" becomes "/screen" with the
  // cursor at 7, while a line that is already complete leaves the front end's input alone.
  if (r->NewLine && (r->NewLine->Str != line || r->NewLine->Pos != pos)) {
    auto u = std::make_shared<sstore::ModelUpdate>();
    u->CmdLine = std::make_shared<sstore::CmdLineType>();
    u->CmdLine->CmdLine = r->NewLine->Str;
    u->CmdLine->CursorPos = r->NewLine->Pos;
    return {u, {}};
  }
  return {};
}

void registerMetaCompleters() {
  comp::RegisterSimpleCompFn("metacmd", simpleCompMeta);
  comp::RegisterSimpleCompFn("command+meta", simpleCompCommandMeta);
}

}  // namespace cmdrunner
