// The server side of the update channel: per-client state that outlives one connection (a
// client that reconnects within WSStateReconnectTime keeps its subscription), the watch
// subscription with its forwarder, and the dispatch of what a client sends.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/errs/errs.h"
#include "platform/tsa/thread_annotations.h"
#include "tarnsrv/pkg/mapqueue/mapqueue.h"
#include "tarnsrv/pkg/sstore/updatebus.h"
#include "tarnsrv/pkg/vnpacket/vnpacket.h"
#include "tarnsrv/pkg/wsshell/wsshell.h"

namespace vnws {

inline constexpr uint16_t WebSocketServerPort = 1623;
inline constexpr uint16_t WebSocketServerDevPort = 8091;
inline constexpr size_t RemoteInputQueueSize = 100;
inline constexpr int64_t MaxInputDataSize = 1000;

// How long a client state outlives its last connection; tests shorten it.
void SetWSStateReconnectTime(std::chrono::milliseconds d);

class WSState : public std::enable_shared_from_this<WSState> {
 public:
  WSState(std::string clientId, std::string authKey);

  const std::string& ClientId() const { return clientId_; }
  void SetAuthenticated(bool v) EXCLUDES(lock_);
  bool IsAuthenticated() EXCLUDES(lock_);
  std::shared_ptr<wsshell::WSShell> GetShell() EXCLUDES(lock_);
  // Makes shell the current connection: the previous one is closed and the key must be
  // presented again.
  void ReplaceShell(std::shared_ptr<wsshell::WSShell> shell) EXCLUDES(lock_);
  void UpdateConnectTime() EXCLUDES(lock_);
  std::chrono::system_clock::time_point GetConnectTime() EXCLUDES(lock_);
  // Subscribes to the screen's updates with a forwarder of its own. Fails when the forwarder
  // cannot start; the state then watches nothing, so that the next request subscribes anew.
  errs::Error WatchScreen(const std::string& sessionId, const std::string& screenId) EXCLUDES(lock_);
  void UnWatchScreen() EXCLUDES(lock_);
  // The connection shell has ended; while it is still the current one, the subscription queues
  // nothing until a new connection shows the key.
  void ConnectionEnded(const std::shared_ptr<wsshell::WSShell>& shell) EXCLUDES(lock_);

  errs::Error handleWatchScreen(const std::shared_ptr<wsshell::WSShell>& shell,
                                const vnpacket::WatchScreenPacketType& pk);
  errs::Error handleConnection(const std::shared_ptr<wsshell::WSShell>& shell);

 private:
  // Writes one update of the subscription to the current connection when it is authenticated.
  void forwardUpdate(const sstore::UpdatePtr& u) EXCLUDES(lock_);
  // The bus gave up on ch, this client's queue, as too far behind: the state watches nothing and
  // the connection is closed, so that the client connects again and reads its state anew.
  void dropOverflowed(const std::shared_ptr<sstore::UpdateChan>& ch) EXCLUDES(lock_);
  // Mutes the subscription while no authenticated, open connection would receive its updates.
  void applyDelivery_nolock() REQUIRES(lock_);

  tsa::Mutex lock_;
  const std::string clientId_;
  std::chrono::system_clock::time_point connectTime_ GUARDED_BY(lock_);
  std::shared_ptr<wsshell::WSShell> shell_ GUARDED_BY(lock_);
  std::shared_ptr<sstore::UpdateChan> updateCh_ GUARDED_BY(lock_);
  bool authenticated_ GUARDED_BY(lock_) = false;
  const std::string authKey_;
  std::string sessionId_ GUARDED_BY(lock_);
  std::string screenId_ GUARDED_BY(lock_);
};

// The registry of client states.
std::shared_ptr<WSState> getWSState(const std::string& clientId);

// The handler of one upgraded "/ws" connection (run on its own thread by the listener).
void HandleWs(const std::shared_ptr<wsshell::WSShell>& shell);

// Checks and sends the keyboard input of a "feinput" packet to its command.
errs::Error sendCmdInput(const vnpacket::FeInputPacketType& pk);

// Starts the WebSocket listener on the loopback address: port 1623, or 8091 in development mode,
// when port is not given. The server process calls this once.
errs::Result<std::unique_ptr<wsshell::Listener>> StartWSServer(std::optional<uint16_t> port = std::nullopt,
                                                               wsshell::Settings conn = {});

// Ends every client state and joins the tasks of this package (forwarders, removals, input
// workers). Call after the listener has stopped.
void Shutdown();

}  // namespace vnws
