// Defining a new ssh remote ("remote:new") and editing one ("remote:set"), typed in full or
// through the front end's remote form.

#include <sys/stat.h>

#include <cerrno>

#include "tarnsrv/pkg/cmdrunner/answers.h"
#include "tarnsrv/pkg/cmdrunner/remotecmds.h"
#include "tarnsrv/pkg/cmdrunner/remotedef.h"
#include "tarnsrv/pkg/vnbase/vnbase.h"

namespace cmdrunner {

namespace {

// The highest TCP port. It bounds both the port written in the target and the "port" keyword, so
// 65535 passes and 65536 is refused in either place.
constexpr int64_t kMaxPort = 65535;

// The list is built on the first call and then shared. Its order is also the order in the error
// text: "startup, auto, or manual".
const std::vector<std::string>& connectModes() {
  static const std::vector<std::string> v{sstore::ConnectModeStartup, sstore::ConnectModeAuto,
                                          sstore::ConnectModeManual};
  return v;
}

// Tells a keyword given with an empty value from one not given at all. The edit map depends on
// that difference: "alias=" clears the alias, while no alias keyword leaves it as it is.
bool has(const FeCommandPacketType& pk, const std::string& key) { return pk.Kwargs.count(key) != 0; }

// A key file: the path rules of every file argument, and a regular file, so that a FIFO or a
// device never reaches ssh. stat does not open the file, so nothing here can block.
errs::Result<std::string> resolveKeyFile(std::string_view arg) {
  auto path = resolveFile(arg);
  // An empty path is a valid result and means no key file. It has to return before stat, which
  // would fail on an empty path.
  if (!path.ok() || path->empty()) return path;
  struct stat st{};
  // errno is read at once, before another call can change it. stat follows symbolic links, so a
  // link to a regular file is accepted.
  if (::stat(path->c_str(), &st) != 0) return errs::PathError("stat", *path, errno);
  if (!S_ISREG(st.st_mode)) return errs::errorf("%s is not a regular file", *path);
  return path;
}

// The port of the target, 0 for none.
errs::Result<int64_t> targetPort(const std::string& digits) {
  if (digits.empty()) return int64_t{0};
  auto port = parseInt64(digits);
  // A number too big for 64 bits fails in the parser and one like 65536 fails the limit; both give
  // the same message. A written ":0" passes and then counts as no port.
  if (!port.ok() || *port > kMaxPort) return errs::New("invalid port specified on user@host argument");
  return *port;
}

// Splits the target, merges the "sudo" and "port" keywords into it and fills SSHOpts and
// CanonicalName. On an error out may already be partly filled, so the caller must drop it, as
// parseRemoteEditArgs does by returning the error alone.
errs::Error parseNewTarget(const FeCommandPacketType& pk, RemoteEditArgs& out) {
  const std::string target = firstArg(pk);
  if (target.empty()) return errs::New("/remote:new must specify user@host argument (set visual=1 to edit in UI)");
  std::string sudoPrefix, user, host, portDigits;
  // The whole argument must match, not just a part of it. An optional group that is absent leaves
  // its string empty, which is how a missing sudo prefix or port is recognised below.
  if (!re2::RE2::FullMatch(target, userHostRe(), &sudoPrefix, &user, &host, &portDigits)) {
    return errs::New("invalid format of user@host argument");
  }
  auto tport = targetPort(portDigits);
  if (!tport.ok()) return tport.error();
  bool isSudo = !sudoPrefix.empty();
  // The keyword may add sudo to a plain target but may not take it away from one that starts with
  // "sudo@". Without the keyword the prefix alone decides.
  if (std::string kw = kwarg(pk, "sudo"); !kw.empty()) {
    bool sudoArg = resolveBool(kw, false);
    if (isSudo && !sudoArg) return errs::New("invalid 'sudo' argument, with sudo kw arg set to false");
    isSudo = isSudo || sudoArg;
  }
  out.SSHOpts = std::make_shared<sstore::SSHOpts>();
  out.SSHOpts->SSHHost = host;
  out.SSHOpts->SSHUser = user;
  out.SSHOpts->IsSudo = isSudo;
  const std::string portKw = kwarg(pk, "port");
  auto kport = resolvePosInt(portKw, 0);
  // An explicit "0" is refused here, so a zero in kport can only mean that the keyword was not
  // given. The comparison with the target's port relies on this.
  if (!kport.ok()) return errs::errorf("invalid port %q: %v", portKw, kport.error());
  if (*kport > kMaxPort) return errs::errorf("invalid port %q: %v", portKw, errs::errorf("must be at most %d", kMaxPort));
  // The ports clash only when both are given and differ: ":22" with port=2222 is refused, ":2222"
  // with port=2222 passes. When just one of them is set, that one is used.
  if (*kport != 0 && *tport != 0 && *kport != *tport) {
    return errs::New("invalid port argument, does not match port specified in 'user@host:port' argument");
  }
  out.SSHOpts->SSHPort = *kport != 0 ? *kport : *tport;
  // The prefix follows the merged sudo value, so "user@host" with sudo=1 gets the same canonical
  // name as "sudo@user@host". The port is not part of the name.
  out.CanonicalName = (isSudo ? "sudo@" : "") + user + "@" + host;
  return {};
}

}  // namespace

const std::vector<std::string>& RemoteSetArgs() {
  static const std::vector<std::string> v{"alias", "connectmode", "key", "password", "autoinstall", "color"};
  return v;
}

// All values are validated first and the edit map is built afterwards, so a malformed value is
// reported before a refusal for the local remote. The first error ends the work and no partial
// result is returned.
errs::Result<RemoteEditArgs> parseRemoteEditArgs(bool isNew, const FeCommandPacketType& pk, bool isLocal) {
  RemoteEditArgs out;
  if (isNew) {
    if (auto e = parseNewTarget(pk, out)) return e;
  } else {
    // Sudo and port are fixed when the remote is created. The test is on the value, so an empty
    // "sudo=" or "port=" counts as not given.
    if (!kwarg(pk, "sudo").empty()) return errs::New("cannot update 'sudo' value");
    if (!kwarg(pk, "port").empty()) return errs::New("cannot update 'port' value");
  }
  out.Alias = kwarg(pk, "alias");
  if (!out.Alias.empty()) {
    // Length is checked before format: 50 characters pass, 51 give the length message whatever the
    // characters are.
    if (out.Alias.size() > MaxRemoteAliasLen) return errs::errorf("alias too long, max length = %d", MaxRemoteAliasLen);
    if (!re2::RE2::FullMatch(out.Alias, remoteAliasRe())) return errs::New("invalid alias format");
  }
  out.ConnectMode = kwarg(pk, "connectmode");
  // Only a new remote gets the default. In an edit the empty value has to stay empty, since it
  // means that the mode is not to be changed.
  if (out.ConnectMode.empty() && isNew) out.ConnectMode = sstore::ConnectModeAuto;
  if (!out.ConnectMode.empty()) {
    const auto& modes = connectModes();
    if (std::find(modes.begin(), modes.end(), out.ConnectMode) == modes.end()) {
      return errs::errorf("invalid connectmode %q: valid modes are %s", out.ConnectMode, formatStrs(modes, "or", false));
    }
  }
  const std::string keyArg = kwarg(pk, "key");
  auto keyFile = resolveKeyFile(keyArg);
  if (!keyFile.ok()) return errs::errorf("invalid ssh keyfile %q: %v", keyArg, keyFile.error());
  out.SSHKeyFile = *keyFile;
  out.Color = kwarg(pk, "color");
  if (!out.Color.empty()) {
    if (auto e = validateRemoteColor(out.Color, "remote color")) return e;
  }
  out.SSHPassword = kwarg(pk, "password");
  // The sentinel stands for a stored password; a new remote has none to keep.
  if (isNew && out.SSHPassword == PasswordUnchangedSentinel) out.SSHPassword.clear();
  // SSHOpts exists only when parseNewTarget made it. The password is copied after the sentinel has
  // been cleared; copied earlier, the sentinel itself would become the password of the new remote.
  if (out.SSHOpts) {
    out.SSHOpts->SSHIdentity = out.SSHKeyFile;
    out.SSHOpts->SSHPassword = out.SSHPassword;
  }

  if (has(pk, "alias")) out.EditMap[sstore::RemoteField_Alias] = out.Alias;
  // Unlike alias, key and colour, this goes by the value and not by presence: a remote must have
  // some connect mode, so "connectmode=" changes nothing instead of clearing it.
  if (!out.ConnectMode.empty()) {
    if (isLocal) return errs::New("Cannot edit connect mode for 'local' remote");
    out.EditMap[sstore::RemoteField_ConnectMode] = out.ConnectMode;
  }
  if (has(pk, "key")) {
    if (isLocal) return errs::New("Cannot edit ssh key file for 'local' remote");
    out.EditMap[sstore::RemoteField_SSHKey] = out.SSHKeyFile;
  }
  if (has(pk, "color")) out.EditMap[sstore::RemoteField_Color] = out.Color;
  // The sentinel adds no edit, so it also passes for a local remote, where a real or empty
  // password is refused. An empty password does go into the map and clears the stored one.
  if (has(pk, "password") && kwarg(pk, "password") != PasswordUnchangedSentinel) {
    if (isLocal) return errs::New("Cannot edit ssh password for 'local' remote");
    out.EditMap[sstore::RemoteField_SSHPassword] = out.SSHPassword;
  }
  out.AutoInstall = true;
  return out;
}

std::shared_ptr<sstore::ModelUpdate> makeRemoteEditUpdate_new() {
  auto upd = std::make_shared<sstore::ModelUpdate>();
  upd->RemoteView = std::make_shared<sstore::RemoteViewType>();
  upd->RemoteView->RemoteEdit = std::make_shared<sstore::RemoteEditType>();
  upd->RemoteView->RemoteEdit->RemoteEdit = true;
  return upd;
}

// Starts from the empty form and adds the remote's id, which the form of a new remote does not
// have. A remote without SSH options keeps the empty key and the password flag's default.
std::shared_ptr<sstore::ModelUpdate> makeRemoteEditUpdate_edit(const ResolvedRemote& rr, const errs::Error& err) {
  auto upd = makeRemoteEditUpdate_new();
  auto& form = *upd->RemoteView->RemoteEdit;
  form.RemoteId = rr.RState.RemoteId;
  if (rr.RemoteCopy && rr.RemoteCopy->SSHOpts) {
    form.KeyStr = rr.RemoteCopy->SSHOpts->SSHIdentity;
    form.HasPassword = !rr.RemoteCopy->SSHOpts->SSHPassword.empty();
  }
  if (err) form.ErrorStr = err.message();
  return upd;
}

CmdResult RemoteNewCommand(const ctx::Context& c, const FeCommandPacketType& pk) {
  const bool visual = resolveBool(kwarg(pk, "visual"), false);
  const bool submit = resolveBool(kwarg(pk, "submit"), false);
  // The form opens only when there is nothing to work on yet. A target given with visual=1 goes on
  // to create the remote even without submit=1, and errors from there on are errors of the
  // command, not texts in the form.
  if (visual && !submit && firstArg(pk).empty()) return {makeRemoteEditUpdate_new(), {}};
  auto args = parseRemoteEditArgs(true, pk, false);
  if (!args.ok()) return {nullptr, errs::errorf("/remote:new %v", args.error())};
  sstore::RemoteType r;
  r.RemoteId = vnbase::GenTarnUUID();
  r.RemoteType = sstore::RemoteTypeSsh;
  r.RemoteAlias = args->Alias;
  r.RemoteCanonicalName = args->CanonicalName;
  r.RemoteUser = args->SSHOpts->SSHUser;
  r.RemoteHost = args->SSHOpts->SSHHost;
  r.ConnectMode = args->ConnectMode;
  r.AutoInstall = args->AutoInstall;
  r.SSHOpts = args->SSHOpts;
  // The options object is created only for a colour; without one the pointer stays null, and
  // readers of RemoteOpts must allow for that.
  if (!args->Color.empty()) {
    r.RemoteOpts = std::make_shared<sstore::RemoteOptsType>();
    r.RemoteOpts->Color = args->Color;
  }
  if (auto e = remote::AddRemote(c, r, true)) {
    return {nullptr, errs::errorf("cannot create remote %q: %v", r.RemoteCanonicalName, e)};
  }
  // An archived remote of the same canonical name is brought back under its own id: show the
  // console of whichever connection now holds the name.
  std::string remoteId = r.RemoteId;
  // If the lookup finds nothing, the id generated above stays in use, so the view still has an id
  // to show.
  if (auto added = remote::GetRemoteByArg(r.RemoteCanonicalName)) remoteId = added->GetRemoteId();
  auto view = std::make_shared<sstore::RemoteViewType>();
  view->PtyRemoteId = remoteId;
  auto upd = std::make_shared<sstore::ModelUpdate>();
  upd->RemoteView = std::move(view);
  return {upd, {}};
}

CmdResult RemoteSetCommand(const ctx::Context& c, const FeCommandPacketType& pk) {
  auto ids = resolveUiIds(c, pk, R_Session | R_Screen | R_Remote);
  if (!ids.ok()) return {nullptr, ids.error()};
  // rr refers into ids, and the fail lambda below captures rr by reference, so ids has to live to
  // the end of the function. The pointer can be followed because a request without a remote has
  // already ended in an error.
  const ResolvedRemote& rr = *ids->Remote;
  const bool visual = resolveBool(kwarg(pk, "visual"), false);
  const bool submit = resolveBool(kwarg(pk, "submit"), false);
  // In the form an error is shown inside it; typed, it is the command's error.
  auto fail = [&](const errs::Error& e) -> CmdResult {
    errs::Error msg = errs::errorf("/remote:set %v", e);
    if (visual) return {makeRemoteEditUpdate_edit(rr, msg), {}};
    return {nullptr, msg};
  };
  auto args = parseRemoteEditArgs(false, pk, rr.Skiff->IsLocal());
  if (!args.ok()) return fail(args.error());
  // Parsing comes before this test, so a bad value sent while opening the form is shown in it.
  // With visual=1, edits are applied even without submit=1; a submit without edits passes both
  // tests, runs the update with an empty map and closes the form.
  if (visual && !submit && args->EditMap.empty()) return {makeRemoteEditUpdate_edit(rr, {}), {}};
  if (!visual && args->EditMap.empty()) {
    return {nullptr, errs::errorf("/remote:set no updates, can set %s.  (set visual=1 to edit in UI)",
                                  formatStrs(RemoteSetArgs(), "or", false))};
  }
  if (auto e = rr.Skiff->UpdateRemote(c, args->EditMap)) return fail(errs::errorf("error updating remote: %v", e));
  // The console view carries no RemoteEdit, and that is how the front end's form is closed after
  // success.
  if (visual) {
    auto view = std::make_shared<sstore::RemoteViewType>();
    view->PtyRemoteId = rr.RState.RemoteId;
    auto upd = std::make_shared<sstore::ModelUpdate>();
    upd->RemoteView = std::move(view);
    return {upd, {}};
  }
  auto upd = std::make_shared<sstore::ModelUpdate>();
  // DisplayName was resolved before the update, so a change of alias from box to box2 is reported
  // as "box" updated. The message times out after 2000 ms.
  upd->Info = infoMsg(errs::sprintf("remote %q updated", rr.DisplayName), 2000);
  return {upd, {}};
}

}  // namespace cmdrunner
