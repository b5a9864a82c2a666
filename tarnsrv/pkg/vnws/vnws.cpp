#include "tarnsrv/pkg/vnws/vnws.h"

#include <atomic>
#include <condition_variable>
#include <map>
#include <vector>

#include "platform/ctx/ctx.h"
#include "platform/log/burst.h"
#include "platform/log/log.h"
#include "platform/tsa/thread_annotations.h"
#include "platform/uuid/uuid.h"
#include "tarnsrv/pkg/authkey/authkey.h"
#include "tarnsrv/pkg/remote/remote.h"
#include "tarnsrv/pkg/sstore/sessions.h"
#include "tarnsrv/pkg/vnbase/vnbase.h"

namespace vnws {

namespace {

tsa::Mutex GlobalLock;
std::map<std::string, std::shared_ptr<WSState>> WSStateMap GUARDED_BY(GlobalLock);
std::atomic<int64_t> reconnectMs{30000};

// Close codes: a connection that names no client, or keeps sending what it may not before it
// has shown the key, breaks the channel's rules; one whose updates overflowed, or whose watch
// found no forwarder, must connect again and watch anew.
constexpr uint16_t kClosePolicy = 1008;
constexpr uint16_t kCloseTryAgainLater = 1013;

// Messages a connection may have refused before it has shown the key; the next refusal closes
// it. The front end shows the key in its first message, so a few cover a slip, not a flood.
constexpr int kMaxRefusedBeforeKey = 5;

// The lines a client that has not shown the key can cause, one kind each: it can send, and
// connect again, as fast as it likes. Written one per burst with a count.
tlog::Burst keylessOpened, keylessUpgradeFailed, keylessUnmarshal, keylessWatchRefused, keylessNotAuthenticated,
    keylessClosed;

// Owner of the forwarders and removal tasks; Shutdown stops and joins it.
tsa::Mutex tasksMu;
std::unique_ptr<ctx::TaskGroup> tasksPtr GUARDED_BY(tasksMu);
std::unique_ptr<mapqueue::MapQueue> inputQueuePtr GUARDED_BY(tasksMu);
std::unique_ptr<mapqueue::MapQueue> consoleQueuePtr GUARDED_BY(tasksMu);

ctx::TaskGroup& tasks() {
  tsa::Lock lk(tasksMu);
  if (!tasksPtr) tasksPtr = std::make_unique<ctx::TaskGroup>();
  return *tasksPtr;
}

mapqueue::MapQueue& RemoteInputMapQueue() {
  tsa::Lock lk(tasksMu);
  if (!inputQueuePtr) inputQueuePtr = mapqueue::MakeMapQueue(RemoteInputQueueSize);
  return *inputQueuePtr;
}

// Keystrokes for the remotes' connection consoles: off the read loop, each remote's in arrival
// order.
mapqueue::MapQueue& RemoteConsoleInputMapQueue() {
  tsa::Lock lk(tasksMu);
  if (!consoleQueuePtr) consoleQueuePtr = mapqueue::MakeMapQueue(RemoteInputQueueSize);
  return *consoleQueuePtr;
}

void setWSState_nolock(const std::shared_ptr<WSState>& st) REQUIRES(GlobalLock) { WSStateMap[st->ClientId()] = st; }

// The removals waiting for their time, earliest first, and the one task that carries them out:
// an ended connection costs an entry here, not a sleeping thread.
struct Removal {
  std::string clientId;
  std::chrono::system_clock::time_point connectTime;  // the mark of the connection that ended
};
tsa::Mutex removalsMu;
std::condition_variable_any removalsCv;
std::multimap<ctx::Clock::time_point, Removal> removals GUARDED_BY(removalsMu);
bool removalTaskRunning GUARDED_BY(removalsMu) = false;

// Removes the client's state when it is still the one the ended connection left: the client has
// not reconnected since.
void removeIfUnchanged(const Removal& r) EXCLUDES(GlobalLock) {
  tsa::Lock lk(GlobalLock);
  auto it = WSStateMap.find(r.clientId);
  if (it == WSStateMap.end() || it->second->GetConnectTime() != r.connectTime) return;
  auto st = it->second;
  WSStateMap.erase(it);
  st->UnWatchScreen();
}

void runRemovals(const ctx::Context& c) EXCLUDES(removalsMu) {
  tsa::UniqueLock lk(removalsMu);
  while (!c.done()) {
    if (removals.empty()) {
      (void)c.wait(lk, removalsCv, [] {
        removalsMu.AssertHeld();
        return !removals.empty();
      });
      continue;
    }
    auto when = removals.begin()->first;
    auto now = ctx::Clock::now();
    if (now < when) {
      // Until then, unless an earlier removal comes in (or the end).
      bool timedOut = false;
      (void)c.wait_for(
          lk, removalsCv, when - now,
          [when] {
            removalsMu.AssertHeld();
            return !removals.empty() && removals.begin()->first < when;
          },
          &timedOut);
      continue;
    }
    Removal r = std::move(removals.begin()->second);
    removals.erase(removals.begin());
    lk.unlock();
    removeIfUnchanged(r);
    lk.lock();
  }
}

// Starts the task that carries out the removals; when it cannot start (Go logs why) they stay
// queued, and catchUpRemovals carries out those that come due.
void startRemovalTask() EXCLUDES(removalsMu) {
  ctx::TaskGroup& g = tasks();
  if (g.Go("ws state removals", [&g] { runRemovals(g.context()); })) {
    tsa::Lock lk(removalsMu);
    removalTaskRunning = false;
  }
}

// While no task carries out the removals, those that are due run here, and the task is started
// again for the rest: a client that connects after its reconnect time must find nothing of its
// old state, whether threads could start meanwhile or not.
void catchUpRemovals() EXCLUDES(removalsMu, GlobalLock) {
  std::vector<Removal> due;
  bool start = false;
  {
    tsa::Lock lk(removalsMu);
    if (removalTaskRunning) return;
    const auto now = ctx::Clock::now();
    while (!removals.empty() && removals.begin()->first <= now) {
      due.push_back(std::move(removals.begin()->second));
      removals.erase(removals.begin());
    }
    start = removalTaskRunning = !removals.empty();
  }
  for (const auto& r : due) removeIfUnchanged(r);
  if (start) startRemovalTask();
}

void removeWSStateAfterTimeout(const std::string& clientId, std::chrono::system_clock::time_point connectTime)
    EXCLUDES(removalsMu, GlobalLock) {
  {
    tsa::Lock lk(removalsMu);
    removals.emplace(ctx::Clock::now() + std::chrono::milliseconds(reconnectMs.load()), Removal{clientId, connectTime});
    removalsCv.notify_all();
  }
  catchUpRemovals();
}

// Decoded size of base64 text without decoding it.
int64_t decodedLen(const std::string& s) {
  if (s.size() < 4) return 0;
  int64_t n = static_cast<int64_t>(s.size() / 4 * 3);
  if (s[s.size() - 1] == '=') n--;
  if (s[s.size() - 2] == '=') n--;
  return n;
}

}  // namespace

void SetWSStateReconnectTime(std::chrono::milliseconds d) { reconnectMs = d.count(); }

WSState::WSState(std::string clientId, std::string authKey)
    : clientId_(std::move(clientId)), connectTime_(std::chrono::system_clock::now()), authKey_(std::move(authKey)) {}

void WSState::SetAuthenticated(bool v) {
  tsa::Lock lk(lock_);
  authenticated_ = v;
  applyDelivery_nolock();
}

void WSState::applyDelivery_nolock() {
  if (updateCh_) updateCh_->SetMuted(!(authenticated_ && shell_ && shell_->Writable()));
}

void WSState::ConnectionEnded(const std::shared_ptr<wsshell::WSShell>& shell) {
  tsa::Lock lk(lock_);
  if (shell_ == shell) applyDelivery_nolock();
}

bool WSState::IsAuthenticated() {
  tsa::Lock lk(lock_);
  return authenticated_;
}

std::shared_ptr<wsshell::WSShell> WSState::GetShell() {
  tsa::Lock lk(lock_);
  return shell_;
}

void WSState::ReplaceShell(std::shared_ptr<wsshell::WSShell> shell) {
  std::shared_ptr<wsshell::WSShell> old;
  {
    tsa::Lock lk(lock_);
    old = std::move(shell_);
    shell_ = std::move(shell);
    authenticated_ = false;
    applyDelivery_nolock();
  }
  if (old && old != GetShell()) old->Close();
}

void WSState::UpdateConnectTime() {
  tsa::Lock lk(lock_);
  connectTime_ = std::chrono::system_clock::now();
}

std::chrono::system_clock::time_point WSState::GetConnectTime() {
  tsa::Lock lk(lock_);
  return connectTime_;
}

errs::Error WSState::WatchScreen(const std::string& sessionId, const std::string& screenId) {
  tsa::Lock lk(lock_);
  if (updateCh_ && sessionId_ == sessionId && screenId_ == screenId) return {};
  sessionId_ = sessionId;
  screenId_ = screenId;
  updateCh_ = sstore::MainBus().RegisterChannel(clientId_, screenId);
  applyDelivery_nolock();
  std::weak_ptr<WSState> weak = weak_from_this();
  errs::Error notStarted = tasks().Go("ws updates", [weak, ch = updateCh_] {
    // The forwarder holds the state only while it writes, so a removed state can go away.
    for (;;) {
      auto u = ch->recv(ctx::Context::Background());
      if (!u || !*u) break;  // the bus closed the queue
      auto st = weak.lock();
      if (!st) return;
      st->forwardUpdate(**u);
    }
    if (!ch->Overflowed()) return;
    if (auto st = weak.lock()) st->dropOverflowed(ch);
  });
  if (notStarted) {
    // Nothing would read the queue (Go logged why): watch nothing, so that the next request tries
    // again.
    sstore::MainBus().UnregisterChannel(clientId_);
    updateCh_.reset();
    sessionId_.clear();
    screenId_.clear();
    return notStarted;
  }
  return {};
}

void WSState::forwardUpdate(const sstore::UpdatePtr& u) {
  std::shared_ptr<wsshell::WSShell> shell;
  {
    tsa::Lock lk(lock_);
    if (!authenticated_) return;
    shell = shell_;
  }
  if (!shell) return;
  try {
    (void)shell->WriteJson(*u);  // a closed connection loses the update
  } catch (const std::exception& e) {
    tlog::Printf("[error] in vnws RunUpdates WriteJson: %v\n", e.what());
  }
}

void WSState::dropOverflowed(const std::shared_ptr<sstore::UpdateChan>& ch) {
  std::shared_ptr<wsshell::WSShell> shell;
  {
    tsa::Lock lk(lock_);
    if (updateCh_ != ch) return;
    updateCh_.reset();
    sessionId_.clear();
    screenId_.clear();
    shell = shell_;
  }
  tlog::Printf("[ws %s] updates overflowed, closing the connection\n", clientId_);
  if (shell) shell->CloseWith(kCloseTryAgainLater);
}

void WSState::UnWatchScreen() {
  tsa::Lock lk(lock_);
  sstore::MainBus().UnregisterChannel(clientId_);
  updateCh_.reset();
  sessionId_.clear();
  screenId_.clear();
  tlog::Printf("[ws] unwatch screen clientid=%s\n", clientId_);
}

errs::Error WSState::handleWatchScreen(const std::shared_ptr<wsshell::WSShell>& shell,
                                       const vnpacket::WatchScreenPacketType& pk) {
  if (!pk.SessionId.empty()) {
    if (auto u = uuid::Parse(pk.SessionId); !u) return errs::errorf("invalid watchscreen sessionid: %w", u.error());
  }
  if (!pk.ScreenId.empty()) {
    if (auto u = uuid::Parse(pk.ScreenId); !u) return errs::errorf("invalid watchscreen screenid: %w", u.error());
  }
  bool current = GetShell() == shell;
  if (pk.AuthKey.empty()) {
    // A connection waiting to take over cannot withdraw the current one's authentication.
    if (current) SetAuthenticated(false);
    return errs::New("invalid watchscreen, no authkey");
  }
  if (!authkey::ConstantTimeEqual(pk.AuthKey, authKey_)) {
    if (current) SetAuthenticated(false);
    return errs::New("invalid watchscreen, invalid authkey");
  }
  if (!current) {
    // The new connection proved itself: it takes over from the authenticated one.
    tsa::Lock glk(GlobalLock);
    UpdateConnectTime();
    ReplaceShell(shell);
  }
  SetAuthenticated(true);
  if (!pk.SessionId.empty() && !pk.ScreenId.empty()) {
    if (errs::Error e = WatchScreen(pk.SessionId, pk.ScreenId)) {
      // The connection would stay open with no update of the screen ever reaching it: the client
      // is told to connect again, and its next request watches anew.
      shell->CloseWith(kCloseTryAgainLater);
      return e;
    }
    tlog::Printf("[ws %s] watchscreen %s/%s\n", clientId_, pk.SessionId, pk.ScreenId);
  } else {
    UnWatchScreen();
  }
  if (pk.Connect) {
    if (errs::Error e = handleConnection(shell)) return errs::errorf("connect: %w", e);
  }
  return {};
}

errs::Error WSState::handleConnection(const std::shared_ptr<wsshell::WSShell>& shell) {
  auto [c, cancel] = ctx::WithTimeout(ctx::Context::Background(), std::chrono::seconds(5));
  auto u = sstore::GetAllSessions(c);
  cancel();
  if (!u) return errs::errorf("getting sessions: %w", u.error());
  auto upd = *u;
  for (auto& rs : remote::GetAllRemoteRuntimeState()) upd->Remotes.emplace_back(std::make_shared<remote::RemoteRuntimeState>(rs));
  upd->Connect = true;
  return shell->WriteJson(*upd);
}

namespace {

// The checks of a "watchscreen" that need no client state, in the order handleWatchScreen makes
// them, for a connection that has not shown the key yet.
errs::Error checkFirstWatch(const vnpacket::WatchScreenPacketType& pk) {
  if (!pk.SessionId.empty()) {
    if (auto u = uuid::Parse(pk.SessionId); !u) return errs::errorf("invalid watchscreen sessionid: %w", u.error());
  }
  if (!pk.ScreenId.empty()) {
    if (auto u = uuid::Parse(pk.ScreenId); !u) return errs::errorf("invalid watchscreen screenid: %w", u.error());
  }
  if (pk.AuthKey.empty()) return errs::New("invalid watchscreen, no authkey");
  if (!authkey::Matches(pk.AuthKey)) return errs::New("invalid watchscreen, invalid authkey");
  return {};
}

// The client's state with shell as its current connection, made when the registry holds none.
// One step under GlobalLock, so a pending removal cannot take the state away meanwhile; one whose
// time has passed is carried out first.
std::shared_ptr<WSState> attach(const std::string& clientId, const std::shared_ptr<wsshell::WSShell>& shell)
    EXCLUDES(GlobalLock) {
  catchUpRemovals();
  tsa::Lock lk(GlobalLock);
  auto it = WSStateMap.find(clientId);
  std::shared_ptr<WSState> st;
  if (it != WSStateMap.end()) {
    st = it->second;
    st->UpdateConnectTime();
  } else {
    st = std::make_shared<WSState>(clientId, authkey::GlobalAuthKey());
    setWSState_nolock(st);
  }
  st->ReplaceShell(shell);
  return st;
}

// Reads the messages of shell until it ends, for the client clientId; the client's state when
// the connection has shown the key. openLogged tells whether its "WebSocket opened" line was
// written; if not, it is once the key is shown.
std::shared_ptr<WSState> runWSRead(const std::string& clientId, const std::shared_ptr<wsshell::WSShell>& shell,
                                   bool openLogged) {
  (void)shell->WriteText(R"({"type":"hello"})");  // a connection that has ended already reads nothing below
  // The client's state, from the moment this connection has shown the key; until then nothing
  // of it is made or touched.
  std::shared_ptr<WSState> st;
  int refusedBeforeKey = 0;
  // Counts a message refused while the connection has not shown the key; false once the
  // connection is closed for it.
  auto refusedKeyless = [&]() {
    if (st || ++refusedBeforeKey < kMaxRefusedBeforeKey) return true;
    keylessClosed.Printf("[ws %s] closing %s: %d messages refused before the key\n", clientId, shell->RemoteAddr(),
                         static_cast<int64_t>(refusedBeforeKey));
    shell->CloseWith(kClosePolicy);
    return false;
  };
  for (;;) {
    auto m = shell->Read();
    if (!m || !*m) return st;
    const bool keyed = st != nullptr;
    auto pk = packet::ParseJsonPacket(**m);
    if (!pk) {
      keylessUnmarshal.PrintfUnlessTrusted(keyed, "error unmarshalling ws message: %v\n", pk.error());
      if (!refusedKeyless()) return st;
      continue;
    }
    std::string type = (*pk)->GetType();
    if (auto ws = std::dynamic_pointer_cast<vnpacket::WatchScreenPacketType>(*pk)) {
      if (!st) {
        if (errs::Error e = checkFirstWatch(*ws)) {
          keylessWatchRefused.Printf("[ws %s] error %v\n", clientId, e);
          if (!refusedKeyless()) return st;
          continue;
        }
        st = attach(clientId, shell);
        shell->Trust();
        if (!openLogged) tlog::Printf("WebSocket opened %s %s\n", clientId, shell->RemoteAddr());
      }
      if (errs::Error e = st->handleWatchScreen(shell, *ws)) tlog::Printf("[ws %s] error %v\n", clientId, e);
      continue;
    }
    if (!st || !st->IsAuthenticated() || st->GetShell() != shell) {
      keylessNotAuthenticated.PrintfUnlessTrusted(keyed, "[error] cannot process ws-packet[%s], not authenticated\n", type);
      if (!refusedKeyless()) return st;
      continue;
    }
    if (auto fi = std::dynamic_pointer_cast<vnpacket::FeInputPacketType>(*pk)) {
      if (!fi->Remote.OwnerId.empty()) {
        tlog::Printf("[error] cannot send input to remote with ownerid\n");
        continue;
      }
      if (fi->Remote.RemoteId.empty()) {
        tlog::Printf("[error] invalid input packet, remoteid is not set\n");
        continue;
      }
      errs::Error e = RemoteInputMapQueue().Enqueue(fi->Remote.RemoteId, [fi] {
        if (errs::Error err = sendCmdInput(*fi)) tlog::Printf("[error] sending command input: %v\n", err);
      });
      if (e) tlog::Printf("[error] could not queue sendCmdInput: %v\n", e);
      continue;
    }
    if (auto ri = std::dynamic_pointer_cast<vnpacket::RemoteInputPacketType>(*pk)) {
      if (ri->RemoteId.empty()) {
        tlog::Printf("[error] invalid remoteinput packet, remoteid is not set\n");
        continue;
      }
      errs::Error e = RemoteConsoleInputMapQueue().Enqueue(ri->RemoteId, [ri] {
        if (errs::Error err = remote::SendRemoteInput(*ri)) tlog::Printf("[error] processing remote input: %v\n", err);
      });
      if (e) tlog::Printf("[error] could not queue remote input: %v\n", e);
      continue;
    }
    tlog::Printf("got ws bad message: %v\n", type);
  }
}

}  // namespace

std::shared_ptr<WSState> getWSState(const std::string& clientId) {
  tsa::Lock lk(GlobalLock);
  auto it = WSStateMap.find(clientId);
  return it == WSStateMap.end() ? nullptr : it->second;
}

void HandleWs(const std::shared_ptr<wsshell::WSShell>& shell) {
  std::string clientId;
  auto q = shell->Query().find("clientid");
  if (q != shell->Query().end() && !q->second.empty()) clientId = q->second.front();
  if (clientId.empty()) {
    shell->CloseWith(kClosePolicy);
    return;
  }
  // Before the key anyone can open connections: the line is written one per burst then, and
  // for a connection that shows the key later at the latest.
  const bool openLogged = keylessOpened.Printf("WebSocket opened %s %s\n", clientId, shell->RemoteAddr());
  auto st = runWSRead(clientId, shell, openLogged);
  // Only the connection that was current at its end schedules the removal, with its mark; a
  // reconnect after the mark was taken changes it, so the removal then does nothing.
  if (st) {
    st->ConnectionEnded(shell);
    bool current = false;
    std::chrono::system_clock::time_point mark;
    {
      tsa::Lock lk(GlobalLock);
      current = st->GetShell() == shell;
      mark = st->GetConnectTime();
    }
    if (current) removeWSStateAfterTimeout(clientId, mark);
  }
  shell->Close();
}

errs::Error sendCmdInput(const vnpacket::FeInputPacketType& pk) {
  if (errs::Error e = pk.CK.Validate("input packet")) return e;
  if (pk.Remote.RemoteId.empty()) return errs::New("input must set remoteid");
  auto r = remote::GetRemoteById(pk.Remote.RemoteId);
  if (!r) return errs::errorf("remote %s not found", pk.Remote.RemoteId);
  if (!pk.InputData64.empty()) {
    int64_t n = decodedLen(pk.InputData64);
    if (n > MaxInputDataSize) return errs::errorf("input data size too large, len=%d (max=%d)", n, MaxInputDataSize);
    auto dp = packet::MakeDataPacket();
    dp->CK = pk.CK;
    dp->FdNum = 0;
    dp->Data64 = pk.InputData64;
    if (errs::Error e = r->SendInput(dp)) return e;
  }
  if (!pk.SigName.empty() || pk.WinSize) {
    auto sp = packet::MakeSpecialInputPacket();
    sp->CK = pk.CK;
    sp->SigName = pk.SigName;
    if (pk.WinSize) sp->WinSize = *pk.WinSize;
    if (errs::Error e = r->SendSpecialInput(sp)) return e;
  }
  return {};
}

errs::Result<std::unique_ptr<wsshell::Listener>> StartWSServer(std::optional<uint16_t> port, wsshell::Settings conn) {
  wsshell::ListenerOptions o;
  o.Conn = conn;
  o.OnConnection = [](std::shared_ptr<wsshell::WSShell> shell) { HandleWs(shell); };
  o.OnUpgradeError = [](const errs::Error& e) {
    keylessUpgradeFailed.Printf("WebSocket Upgrade Failed %T: %v\n", "wsshell", e);
  };
  uint16_t p = port ? *port : (vnbase::IsDevMode() ? WebSocketServerDevPort : WebSocketServerPort);
  return wsshell::Listener::Listen("127.0.0.1", p, std::move(o));
}

void Shutdown() {
  std::map<std::string, std::shared_ptr<WSState>> states;
  {
    tsa::Lock lk(GlobalLock);
    states.swap(WSStateMap);
  }
  for (auto& [id, st] : states) st->UnWatchScreen();
  std::unique_ptr<ctx::TaskGroup> g;
  std::unique_ptr<mapqueue::MapQueue> q, cq;
  {
    tsa::Lock lk(tasksMu);
    g = std::move(tasksPtr);
    q = std::move(inputQueuePtr);
    cq = std::move(consoleQueuePtr);
  }
  g.reset();  // stops the removals, joins every task
  q.reset();
  cq.reset();
  tsa::Lock lk(removalsMu);
  removals.clear();
  removalTaskRunning = false;
}

}  // namespace vnws
