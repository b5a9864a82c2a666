/*
 * Turns a line and its cursor into candidates and, where these agree on more text, into an
 * extended line. DoCompGen parses the line, picks a completer name and a prefix and calls
 * DoSimpleComp, which finds the completer in a registry; the built-in ones go on to doCompGen,
 * which asks the remote's agent and converts its answer. computeCompExtension then works out the
 * text to splice in. The registry is the one piece of shared state. The name chosen for command
 * words, "command+meta", is not among the built-in entries, so it must be registered before such a
 * word can be completed.
 */
#include "tarnsrv/pkg/comp/comp.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>

#include <boost/json.hpp>

#include "platform/tsa/thread_annotations.h"
#include "platform/utf8/utf8.h"
#include "tarnshell/pkg/packet/packet.h"
#include "tarnsrv/pkg/remote/remote.h"
#include "tarnsrv/pkg/shparse/shparse.h"

namespace comp {

namespace {

tsa::Mutex globalLock;

// The simple completers by name.
std::map<std::string, SimpleCompFn, std::less<>>& simpleCompMap() REQUIRES(globalLock) {
  // Built on the first call, which REQUIRES places under the lock. The transparent std::less<>
  // allows lookups by string_view without making a string.
  static std::map<std::string, SimpleCompFn, std::less<>> m = {
      {"command", simpleCompCommand},
      {"file", simpleCompFile},
      {"directory", simpleCompDir},
      {"variable", simpleCompVar},
  };
  return m;
}

}  // namespace

std::vector<std::string> CompReturn::GetCompStrs() const {
  std::vector<std::string> r;
  r.reserve(Entries.size());
  for (const auto& e : Entries) r.push_back(e.Word);
  return r;
}

std::vector<std::string> CompReturn::GetCompDisplayStrs() const {
  std::vector<std::string> r;
  r.reserve(Entries.size());
  for (const auto& e : Entries) r.push_back(e.IsMetaCmd ? "^" + e.Word : e.Word);
  return r;
}

void SortCompReturnEntries(CompReturn& c) {
  std::sort(c.Entries.begin(), c.Entries.end(), [](const CompEntry& a, const CompEntry& b) {
    if (a.Word != b.Word) return a.Word < b.Word;  // std::string compares bytes as unsigned
    // False both ways for two equal entries, as std::sort demands of its comparison.
    return a.IsMetaCmd && !b.IsMetaCmd;
  });
}

CompReturnPtr CombineCompReturn(std::string_view compType, const CompReturnPtr& c1, const CompReturnPtr& c2) {
  // With one side missing the other is returned as the same object: not copied, not sorted, and
  // with its own CompType instead of compType. Two nulls give null.
  if (!c1) return c2;
  if (!c2) return c1;
  auto r = std::make_shared<CompReturn>();
  r->CompType = std::string(compType);
  r->HasMore = c1->HasMore || c2->HasMore;
  r->Entries = c1->Entries;
  // Equal words are kept, so a meta-command and a program of the same name both stay in the list.
  r->Entries.insert(r->Entries.end(), c2->Entries.begin(), c2->Entries.end());
  SortCompReturnEntries(*r);
  return r;
}

std::pair<std::string, bool> computeCompExtension(std::string_view prefix, const CompReturn* comps) {
  // A cut list never extends the line: a candidate not sent may not share the prefix.
  if (!comps || comps->HasMore) return {"", false};
  std::vector<std::string> words = comps->GetCompStrs();
  std::string lcp = utilfn::LongestPrefix(prefix, words);
  // The common prefix can end inside a character: the two-byte forms of é and è share their first
  // byte. That part is cut off, so that no broken text gets into the line.
  lcp.resize(utf8::cut_len(lcp, lcp.size()));
  // Without the second test, a common prefix that does not begin with the typed text would make
  // substr below return the wrong part.
  if (lcp == prefix || !std::string_view(lcp).starts_with(prefix)) return {"", false};
  // Complete means that the common prefix is itself a candidate and no longer one begins with it:
  // "foo" alone is complete, but next to "foobar" it is not.
  bool complete = utilfn::ContainsStr(words, lcp) && !utilfn::IsPrefix(words, lcp);
  return {lcp.substr(prefix.size()), complete};
}

void RegisterSimpleCompFn(std::string_view name, SimpleCompFn fn) {
  tsa::Lock lk(globalLock);
  auto& m = simpleCompMap();
  if (m.find(name) != m.end()) {
    std::fprintf(stderr, "%s\n", errs::sprintf("simpleCompFn %q already registered", name).c_str());
    std::abort();
  }
  m.emplace(std::string(name), std::move(fn));
}

errs::Result<CompReturnPtr> DoSimpleComp(const ctx::Context& c, std::string_view name, std::string_view prefix,
                                         const CompContext& compCtx, const std::vector<std::any>& args) {
  SimpleCompFn fn;
  {
    tsa::Lock lk(globalLock);
    auto& m = simpleCompMap();
    // The completer is copied out and called without the lock. It may wait for a remote, and one
    // that calls DoSimpleComp for another completer would otherwise block on the lock held here.
    if (auto it = m.find(name); it != m.end()) fn = it->second;
  }
  if (!fn) return errs::errorf("no simple comp fn for %q", name);
  auto r = fn(c, prefix, compCtx, args);
  if (!r.ok()) return r.error();
  // A null result becomes an empty one, so callers can use the pointer unchecked after success.
  CompReturnPtr res = *r ? *r : std::make_shared<CompReturn>();
  // Written into the completer's own object, so a completer should not return one that it shares
  // with others.
  res->CompType = std::string(name);
  return res;
}

errs::Result<CompReturnPtr> simpleCompFile(const ctx::Context& c, std::string_view prefix, const CompContext& compCtx,
                                           const std::vector<std::any>&) {
  return doCompGen(c, prefix, "file", compCtx);
}
errs::Result<CompReturnPtr> simpleCompDir(const ctx::Context& c, std::string_view prefix, const CompContext& compCtx,
                                          const std::vector<std::any>&) {
  return doCompGen(c, prefix, "directory", compCtx);
}
errs::Result<CompReturnPtr> simpleCompVar(const ctx::Context& c, std::string_view prefix, const CompContext& compCtx,
                                          const std::vector<std::any>&) {
  return doCompGen(c, prefix, "variable", compCtx);
}
errs::Result<CompReturnPtr> simpleCompCommand(const ctx::Context& c, std::string_view prefix,
                                              const CompContext& compCtx, const std::vector<std::any>&) {
  return doCompGen(c, prefix, "command", compCtx);
}

// Data of an unexpected shape gives fewer candidates, not an error: {"comps":["a",1]} yields just
// "a", and anything but an object yields an empty result.
CompReturnPtr compReturnFromData(const boost::json::value& data) {
  auto r = std::make_shared<CompReturn>();
  const auto* obj = data.if_object();
  if (!obj) return r;
  if (const auto* comps = obj->if_contains("comps"); comps && comps->is_array()) {
    for (const auto& v : comps->get_array())
      if (v.is_string()) r->Entries.push_back(CompEntry{std::string(v.get_string()), false});
  }
  if (const auto* more = obj->if_contains("hasmore"); more && more->is_bool()) r->HasMore = more->get_bool();
  return r;
}

errs::Result<CompReturnPtr> doCompGen(const ctx::Context& c, std::string_view prefix, std::string_view compType,
                                      const CompContext& compCtx) {
  // The type, the context and the remote are checked before anything is sent.
  if (!packet::IsValidCompGenType(compType)) return errs::errorf("/_compgen invalid type '%s'", compType);
  if (!compCtx.RemotePtr) return errs::New("cannot complete, no remote");
  const auto& rp = *compCtx.RemotePtr;
  remote::SkiffProcPtr proc = remote::GetRemoteById(rp.RemoteId);
  if (!proc) {
    return errs::errorf("invalid remote '%s', not found",
                        errs::sprintf("&{%s %s %s}", rp.OwnerId, rp.RemoteId, rp.Name));
  }
  auto pk = packet::MakeCompGenPacket();
  pk->Prefix = std::string(prefix);
  pk->CompType = std::string(compType);
  pk->Cwd = compCtx.Cwd;
  auto resp = proc->PacketRpc(c, pk);
  if (!resp.ok()) return resp.error();
  // The call itself can succeed while the agent's answer carries an error, so both are checked.
  if (auto err = packet::Err(resp->get())) return err;
  return compReturnFromData((*resp)->Data);
}

std::string fixupVarPrefix(std::string_view prefix) {
  if (prefix.starts_with("${")) {
    prefix.remove_prefix(2);
    // The closing brace is there when the cursor stands behind it: "${HO}" gives "HO". For a bare
    // "${" nothing is left, and the empty test keeps back() from being called.
    if (!prefix.empty() && prefix.back() == '}') prefix.remove_suffix(1);
  } else if (prefix.starts_with("$")) {
    prefix.remove_prefix(1);
  }
  return std::string(prefix);
}

std::string getCompType(std::string_view posCompType) {
  if (posCompType == shparse::CompTypeVar) return "variable";
  if (posCompType == shparse::CompTypeCommand || posCompType == shparse::CompTypeCommandMeta) return "command+meta";
  return "file";
}

errs::Result<CompGenResult> DoCompGen(const ctx::Context& c, const utilfn::StrWithPos& line,
                                      const CompContext& compCtx) {
  auto cmds = shparse::ParseCommands(shparse::Tokenize(line.Str));
  shparse::CompletionPos pos = shparse::FindCompletionPos(cmds, line.Pos);
  if (pos.CompType == shparse::CompTypeInvalid) return CompGenResult{};
  std::string prefix;
  // Without a word at the cursor the prefix stays empty and matches each candidate.
  if (pos.CompWord) {
    auto [text, info] = shparse::SimpleExpandPrefix(shparse::ExpandContext{}, *pos.CompWord, pos.CompWordOffset);
    // Such text stands for something other than itself, so it cannot be matched against names as a
    // literal prefix.
    if (info.HasGlob || info.HasExtGlob || info.HasHistory || info.HasSpecial) return CompGenResult{};
    // A variable's value is not known here, so "$HOME/fo" is given up; just the name of a variable
    // can be completed.
    if (info.HasVar && pos.CompType != shparse::CompTypeVar) return CompGenResult{};
    prefix = std::move(text);
  }
  if (pos.CompType == shparse::CompTypeVar) prefix = fixupVarPrefix(prefix);
  auto comps = DoSimpleComp(c, getCompType(pos.CompType), prefix, compCtx, {});
  if (!comps.ok()) return comps.error();
  CompGenResult res;
  res.Comps = *comps;
  if (compCtx.ForDisplay) return res;
  auto [ext, complete] = computeCompExtension(prefix, res.Comps.get());
  if (ext.empty()) return res;
  auto nl = pos.Extend(line, ext, complete);
  if (!nl.ok()) return nl.error();
  res.NewLine = *nl;
  return res;
}

}  // namespace comp
