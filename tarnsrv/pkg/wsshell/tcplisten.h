// The listening side both loopback listeners share (the HTTP API's and the WebSocket's): bind and
// listen, the accept retry delay, and the io threads. It includes Asio, so only the listeners'
// own source files include it; no header does.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/ctx/ctx.h"
#include "platform/errs/errs.h"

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
                           const char* name) {
  for (int i = 0; i < 2; i++) {
    threads.emplace_back([io, name] {
      for (;;) {
        errs::Error e = ctx::RunGuarded(name, [&] { io->run(); });
        if (!e) return;
      }
    });
  }
}

}  // namespace wsshell
