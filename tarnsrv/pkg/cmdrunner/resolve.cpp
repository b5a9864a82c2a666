/*
 * Turns what a user typed or what the UI context carries into a session, screen, line or remote.
 * Lists read from the store become ResolveItems, and genericResolve picks one by position, id, id
 * prefix, name or name prefix, in an order the callers depend on. Remote references are split at
 * colons and looked up among the registered connections instead. resolveUiIds joins the two
 * sources for a command: it starts from the UI context, lets the keyword arguments override it,
 * then checks the requirement flags and may try to connect. A null item or remote without an error
 * means that nothing was named.
 */
#include "tarnsrv/pkg/cmdrunner/resolve.h"

#include "platform/log/log.h"
#include "platform/uuid/uuid.h"
#include "tarnsrv/pkg/sstore/screens.h"
#include "tarnsrv/pkg/sstore/sessions.h"
#include "tarnsrv/pkg/sstore/states.h"

namespace cmdrunner {

bool isPartialUUID(std::string_view s) { return re2::RE2::FullMatch(s, partialUUIDRe()); }

// ---- positions ----

std::optional<posArgType> parsePosArg(std::string_view posStr) {
  // The pattern check comes first, so the branches below see only well-formed positions and the
  // last one can take the text as a plain number.
  if (!re2::RE2::FullMatch(posStr, positionRe())) return std::nullopt;
  posArgType p;
  // Of all the forms, only the bare signs wrap. From the last of three items "+" goes round to the
  // first, while "+1" stays on the last.
  if (posStr == "+") return posArgType{1, true, true, false, false};
  if (posStr == "-") return posArgType{-1, true, true, false, false};
  if (posStr == "S") return posArgType{0, false, true, true, false};
  if (posStr == "E") return posArgType{0, false, true, false, true};
  // A number too long for 64 bits counts as the largest one: far past any list's end.
  bool ok = false;
  if (posStr.starts_with("S+")) {
    p.Pos = parseInt64Saturating(posStr.substr(2), &ok);
    p.IsRelative = p.StartAnchor = true;
  } else if (posStr.starts_with("E-")) {
    // The digits are parsed without their sign, so even the largest 64-bit value can be negated
    // without overflow.
    p.Pos = -parseInt64Saturating(posStr.substr(2), &ok);
    p.IsRelative = p.EndAnchor = true;
  } else if (posStr.starts_with("+")) {
    p.Pos = parseInt64Saturating(posStr.substr(1), &ok);
    p.IsRelative = true;
  } else if (posStr.starts_with("-")) {
    p.Pos = -parseInt64Saturating(posStr.substr(1), &ok);
    p.IsRelative = true;
  } else {
    p.Pos = parseInt64Saturating(posStr, &ok);
  }
  return p;
}

// Relative forms and plain positions count visible items only, but a plain number in a numeric
// list is matched against the items' own Num, hidden ones included. Null means that no item was
// found this way, and genericResolve then goes on to ids and names.
ResolveItemPtr resolveByPosition(bool isNumeric, const std::vector<sstore::ResolveItem>& items, std::string_view curId,
                                 std::string_view posStr) {
  std::vector<const sstore::ResolveItem*> visible;
  for (const auto& it : items) {
    if (!it.Hidden) visible.push_back(&it);
  }
  // With nothing visible no position resolves, not even the number of a hidden line. This also
  // keeps count at one or more, which the wrapping and clamping below rely on.
  if (visible.empty()) return nullptr;
  auto pos = parsePosArg(posStr);
  if (!pos) return nullptr;
  const int64_t count = static_cast<int64_t>(visible.size());
  if (pos->IsRelative) {
    // Positions are one-based. If curId is empty or belongs to a hidden item, the loop finds no
    // match and the start stays 1, so "+" then gives the second visible item.
    int64_t start = 1;
    if (pos->StartAnchor) {
      start = 1;
    } else if (pos->EndAnchor) {
      start = count;
    } else {
      for (int64_t i = 0; i < count; i++) {
        if (visible[static_cast<size_t>(i)]->Id == curId) {
          start = i + 1;
          break;
        }
      }
    }
    // A plain sum could overflow: "S+9223372036854775807" adds the largest value to 1. The
    // saturated sum stays past the end and is clamped to count.
    int64_t at = addSaturating(start, pos->Pos);
    // With three visible items, "-" from the first gives 0 and wraps to 3, while "-5" from the
    // second gives -3 and is clamped to 1. The result always lies in 1 to count, so the index
    // below is valid.
    if (at < 1) at = pos->IsWrap ? count : 1;
    if (at > count) at = pos->IsWrap ? 1 : count;
    return std::make_shared<sstore::ResolveItem>(*visible[static_cast<size_t>(at - 1)]);
  }
  if (!isNumeric) {
    // Out of range is not an error here: with one visible screen, "2" falls through and can still
    // match a screen named "2".
    if (pos->Pos < 1 || pos->Pos > count) return nullptr;
    return std::make_shared<sstore::ResolveItem>(*visible[static_cast<size_t>(pos->Pos - 1)]);
  }
  for (const auto& it : items) {
    if (it.Num == pos->Pos) return std::make_shared<sstore::ResolveItem>(it);
  }
  return nullptr;
}

// Tries a position first, then ids and exact names item by item, and last a name prefix that fits
// a single visible item. An empty list or argument gives a null item without an error; an argument
// that matches nothing in a filled list is an error.
errs::Result<ResolveItemPtr> genericResolve(std::string_view arg, std::string_view curArg,
                                            const std::vector<sstore::ResolveItem>& items, bool isNumeric,
                                            std::string_view typeStr) {
  if (items.empty() || arg.empty()) return ResolveItemPtr();
  std::string curId;
  if (!curArg.empty()) {
    // The current item may be given in any form the argument may. The inner call has an empty
    // curArg, so the recursion ends after one level. A failure is dropped on purpose: curId stays
    // empty and relative moves start at the first visible item.
    auto cur = genericResolve(curArg, "", items, isNumeric, typeStr);
    if (cur.ok() && *cur) curId = (*cur)->Id;
  }
  if (auto byPos = resolveByPosition(isNumeric, items, curId, arg)) return byPos;
  const bool isUuid = uuid::Valid(arg);
  const bool isPartial = isPartialUUID(arg);
  std::vector<const sstore::ResolveItem*> prefixMatches;
  // All tests run on one item before the next is looked at, so list order decides: an id prefix of
  // an earlier item wins over the exact name of a later one.
  for (const auto& it : items) {
    if (isUuid && it.Id == arg) return std::make_shared<sstore::ResolveItem>(it);
    if (isPartial && std::string_view(it.Id).starts_with(arg)) return std::make_shared<sstore::ResolveItem>(it);
    // Items without a name, such as lines, can be found by position or id only.
    if (it.Name.empty()) continue;
    // An exact name returns at once even if prefixes were already collected, so "test1" is not
    // ambiguous when "test10" comes before it.
    if (it.Name == arg) return std::make_shared<sstore::ResolveItem>(it);
    if (!it.Hidden && std::string_view(it.Name).starts_with(arg)) prefixMatches.push_back(&it);
  }
  // Hidden items are never collected, so an archived item neither matches a name prefix nor makes
  // one ambiguous.
  if (prefixMatches.size() == 1) return std::make_shared<sstore::ResolveItem>(*prefixMatches[0]);
  if (prefixMatches.empty()) return errs::errorf("could not resolve %s '%s' (name/id/pos not found)", typeStr, arg);
  std::vector<std::string> names;
  for (const auto* m : prefixMatches) names.push_back(m->Name);
  return errs::errorf("could not resolve %s '%s', ambiguious prefix matched multiple %ss: %s", typeStr, arg, typeStr,
                      formatStrs(names, "and", true));
}

errs::Result<ResolveItemPtr> resolveSession(const ctx::Context& c, std::string_view sessionArg,
                                            std::string_view curSessionArg) {
  auto sessions = sstore::GetBareSessions(c);
  if (!sessions.ok()) return sessions.error();
  std::vector<sstore::ResolveItem> items;
  // Archived sessions go in as hidden items, out of reach of positions and name prefixes. Num
  // stays 0 because it is read only for numeric lists.
  for (const auto& s : *sessions) items.push_back({s->Name, 0, s->SessionId, s->Archived});
  return genericResolve(sessionArg, curSessionArg, items, false, "session");
}

errs::Result<ResolveItemPtr> resolveSessionScreen(const ctx::Context& c, std::string_view sessionId,
                                                  std::string_view screenArg, std::string_view curScreenArg) {
  auto screens = sstore::GetSessionScreens(c, sessionId);
  if (!screens.ok()) return errs::errorf("could not retreive screens for session=%s: %v", sessionId, screens.error());
  std::vector<sstore::ResolveItem> items;
  for (const auto& s : *screens) items.push_back({s->Name, 0, s->ScreenId, s->Archived});
  return genericResolve(screenArg, curScreenArg, items, false, "screen");
}

errs::Result<ResolveItemPtr> resolveLine(const ctx::Context& c, std::string_view sessionId, std::string_view screenId,
                                         std::string_view lineArg, std::string_view curLineArg) {
  (void)sessionId;
  auto items = sstore::GetLineResolveItems(c, screenId);
  if (!items.ok()) return errs::errorf("could not get lines: %v", items.error());
  // Lines are the numeric case: "2" means the line whose number is 2, not the second visible line.
  return genericResolve(lineArg, curLineArg, *items, true, "line");
}

// ---- keyword arguments ----

errs::Result<std::string> resolveSessionArg(std::string_view sessionArg) {
  if (sessionArg.empty()) return std::string();
  // Only the form of the id is checked, here and in resolveScreenArg; neither looks it up in the
  // store, so a well-formed unknown id passes.
  if (!uuid::Valid(sessionArg))
    return errs::errorf("invalid session arg specified (must be sessionid) '%s'", sessionArg);
  return std::string(sessionArg);
}

errs::Result<std::string> resolveScreenArg(std::string_view sessionId, std::string_view screenArg) {
  (void)sessionId;
  if (screenArg.empty()) return std::string();
  if (!uuid::Valid(screenArg)) return errs::errorf("invalid screen arg specified (must be screenid) '%s'", screenArg);
  return std::string(screenArg);
}

errs::Result<FullRemoteRef> parseFullRemoteRef(std::string_view ref) {
  // Brackets come off only as a pair, so "[prod" keeps its bracket. The size check keeps front()
  // and back() away from an empty view.
  if (ref.size() >= 2 && ref.front() == '[' && ref.back() == ']') ref = ref.substr(1, ref.size() - 2);
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    size_t colon = ref.find(':', start);
    // The last piece has no colon after it and ends the loop. An empty reference thus yields one
    // empty part, which becomes an empty Remote and no error.
    parts.push_back(ref.substr(start, colon == std::string_view::npos ? std::string_view::npos : colon - start));
    if (colon == std::string_view::npos) break;
    start = colon + 1;
    if (parts.size() > 3) break;  // already too many; no need to split the rest
  }
  if (parts.size() > 3) return errs::errorf("invalid remote format '%s'", ref);
  FullRemoteRef r;
  if (parts.size() == 1) {
    r.Remote = parts[0];
  } else if (parts.size() == 2) {
    // Two parts can be read two ways, and a leading "@" decides: "@u:prod" is user and remote,
    // "prod:work" is remote and instance. With three parts the first is the user even without the
    // sign.
    if (parts[0].starts_with("@")) {
      r.User = parts[0];
      r.Remote = parts[1];
    } else {
      r.Remote = parts[0];
      r.Instance = parts[1];
    }
  } else {
    r.User = parts[0];
    r.Remote = parts[1];
    r.Instance = parts[2];
  }
  return r;
}

errs::Result<std::shared_ptr<sstore::RemotePtrType>> resolveRemoteArg(std::string_view remoteArg) {
  auto ref = parseFullRemoteRef(remoteArg);
  if (!ref.ok()) return ref.error();
  if (!ref->User.empty()) return errs::New("remoteusers not supported");
  auto proc = remote::GetRemoteByArg(ref->Remote);
  if (!proc) return std::shared_ptr<sstore::RemotePtrType>();
  auto ptr = std::make_shared<sstore::RemotePtrType>();
  ptr->RemoteId = proc->GetRemoteId();
  ptr->Name = ref->Instance;
  return ptr;
}

errs::Result<ResolvedRemoteRef> resolveRemote(const ctx::Context& c, std::string_view fullRemoteRef,
                                              std::string_view sessionId, std::string_view screenId) {
  (void)c;
  (void)sessionId;
  (void)screenId;
  // An empty argument succeeds with a null Ptr and State, so a caller must test Ptr before using
  // it.
  if (fullRemoteRef.empty()) return ResolvedRemoteRef{};
  auto ref = parseFullRemoteRef(fullRemoteRef);
  if (!ref.ok()) return ref.error();
  if (!ref->User.empty()) {
    return errs::errorf("invalid remote '%s', cannot resolve remote userid '%s'", fullRemoteRef, ref->User);
  }
  auto state = remote::ResolveRemoteRef(ref->Remote);
  if (!state) return errs::errorf("cannot resolve remote '%s': not found", fullRemoteRef);
  ResolvedRemoteRef rtn;
  rtn.Name = state->GetBaseDisplayName();
  if (!ref->Instance.empty()) rtn.Name += ":" + ref->Instance;
  rtn.Ptr = std::make_shared<sstore::RemotePtrType>();
  rtn.Ptr->RemoteId = state->RemoteId;
  rtn.Ptr->Name = ref->Instance;
  // The move comes last because the name and the id above are still read from state.
  rtn.State = std::make_shared<remote::RemoteRuntimeState>(std::move(*state));
  return rtn;
}

// ---- the UI ids ----

errs::Result<std::shared_ptr<ResolvedRemote>> ResolveRemoteFromPtr(const ctx::Context& c,
                                                                   const sstore::RemotePtrType* rptr,
                                                                   std::string_view sessionId,
                                                                   std::string_view screenId) {
  // No pointer or an empty id means that no remote was chosen, which is not an error; an id
  // without a registered connection is one.
  if (rptr == nullptr || rptr->RemoteId.empty()) return std::shared_ptr<ResolvedRemote>();
  auto proc = remote::GetRemoteById(rptr->RemoteId);
  if (!proc) return errs::errorf("invalid remote '%s', not found", rptr->RemoteId);
  auto rr = std::make_shared<ResolvedRemote>();
  rr->RState = proc->GetRemoteRuntimeState();
  rr->RemoteCopy = std::make_shared<sstore::RemoteType>(proc->GetRemoteCopy());
  rr->DisplayName = sstore::GetDisplayName(rptr, rr->RState.GetBaseDisplayName());
  rr->RemotePtr = *rptr;
  rr->Skiff = proc;
  // Shell state is kept per session and screen, so without both ids StatePtr and FeState stay
  // unset.
  if (!sessionId.empty() && !screenId.empty()) {
    auto ri = sstore::GetRemoteInstance(c, sessionId, screenId, *rptr);
    if (!ri.ok()) {
      // A failed read is only logged and the remote still resolves, without state. Commands that
      // need a connected remote are then refused in resolveUiIds.
      tlog::Printf("ERROR resolving remote state '%s': %v\n", rr->DisplayName, ri.error());
    } else if (*ri) {
      rr->StatePtr = std::make_shared<sstore::ShellStatePtr>();
      rr->StatePtr->BaseHash = (*ri)->StateBaseHash;
      rr->StatePtr->DiffHashArr = (*ri)->StateDiffHashArr;
      rr->FeState = (*ri)->FeState;
    } else {
      // Nothing is stored for this screen yet, so it starts from the connection's default state,
      // which can be null if the remote has never connected.
      rr->StatePtr = proc->GetDefaultStatePtr();
      rr->FeState = proc->GetDefaultFeState();
    }
  }
  return rr;
}

// The ids are settled before the remote, since its state is looked up by session and screen.
// Keywords are checked whatever rtype says, so a malformed one fails even when nothing is
// required.
errs::Result<resolvedIds> resolveUiIds(const ctx::Context& c, const FeCommandPacketType& pk, int rtype) {
  resolvedIds rtn;
  const sstore::RemotePtrType* uiRemote = nullptr;
  if (pk.UIContext) {
    rtn.SessionId = pk.UIContext->SessionId;
    rtn.ScreenId = pk.UIContext->ScreenId;
    uiRemote = pk.UIContext->Remote.get();
  }
  if (std::string arg = kwarg(pk, "session"); !arg.empty()) {
    auto id = resolveSessionArg(arg);
    if (!id.ok()) return id.error();
    if (!id->empty()) rtn.SessionId = *id;
  }
  if (std::string arg = kwarg(pk, "screen"); !arg.empty()) {
    auto id = resolveScreenArg(rtn.SessionId, arg);
    if (!id.ok()) return id.error();
    if (!id->empty()) rtn.ScreenId = *id;
  }
  // Owns the keyword's remote for the rest of the call, because rptr is a bare pointer into it or
  // into the packet's UI context.
  std::shared_ptr<sstore::RemotePtrType> argRemote;
  const sstore::RemotePtrType* rptr = uiRemote;
  if (std::string arg = kwarg(pk, "remote"); !arg.empty()) {
    auto r = resolveRemoteArg(arg);
    if (!r.ok()) return r.error();
    if (!*r) return errs::errorf("invalid remote argument %q passed, remote not found", arg);
    argRemote = *r;
    rptr = argRemote.get();
  }
  if (rptr) {
    if (auto e = rptr->Validate()) return errs::errorf("invalid resolved remote: %v", e);
    auto rr = ResolveRemoteFromPtr(c, rptr, rtn.SessionId, rtn.ScreenId);
    if (!rr.ok()) return rr.error();
    rtn.Remote = *rr;
  }
  if ((rtype & R_Session) && rtn.SessionId.empty()) return errs::New("no session");
  if ((rtype & R_Screen) && rtn.ScreenId.empty()) return errs::New("no screen");
  if ((rtype & (R_Remote | R_RemoteConnected)) && !rtn.Remote) return errs::New("no remote");
  if (rtype & R_RemoteConnected) {
    if (!rtn.Remote->RState.IsConnected()) {
      if (auto e = rtn.Remote->Skiff->TryAutoConnect()) {
        return errs::errorf("error trying to auto-connect remote [%s]: %w", rtn.Remote->DisplayName, e);
      }
      // RState is a snapshot from before the attempt, and shell state may exist only after
      // connecting, so the remote is resolved afresh.
      auto again = ResolveRemoteFromPtr(c, &rtn.Remote->RemotePtr, rtn.SessionId, rtn.ScreenId);
      if (!again.ok()) return again.error();
      rtn.Remote = *again;
    }
    // TryAutoConnect may return no error and still leave the remote down, as with connect mode
    // manual, so the new snapshot decides.
    if (!rtn.Remote->RState.IsConnected()) {
      return errs::errorf("remote [%s] is not connected", rtn.Remote->DisplayName);
    }
    if (!rtn.Remote->StatePtr || rtn.Remote->StatePtr->IsEmpty() || !rtn.Remote->FeState) {
      return errs::errorf("remote [%s] state is not available", rtn.Remote->DisplayName);
    }
  }
  return rtn;
}

}  // namespace cmdrunner
