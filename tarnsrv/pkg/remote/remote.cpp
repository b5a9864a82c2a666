/*
 * Keeps the byte ring behind each console, the registry lookups, the locked accessors of a
 * connection and the runtime view built from them. Lookups hold the registry's lock while they
 * search and may take a connection's lock inside it. State leaves through the main update bus in
 * two forms: console bytes, published as they are appended, and the whole runtime view. Building
 * that view takes the connection's lock, so code already holding it queues the connection with a
 * notifier, whose task builds and sends the view later.
 */
#include "tarnsrv/pkg/remote/remote.h"

#include <re2/re2.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <set>
#include <thread>

#include "platform/b64/b64.h"
#include "platform/shquote/shquote.h"
#include "platform/uuid/uuid.h"
#include "tarnshell/pkg/base/base.h"
#include "tarnsrv/pkg/sstore/updatebus.h"
#include "tarnsrv/pkg/vnbase/vnbase.h"

namespace remote {

// ---------------------------------------------------------------- console ring

CircBuf::CircBuf(size_t size) : buf_(size) {}

// Appends at the slot after the newest byte, in up to two pieces when the write crosses the end of
// the buffer. With cap 8, start_ 0 and len_ 6, four bytes go to slots 6, 7, 0 and 1; newLen is 10,
// so start_ moves to 2 and len_ is held at 8.
void CircBuf::Write(std::string_view data) {
  const size_t cap = buf_.size();
  // Counted before the early return below and in full, so positions derived from the total stay
  // absolute even when part of the data is not kept.
  total_ += static_cast<int64_t>(data.size());
  if (data.size() >= cap) {
    // Only the newest cap bytes can remain.
    std::copy(data.end() - static_cast<std::ptrdiff_t>(cap), data.end(), buf_.begin());
    start_ = 0;
    len_ = cap;
    return;
  }
  // In a full ring this equals start_, so new bytes overwrite the oldest ones first.
  size_t end = (start_ + len_) % cap;
  size_t first = std::min(data.size(), cap - end);
  std::copy(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(first), buf_.begin() + static_cast<std::ptrdiff_t>(end));
  std::copy(data.begin() + static_cast<std::ptrdiff_t>(first), data.end(), buf_.begin());
  size_t newLen = len_ + data.size();
  if (newLen > cap) {
    start_ = (start_ + (newLen - cap)) % cap;
    newLen = cap;
  }
  len_ = newLen;
}

// Joins the part from start_ to the end of the buffer with the part that wrapped to the front.
// With cap 8, start_ 2 and len_ 8 that is six bytes, then two.
std::string CircBuf::Bytes() const {
  std::string out;
  out.reserve(len_);
  const size_t cap = buf_.size();
  size_t first = std::min(len_, cap - start_);
  out.append(buf_.data() + start_, first);
  out.append(buf_.data(), len_ - first);
  return out;
}

// With cap 8, start_ 2 and len_ 8 this is (2 + 8 + 8 - 1) % 8 = 1, the slot before the oldest
// byte. Adding the size before subtracting 1 keeps the unsigned sum from wrapping when start_ and
// len_ are both 0.
char CircBuf::LastByte() const { return buf_[(start_ + len_ + buf_.size() - 1) % buf_.size()]; }

// Leaving out the first letter matches both "Password" and "password". A prompt followed by a line
// feed no longer counts, because the text after that line feed is empty.
bool consoleWaitsForPassword(std::string_view contents) {
  if (contents.empty()) return false;
  size_t nl = contents.rfind('\n');
  std::string_view last = nl == std::string_view::npos ? contents : contents.substr(nl + 1);
  return last.find("assword") != std::string_view::npos;
}

// ---------------------------------------------------------------- registry

Store& GlobalStore() {
  static Store store;
  return store;
}

namespace {

// An id prefix: exactly eight lowercase hexadecimal digits.
bool isPartialUUID(std::string_view s) {
  static const re2::RE2 re("^[0-9a-f]{8}$");
  return re2::RE2::FullMatch(re2::StringPiece(s.data(), s.size()), re);
}

// The host up to its first ".".
std::string makeShortHost(std::string_view host) {
  size_t dot = host.find('.');
  return std::string(dot == std::string_view::npos ? host : host.substr(0, dot));
}

// The leading reset ends a colour that earlier terminal output left open; the trailing one returns
// the message text to the default colour.
const std::string kGreenPrefix = "\x1b[0m\x1b[32mpindle>\x1b[0m ";
const std::string kRedPrefix = "\x1b[0m\x1b[31mpindle>\x1b[0m ";

}  // namespace

void putSkiff(const SkiffProcPtr& p) {
  Store& s = GlobalStore();
  tsa::Lock lk(s.Lock);
  s.Map[p->GetRemoteId()] = p;
}

int NumRemotes() {
  Store& s = GlobalStore();
  tsa::Lock lk(s.Lock);
  return static_cast<int>(s.Map.size());
}

SkiffProcPtr GetRemoteById(std::string_view remoteId) {
  Store& s = GlobalStore();
  tsa::Lock lk(s.Lock);
  auto it = s.Map.find(std::string(remoteId));
  return it == s.Map.end() ? nullptr : it->second;
}

// The registry's lock is already released when the connection's is taken, so an archive running at
// the same time may replace the entry; the copy then comes from the replaced object, which the
// pointer keeps alive.
std::optional<sstore::RemoteType> GetRemoteCopyById(std::string_view remoteId) {
  auto p = GetRemoteById(remoteId);
  if (!p) return std::nullopt;
  return p->GetRemoteCopy();
}

// Returns a copy, so callers can walk it and call slow methods without the registry's lock; its
// pointers keep the connections alive even if an entry is replaced meanwhile.
std::map<std::string, SkiffProcPtr> GetRemoteMap() {
  Store& s = GlobalStore();
  tsa::Lock lk(s.Lock);
  return s.Map;
}

// Repeats until a full round finds no launch running, with no limit on the rounds. A launch can
// finish between the Disconnect and the check after it, leaving a connected agent that the round
// did not end; the last pass is there for that case.
void DisconnectAll() {
  for (;;) {
    bool launching = false;
    for (const auto& [id, p] : GetRemoteMap()) {
      p->Disconnect(true);
      launching = launching || p->IsLaunchRunning();
    }
    if (!launching) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // What a launch that just ended made.
  for (const auto& [id, p] : GetRemoteMap()) p->Disconnect(true);
}

// The first match in id order wins, whichever of the four tests it meets. If "deadbeef" is the
// alias of one remote and the start of an earlier id, the earlier id is returned. An empty arg
// matches the first remote without an alias.
SkiffProcPtr GetRemoteByArg(std::string_view arg) {
  Store& s = GlobalStore();
  tsa::Lock lk(s.Lock);
  const bool prefix = isPartialUUID(arg);
  for (const auto& [id, p] : s.Map) {
    sstore::RemoteType r = p->GetRemoteCopy();
    if (r.RemoteAlias == arg || r.RemoteCanonicalName == arg || r.RemoteId == arg ||
        (prefix && std::string_view(r.RemoteId).starts_with(arg))) {
      return p;
    }
  }
  return nullptr;
}

// A sudo remote can be marked local too, so it has to be excluded explicitly.
SkiffProcPtr GetLocalRemote() {
  Store& s = GlobalStore();
  tsa::Lock lk(s.Lock);
  for (const auto& [id, p] : s.Map) {
    sstore::RemoteType r = p->GetRemoteCopy();
    if (r.Local && !sstore::IsSudo(&r)) return p;
  }
  return nullptr;
}

// A ref in UUID form is looked up as an id and nothing else, even if some alias has the same text.
// Other refs must equal an alias or canonical name in full; the eight-digit prefix that
// GetRemoteByArg takes is not accepted here.
std::optional<RemoteRuntimeState> ResolveRemoteRef(std::string_view ref) {
  Store& s = GlobalStore();
  tsa::Lock lk(s.Lock);
  if (uuid::Valid(ref)) {
    auto it = s.Map.find(std::string(ref));
    if (it == s.Map.end()) return std::nullopt;
    return it->second->GetRemoteRuntimeState();
  }
  for (const auto& [id, p] : s.Map) {
    sstore::RemoteType r = p->GetRemoteCopy();
    if (r.RemoteAlias == ref || r.RemoteCanonicalName == ref) return p->GetRemoteRuntimeState();
  }
  return std::nullopt;
}

// An unknown id gives position 0 and no bytes, which a caller cannot tell from an empty console.
std::pair<int64_t, std::string> ReadRemotePty(const ctx::Context&, std::string_view remoteId) {
  Store& s = GlobalStore();
  tsa::Lock lk(s.Lock);
  auto it = s.Map.find(std::string(remoteId));
  if (it == s.Map.end()) return {0, {}};
  return it->second->ReadConsole();
}

std::vector<RemoteRuntimeState> GetAllRemoteRuntimeState() {
  Store& s = GlobalStore();
  tsa::Lock lk(s.Lock);
  std::vector<RemoteRuntimeState> out;
  out.reserve(s.Map.size());
  for (const auto& [id, p] : s.Map) out.push_back(p->GetRemoteRuntimeState());
  return out;
}

// Holds the registry's lock from the lookup to the replacement, so no other code can swap the
// entry in between. The connection itself is replaced rather than edited, which also drops its
// console and shell states.
errs::Error ArchiveRemote(const ctx::Context& c, const std::string& remoteId) {
  Store& s = GlobalStore();
  tsa::Lock lk(s.Lock);
  auto it = s.Map.find(remoteId);
  if (it == s.Map.end()) return errs::New("remote not found, cannot archive");
  auto found = it->second->RemoteToArchive();
  if (!found.ok()) return found.error();
  const sstore::RemoteType& cur = *found;
  sstore::RemoteType archived;
  // Just the identity is carried over; the alias, host, user, ssh settings and options keep the
  // defaults of a new record.
  archived.RemoteId = cur.RemoteId;
  archived.RemoteType = cur.RemoteType;
  archived.RemoteCanonicalName = cur.RemoteCanonicalName;
  archived.ConnectMode = sstore::ConnectModeManual;
  archived.Archived = true;
  // Stored before the registry changes, so a failed write leaves the old connection in place.
  if (auto err = sstore::UpsertRemote(c, &archived)) return err;
  auto np = MakeSkiff(archived);
  s.Map[remoteId] = np;
  np->goNotifyRemoteUpdate();
  return {};
}

// ---------------------------------------------------------------- connection object

errs::Result<sstore::RemoteType> SkiffProc::RemoteToArchive() {
  tsa::Lock lk(Lock);
  // A connecting remote, or one whose launch still runs, would leave its ssh and agent
  // processes behind a connection object that is no longer registered.
  if (Status == StatusConnected) return errs::New("cannot archive connected remote");
  if (Status == StatusConnecting || LaunchRunning) return errs::New("cannot archive connecting remote");
  if (Remote.Local) return errs::New("cannot archive local remote");
  return Remote;
}

SkiffProc::SkiffProc(const sstore::RemoteType& remote)
    : RemoteId(remote.RemoteId), Remote(remote), Status(StatusDisconnected), InstallStatus(StatusDisconnected) {}

// The object must be owned by a shared pointer, because goNotifyRemoteUpdate calls
// shared_from_this. Its first console line is published on the bus here, before the connection is
// registered.
SkiffProcPtr MakeSkiff(const sstore::RemoteType& remote) {
  auto p = std::make_shared<SkiffProc>(remote);
  std::string name = remote.RemoteAlias.empty() ? remote.RemoteCanonicalName : remote.RemoteAlias;
  p->WriteToPtyBuffer("console for connection [%s]\n", name);
  return p;
}

std::string SkiffProc::GetStatus() {
  tsa::Lock lk(Lock);
  return Status;
}

std::string SkiffProc::GetInstallStatus() {
  tsa::Lock lk(Lock);
  return InstallStatus;
}

bool SkiffProc::IsLocal() {
  tsa::Lock lk(Lock);
  return Remote.Local;
}

bool SkiffProc::IsSudo() {
  tsa::Lock lk(Lock);
  return sstore::IsSudo(&Remote);
}

bool SkiffProc::IsConnected() {
  tsa::Lock lk(Lock);
  return Status == StatusConnected;
}

bool SkiffProc::IsLaunchRunning() {
  tsa::Lock lk(Lock);
  return LaunchRunning;
}

std::shared_ptr<shexec::ClientProc> SkiffProc::GetConnectedAgent() {
  tsa::Lock lk(Lock);
  return Status == StatusConnected ? ServerProc : nullptr;
}

proc::FilePtr SkiffProc::GetControllingPty() {
  tsa::Lock lk(Lock);
  return ControllingPty;
}

// Bytes and position are taken under one hold of the lock, so they belong together. After 70000
// bytes written with 65536 held, the position is 70000 - 65536 = 4464.
std::pair<int64_t, std::string> SkiffProc::ReadConsole() {
  tsa::Lock lk(Lock);
  std::string data = PtyBuffer.Bytes();
  return {PtyBuffer.TotalWritten() - static_cast<int64_t>(data.size()), std::move(data)};
}

int SkiffProc::GetNumRunningCommands() {
  tsa::Lock lk(Lock);
  return static_cast<int>(RunningCmds.size());
}

// Null while no current state is set, or when its hash is not in StateMap.
std::shared_ptr<packet::ShellState> SkiffProc::GetDefaultState() {
  tsa::Lock lk(Lock);
  auto it = StateMap.find(CurrentState);
  return it == StateMap.end() ? nullptr : it->second;
}

// An empty diff list means the base state as it stands. Unlike GetDefaultState, this does not
// check that the hash is in StateMap.
std::shared_ptr<sstore::ShellStatePtr> SkiffProc::GetDefaultStatePtr() {
  tsa::Lock lk(Lock);
  if (CurrentState.empty()) return nullptr;
  auto p = std::make_shared<sstore::ShellStatePtr>();
  p->BaseHash = CurrentState;
  p->DiffHashArr = std::vector<std::string>{};
  return p;
}

std::optional<sstore::FeStateType> SkiffProc::GetDefaultFeState() {
  auto st = GetDefaultState();
  if (!st) return std::nullopt;
  return sstore::FeStateFromShellState(st.get());
}

std::shared_ptr<packet::ShellState> SkiffProc::GetStateByHash(const std::string& hash) {
  tsa::Lock lk(Lock);
  auto it = StateMap.find(hash);
  return it == StateMap.end() ? nullptr : it->second;
}

sstore::RemoteType SkiffProc::GetRemoteCopy() {
  tsa::Lock lk(Lock);
  return Remote;
}

std::string SkiffProc::GetDisplayName() { return GetRemoteCopy().GetName(); }

std::string SkiffProc::GetRemoteName() {
  tsa::Lock lk(Lock);
  return Remote.RemoteAlias.empty() ? Remote.RemoteCanonicalName : Remote.RemoteAlias;
}

void SkiffProc::appendToPtyBuffer_nolock(std::string_view data) {
  if (data.empty()) return;
  auto u = std::make_shared<sstore::PtyDataUpdate>();
  u->RemoteId = RemoteId;
  // Read before the write, so it is the position of the first new byte: with 100 bytes written so
  // far, five more are published at 100 and the next ones at 105.
  u->PtyPos = PtyBuffer.TotalWritten();
  PtyBuffer.Write(data);
  u->PtyData64 = b64::Encode(data);
  u->PtyDataLen = static_cast<int64_t>(data.size());
  // Sent with the connection's lock held, so updates of one console are published in the order of
  // their positions.
  sstore::MainBus().SendUpdate(u);
}

void SkiffProc::writeToPtyBuffer_nolock(std::string_view text) {
  std::string out;
  if (!text.empty() && text[0] == '~') {
    out = text.substr(1);
  } else {
    bool red = !text.empty() && text[0] == '*';
    if (red) text.remove_prefix(1);
    std::string body;
    body.reserve(text.size() + 8);
    for (char ch : text) {
      if (ch == '\n')
        body += "\r\n";
      else
        body += ch;
    }
    // "ready" and "ready\n" both end in one line end, and an empty text still gives a line with
    // just the prefix.
    if (!body.ends_with("\r\n")) body += "\r\n";
    // Terminal output may have stopped mid-line, for example at a prompt; the message then starts
    // on a new line. The size is tested first because an empty ring has no last byte.
    if (PtyBuffer.Size() > 0 && PtyBuffer.LastByte() != '\n') out = "\r\n";
    out += red ? kRedPrefix : kGreenPrefix;
    out += body;
  }
  appendToPtyBuffer_nolock(out);
}

bool SkiffProc::isWaitingForPassword_nolock() { return consoleWaitsForPassword(PtyBuffer.Bytes()); }

// Copies everything under one hold of the lock, so status, errors and variables describe the same
// moment. The variables are filled in layers, later ones overwriting earlier ones: stored values,
// the remote's record, the agent's greeting, then names derived from all of these. Moving a layer
// changes which value wins.
RemoteRuntimeState SkiffProc::GetRemoteRuntimeState() {
  tsa::Lock lk(Lock);
  const sstore::RemoteType& r = Remote;
  RemoteRuntimeState st;
  st.RemoteType = r.RemoteType;
  st.RemoteId = r.RemoteId;
  st.RemoteAlias = r.RemoteAlias;
  st.RemoteCanonicalName = r.RemoteCanonicalName;
  st.Status = Status;
  st.UName = UName;
  st.InstallStatus = InstallStatus;
  st.NeedsSkiffUpgrade = NeedsSkiffUpgrade;
  st.NoInitPk = ErrNoInitPk;
  if (Err) st.ErrorStr = Err.message();
  if (InstallErr) st.InstallErrorStr = InstallErr.message();
  if (r.SSHOpts) st.AuthType = r.SSHOpts->GetAuthType();
  st.ConnectMode = r.ConnectMode;
  st.AutoInstall = r.AutoInstall;
  st.Archived = r.Archived;
  st.RemoteIdx = r.RemoteIdx;
  st.Local = r.Local;
  // A copy of its own, so the view, which is read after the lock is released, does not share the
  // options object with the record.
  if (r.RemoteOpts) st.RemoteOpts = std::make_shared<sstore::RemoteOptsType>(*r.RemoteOpts);
  if (Status == StatusConnecting) {
    st.WaitingForPassword = isWaitingForPassword_nolock();
    if (MakeClientDeadline) {
      // Whole seconds, cut off rather than rounded: 14.9 seconds left shows as 14. A deadline
      // already passed would be negative and is reported as 0.
      auto left = std::chrono::duration_cast<std::chrono::seconds>(*MakeClientDeadline - std::chrono::steady_clock::now());
      st.ConnectTimeout = std::max<int64_t>(0, left.count());
    }
  }

  auto& vars = st.RemoteVars;
  if (r.StateVars) vars = *r.StateVars;
  vars["user"] = r.RemoteUser;
  vars["bestuser"] = r.RemoteUser;
  vars["host"] = r.RemoteHost;
  vars["shorthost"] = makeShortHost(r.RemoteHost);
  vars["alias"] = r.RemoteAlias;
  vars["cname"] = r.RemoteCanonicalName;
  vars["remoteid"] = r.RemoteId;
  vars["status"] = Status;
  vars["type"] = r.RemoteType;
  const bool sudo = sstore::IsSudo(&r);
  if (sudo) vars["sudo"] = "1";
  if (r.Local) vars["local"] = "1";
  vars["port"] = "22";
  if (r.SSHOpts && r.SSHOpts->SSHPort != 0) vars["port"] = std::to_string(r.SSHOpts->SSHPort);
  if (r.RemoteOpts && !r.RemoteOpts->Color.empty()) vars["color"] = r.RemoteOpts->Color;
  // ServerProc stays set after its agent ends, so a disconnected remote still shows the version,
  // user and host of its last agent.
  if (ServerProc && ServerProc->InitPk) {
    const auto& ipk = *ServerProc->InitPk;
    // An empty or "0" build time counts as none and leaves the bare version, without a "+".
    if (ipk.BuildTime.empty() || ipk.BuildTime == "0")
      st.SkiffVersion = ipk.Version;
    else
      st.SkiffVersion = errs::sprintf("%s+%s", ipk.Version, ipk.BuildTime);
    vars["home"] = ipk.HomeDir;
    vars["remoteuser"] = ipk.User;
    // The user the agent reports replaces the configured one set above.
    vars["bestuser"] = ipk.User;
    vars["remotehost"] = ipk.HostName;
    vars["remoteshorthost"] = makeShortHost(ipk.HostName);
    vars["besthost"] = ipk.HostName;
    vars["bestshorthost"] = makeShortHost(ipk.HostName);
  }
  if (auto it = StateMap.find(CurrentState); it != StateMap.end() && it->second) {
    st.DefaultFeState = sstore::FeStateFromShellState(it->second.get());
    vars["cwd"] = it->second->Cwd;
  }
  // A key not set reads as empty text, and reading it leaves it unset.
  auto val = [&vars](const char* k) {
    auto it = vars.find(k);
    return it == vars.end() ? std::string() : it->second;
  };
  // Must follow the greeting's values, since it wraps whichever user won: "dev" on a remote sudo
  // connection becomes "sudo@dev", and its bestname on host "box" is "sudo@dev@box". A local one
  // gives "sudo@local".
  if (sudo) vars["bestuser"] = r.Local ? std::string("sudo") : "sudo@" + val("bestuser");
  if (r.Local) {
    vars["bestname"] = val("bestuser") + "@local";
    vars["bestshortname"] = val("bestuser") + "@local";
  } else {
    vars["bestname"] = val("bestuser") + "@" + val("besthost");
    vars["bestshortname"] = val("bestuser") + "@" + val("bestshorthost");
  }
  // Judged by the user the agent reported, now or in the stored variables, and not by the
  // configured user name.
  if (val("remoteuser") == "root" || val("sudo") == "1") vars["isroot"] = "1";
  return st;
}

// The lock is released again before the update is sent. Calling this with the connection's lock
// held would deadlock, which is why goNotifyRemoteUpdate exists.
void SkiffProc::NotifyRemoteUpdate() {
  auto u = std::make_shared<sstore::ModelUpdate>();
  u->Remotes.emplace_back(std::make_shared<RemoteRuntimeState>(GetRemoteRuntimeState()));
  sstore::MainBus().SendUpdate(u);
}

namespace {

// The remote updates asked for by code that holds a connection's lock (which the update reads):
// one queue, sent in the order asked by one task of the registry's group, which runs while the
// queue has work. A connection already waiting is not queued again: its update reads the state
// when it is sent, so it carries the later change too; so the queue never holds more than one
// entry per connection, and asking never waits for a send. The task starts once a thread is free
// when none is now, so no waiting connection is left unsent.
class RemoteNotifier {
 public:
  static RemoteNotifier& get() {
    static RemoteNotifier* n = new RemoteNotifier();  // lives for the process; its task is joined
    return *n;
  }

  void request(SkiffProcPtr p) EXCLUDES(m_) {
    tsa::Lock lk(m_);
    if (!waiting_.insert(p.get()).second) return;
    q_.push_back(std::move(p));
    // A running drain looks at the queue again under m_ before it stops, so it will reach this
    // entry.
    if (running_) return;
    running_ = true;
    // Never on this thread: the caller holds the connection's lock, which the update takes.
    GlobalStore().Tasks.GoEventually("NotifyRemoteUpdate", [this] { drain(); });
  }

 private:
  // Holds m_ for the queue work but not during a send, so request never waits for one, even when
  // its caller holds a connection's lock that the send needs.
  void drain() EXCLUDES(m_) {
    tsa::UniqueLock lk(m_);
    while (!q_.empty()) {
      SkiffProcPtr p = std::move(q_.front());
      q_.pop_front();
      // Removed before the view is read: a change made during the send is then queued again
      // instead of being taken for one already waiting.
      waiting_.erase(p.get());
      lk.unlock();
      p->NotifyRemoteUpdate();
      // This may be the last reference, so it is dropped while m_ is free and the connection's
      // destructor does not run under it.
      p.reset();
      lk.lock();
    }
    // Cleared under the same hold of m_ that found the queue empty, so a request either is seen by
    // this loop or starts a new task.
    running_ = false;
  }

  tsa::Mutex m_;
  std::deque<SkiffProcPtr> q_ GUARDED_BY(m_);
  std::set<const SkiffProc*> waiting_ GUARDED_BY(m_);  // the connections in q_
  bool running_ GUARDED_BY(m_) = false;
};

}  // namespace

void SkiffProc::goNotifyRemoteUpdate() { RemoteNotifier::get().request(shared_from_this()); }

// The connection's lock is held across the store write, so concurrent edits reach the store and
// the record in memory in the same order. On an error the record in memory stays as it was.
errs::Error SkiffProc::UpdateRemote(const ctx::Context& c, const sstore::EditMap& editMap) {
  tsa::Lock lk(Lock);
  auto r = sstore::UpdateRemote(c, RemoteId, editMap);
  if (!r.ok()) return r.error();
  if (!*r) return errs::New("no remote returned from UpdateRemote");
  Remote = **r;
  goNotifyRemoteUpdate();
  return {};
}

// ---------------------------------------------------------------- runtime view

bool RemoteRuntimeState::IsConnected() const { return Status == StatusConnected; }

std::string RemoteRuntimeState::GetBaseDisplayName() const {
  return RemoteAlias.empty() ? RemoteCanonicalName : RemoteAlias;
}

std::string RemoteRuntimeState::GetDisplayName(const sstore::RemotePtrType* rptr) const {
  return sstore::GetDisplayName(rptr, GetBaseDisplayName());
}

// The home folder comes from the view's variables, so it can be missing for a remote whose agent
// has never greeted. With home "/home/dev", "~/src" is built as "/home/dev/src"; "~other/src" does
// not match and comes back unchanged.
errs::Result<std::string> RemoteRuntimeState::ExpandHomeDir(std::string_view path) const {
  if (path != "~" && !path.starts_with("~/")) return std::string(path);
  auto it = RemoteVars.find("home");
  std::string home = it == RemoteVars.end() ? std::string() : it->second;
  if (home.empty()) return errs::New("remote does not have HOME set, cannot do ~ expansion");
  if (path == "~") return home;
  return base::CleanPath(home + "/" + std::string(path.substr(2)));
}

// ---------------------------------------------------------------- agent command line

errs::Result<std::string> MakeLocalSkiffCommandStr(bool isSudo) {
  auto path = vnbase::LocalSkiffBinaryPath();
  if (!path.ok()) return path.error();
  // Just the path is quoted; "sudo" and "--server" have to remain words of their own for the
  // shell.
  std::string cmd = shquote::Quote(*path) + " --server";
  return isSudo ? "sudo " + cmd : cmd;
}

}  // namespace remote
