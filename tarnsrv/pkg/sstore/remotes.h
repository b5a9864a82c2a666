// The remotes table: every connection target the user has defined, the local ones included.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ctx/ctx.h"
#include "platform/errs/errs.h"
#include "tarnsrv/pkg/sstore/editmap.h"
#include "tarnsrv/pkg/sstore/records.h"

namespace sstore {

using RemotePtr = std::shared_ptr<RemoteType>;

// Keys of UpdateRemote's edit map.
inline constexpr const char* RemoteField_Alias = "alias";
inline constexpr const char* RemoteField_ConnectMode = "connectmode";
inline constexpr const char* RemoteField_SSHKey = "sshkey";
inline constexpr const char* RemoteField_SSHPassword = "sshpassword";
inline constexpr const char* RemoteField_Color = "color";

// Every remote, archived ones included, in display order.
errs::Result<std::vector<RemotePtr>> GetAllRemotes(const ctx::Context& c);
// The remote with that id, or none.
errs::Result<RemotePtr> GetRemoteById(const ctx::Context& c, std::string_view remoteId);
// The first remote with the local flag, or none.
errs::Result<RemotePtr> GetLocalRemote(const ctx::Context& c);
// Stores the remote whole (replacing a row with its id) at the end of the display order; on
// success r->RemoteIdx holds its new index. Canonical names and non-empty aliases are unique.
errs::Error UpsertRemote(const ctx::Context& c, RemoteType* r);
// Applies the known keys of the edit map and returns the remote as stored afterwards.
errs::Result<RemotePtr> UpdateRemote(const ctx::Context& c, std::string_view remoteId, const EditMap& editMap);
// Replaces the state variables ("{}" for none). An unknown remote id changes nothing.
errs::Error UpdateRemoteStateVars(const ctx::Context& c, std::string_view remoteId,
                                  const std::optional<std::map<std::string, std::string>>& stateVars);
// Stores the "local" and "sudo" remotes on the first start (when no local remote exists).
errs::Error EnsureLocalRemote(const ctx::Context& c);

}  // namespace sstore
