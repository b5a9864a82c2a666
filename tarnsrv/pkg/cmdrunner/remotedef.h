// Defining a new ssh remote ("remote:new") and editing one ("remote:set"), typed in full or
// through the front end's remote form.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ctx/ctx.h"
#include "platform/errs/errs.h"
#include "tarnsrv/pkg/cmdrunner/cmdrunner.h"
#include "tarnsrv/pkg/cmdrunner/resolve.h"
#include "tarnsrv/pkg/sstore/editmap.h"
#include "tarnsrv/pkg/sstore/records.h"
#include "tarnsrv/pkg/sstore/updatebus.h"

namespace cmdrunner {

inline constexpr size_t MaxRemoteAliasLen = 50;
// The password value that means "keep the stored password" (what history keeps in place of a
// typed password).
inline constexpr std::string_view PasswordUnchangedSentinel = "--unchanged--";

// The keyword names "remote:set" lists when it has nothing to do.
const std::vector<std::string>& RemoteSetArgs();

// The validated arguments of "remote:new" and "remote:set".
struct RemoteEditArgs {
  std::string CanonicalName;                // new remotes only
  std::shared_ptr<sstore::SSHOpts> SSHOpts;  // new remotes only
  std::string ConnectMode;
  std::string Alias;
  bool AutoInstall = false;
  std::string SSHPassword;
  std::string SSHKeyFile;
  std::string Color;
  sstore::EditMap EditMap;  // the change to apply (meaningful for "remote:set")
};

// Reads the target (new remotes) and the keywords "sudo", "port", "alias", "connectmode", "key",
// "color" and "password". isLocal refuses the settings a local remote does not have.
errs::Result<RemoteEditArgs> parseRemoteEditArgs(bool isNew, const FeCommandPacketType& pk, bool isLocal);

// The empty form of a new remote.
std::shared_ptr<sstore::ModelUpdate> makeRemoteEditUpdate_new();
// The form of an existing remote as it was resolved, with err shown in it when given. The stored
// password never leaves: only whether there is one.
std::shared_ptr<sstore::ModelUpdate> makeRemoteEditUpdate_edit(const ResolvedRemote& rr, const errs::Error& err);

CmdResult RemoteNewCommand(const ctx::Context& c, const FeCommandPacketType& pk);
CmdResult RemoteSetCommand(const ctx::Context& c, const FeCommandPacketType& pk);

}  // namespace cmdrunner
