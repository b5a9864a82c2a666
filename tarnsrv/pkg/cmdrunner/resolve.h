// Which session, screen, line and remote a command acts on: the UI context and the keyword
// arguments "session", "screen" and "remote", and what users type to name things (positions,
// ids, id prefixes, names, full remote references). Nothing here changes stored data.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ctx/ctx.h"
#include "platform/errs/errs.h"
#include "tarnsrv/pkg/cmdrunner/helpers.h"
#include "tarnsrv/pkg/remote/remote.h"
#include "tarnsrv/pkg/sstore/lines.h"
#include "tarnsrv/pkg/sstore/records.h"

namespace cmdrunner {

// Requirement flags of resolveUiIds.
inline constexpr int R_Session = 1;
inline constexpr int R_Screen = 2;
inline constexpr int R_Remote = 8;
inline constexpr int R_RemoteConnected = 16;

// The remote a command acts on, built afresh for each request.
struct ResolvedRemote {
  std::string DisplayName;
  sstore::RemotePtrType RemotePtr;
  remote::SkiffProcPtr Skiff;         // the live connection
  remote::RemoteRuntimeState RState;  // a snapshot taken at resolution
  std::shared_ptr<sstore::RemoteType> RemoteCopy;
  std::shared_ptr<sstore::ShellStatePtr> StatePtr;  // present with both a session and a screen
  std::optional<sstore::FeStateType> FeState;
};

struct resolvedIds {
  std::string SessionId;
  std::string ScreenId;
  std::shared_ptr<ResolvedRemote> Remote;
};

errs::Result<resolvedIds> resolveUiIds(const ctx::Context& c, const FeCommandPacketType& pk, int rtype);
errs::Result<std::shared_ptr<ResolvedRemote>> ResolveRemoteFromPtr(const ctx::Context& c,
                                                                   const sstore::RemotePtrType* rptr,
                                                                   std::string_view sessionId,
                                                                   std::string_view screenId);

// The argument of "cr" and "connect".
struct ResolvedRemoteRef {
  std::string Name;
  std::shared_ptr<sstore::RemotePtrType> Ptr;
  std::shared_ptr<remote::RemoteRuntimeState> State;
};
errs::Result<ResolvedRemoteRef> resolveRemote(const ctx::Context& c, std::string_view fullRemoteRef,
                                              std::string_view sessionId, std::string_view screenId);
// The keyword "remote"; none (and no error) when it names no remote.
errs::Result<std::shared_ptr<sstore::RemotePtrType>> resolveRemoteArg(std::string_view remoteArg);

struct FullRemoteRef {
  std::string User;
  std::string Remote;
  std::string Instance;
};
errs::Result<FullRemoteRef> parseFullRemoteRef(std::string_view ref);

errs::Result<std::string> resolveSessionArg(std::string_view sessionArg);
errs::Result<std::string> resolveScreenArg(std::string_view sessionId, std::string_view screenArg);

using ResolveItemPtr = std::shared_ptr<sstore::ResolveItem>;

errs::Result<ResolveItemPtr> resolveSession(const ctx::Context& c, std::string_view sessionArg,
                                            std::string_view curSessionArg);
errs::Result<ResolveItemPtr> resolveSessionScreen(const ctx::Context& c, std::string_view sessionId,
                                                  std::string_view screenArg, std::string_view curScreenArg);
errs::Result<ResolveItemPtr> resolveLine(const ctx::Context& c, std::string_view sessionId, std::string_view screenId,
                                         std::string_view lineArg, std::string_view curLineArg);

// A position argument: N, +N, -N, +, -, S, E, S+N, E-N.
struct posArgType {
  int64_t Pos = 0;
  bool IsWrap = false;
  bool IsRelative = false;
  bool StartAnchor = false;
  bool EndAnchor = false;
};
std::optional<posArgType> parsePosArg(std::string_view posStr);
ResolveItemPtr resolveByPosition(bool isNumeric, const std::vector<sstore::ResolveItem>& items, std::string_view curId,
                                 std::string_view posStr);
errs::Result<ResolveItemPtr> genericResolve(std::string_view arg, std::string_view curArg,
                                            const std::vector<sstore::ResolveItem>& items, bool isNumeric,
                                            std::string_view typeStr);
// Eight lower-case hexadecimal digits.
bool isPartialUUID(std::string_view s);

}  // namespace cmdrunner
