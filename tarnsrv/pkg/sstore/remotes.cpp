/*
 * Stores and looks up remotes in the remote table, and creates the built-in local and sudo remotes
 * when none is marked local. Reads turn rows into RemoteType records, and writes go through a
 * transaction whose error decides the outcome. Inserting replaces a row with the same id and gives
 * it a new place in the order, while editing touches just the fields present in the edit map.
 * Passwords are put in protected form before they reach the table, both on insert and on edit.
 */
#include "tarnsrv/pkg/sstore/remotes.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "platform/log/log.h"
#include "tarnsrv/pkg/dbutil/dbutil.h"
#include "tarnsrv/pkg/vnbase/vnbase.h"

namespace sstore {

namespace {

// These names, the placeholders below and the keys of RemoteType::ToMap must stay in step: a
// column added in one place has to be added in all three.
constexpr const char* kRemoteColumns =
    "remoteid, remotetype, remotealias, remotecanonicalname, remoteuser, remotehost, connectmode, autoinstall, "
    "sshopts, remoteopts, lastconnectts, archived, remoteidx, local, statevars, openaiopts";
constexpr const char* kRemoteParams =
    ":remoteid, :remotetype, :remotealias, :remotecanonicalname, :remoteuser, :remotehost, :connectmode, "
    ":autoinstall, :sshopts, :remoteopts, :lastconnectts, :archived, :remoteidx, :local, :statevars, :openaiopts";

// The row of a remote; a secret that cannot be protected fails the transaction instead of
// reaching the table in the clear.
std::optional<sqldb::Row> remoteRow(txgate::TxGate* tx, const RemoteType& r) {
  try {
    return r.ToMap();
  } catch (const std::exception& e) {
    tx->SetErr(errs::New(e.what()));
    return std::nullopt;
  }
}

errs::Result<std::string> hostName() {
  // The buffer is zeroed and gethostname is told it is one byte shorter, so the text stays
  // terminated even if a long name is cut without a terminator.
  char buf[HOST_NAME_MAX + 1] = {0};
  if (gethostname(buf, sizeof(buf) - 1) != 0) return errs::PathError("gethostname", "", errno);
  return std::string(buf);
}

errs::Result<std::string> userName() {
  long sz = sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf returns -1 when there is no fixed limit, and 16384 bytes are used then.
  std::vector<char> buf(sz > 0 ? static_cast<size_t>(sz) : 16384);
  struct passwd pw {};
  struct passwd* res = nullptr;
  uid_t uid = geteuid();
  int rc = getpwuid_r(uid, &pw, buf.data(), buf.size(), &res);
  // getpwuid_r returns its error code directly instead of through errno. A zero code with a null
  // result means that the user id has no entry.
  if (rc != 0) return errs::errorf("user: lookup userid %d: %s", static_cast<int64_t>(uid), errs::SysText(rc));
  if (res == nullptr) return errs::errorf("user: unknown userid %d", static_cast<int64_t>(uid));
  // pw_name points into buf, so the name must be copied out before buf goes away.
  return std::string(pw.pw_name);
}

}  // namespace

errs::Result<std::vector<RemotePtr>> GetAllRemotes(const ctx::Context& c) {
  auto [rtn, err] = dbutil::WithTxRtn(c, [](txgate::TxGate* tx) {
    auto arr = dbutil::SelectMapsGen<RemoteType>(tx, "SELECT * FROM remote ORDER BY remoteidx");
    return std::pair(std::move(arr), errs::Error());
  });
  if (err) return err;
  return rtn;
}

errs::Result<RemotePtr> GetRemoteById(const ctx::Context& c, std::string_view remoteId) {
  std::string id(remoteId);
  auto [rtn, err] = dbutil::WithTxRtn(c, [&](txgate::TxGate* tx) {
    auto r = dbutil::GetMapGen<RemoteType>(tx, "SELECT * FROM remote WHERE remoteid = ?", id);
    return std::pair(std::move(r), errs::Error());
  });
  if (err) return err;
  return rtn;
}

// No matching row gives a null pointer without an error. EnsureLocalRemote relies on that
// difference to decide whether to create the built-in remotes.
errs::Result<RemotePtr> GetLocalRemote(const ctx::Context& c) {
  auto [rtn, err] = dbutil::WithTxRtn(c, [](txgate::TxGate* tx) {
    auto r = dbutil::GetMapGen<RemoteType>(tx, "SELECT * FROM remote WHERE local");
    return std::pair(std::move(r), errs::Error());
  });
  if (err) return err;
  return rtn;
}

// Inserts r, or replaces the row with the same id. The caller's record is changed too: it receives
// the index it was given.
errs::Error UpsertRemote(const ctx::Context& c, RemoteType* r) {
  if (r == nullptr) return errs::New("cannot insert nil remote");
  if (r->RemoteId.empty()) return errs::New("cannot insert remote without id");
  if (r->RemoteCanonicalName.empty()) return errs::New("cannot insert remote with canonicalname");
  if (r->RemoteType.empty()) return errs::New("cannot insert remote without type");
  return dbutil::WithTx(c, [&](txgate::TxGate* tx) -> errs::Error {
    if (tx->Exists("SELECT remoteid FROM remote WHERE remoteid = ?", r->RemoteId)) {
      // The old row goes before the duplicate checks, or a remote saved again would clash with its
      // own canonical name and alias.
      tx->Exec("DELETE FROM remote WHERE remoteid = ?", r->RemoteId);
    }
    if (tx->Exists("SELECT remoteid FROM remote WHERE remotecanonicalname = ?", r->RemoteCanonicalName)) {
      return errs::errorf("remote has duplicate canonicalname '%s', cannot create", r->RemoteCanonicalName);
    }
    // An empty alias is not checked, so many remotes can go without one.
    if (!r->RemoteAlias.empty() && tx->Exists("SELECT remoteid FROM remote WHERE remotealias = ?", r->RemoteAlias)) {
      return errs::errorf("remote has duplicate alias '%s', cannot create", r->RemoteAlias);
    }
    // New remotes go to the end: an empty table gives index 1. With indexes 1, 2 and 3, replacing
    // the first leaves a maximum of 3, so it comes back as 4.
    int64_t maxIdx = tx->GetInt64("SELECT COALESCE(max(remoteidx), 0) FROM remote");
    // The error is looked at before the index is used, since a failed query yields no meaningful
    // maximum.
    if (tx->Err) return tx->Err;
    r->RemoteIdx = maxIdx + 1;
    auto row = remoteRow(tx, *r);
    if (!row) return tx->Err;
    tx->NamedExec(std::string("INSERT INTO remote (") + kRemoteColumns + ") VALUES (" + kRemoteParams + ")", *row);
    return {};
  });
}

// Applies the edits found in editMap and returns the updated record. A field without an entry
// keeps its stored value, and an unknown id is an error.
errs::Result<RemotePtr> UpdateRemote(const ctx::Context& c, std::string_view remoteId, const EditMap& editMap) {
  std::string id(remoteId);
  auto [rtn, err] = dbutil::WithTxRtn(c, [&](txgate::TxGate* tx) -> std::pair<RemotePtr, errs::Error> {
    if (!tx->Exists("SELECT remoteid FROM remote WHERE remoteid = ?", id)) {
      return {nullptr, errs::New("remote not found")};
    }
    if (const sqldb::Value* v = EditValue(editMap, RemoteField_Alias)) {
      const auto* s = std::get_if<std::string>(v);
      bool emptyText = s != nullptr && s->empty();
      // Leaving out the remote's own id lets it be given the alias it already has. Clearing the
      // alias skips the check, as several remotes may have none.
      if (!emptyText && tx->Exists("SELECT remoteid FROM remote WHERE remotealias = ? AND remoteid <> ?", *v, id)) {
        return {nullptr, errs::New("remote has duplicate alias, cannot update")};
      }
      tx->Exec("UPDATE remote SET remotealias = ? WHERE remoteid = ?", *v, id);
    }
    if (const sqldb::Value* v = EditValue(editMap, RemoteField_ConnectMode)) {
      tx->Exec("UPDATE remote SET connectmode = ? WHERE remoteid = ?", *v, id);
    }
    if (const sqldb::Value* v = EditValue(editMap, RemoteField_SSHKey)) {
      // json_set replaces this one key, or adds it if missing, and leaves the other SSH options as
      // they are.
      tx->Exec("UPDATE remote SET sshopts = json_set(sshopts, '$.sshidentity', ?) WHERE remoteid = ?", *v, id);
    }
    if (const sqldb::Value* v = EditValue(editMap, RemoteField_SSHPassword)) {
      // The password rests only in its protected form; empty text stays empty (no password).
      sqldb::Value stored = *v;
      if (const auto* s = std::get_if<std::string>(v); s != nullptr && !s->empty()) {
        auto prot = dbutil::ProtectSecret(*s);
        // If protection fails, the edit ends with that error and the plain password is not
        // written.
        if (!prot.ok()) return {nullptr, prot.error()};
        stored = std::move(prot).value();
      }
      tx->Exec("UPDATE remote SET sshopts = json_set(sshopts, '$.sshpassword', ?) WHERE remoteid = ?", stored, id);
    }
    if (const sqldb::Value* v = EditValue(editMap, RemoteField_Color)) {
      tx->Exec("UPDATE remote SET remoteopts = json_set(remoteopts, '$.color', ?) WHERE remoteid = ?", *v, id);
    }
    // The record is read again through the transaction's own context, not through c, so that the
    // lookup belongs to the same transaction as the updates.
    auto r = GetRemoteById(tx->Context(), id);
    if (!r.ok()) return {nullptr, r.error()};
    return {std::move(r).value(), errs::Error()};
  });
  if (err) return err;
  return rtn;
}

// Replaces the whole column, so variables missing from stateVars are gone afterwards. An id that
// matches no row changes nothing and is not an error.
errs::Error UpdateRemoteStateVars(const ctx::Context& c, std::string_view remoteId,
                                  const std::optional<std::map<std::string, std::string>>& stateVars) {
  std::string id(remoteId);
  std::string text = dbutil::QuickJson(stateVars);
  return dbutil::WithTx(c, [&](txgate::TxGate* tx) -> errs::Error {
    tx->Exec("UPDATE remote SET statevars = ? WHERE remoteid = ?", text, id);
    return {};
  });
}

// Can be called repeatedly: once a remote is flagged local it returns without changes. The local
// remote is inserted before the sudo one, so on an empty table they get indexes 1 and 2.
errs::Error EnsureLocalRemote(const ctx::Context& c) {
  auto existing = GetLocalRemote(c);
  if (!existing.ok()) return errs::errorf("getting local remote from db: %w", existing.error());
  if (*existing) return {};
  auto host = hostName();
  if (!host.ok()) return errs::errorf("getting hostname: %w", host.error());
  auto user = userName();
  if (!user.ok()) return errs::errorf("getting user: %w", user.error());

  RemoteType local;
  local.RemoteId = vnbase::GenTarnUUID();
  local.RemoteType = RemoteTypeSsh;
  local.RemoteAlias = "local";
  local.RemoteCanonicalName = errs::sprintf("%s@%s", *user, *host);
  local.RemoteUser = *user;
  local.RemoteHost = *host;
  local.ConnectMode = ConnectModeStartup;
  local.AutoInstall = true;
  local.Local = true;
  local.SSHOpts = std::make_shared<SSHOpts>();
  local.SSHOpts->Local = true;
  if (errs::Error e = UpsertRemote(c, &local)) return e;
  tlog::Printf("[db] added local remote '%s', id=%s\n", local.RemoteCanonicalName, local.RemoteId);

  RemoteType sudo;
  sudo.RemoteId = vnbase::GenTarnUUID();
  sudo.RemoteType = RemoteTypeSsh;
  sudo.RemoteAlias = "sudo";
  // The prefix keeps this name apart from the local remote's: for user me on host box they are
  // "sudo@me@box" and "me@box". UpsertRemote would refuse two equal names.
  sudo.RemoteCanonicalName = errs::sprintf("sudo@%s@%s", *user, *host);
  sudo.RemoteUser = "root";
  sudo.RemoteHost = *host;
  sudo.ConnectMode = ConnectModeManual;
  sudo.AutoInstall = true;
  sudo.Local = true;
  sudo.SSHOpts = std::make_shared<SSHOpts>();
  sudo.SSHOpts->Local = true;
  // This flag is what sstore::IsSudo looks at; the alias and the user name "root" do not decide
  // it.
  sudo.SSHOpts->IsSudo = true;
  sudo.RemoteOpts = std::make_shared<RemoteOptsType>();
  sudo.RemoteOpts->Color = "red";
  if (errs::Error e = UpsertRemote(c, &sudo)) return e;
  tlog::Printf("[db] added sudo remote '%s', id=%s\n", sudo.RemoteCanonicalName, sudo.RemoteId);
  return {};
}

}  // namespace sstore
