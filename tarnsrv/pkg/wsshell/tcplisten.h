// The listening side both loopback listeners share (the HTTP API's and the WebSocket's): bind and
// listen, the accept loop with its back-off, the live connections, the handler threads, the io
// threads, and the order Stop ends them in. It includes Asio, so only the listeners' own source
// files include it; no header does.
#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/ctx/ctx.h"
#include "platform/errs/errs.h"
#include "platform/log/log.h"

namespace wsshell {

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

// Two threads that run io until its work runs out; a throwing handler is logged under name and
// the context carries on with the rest. The caller joins them.
inline void StartIOThreads(std::vector<std::thread>& threads, const std::shared_ptr<boost::asio::io_context>& io,
                           const std::string& name) {
  for (int i = 0; i < 2; i++) {
    threads.emplace_back([io, name] {
      for (;;) {
        errs::Error e = ctx::RunGuarded(name, [&] { io->run(); });
        if (!e) return;
      }
    });
  }
}

// Accepts on host:port, keeps the connections it accepted and the handler threads they start, and
// ends them all on Stop: the listeners supply only what is their own, through Hooks. Conn is the
// listener's connection type. Held through a shared pointer, so that no pending handler sees it go
// away; Stop joins every thread it started.
template <class Conn>
class TCPListener : public std::enable_shared_from_this<TCPListener<Conn>> {
 public:
  using tcp = boost::asio::ip::tcp;

  struct Hooks {
    // Names the log lines and the threads: "http", "websocket".
    std::string name;
    // A connection for an accepted socket (nullptr drops it), and the start of its work once the
    // listener keeps it; both run on the acceptor's strand.
    std::function<std::shared_ptr<Conn>(const std::shared_ptr<boost::asio::io_context>&, tcp::socket)> open;
    std::function<void(const std::shared_ptr<Conn>&)> start;
    // Ends a connection still open when the listener stops.
    std::function<void(const std::shared_ptr<Conn>&)> close;
    // Logs a failed accept; the next one is tried after retryIn.
    std::function<void(const std::string& err, std::chrono::milliseconds retryIn)> acceptFailed;
  };

  explicit TCPListener(Hooks hooks)
      : hooks_(std::move(hooks)),
        io_(std::make_shared<boost::asio::io_context>()),
        work_(boost::asio::make_work_guard(*io_)),
        acceptor_(boost::asio::make_strand(*io_)) {}

  // Binds host:port (0 for an ephemeral port), then accepts on the io threads until Stop.
  errs::Result<uint16_t> Listen(const std::string& host, uint16_t port) {
    auto bound = ListenTCP(acceptor_, host, port);
    if (!bound.ok()) return bound.error();
    port_ = *bound;
    accept();
    StartIOThreads(ioThreads_, io_, hooks_.name + " io");
    return port_;
  }

  uint16_t Port() const { return port_; }

  // Runs body on a handler thread that Stop joins; Stop calls cancel (when set) as it begins.
  // False when the listener is stopping or the thread did not start: the caller then ends the
  // connection itself.
  bool Go(std::function<void()> body, ctx::CancelFunc cancel = nullptr) {
    std::vector<std::thread> done;
    bool started = false;
    {
      std::lock_guard<std::mutex> lk(mu_);
      if (stopped_) return false;
      uint64_t id = nextId_++;
      try {
        Handler& h = handlers_[id];
        h.cancel = std::move(cancel);
        h.thread = std::thread([self = this->shared_from_this(), body = std::move(body), id] {
          body();
          std::lock_guard<std::mutex> lk2(self->mu_);
          // Hand the own handle over: the next handler or Stop joins it.
          self->finished_.push_back(std::move(self->handlers_[id].thread));
          self->handlers_.erase(id);
          self->cv_.notify_all();
        });
        started = true;
      } catch (const std::system_error& e) {
        tlog::Printf("[error] %v handler thread: %v\n", hooks_.name, e.what());
        handlers_.erase(id);
      }
      done.swap(finished_);
    }
    // Ended handlers are past their last use of the lock; joining them is only their return.
    for (auto& t : done) t.join();
    return started;
  }

  // Stops accepting, cancels the running handlers, closes every connection, and joins every
  // thread (so it must not be called from a handler).
  void Stop() {
    std::vector<std::shared_ptr<Conn>> live;
    {
      std::lock_guard<std::mutex> lk(mu_);
      if (stopped_) return;
      stopped_ = true;
      for (auto& w : conns_) {
        if (auto c = w.lock()) live.push_back(std::move(c));
      }
      conns_.clear();
      for (auto& [id, h] : handlers_) {
        if (h.cancel) h.cancel();
      }
    }
    boost::asio::post(acceptor_.get_executor(), [self = this->shared_from_this()] {
      boost::system::error_code ignored;
      self->acceptor_.close(ignored);
      self->retry_.cancel();
    });
    for (auto& c : live) hooks_.close(c);
    live.clear();
    std::vector<std::thread> done;
    {
      std::unique_lock<std::mutex> lk(mu_);
      cv_.wait(lk, [&] { return handlers_.empty(); });
      done.swap(finished_);
    }
    for (auto& t : done) t.join();
    work_.reset();
    for (auto& t : ioThreads_) t.join();
    ioThreads_.clear();
  }

 private:
  struct Handler {
    std::thread thread;
    ctx::CancelFunc cancel;
  };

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
    if (auto conn = hooks_.open(io_, std::move(sock))) {
      bool ok;
      {
        std::lock_guard<std::mutex> lk(mu_);
        ok = !stopped_;
        if (ok) {
          conns_.remove_if([](const std::weak_ptr<Conn>& w) { return w.expired(); });
          conns_.push_back(conn);
        }
      }
      if (ok) hooks_.start(conn);
    }
    accept();
  }

  const Hooks hooks_;
  std::shared_ptr<boost::asio::io_context> io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  tcp::acceptor acceptor_;
  boost::asio::steady_timer retry_{acceptor_.get_executor()};
  std::chrono::milliseconds acceptDelay_{0};
  uint16_t port_ = 0;
  std::vector<std::thread> ioThreads_;

  std::mutex mu_;
  std::condition_variable cv_;
  bool stopped_ = false;
  std::list<std::weak_ptr<Conn>> conns_;
  uint64_t nextId_ = 0;
  std::map<uint64_t, Handler> handlers_;  // running connection handlers
  std::vector<std::thread> finished_;     // ended handlers not joined yet
};

}  // namespace wsshell
