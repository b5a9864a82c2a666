/*
 * Keeps shell states in the database and records which state each remote instance is in. A state
 * is stored as a base plus an ordered list of diffs, both keyed by the hash of their content, and
 * an instance holds just those hashes. UpdateRemoteState stores a new base or diff and points the
 * instance at it in one transaction; GetRemoteStatePtr reads that pointer back, and GetFullState
 * turns it into a complete state by replaying the diffs on the base. A base must be stored before
 * its diffs, and a diff before those that build on it. The remaining functions list or reset a
 * screen's instances and change the remote a screen currently uses.
 */
#include "tarnsrv/pkg/sstore/states.h"


#include "platform/ctx/ctx.h"
#include "tarnshell/pkg/shexec/decls.h"
#include "tarnsrv/pkg/dbutil/dbutil.h"
#include "tarnsrv/pkg/vnbase/vnbase.h"

namespace sstore {

namespace {

fields::Bytes toBytes(const std::string& s) { return fields::Bytes(s.begin(), s.end()); }
// Gives a view into the bytes without copying, so the record passed in must outlive the view.
std::string_view bytesText(const fields::Bytes& b) {
  return std::string_view(reinterpret_cast<const char*>(b.data()), b.size());
}

// These five columns together identify an instance. getRI binds its arguments in this order.
constexpr const char* kRISelect =
    "SELECT * FROM remote_instance WHERE sessionid = ? AND screenid = ? AND remoteownerid = ? AND remoteid = ? AND "
    "name = ?";

// A session-wide pointer names the instance without a screen.
std::string scopeScreenId(std::string_view screenId, const RemotePtrType& rptr) {
  // Lookup and update both go through this function, so a session-wide instance is written under a
  // blank screen id and found again from any screen of the session.
  return rptr.IsSessionScope() ? std::string() : std::string(screenId);
}

// Returns null when no row matches. UpdateRemoteState also tests tx->Err afterwards, because null
// alone does not tell an absent row from a failed query.
RemoteInstancePtr getRI(txgate::TxGate* tx, const std::string& sessionId, const std::string& screenId,
                        const RemotePtrType& rptr) {
  return dbutil::GetMapGen<RemoteInstance>(tx, kRISelect, sessionId, screenId, rptr.OwnerId, rptr.RemoteId,
                                           rptr.Name);
}

}  // namespace

// Storing the same state twice is harmless: the key is the hash of the encoded content, so a row
// that exists already holds this state and is left as it is, with its first timestamp.
errs::Error StoreStateBase(const ctx::Context& c, const packet::ShellState& state) {
  auto [hash, packed] = state.EncodeAndHash();
  StateBase sb;
  sb.BaseHash = hash;
  sb.Version = state.Version;
  sb.Ts = ctx::NowMs();
  sb.Data = toBytes(packed);
  return dbutil::WithTx(c, [&](txgate::TxGate* tx) -> errs::Error {
    if (tx->Exists("SELECT basehash FROM state_base WHERE basehash = ?", sb.BaseHash)) return {};
    tx->NamedExec("INSERT INTO state_base (basehash, ts, version, data) VALUES (:basehash, :ts, :version, :data)", sb);
    return {};
  });
}

// Refuses a diff whose foundations are not stored, so that GetFullState can later find every
// piece. A diff with base B and the list {d1, d2} needs B, d1 and d2 to exist already; its own
// hash is not part of that list.
errs::Error StoreStateDiff(const ctx::Context& c, const packet::ShellStateDiff& diff) {
  auto [hash, packed] = diff.EncodeAndHash();
  StateDiff sd;
  sd.DiffHash = hash;
  sd.Ts = ctx::NowMs();
  sd.BaseHash = diff.BaseHash;
  sd.DiffHashArr = diff.DiffHashArr;
  sd.Data = toBytes(packed);
  return dbutil::WithTx(c, [&](txgate::TxGate* tx) -> errs::Error {
    if (sd.BaseHash.empty() || !tx->Exists("SELECT basehash FROM state_base WHERE basehash = ?", sd.BaseHash)) {
      return errs::errorf("cannot store statediff, basehash:%s does not exist", sd.BaseHash);
    }
    // An absent list means the diff applies directly to the base, so there is nothing further to
    // look up.
    if (sd.DiffHashArr) {
      for (size_t i = 0; i < sd.DiffHashArr->size(); i++) {
        const std::string& dh = (*sd.DiffHashArr)[i];
        if (!tx->Exists("SELECT diffhash FROM state_diff WHERE diffhash = ?", dh)) {
          return errs::errorf("cannot store statediff, diffhash[%d]:%s does not exist", static_cast<int64_t>(i), dh);
        }
      }
    }
    // Comes after the checks, so a diff that is already stored still fails when its base or an
    // earlier diff is missing. Otherwise a known diff is a success without a second row.
    if (tx->Exists("SELECT diffhash FROM state_diff WHERE diffhash = ?", sd.DiffHash)) return {};
    tx->NamedExec(
        "INSERT INTO state_diff (diffhash, ts, basehash, diffhasharr, data) VALUES (:diffhash, :ts, :basehash, "
        ":diffhasharr, :data)",
        sd.ToMap());
    return {};
  });
}

// Rebuilds a complete state from a pointer, reading the base and the diffs in one transaction.
// With base B and the list {d1, d2} it decodes B, applies d1, then applies d2 to that result. A
// missing row, undecodable data or a diff that does not apply ends the call with an error, never
// with a partial state.
errs::Result<std::shared_ptr<packet::ShellState>> GetFullState(const ctx::Context& c, const ShellStatePtr& ssPtr) {
  if (ssPtr.BaseHash.empty()) return errs::New("invalid empty basehash");
  auto [rtn, err] = dbutil::WithTxRtn(c, [&](txgate::TxGate* tx) -> std::pair<std::shared_ptr<packet::ShellState>, errs::Error> {
    StateBase sb;
    if (!tx->Get(sb, "SELECT * FROM state_base WHERE basehash = ?", ssPtr.BaseHash)) {
      // A false result covers both a failed query and a missing row, so the query error is
      // returned first and "not found" is kept for the real case.
      if (tx->Err) return {nullptr, tx->Err};
      return {nullptr, errs::errorf("ShellState %s not found", ssPtr.BaseHash)};
    }
    auto state = std::make_shared<packet::ShellState>();
    if (errs::Error e = state->DecodeShellState(bytesText(sb.Data))) return {nullptr, e};
    if (ssPtr.DiffHashArr) {
      // The order of the list is binding, as each diff was made against the state produced by the
      // ones before it.
      for (size_t i = 0; i < ssPtr.DiffHashArr->size(); i++) {
        const std::string& dh = (*ssPtr.DiffHashArr)[i];
        auto sd = dbutil::GetMapGen<StateDiff>(tx, "SELECT * FROM state_diff WHERE diffhash = ?", dh);
        if (!sd) {
          if (tx->Err) return {nullptr, tx->Err};
          return {nullptr, errs::errorf("ShellStateDiff %s not found", dh)};
        }
        packet::ShellStateDiff diff;
        if (errs::Error e = diff.DecodeShellStateDiff(bytesText(sd->Data))) return {nullptr, e};
        // The diff is applied to the current state and yields a new one, which replaces it only on
        // success. The index in the error message counts from zero.
        auto next = shexec::ApplyShellStateDiff(*state, diff);
        if (!next.ok()) {
          return {nullptr, errs::errorf("GetFullState, diff[%d]:%s: %v", static_cast<int64_t>(i), dh, next.error())};
        }
        *state = std::move(next).value();
      }
    }
    return {state, errs::Error()};
  });
  if (err) return err;
  return rtn;
}

errs::Result<RemoteInstancePtr> GetRemoteInstance(const ctx::Context& c, std::string_view sessionId,
                                                  std::string_view screenId, const RemotePtrType& remotePtr) {
  // The views are copied into strings because getRI takes string references. A missing instance
  // gives a null pointer in an ok result, so callers have to test for it.
  std::string sessId(sessionId), scrId = scopeScreenId(screenId, remotePtr);
  auto [rtn, err] = dbutil::WithTxRtn(c, [&](txgate::TxGate* tx) {
    return std::pair(getRI(tx, sessId, scrId, remotePtr), errs::Error());
  });
  if (err) return err;
  return rtn;
}

errs::Result<std::shared_ptr<ShellStatePtr>> GetRemoteStatePtr(const ctx::Context& c, std::string_view sessionId,
                                                               std::string_view screenId,
                                                               const RemotePtrType& remotePtr) {
  auto [rtn, err] = dbutil::WithTxRtn(c, [&](txgate::TxGate* tx) -> std::pair<std::shared_ptr<ShellStatePtr>, errs::Error> {
    // The nested call gets the transaction's context instead of c, tying the lookup to the
    // transaction opened here.
    auto ri = GetRemoteInstance(tx->Context(), sessionId, screenId, remotePtr);
    if (!ri.ok()) return {nullptr, ri.error()};
    // No instance is a valid answer, passed on as null without an error. It differs from an
    // instance whose base hash is blank, which yields a pointer that GetFullState rejects.
    if (!*ri) return {nullptr, errs::Error()};
    auto p = std::make_shared<ShellStatePtr>();
    p->BaseHash = (*ri)->StateBaseHash;
    p->DiffHashArr = (*ri)->StateDiffHashArr;
    return {p, errs::Error()};
  });
  if (err) return err;
  return rtn;
}

namespace {

// Points the instance at the new state or diff and stores that state or diff.
errs::Error updateRIWithState(txgate::TxGate* tx, RemoteInstance& ri, packet::ShellState* stateBase,
                              packet::ShellStateDiff* stateDiff) {
  // A new base starts over: the diff list becomes empty, since hashes left from the old base would
  // otherwise be replayed on the new one.
  if (stateBase != nullptr) {
    ri.StateBaseHash = stateBase->GetHashVal(false);
    ri.StateDiffHashArr = std::vector<std::string>();
    return StoreStateBase(tx->Context(), *stateBase);
  }
  // The instance's list is the diff's own list plus the diff itself at the end. A diff d3 built on
  // {d1, d2} gives {d1, d2, d3}, while the stored diff row keeps {d1, d2}. The list is copied
  // first, so the caller's diff stays unchanged.
  ri.StateBaseHash = stateDiff->BaseHash;
  std::string hash = stateDiff->GetHashVal(false);
  std::vector<std::string> arr = stateDiff->DiffHashArr.value_or(std::vector<std::string>());
  arr.push_back(hash);
  ri.StateDiffHashArr = std::move(arr);
  return StoreStateDiff(tx->Context(), *stateDiff);
}

}  // namespace

std::pair<RemoteInstancePtr, errs::Error> UpdateRemoteState(const ctx::Context& c, std::string_view sessionId,
                                                            std::string_view screenId, const RemotePtrType& remotePtr,
                                                            const FeStateType& feState, packet::ShellState* stateBase,
                                                            packet::ShellStateDiff* stateDiff) {
  // Exactly one of the two pointers must be set. updateRIWithState depends on this, as it uses
  // stateDiff unchecked whenever stateBase is null.
  if (stateBase == nullptr && stateDiff == nullptr) return {nullptr, errs::New("UpdateRemoteState, must set state or diff")};
  if (stateBase != nullptr && stateDiff != nullptr) return {nullptr, errs::New("UpdateRemoteState, cannot set state and diff")};
  std::string sessId(sessionId), scrId = scopeScreenId(screenId, remotePtr);
  RemoteInstancePtr ri;
  errs::Error err = dbutil::WithTx(c, [&](txgate::TxGate* tx) -> errs::Error {
    errs::Error placeErr;
    // An instance tied to a screen needs that screen to exist in the given session; a session-wide
    // one needs just the session. This keeps instances from being written for places that are
    // gone.
    if (!scrId.empty()) {
      if (!tx->Exists("SELECT screenid FROM screen WHERE sessionid = ? AND screenid = ?", sessId, scrId))
        placeErr = errs::New("no screen found");
    } else if (!tx->Exists("SELECT sessionid FROM session WHERE sessionid = ?", sessId)) {
      placeErr = errs::New("no session found");
    }
    // A failed query also looks like "does not exist", so the database error has to be reported
    // before the conclusion drawn from it.
    if (tx->Err) return tx->Err;
    if (placeErr) return errs::errorf("cannot update remote instance state: %w", placeErr);
    ri = getRI(tx, sessId, scrId, remotePtr);
    // Without this test a failed lookup would pass for "no instance yet" and lead to the insert
    // below.
    if (tx->Err) return tx->Err;
    if (ri) {
      ri->FeState = feState;
      // The state is stored before the row that refers to it. If storing fails, the function
      // returns here and the instance row is not touched.
      if (errs::Error e = updateRIWithState(tx, *ri, stateBase, stateDiff)) return e;
      // Changes the state columns alone; the columns that identify the instance stay as they were
      // found.
      tx->Exec("UPDATE remote_instance SET festate = ?, statebasehash = ?, statediffhasharr = ? WHERE riid = ?",
               dbutil::QuickJson(ri->FeState), ri->StateBaseHash, dbutil::QuickJsonArr(ri->StateDiffHashArr),
               ri->RIId);
      return {};
    }
    ri = std::make_shared<RemoteInstance>();
    // The first update for this place and remote creates the instance. Its identifying fields take
    // the same values getRI searched for, so the next call finds this row and takes the update
    // path.
    ri->RIId = vnbase::GenTarnUUID();
    ri->Name = remotePtr.Name;
    ri->SessionId = sessId;
    ri->ScreenId = scrId;
    ri->RemoteOwnerId = remotePtr.OwnerId;
    ri->RemoteId = remotePtr.RemoteId;
    ri->FeState = feState;
    if (errs::Error e = updateRIWithState(tx, *ri, stateBase, stateDiff)) return e;
    tx->NamedExec(
        "INSERT INTO remote_instance (riid, name, sessionid, screenid, remoteownerid, remoteid, festate, "
        "statebasehash, statediffhasharr) VALUES (:riid, :name, :sessionid, :screenid, :remoteownerid, :remoteid, "
        ":festate, :statebasehash, :statediffhasharr)",
        ri->ToMap());
    return {};
  });
  // The pointer can be set even when the error is, because the object is filled before the last
  // steps run. Callers should look at the error first.
  return {ri, err};
}

errs::Result<std::vector<RemoteInstancePtr>> GetRIsForScreen(const ctx::Context& c, std::string_view sessionId,
                                                             std::string_view screenId) {
  std::string sessId(sessionId), scrId(screenId);
  auto [rtn, err] = dbutil::WithTxRtn(c, [&](txgate::TxGate* tx) {
    // A blank screen id marks session-wide instances, so a screen gets its own instances together
    // with those shared across the session.
    auto arr = dbutil::SelectMapsGen<RemoteInstance>(
        tx, "SELECT * FROM remote_instance WHERE sessionid = ? AND (screenid = '' OR screenid = ?)", sessId, scrId);
    return std::pair(std::move(arr), errs::Error());
  });
  if (err) return err;
  return rtn;
}

errs::Result<std::vector<RemoteInstancePtr>> ScreenReset(const ctx::Context& c, std::string_view screenId) {
  std::string scrId(screenId);
  auto [rtn, err] = dbutil::WithTxRtn(c, [&](txgate::TxGate* tx) -> std::pair<std::vector<RemoteInstancePtr>, errs::Error> {
    // The session is looked up from the screen, so callers need to know the screen id alone. A
    // blank result without a query error is taken to mean that the screen does not exist.
    std::string sessId = tx->GetString("SELECT sessionid FROM screen WHERE screenid = ?", scrId);
    if (tx->Err) return {{}, tx->Err};
    if (sessId.empty()) return {{}, errs::New("screen does not exist")};
    // The ids must be read before the delete, as they are needed for the markers afterwards.
    // Session-wide instances have a blank screen id and so survive the reset.
    auto riids = tx->SelectStrings("SELECT riid FROM remote_instance WHERE sessionid = ? AND screenid = ?", sessId, scrId);
    tx->Exec("DELETE FROM remote_instance WHERE sessionid = ? AND screenid = ?", sessId, scrId);
    std::vector<RemoteInstancePtr> markers;
    // Builds one marker for each deleted row, holding the ids and the Remove flag, so the caller
    // can tell which instances went away. A screen without instances gives an empty list and no
    // error.
    for (const auto& riid : riids) {
      auto m = std::make_shared<RemoteInstance>();
      m->SessionId = sessId;
      m->ScreenId = scrId;
      m->RIId = riid;
      m->Remove = true;
      markers.push_back(std::move(m));
    }
    return {std::move(markers), errs::Error()};
  });
  if (err) return err;
  return rtn;
}

errs::Error UpdateCurRemote(const ctx::Context& c, std::string_view screenId, const RemotePtrType& remotePtr) {
  std::string scrId(screenId);
  return dbutil::WithTx(c, [&](txgate::TxGate* tx) -> errs::Error {
    // An UPDATE that matches no row is not an error in SQL, so a missing screen has to be detected
    // beforehand.
    if (!tx->Exists("SELECT screenid FROM screen WHERE screenid = ?", scrId)) {
      if (tx->Err) return tx->Err;
      return errs::New("cannot update curremote: no screen found");
    }
    tx->Exec("UPDATE screen SET curremoteownerid = ?, curremoteid = ?, curremotename = ? WHERE screenid = ?",
             remotePtr.OwnerId, remotePtr.RemoteId, remotePtr.Name, scrId);
    return {};
  });
}

errs::Result<std::vector<std::string>> MoveScreensOffRemote(const ctx::Context& c, std::string_view remoteId,
                                                            const RemotePtrType& to) {
  std::string from(remoteId);
  auto [ids, err] = dbutil::WithTxRtn(c, [&](txgate::TxGate* tx) {
    // Collected before the update, since afterwards these screens no longer carry the old remote
    // id and could not be found by it. Screens are matched by remote id alone, whatever owner or
    // name they hold, and the ids come back ordered by session and then by screen index.
    auto moved =
        tx->SelectStrings("SELECT screenid FROM screen WHERE curremoteid = ? ORDER BY sessionid, screenidx", from);
    tx->Exec("UPDATE screen SET curremoteownerid = ?, curremoteid = ?, curremotename = ? WHERE curremoteid = ?",
             to.OwnerId, to.RemoteId, to.Name, from);
    return std::pair(std::move(moved), errs::Error());
  });
  if (err) return err;
  return ids;
}

}  // namespace sstore
