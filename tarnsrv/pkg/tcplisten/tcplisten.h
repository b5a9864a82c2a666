// The listening side both loopback listeners share (the HTTP API's and the WebSocket's): bind and
// listen, the accept loop with its back-off, the bounds on live connections, the handler threads,
// the io threads, and the order Stop ends them in. It includes Asio, so only the listeners' own
// source files include it; no header does.
#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <algorithm>
#include <chrono>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/ctx/ctx.h"
#include "platform/errs/errs.h"
#include "platform/log/burst.h"
#include "platform/tsa/thread_annotations.h"

namespace tcplisten {

// Opens, binds and listens on host:port (0 for an ephemeral port); the bound port.
inline errs::Result<uint16_t> ListenTCP(boost::asio::ip::tcp::acceptor& acceptor, const std::string& host,
                                        uint16_t port) {
  namespace net = boost::asio;
  std::string addr = host + ":" + std::to_string(port);
  boost::system::error_code ec;
  auto ip = net::ip::make_address(host, ec);
  if (ec) return errs::errorf("listen tcp %s: %v", addr, ec.message());
  net::ip::tcp::endpoint ep(ip, port);
  acceptor.open(ep.protocol(), ec);
  if (!ec) acceptor.set_option(net::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(ep, ec);
  if (!ec) acceptor.listen(net::socket_base::max_listen_connections, ec);
  uint16_t bound = 0;
  if (!ec) bound = acceptor.local_endpoint(ec).port();
  if (ec) return errs::errorf("listen tcp %s: %v", addr, ec.message());
  return bound;
}

// The wait before the next accept after a failed one (out of descriptors and the like): doubled
// each time up to a second, so the loop backs off instead of spinning on the same failure.
inline std::chrono::milliseconds NextAcceptDelay(std::chrono::milliseconds last) {
  return std::min(std::max(last * 2, std::chrono::milliseconds(5)), std::chrono::milliseconds(1000));
}

// Two tasks of group that run io until its work runs out; a throwing handler is logged under name
// and the context carries on with the rest. The error when a thread could not start (the ones
// that did run on; the group joins them).
inline errs::Error StartIOThreads(ctx::TaskGroup& group, const std::shared_ptr<boost::asio::io_context>& io,
                                  const std::string& name) {
  for (int i = 0; i < 2; i++) {
    errs::Error e = group.Go(name, [io, name] {
      for (;;) {
        errs::Error e = ctx::RunGuarded(name, [&] { io->run(); });
        if (!e) return;
      }
    });
    if (e) return e;
  }
  return {};
}

class ConnSlot;

// The places of one listener's connections; slots outlive the listener, so they hold it.
struct ConnCounts {
  ConnCounts(size_t maxConns, size_t maxPending, size_t maxRefusing)
      : maxConns(maxConns), maxPending(maxPending), maxRefusing(maxRefusing) {}
  const size_t maxConns, maxPending, maxRefusing;  // as in TCPListener::Hooks
  tsa::Mutex mu;
  size_t live GUARDED_BY(mu) = 0;      // served (and evicted ones not closed yet)
  size_t pending GUARDED_BY(mu) = 0;   // of those, the ones that have not shown the key
  size_t refusing GUARDED_BY(mu) = 0;  // being answered without being served
  // The listener stopped accepting for want of a place: the next place freed calls roomFreed
  // (once; the listener sets it before it accepts).
  bool paused GUARDED_BY(mu) = false;
  std::function<void()> roomFreed GUARDED_BY(mu);

  // A slot for a new connection: a served place, or when those are all taken a refusing one
  // (*overBound), or none when both are (0: no bound). needRoom tells that maxPending were
  // pending already, so the oldest of them must be closed.
  static std::shared_ptr<ConnSlot> admit(const std::shared_ptr<ConnCounts>& self, bool* overBound,
                                         bool* needRoom) EXCLUDES(self->mu);
  // True when no place of either kind is free, and then marks the listener paused. Only with a
  // refusing bound: without one, a connection over the bound is closed at once instead.
  bool pauseIfFull() EXCLUDES(mu);
  // A place was freed: what to call, once the lock is let go, to wake a paused listener.
  std::function<void()> freed_nolock() REQUIRES(mu);
};

// The place of one accepted connection within its listener's bounds. A served one is pending
// (the peer has not shown the key yet) until Trust; one that is answered without being served
// moves to the refusing places (Refuse). Release, when the connection's socket is closed (the
// connection object may live on a while), frees the place. Thread-safe; going away releases.
class ConnSlot {
 public:
  ~ConnSlot();
  ConnSlot(const ConnSlot&) = delete;
  ConnSlot& operator=(const ConnSlot&) = delete;
  void Trust();
  // The connection is being answered without being served (a refusal, a malformed request, a
  // timeout): it gives its served place up for a refusing one, where its answer goes out and the
  // rest of the request is read and dropped. True when it holds a refusing place (also when it
  // was admitted to one); false when they are all taken: it keeps its place, and the caller
  // closes it as soon as the answer is written.
  bool Refuse();
  void Release();

 private:
  friend struct ConnCounts;
  template <class Conn>
  friend class TCPListener;
  enum class State { Pending, Leaving, Trusted, Refusing, Released };
  ConnSlot(std::shared_ptr<ConnCounts> counts, State s) : counts_(std::move(counts)), state_(s) {}
  // Marks a pending connection as being closed to make room; false when it is not pending.
  bool evict();
  const std::shared_ptr<ConnCounts> counts_;
  State state_ GUARDED_BY(counts_->mu);
};

// Accepts on host:port, keeps the connections it accepted and the handler threads they start, and
// ends them all on Stop: the listeners supply only what is their own, through Hooks. Conn is the
// listener's connection type. Held through a shared pointer, so that no pending handler sees it go
// away; Stop joins every thread it started (its two task groups own them).
template <class Conn>
class TCPListener : public std::enable_shared_from_this<TCPListener<Conn>> {
 public:
  using tcp = boost::asio::ip::tcp;

  struct Hooks {
    // Names the log lines and the threads: "http", "websocket".
    std::string name;
    // At most maxConns connections are served at once. One more is taken to be refused
    // (`refuse` starts it instead of `start`) while fewer than maxRefusing are; when those are
    // all taken too, the listener stops accepting until a place frees, and new peers wait in the
    // kernel's queue: nobody is closed unanswered. Without a refusing bound (0, or no `refuse`)
    // one more than maxConns is closed as soon as it is accepted. Of the served ones at most
    // maxPending have not shown the key: one more makes the listener close the oldest of them,
    // so a crowd of idle peers cannot keep the front end out. 0: no bound.
    size_t maxConns = 0;
    size_t maxPending = 0;
    size_t maxRefusing = 0;
    // A connection for an accepted socket (nullptr drops it), and the start of its work once the
    // listener keeps it; these and `refuse` run on the acceptor's strand. The connection keeps the slot, calls
    // Trust on it once the peer has shown the key, and Release when it closes its socket.
    std::function<std::shared_ptr<Conn>(const std::shared_ptr<boost::asio::io_context>&, tcp::socket,
                                        std::shared_ptr<ConnSlot>)>
        open;
    std::function<void(const std::shared_ptr<Conn>&)> start;
    // Answers a connection over maxConns (its slot holds a refusing place) and closes it.
    std::function<void(const std::shared_ptr<Conn>&)> refuse;
    // Ends a connection still open when the listener stops.
    std::function<void(const std::shared_ptr<Conn>&)> close;
    // Logs a failed accept; the next one is tried after retryIn.
    std::function<void(const std::string& err, std::chrono::milliseconds retryIn)> acceptFailed;
  };

  explicit TCPListener(Hooks hooks)
      : hooks_(std::move(hooks)),
        counts_(std::make_shared<ConnCounts>(hooks_.maxConns, hooks_.maxPending,
                                             hooks_.refuse ? hooks_.maxRefusing : 0)),
        io_(std::make_shared<boost::asio::io_context>()),
        work_(boost::asio::make_work_guard(*io_)),
        acceptor_(boost::asio::make_strand(*io_)) {}

  // Binds host:port (0 for an ephemeral port), then accepts on the io threads until Stop. When
  // the io threads cannot start, nothing is left listening or running and the error is returned.
  errs::Result<uint16_t> Listen(const std::string& host, uint16_t port) {
    auto bound = ListenTCP(acceptor_, host, port);
    if (!bound.ok()) return bound.error();
    port_ = *bound;
    {
      tsa::Lock lk(counts_->mu);
      counts_->roomFreed = [weak = this->weak_from_this()] {
        if (auto self = weak.lock()) {
          boost::asio::post(self->acceptor_.get_executor(), [self] { self->resume(); });
        }
      };
    }
    if (errs::Error e = StartIOThreads(ioTasks_, io_, hooks_.name + " io")) {
      // No accept is pending yet, so the threads that did start end once the guard goes.
      work_.reset();
      ioTasks_.Join();
      boost::system::error_code ignored;
      acceptor_.close(ignored);
      return e;
    }
    // On the acceptor's strand, as every later use of it: the io threads run already.
    boost::asio::post(acceptor_.get_executor(), [self = this->shared_from_this()] { self->accept(); });
    return port_;
  }

  uint16_t Port() const { return port_; }

  // Runs body on a handler thread that Stop joins; Stop calls cancel (when set) as it begins.
  // False when the listener is stopping or the thread did not start (that is logged): the caller
  // then ends the connection itself.
  bool Go(std::function<void()> body, ctx::CancelFunc cancel = nullptr) {
    tsa::Lock lk(mu_);
    // Under the lock, so that Stop either refuses this handler or joins it.
    if (stopped_) return false;
    uint64_t id = nextId_++;
    if (cancel) cancels_[id] = std::move(cancel);
    auto task = [self = this->shared_from_this(), body = std::move(body), id] {
      body();
      tsa::Lock lk2(self->mu_);
      self->cancels_.erase(id);
    };
    errs::Error e = handlerTasks_.Go(hooks_.name + " handler", std::move(task));
    if (e) cancels_.erase(id);
    return !e;
  }

  // Stops accepting, cancels the running handlers, closes every connection, and joins every
  // thread (so it must not be called from a handler).
  void Stop() {
    std::vector<std::shared_ptr<Conn>> live;
    {
      tsa::Lock lk(mu_);
      if (stopped_) return;
      stopped_ = true;
      for (auto& e : conns_) {
        if (auto c = e.conn.lock()) live.push_back(std::move(c));
      }
      conns_.clear();
      for (auto& [id, cancel] : cancels_) cancel();
    }
    boost::asio::post(acceptor_.get_executor(), [self = this->shared_from_this()] {
      boost::system::error_code ignored;
      self->acceptor_.close(ignored);
      self->retry_.cancel();
    });
    for (auto& c : live) hooks_.close(c);
    live.clear();
    // The handlers first: their last replies still need the io threads.
    handlerTasks_.Join();
    work_.reset();
    ioTasks_.Join();
  }

 private:

  void accept() {
    acceptor_.async_accept(boost::asio::make_strand(*io_),
                           [self = this->shared_from_this()](boost::system::error_code ec, tcp::socket sock) {
                             self->onAccept(ec, std::move(sock));
                           });
  }

  void onAccept(boost::system::error_code ec, tcp::socket sock) {
    if (ec == boost::asio::error::operation_aborted || !acceptor_.is_open()) return;
    if (ec) {
      acceptDelay_ = NextAcceptDelay(acceptDelay_);
      hooks_.acceptFailed(ec.message(), acceptDelay_);
      retry_.expires_after(acceptDelay_);
      retry_.async_wait([self = this->shared_from_this()](boost::system::error_code e) {
        if (!e && self->acceptor_.is_open()) self->accept();
      });
      return;
    }
    acceptDelay_ = std::chrono::milliseconds(0);
    bool overBound = false, needRoom = false;
    auto slot = ConnCounts::admit(counts_, &overBound, &needRoom);
    if (!slot) {
      // Closed at once: a crowd of connections must not use up the descriptors.
      boost::system::error_code ignored;
      sock.close(ignored);
      refused();
    } else if (auto conn = hooks_.open(io_, std::move(sock), slot)) {
      std::shared_ptr<Conn> oldest;
      bool ok;
      {
        tsa::Lock lk(mu_);
        ok = !stopped_;
        if (ok) {
          conns_.remove_if([](const Entry& e) { return e.conn.expired(); });
          if (needRoom) oldest = evictOldest_nolock();
          conns_.push_back(Entry{conn, slot});
        }
      }
      if (oldest) hooks_.close(oldest);
      if (ok && overBound) {
        refused();
        hooks_.refuse(conn);
      } else if (ok) {
        hooks_.start(conn);
      }
    }
    if (counts_->pauseIfFull()) {
      // Every place is taken: the peers wait in the kernel's queue until one frees.
      paused_ = true;
      return;
    }
    accept();
  }

  // On the acceptor's strand, when a place freed while accepting was paused.
  void resume() {
    if (!paused_ || !acceptor_.is_open()) return;
    paused_ = false;
    accept();
  }

  // The oldest pending connection, its slot marked as leaving; none when none is pending.
  std::shared_ptr<Conn> evictOldest_nolock() REQUIRES(mu_) {
    for (auto& e : conns_) {
      auto slot = e.slot.lock();
      if (!slot) continue;
      auto conn = e.conn.lock();
      if (conn && slot->evict()) return conn;
    }
    return nullptr;
  }

  // A connection over the bound: a flood of them is logged one line per burst, with a count.
  void refused() { refusedLog_.Printf("[error] %v: too many connections, refused\n", hooks_.name); }

  struct Entry {
    std::weak_ptr<Conn> conn;
    std::weak_ptr<ConnSlot> slot;
  };

  const Hooks hooks_;
  const std::shared_ptr<ConnCounts> counts_;
  std::shared_ptr<boost::asio::io_context> io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  tcp::acceptor acceptor_;
  boost::asio::steady_timer retry_{acceptor_.get_executor()};
  std::chrono::milliseconds acceptDelay_{0};
  bool paused_ = false;  // on the acceptor's strand: no accept is pending until a place frees
  tlog::Burst refusedLog_;
  uint16_t port_ = 0;

  tsa::Mutex mu_;
  bool stopped_ GUARDED_BY(mu_) = false;
  std::list<Entry> conns_ GUARDED_BY(mu_);  // in the order accepted
  uint64_t nextId_ GUARDED_BY(mu_) = 0;
  std::map<uint64_t, ctx::CancelFunc> cancels_ GUARDED_BY(mu_);  // of the running handlers that have one

  // Declared last, so they are joined before the members their threads use go; the io threads
  // last of all, as in Stop.
  ctx::TaskGroup ioTasks_;
  ctx::TaskGroup handlerTasks_;
};

}  // namespace tcplisten
