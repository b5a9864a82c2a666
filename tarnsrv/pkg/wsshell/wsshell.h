// One WebSocket connection of the update channel, and the loopback listener that upgrades
// requests into them. The connection owns its socket and offers two bounded queues instead: any
// task may queue JSON messages for the single writer, and one consumer takes the messages the
// single reader received. The connection keeps itself alive with the channel's JSON pings and
// cuts off a silent or slow peer by its deadlines. Nothing here knows of clients or screens.
//
// Beast and Asio stay inside wsshell.cpp, so this header is cheap to include.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/ctx/ctx.h"
#include "platform/errs/errs.h"
#include "platform/json/json.h"

namespace wsshell {

// Time limits and sizes of one connection. The defaults are the channel's; tests shorten them.
struct Settings {
  std::chrono::milliseconds ReadWaitTimeout{15000};    // read deadline, renewed by every message
  std::chrono::milliseconds WriteWaitTimeout{10000};   // write deadline of every message and ping
  std::chrono::milliseconds InitialPingTime{1000};     // until the first ping
  std::chrono::milliseconds PingPeriodTickTime{10000};  // between later pings
  std::chrono::milliseconds HandshakeTimeout{1000};    // writing the upgrade answer
  std::chrono::milliseconds CloseTimeout{1000};        // for the peer's answer to our close frame
  size_t ReadLimit = 4096;                             // bytes per received message
  size_t WriteBufferSize = 32768;
  size_t QueueSize = 10;  // of the write queue and of the read queue
  // Keepalives (pings and pongs) a peer may send before it is trusted (WSShell::Trust); one more
  // closes the connection with 1008, so that a peer without the key cannot hold its place by
  // pinging. 0: no bound.
  size_t MaxUntrustedKeepalives = 5;
};

// The text of every write to a connection that has ended.
inline constexpr std::string_view kClosedMsg = "cannot write packet, empty or closed wsshell";

// Whether an upgrade request with this Origin header value may open the channel: no origin, a
// loopback http(s) origin, a file:// origin or "null". Any other web origin is refused, so a page
// in the user's browser cannot drive the server.
bool OriginAllowed(std::string_view origin);

class WSShell {
 public:
  struct Impl;
  explicit WSShell(std::shared_ptr<Impl> impl);
  ~WSShell();
  WSShell(const WSShell&) = delete;
  WSShell& operator=(const WSShell&) = delete;

  const std::string& RemoteAddr() const;  // peer host and port
  const std::string& ConnId() const;      // a new version-4 UUID per connection
  // The query parameters and headers of the upgrade request (header names as sent).
  const std::map<std::string, std::vector<std::string>>& Query() const;
  const std::vector<std::pair<std::string, std::string>>& Header() const;
  std::chrono::system_clock::time_point OpenTime() const;
  int64_t NumPings() const;
  std::chrono::system_clock::time_point LastPing() const;  // epoch when none yet
  std::chrono::system_clock::time_point LastRecv() const;

  // Encodes v with our JSON writer and queues it for the writer, waiting while the write queue
  // is full but never past the writer's end. Fails with kClosedMsg once the connection is over.
  template <class T>
  errs::Error WriteJson(const T& v) {
    // A client that went away keeps its subscription for a while; its updates (a command's
    // output, say) are not encoded only to be refused.
    if (!Writable()) return errs::New(std::string(kClosedMsg));
    json::Writer w;
    w.val(v);
    if (w.error()) return w.error();
    return WriteText(w.take());
  }
  // Queues one JSON text as it is (already encoded with our writer).
  errs::Error WriteText(std::string jsonText);

  // The next received message (bytes as received); nullopt once both the reader and the writer
  // have ended and every queued message has been taken; the context's error when it ends first.
  errs::Result<std::optional<std::string>> Read(const ctx::Context& c = ctx::Context());

  // The peer has shown the server's key: the connection no longer counts among the listener's
  // unauthenticated ones, its keepalives are no longer counted, and its log lines are written
  // each (before, a peer can cause them as fast as it likes, so they are written one per burst).
  void Trust();

  // True once both the reader and the writer have ended; the connection never reopens.
  bool IsClosed() const;
  // False once writes are refused (the writer has ended or the write queue is closed).
  bool Writable() const;
  // Waits until IsClosed() (or the context ends).
  errs::Error WaitClosed(const ctx::Context& c = ctx::Context());

  // Closes the write queue: the writer sends what is queued and ends, and the connection with it.
  void CloseWrite();
  // Ends the connection with a close frame carrying code (a WebSocket close code), for a peer
  // the server refuses; the socket closes once the peer answers or after CloseTimeout.
  void CloseWith(uint16_t code);
  // Closes the socket at once: the reader and the writer end.
  void Close();

 private:
  std::shared_ptr<Impl> impl_;
};

// The WebSocket listener on a loopback address: one route, the upgrade, and a thread per
// connection that runs the handler. Every thread it starts is joined by Stop.
struct ListenerOptions {
  std::string Path = "/ws";
  // Connections open at once, and of them those not yet trusted (WSShell::Trust): one more
  // than MaxConns is closed as soon as it is accepted; one more than MaxUnauthenticated closes
  // the oldest untrusted one. Together they bound the descriptors and threads a local peer can
  // take.
  size_t MaxConns = 128;
  size_t MaxUnauthenticated = 32;
  std::chrono::milliseconds ReadTimeout{5000};   // reading the upgrade request
  std::chrono::milliseconds WriteTimeout{21000};  // writing a refusal of it
  size_t MaxHeaderBytes = 60000;
  Settings Conn;
  // Runs on a thread of its own for each upgraded connection; the connection is closed when it
  // returns. When no thread can start, the connection is closed with 1013 (try again later).
  std::function<void(std::shared_ptr<WSShell>)> OnConnection;
  // A request that reached the route but could not be upgraded (it has been answered already).
  std::function<void(const errs::Error&)> OnUpgradeError;
};

class Listener {
 public:
  struct Impl;
  // Listens on host:port (port 0 picks a free one) and serves until Stop.
  static errs::Result<std::unique_ptr<Listener>> Listen(const std::string& host, uint16_t port,
                                                        ListenerOptions opts);
  ~Listener();  // Stop()
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  uint16_t Port() const;
  // Stops accepting, closes every connection, and joins every thread started for them (so it
  // must not be called from a connection handler).
  void Stop();

 private:
  explicit Listener(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

}  // namespace wsshell
