// The local HTTP API of the desktop front end: the exact-path router with its method filter,
// the auth-key check in front of every route, the JSON answer envelope, and the routes.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errs/errs.h"
#include "platform/json/json.h"
#include "tarnsrv/pkg/httpapi/server.h"

namespace httpapi {

inline constexpr uint16_t MainServerPort = 1619;
inline constexpr uint16_t MainServerDevPort = 8090;

// ---- the envelope ----

// {"error":<message>}, status 200.
void WriteJsonError(Response& res, const errs::Error& err);
// {"success":true}, status 200.
void WriteJsonSuccess(Response& res);
// {"data":<json text>,"success":true}, status 200; dataJson is one value made by json::Writer.
void WriteJsonSuccessRaw(Response& res, std::string_view dataJson);
template <class T>
void WriteJsonSuccess(Response& res, const T& v) {
  json::Writer w;
  w.val(v);
  if (w.error()) return WriteJsonError(res, w.error());
  WriteJsonSuccessRaw(res, w.str());
}

// ---- routing ----

// Runs h only when the request carries the server's key in X-AuthKey; otherwise answers 500
// with "no x-authkey header" or "x-authkey header is invalid".
Handler AuthKeyWrap(Handler h);

class Router {
 public:
  // Exact path; postOnly answers any other method 405. Routes are matched in the order added.
  void Add(std::string path, bool postOnly, Handler h);
  // The same for a route behind the key: h runs wrapped in AuthKeyWrap.
  void AddKeyed(std::string path, bool postOnly, Handler h);
  // What a request gets from its method, path and headers alone: 404 with no route, 405 for
  // another method on a POST-only route, the key check's refusal on a keyed route; none when its
  // handler is to run. The listener asks this before it reads a body.
  std::optional<Response> Refusal(const Request& req) const;
  void Serve(const ctx::Context& c, const Request& req, Response& res) const;

 private:
  struct Route {
    std::string Path;
    bool PostOnly = false;
    bool Keyed = false;
    Handler H;
  };
  // The route of req's path; its refusal for a method it does not take goes into refusal.
  const Route* match(const Request& req, std::optional<Response>& refusal) const;
  std::vector<Route> routes_;
};

// The API's routes, each behind the key.
Router APIRouter();

// The route handlers.
void HandleGetPtyOut(const ctx::Context& c, const Request& req, Response& res);
void HandleRemotePty(const ctx::Context& c, const Request& req, Response& res);
void HandleGetScreenLines(const ctx::Context& c, const Request& req, Response& res);
void HandleRunCommand(const ctx::Context& c, const Request& req, Response& res);
void HandleGetClientData(const ctx::Context& c, const Request& req, Response& res);
void HandleSetWinSize(const ctx::Context& c, const Request& req, Response& res);
void HandleLogActiveState(const ctx::Context& c, const Request& req, Response& res);
void HandleRtnState(const ctx::Context& c, const Request& req, Response& res);
void HandleReadFile(const ctx::Context& c, const Request& req, Response& res);
void HandleWriteFile(const ctx::Context& c, const Request& req, Response& res);

// Ends the writes that went on after their requests ended (each tells its agent to drop the file
// and logs that the shutdown cut it) and joins their tasks. The shutdown calls it once the API
// listener has stopped (no request can start one then), while the agents still run.
void StopFileWrites();

// Status 500 with the message as plain text: the failure answer of the byte routes.
void plainError(Response& res, std::string msg);

// Runs a route's body. A throw is logged with the stack as "[error] in <where>: <what>", the
// answer's headers are cleared, and what it threw comes back for the route to answer with; none
// when the body returned.
std::optional<std::string> recoverRoute(std::string_view where, Response& res, const std::function<void()>& body);

// Starts the API listener on the loopback address: port 1619, or 8090 in development mode,
// when port is not given (tests pass 0). opts gives the limits; its handler, when empty, is the
// API router. The server process calls this once and stops the result at shutdown.
errs::Result<std::unique_ptr<Server>> StartAPIServer(std::optional<uint16_t> port = std::nullopt,
                                                     ServerOptions opts = {});

}  // namespace httpapi
