/*
 * Converts store records to and from their outside forms: JSON for run output, JSON text columns
 * for TelemetryData and TermOpts, a redacted ClientData, and display or reference strings for
 * remotes. The packet codec serves list fields such as CmdType::RunOut through the field tables.
 * Formatting a remote reference does not check it, so a caller that needs well-formed parts must
 * call Validate itself. The compiled name pattern is the only state kept between calls.
 */
#include "tarnsrv/pkg/sstore/records.h"

#include <re2/re2.h>

#include "platform/uuid/uuid.h"
#include "tarnshell/pkg/shexec/decls.h"

namespace fields {

void FieldCodec<std::vector<packet::PacketPtr>>::write(json::Writer& w, const std::vector<packet::PacketPtr>& v) {
  w.begin_array();
  for (const auto& p : v) {
    if (p) {
      p->write_json(w);
    } else {
      // A null pointer keeps its position in the written array, but read skips it because null is
      // not an object, so a round trip can shorten the list.
      w.null();
    }
  }
  w.end_array();
}

errs::Error FieldCodec<std::vector<packet::PacketPtr>>::read(const boost::json::value& v,
                                                             std::vector<packet::PacketPtr>& out,
                                                             std::string_view key) {
  if (v.is_null()) {
    out.clear();
    return {};
  }
  if (!v.is_array()) return json::detail::kind_error(v, key, "array");
  // Elements gather in a temporary, so an error part way through leaves the caller's vector
  // unchanged.
  std::vector<packet::PacketPtr> tmp;
  for (const auto& e : v.get_array()) {
    const boost::json::object* o = e.if_object();
    if (!o) continue;
    auto typeStr = json::GetString(*o, "type");
    if (!typeStr.ok() || !typeStr->has_value()) continue;
    auto p = packet::MakePacket(**typeStr);
    if (!p.ok()) continue;
    // Unlike an unknown type, a known type whose body does not decode fails the whole list.
    if (auto err = (*p)->read_json(*o)) return err;
    tmp.push_back(std::move(p).value());
  }
  out = std::move(tmp);
  return {};
}

}  // namespace fields

namespace sstore {

bool MatchRemoteName(std::string_view name) {
  static const RE2 re(RemoteNameRePattern);
  return RE2::FullMatch(re2::StringPiece(name.data(), name.size()), re);
}

std::shared_ptr<ClientData> Clean(const ClientData* cdata) {
  if (!cdata) return nullptr;
  // This copy is shallow: its shared pointers still refer to the caller's objects. Resetting the
  // key pointer affects only the copy, but the AI options need a new object before the token can
  // be masked.
  auto rtn = std::make_shared<ClientData>(*cdata);
  // The private key has no JSON form; the copy holds none either, so it cannot leave by a
  // later change of the form or a log of the record.
  rtn->UserPrivateKeyBytes.clear();
  rtn->UserPrivateKey.reset();
  if (cdata->OpenAIOpts) {
    auto opts = std::make_shared<OpenAIOptsType>();
    // Members are copied one by one, so one added to OpenAIOptsType stays at its default here
    // until it is listed too.
    opts->Model = cdata->OpenAIOpts->Model;
    opts->MaxTokens = cdata->OpenAIOpts->MaxTokens;
    opts->MaxChoices = cdata->OpenAIOpts->MaxChoices;
    if (!cdata->OpenAIOpts->APIToken.empty()) opts->APIToken = "--apitoken--";
    rtn->OpenAIOpts = std::move(opts);
  }
  return rtn;
}

std::string SSHOpts::GetAuthType() const {
  if (!SSHPassword.empty() && !SSHIdentity.empty()) return SSHAuthKeyPassword;
  if (!SSHIdentity.empty()) return SSHAuthKey;
  if (!SSHPassword.empty()) return SSHAuthPassword;
  return SSHAuthNone;
}

std::string RemoteType::GetName() const { return !RemoteAlias.empty() ? RemoteAlias : RemoteCanonicalName; }

bool IsSudo(const RemoteType* r) { return r != nullptr && r->SSHOpts != nullptr && r->SSHOpts->IsSudo; }

bool RemotePtrType::IsSessionScope() const { return Name.starts_with("*"); }

errs::Error RemotePtrType::Validate() const {
  if (!OwnerId.empty()) {
    auto p = uuid::Parse(OwnerId);
    if (!p.ok()) return errs::errorf("invalid ownerid format: %v", p.error());
  }
  if (!RemoteId.empty()) {
    auto p = uuid::Parse(RemoteId);
    if (!p.ok()) return errs::errorf("invalid remoteid format: %v", p.error());
  }
  if (!Name.empty() && !MatchRemoteName(Name)) return errs::New("invalid remote name");
  return {};
}

std::string RemotePtrType::MakeFullRemoteRef() const {
  // Without a remote id the result is empty, even when an owner or name is set.
  if (RemoteId.empty()) return "";
  if (OwnerId.empty() && Name.empty()) return RemoteId;
  if (!OwnerId.empty() && Name.empty()) return errs::sprintf("@%s:%s", OwnerId, RemoteId);
  if (OwnerId.empty() && !Name.empty()) return errs::sprintf("%s:%s", RemoteId, Name);
  return errs::sprintf("@%s:%s:%s", OwnerId, RemoteId, Name);
}

std::string GetDisplayName(const RemotePtrType* rptr, std::string_view baseDisplayName) {
  std::string name(baseDisplayName);
  if (!rptr) return name;
  // The name goes on before the owner: base "web", name "db" and owner "u1" give "@u1:web:db".
  if (!rptr->Name.empty()) name = name + ":" + rptr->Name;
  if (!rptr->OwnerId.empty()) name = "@" + rptr->OwnerId + ":" + name;
  return name;
}

std::optional<FeStateType> FeStateFromShellState(const packet::ShellState* state) {
  if (!state) return std::nullopt;
  FeStateType rtn;
  rtn["cwd"] = state->Cwd;
  auto env = shexec::EnvMapFromState(state);
  if (env) {
    if (auto it = env->find("VIRTUAL_ENV"); it != env->end() && !it->second.empty()) rtn["VIRTUAL_ENV"] = it->second;
    for (const auto& [k, v] : *env) {
      // Empty values are kept here, whereas an empty VIRTUAL_ENV is dropped.
      if (k.starts_with("PINDLEVAR_")) rtn[k] = v;
    }
  }
  return rtn;
}

sqldb::Value TelemetryData::DBValue() const { return sqldb::Value{ToJson(*this)}; }

errs::Error TelemetryData::DBScan(const sqldb::Value& v) { return dbutil::QuickScanJson(*this, v); }

// With Rows 24, Cols 80 and the rest unset, the column holds {"rows":24,"cols":80}.
sqldb::Value TermOpts::DBValue() const { return sqldb::Value{ToJson(*this)}; }

errs::Error TermOpts::DBScan(const sqldb::Value& v) { return dbutil::QuickScanJson(*this, v); }

bool CmdType::IsRunning() const { return Status == CmdStatusRunning || Status == CmdStatusDetached; }

}  // namespace sstore
