// The loopback HTTP listener of the local API: one request per connection (keep-alive off), a
// thread per request for its handler, the read and write deadlines, the header and body bounds,
// the bounds on connections, and the per-request time limit whose answer is 503 with a fixed
// text. Every request gets an answer before its connection closes: 400 for a malformed one, 408
// for one cut off by the read deadline, 503 with Retry-After over the bounds or when no thread
// can start for its handler. The handler's answer is
// held back until it returns, so a handler cut off by the limit cannot write half an answer.
//
// Beast and Asio stay inside server.cpp, so this header is cheap to include.
#pragma once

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

namespace httpapi {

struct Request {
  std::string Method;  // as sent, e.g. "GET"
  std::string Path;    // the target before "?", not unescaped
  std::map<std::string, std::vector<std::string>> Query;
  std::vector<std::pair<std::string, std::string>> Header;  // names as sent
  std::string Body;
  std::string RemoteAddr;

  // The first value of a header, names compared without regard to case; "" when absent.
  std::string GetHeader(std::string_view name) const;
  // The first value of a query parameter; "" when absent.
  std::string QueryValue(std::string_view name) const;
};

struct Response {
  int Status = 200;
  std::vector<std::pair<std::string, std::string>> Header;
  std::string Body;

  // Replaces a header of that name (compared without regard to case) or adds it.
  void SetHeader(std::string_view name, std::string_view value);
  std::string GetHeader(std::string_view name) const;
};

// Runs on a thread of its own; the context ends when the time limit is hit (or the listener
// stops). The answer is sent only after the handler returns, and only if the limit was not hit.
using Handler = std::function<void(const ctx::Context& c, const Request& req, Response& res)>;

struct ServerOptions {
  std::chrono::milliseconds ReadTimeout{5000};   // reading the whole request
  // Writing the answer; counted from its start, so that the 503 at the time limit still goes out.
  std::chrono::milliseconds WriteTimeout{21000};
  size_t MaxHeaderBytes = 60000;
  size_t MaxBodyBytes = 1 << 20;                  // a larger body is refused with 413
  // Bounds of their own for the bodies of some paths (exact path, before any "?").
  std::map<std::string, size_t> PathMaxBodyBytes;
  std::chrono::milliseconds TimeoutDuration{21000};  // per request, answered 503
  std::string TimeoutText = "Timeout";
  // Connections served at once (from the accept, while the request is read and handled), and
  // connections answered without being served (over MaxConns: 503 with Retry-After; a request
  // refused from its header, malformed or cut off by the read timeout: its refusal) while their
  // answer goes out and the rest of their request is read and dropped. When both are taken the
  // listener accepts nothing until a place frees; a connection is never closed unanswered to make
  // room, nor counted as keyless before its header has been read.
  size_t MaxConns = 256;
  size_t MaxRefusing = 128;
  // Answers a request from its method, target and headers alone (its Body still empty), before
  // the body is read: the answer to send, or none to read the body and run Handle. A request
  // answered here never has its body read (nor kept), and its connection is closed after it.
  std::function<std::optional<Response>(const Request& head)> Precheck;
  Handler Handle;
};

class Server {
 public:
  struct Impl;
  // Listens on host:port (port 0 picks a free one) and serves until Stop.
  static errs::Result<std::unique_ptr<Server>> Listen(const std::string& host, uint16_t port, ServerOptions opts);
  ~Server();  // Stop()
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  uint16_t Port() const;
  // Stops accepting, closes the connections, cancels the running handlers' contexts and joins
  // every thread (so it must not be called from a handler).
  void Stop();

 private:
  explicit Server(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

}  // namespace httpapi
