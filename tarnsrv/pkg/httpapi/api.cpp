/*
 * Serves the front end's API by matching a request's exact path to a route and running that
 * route's handler on the Response. The router is consulted twice per request when the default
 * setup is used: once through Refusal on the head alone, then through Serve, where the key is
 * checked again by the wrapper around the handler. Handlers check their input, call the store,
 * remote or command packages, and answer in one of two styles: raw bytes with status 500 on
 * failure, or a JSON envelope with status 200 either way. Routes must all be added before serving
 * starts, since matching hands out pointers into the route list.
 */
#include "tarnsrv/pkg/httpapi/api.h"

#include "platform/ctx/ctx.h"
#include "platform/fields/fields.h"
#include "platform/log/log.h"
#include "platform/uuid/uuid.h"
#include "tarnsrv/pkg/authkey/authkey.h"
#include "tarnsrv/pkg/cmdrunner/cmdrunner.h"
#include "tarnsrv/pkg/httpapi/multipart.h"
#include "tarnsrv/pkg/remote/remote.h"
#include "tarnsrv/pkg/rtnstate/storediff.h"
#include "tarnsrv/pkg/sstore/client.h"
#include "tarnsrv/pkg/sstore/fileops.h"
#include "tarnsrv/pkg/sstore/lines.h"
#include "tarnsrv/pkg/vnbase/vnbase.h"
#include "tarnsrv/pkg/vnpacket/vnpacket.h"

namespace httpapi {

namespace {

// Body of "/api/log-active-state"; absent members are false.
struct ClientActiveState : fields::Record<ClientActiveState> {
  bool Fg = false;
  bool Active = false;
  bool Open = false;
  static constexpr auto Fields() {
    using R = ClientActiveState;
    return std::make_tuple(fields::Field("fg", &R::Fg), fields::Field("active", &R::Active),
                           fields::Field("open", &R::Open));
  }
};

// Parse and decode failures come back through the same return value, so a handler needs one check
// before it may use out.
template <class T>
errs::Error decodeBody(const Request& req, T& out) {
  auto v = json::ParseFirst(req.Body);
  if (!v) return v.error();
  return json::Decode(*v, out);
}

}  // namespace

// Bad parameters get 500 here too, not only internal failures. No Content-Type is set.
void plainError(Response& res, std::string msg) {
  res.Status = 500;
  res.Body = std::move(msg);
}

// An early return inside body, even one that wrote an error answer, counts as a normal return and
// gives nullopt, so the caller leaves that answer alone. Only a throw yields a string.
std::optional<std::string> recoverRoute(std::string_view where, Response& res, const std::function<void()>& body) {
  std::string what;
  try {
    body();
    return std::nullopt;
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
    // Catches thrown values that do not derive from std::exception, which have no what() to read.
    what = "unknown exception";
  }
  tlog::Printf("[error] in %s: %v\n%s", where, what, ctx::StackText());
  // Only the headers are reset; status and body keep whatever the handler had put there. The
  // caller must therefore write an answer that sets both.
  res.Header.clear();
  return what;
}

// The status stays 200, so a client has to look for the "error" member to tell failure from
// success.
void WriteJsonError(Response& res, const errs::Error& err) {
  res.SetHeader("Content-Type", "application/json");
  res.Status = 200;
  json::Writer w;
  w.begin_object().field("error", err.message()).end_object();
  res.Body = w.take();
}

void WriteJsonSuccess(Response& res) {
  res.SetHeader("Content-Type", "application/json");
  res.Status = 200;
  res.Body = R"({"success":true})";
}

// The text goes in unquoted as a JSON value: dataJson of true gives {"data":true,"success":true}.
void WriteJsonSuccessRaw(Response& res, std::string_view dataJson) {
  res.SetHeader("Content-Type", "application/json");
  res.Status = 200;
  json::Writer w;
  w.begin_object().key("data").raw(dataJson).field("success", true).end_object();
  // Checked before the body is assigned, so a writer failure is answered with an error envelope
  // and not a partial one.
  if (w.error()) return WriteJsonError(res, w.error());
  res.Body = w.take();
}

namespace {

// The refusal of a request that does not carry the server's key; none when it does.
std::optional<Response> keyRefusal(const Request& req) {
  // An absent and an empty header are treated alike, and neither reaches authkey::Matches.
  std::string key = req.GetHeader("X-AuthKey");
  if (key.empty() || !authkey::Matches(key)) {
    Response res;
    plainError(res, key.empty() ? "no x-authkey header" : "x-authkey header is invalid");
    return res;
  }
  return std::nullopt;
}

}  // namespace

Handler AuthKeyWrap(Handler h) {
  return [h = std::move(h)](const ctx::Context& c, const Request& req, Response& res) {
    if (auto r = keyRefusal(req)) {
      // The refusal replaces the whole response, so nothing set on res earlier survives.
      res = std::move(*r);
      return;
    }
    // Set before the handler runs, which leaves the handler free to change it.
    res.SetHeader("Cache-Control", "no-cache");
    h(c, req, res);
  };
}

void Router::Add(std::string path, bool postOnly, Handler h) {
  routes_.push_back(Route{std::move(path), postOnly, false, std::move(h)});
}

// Both halves are needed: the Keyed flag makes Refusal check the key early, while the wrapper
// enforces it in Serve, which never looks at the flag.
void Router::AddKeyed(std::string path, bool postOnly, Handler h) {
  routes_.push_back(Route{std::move(path), postOnly, true, AuthKeyWrap(std::move(h))});
}

// Returns a route, or null with refusal filled; callers rely on exactly one of the two. The
// pointer goes stale if routes_ grows.
const Router::Route* Router::match(const Request& req, std::optional<Response>& refusal) const {
  for (const auto& r : routes_) {
    if (r.Path != req.Path) continue;
    // The first route with the path decides. A GET for /api/run-command ends here with 405, even
    // if a later route had the same path.
    if (r.PostOnly && req.Method != "POST") {
      refusal.emplace();
      refusal->Status = 405;
      refusal->SetHeader("Allow", "POST");
      refusal->Body = "405 method not allowed\n";
      return nullptr;
    }
    return &r;
  }
  refusal.emplace();
  refusal->Status = 404;
  refusal->Body = "404 page not found\n";
  return nullptr;
}

std::optional<Response> Router::Refusal(const Request& req) const {
  std::optional<Response> refusal;
  const Route* r = match(req, refusal);
  // When match found nothing, refusal already holds the 404 or 405 and must not be overwritten.
  if (r && r->Keyed) refusal = keyRefusal(req);
  return refusal;
}

void Router::Serve(const ctx::Context& c, const Request& req, Response& res) const {
  std::optional<Response> refusal;
  if (const Route* r = match(req, refusal)) return r->H(c, req, res);
  // Dereferencing is valid because match fills refusal whenever it returns null.
  res = std::move(*refusal);
}

// Only run-command and write-file insist on POST; the other routes accept any method, including
// those that decode a body.
Router APIRouter() {
  Router r;
  r.AddKeyed("/api/ptyout", false, HandleGetPtyOut);
  r.AddKeyed("/api/remote-pty", false, HandleRemotePty);
  r.AddKeyed("/api/get-screen-lines", false, HandleGetScreenLines);
  r.AddKeyed("/api/run-command", true, HandleRunCommand);
  r.AddKeyed("/api/get-client-data", false, HandleGetClientData);
  r.AddKeyed("/api/set-winsize", false, HandleSetWinSize);
  r.AddKeyed("/api/log-active-state", false, HandleLogActiveState);
  r.AddKeyed("/api/rtnstate", false, HandleRtnState);
  r.AddKeyed("/api/read-file", false, HandleReadFile);
  r.AddKeyed("/api/write-file", true, HandleWriteFile);
  return r;
}

void HandleGetPtyOut(const ctx::Context& c, const Request& req, Response& res) {
  std::string screenId = req.QueryValue("screenid");
  std::string lineId = req.QueryValue("lineid");
  if (screenId.empty() || lineId.empty()) return plainError(res, "must specify screenid and lineid");
  if (auto u = uuid::Parse(screenId); !u) return plainError(res, errs::sprintf("invalid screenid: %v", u.error()));
  if (auto u = uuid::Parse(lineId); !u) return plainError(res, errs::sprintf("invalid lineid: %v", u.error()));
  auto rr = sstore::ReadFullPtyOutFile(c, screenId, lineId);
  if (!rr) {
    // No output file is not a failure: the client gets 200 with no offset header and no data.
    if (errs::is(rr.error(), errs::ErrNotExist)) {
      res.Status = 200;
      return;
    }
    return plainError(res, errs::sprintf("error reading ptyout file: %v", rr.error()));
  }
  // The offset travels in a header because the body is the raw output itself.
  res.SetHeader("X-PtyDataOffset", std::to_string(rr->RealOffset));
  res.Status = 200;
  res.Body = std::move(rr->Data);
}

void HandleRemotePty(const ctx::Context& c, const Request& req, Response& res) {
  std::string remoteId = req.QueryValue("remoteid");
  if (remoteId.empty()) return plainError(res, "must specify remoteid");
  if (auto u = uuid::Parse(remoteId); !u) return plainError(res, errs::sprintf("invalid remoteid: %v", u.error()));
  auto [pos, data] = remote::ReadRemotePty(c, remoteId);
  res.SetHeader("X-PtyDataOffset", std::to_string(pos));
  res.Status = 200;
  res.Body = std::move(data);
}

void HandleGetScreenLines(const ctx::Context& c, const Request& req, Response& res) {
  std::string screenId = req.QueryValue("screenid");
  if (auto u = uuid::Parse(screenId); !u) return WriteJsonError(res, errs::errorf("invalid screenid: %w", u.error()));
  auto sl = sstore::GetScreenLinesById(c, screenId);
  if (!sl) return WriteJsonError(res, sl.error());
  WriteJsonSuccess(res, *sl);  // a screen that does not exist is data null
}

void HandleRunCommand(const ctx::Context& c, const Request& req, Response& res) {
  res.SetHeader("Cache-Control", "no-cache");
  // The work sits in a lambda so that its early returns come back through recoverRoute.
  auto run = [&] {
    vnpacket::FeCommandPacketType pk;
    if (errs::Error e = decodeBody(req, pk)) return WriteJsonError(res, errs::errorf("error decoding json: %w", e));
    cmdrunner::CmdResult r = cmdrunner::HandleCommand(c, pk);
    if (r.Err) return WriteJsonError(res, r.Err);
    // A command without an update gets the bare success envelope, with no "data" member.
    if (!r.Update) return WriteJsonSuccess(res);
    // Clean has to run before the update is encoded, or the client would receive the uncleaned
    // form.
    r.Update->Clean();
    WriteJsonSuccess(res, *r.Update);
  };
  if (auto what = recoverRoute("run-command", res, run)) {
    // recoverRoute cleared the headers, so this one must be set again.
    res.SetHeader("Cache-Control", "no-cache");
    WriteJsonError(res, errs::errorf("panic: %v", *what));
  }
}

void HandleGetClientData(const ctx::Context& c, const Request& req, Response& res) {
  (void)req;
  auto cd = sstore::EnsureClientData(c);
  if (!cd) return WriteJsonError(res, cd.error());
  WriteJsonSuccess(res, sstore::Clean(*cd));
}

void HandleSetWinSize(const ctx::Context& c, const Request& req, Response& res) {
  sstore::ClientWinSizeType ws;
  if (errs::Error e = decodeBody(req, ws)) return WriteJsonError(res, errs::errorf("error decoding json: %w", e));
  if (errs::Error e = sstore::SetWinSize(c, ws)) return WriteJsonError(res, errs::errorf("error setting winsize: %w", e));
  WriteJsonSuccess(res, true);
}

void HandleLogActiveState(const ctx::Context& c, const Request& req, Response& res) {
  ClientActiveState st;
  if (errs::Error e = decodeBody(req, st)) return WriteJsonError(res, errs::errorf("error decoding json: %w", e));
  sstore::ActivityUpdate up;
  // Each flag becomes one whole minute or none, and no time is measured here: {"fg":true} gives
  // FgMinutes 1 and the other two 0.
  up.FgMinutes = st.Fg ? 1 : 0;
  up.ActiveMinutes = st.Active ? 1 : 0;
  up.OpenMinutes = st.Open ? 1 : 0;
  // Counted by the server; the request has no say in it.
  up.NumConns = remote::NumRemotes();
  if (errs::Error e = sstore::UpdateCurrentActivity(c, up)) {
    return WriteJsonError(res, errs::errorf("error updating activity: %w", e));
  }
  WriteJsonSuccess(res, true);
}

errs::Result<std::unique_ptr<Server>> StartAPIServer(std::optional<uint16_t> port, ServerOptions opts) {
  if (!opts.Handle) {
    // Both lambdas share ownership of the router, which keeps it alive after this function
    // returns. A caller that brings its own Handle gets no Precheck from here.
    auto router = std::make_shared<Router>(APIRouter());
    opts.Handle = [router](const ctx::Context& c, const Request& req, Response& res) { router->Serve(c, req, res); };
    // The same routes decide from the header: a request without the key, or for no route, is
    // answered before its body is read.
    opts.Precheck = [router](const Request& head) { return router->Refusal(head); };
  }
  // An upload is the one body larger than the listener's default bound.
  opts.PathMaxBodyBytes.emplace("/api/write-file", MaxWriteFileBodySize);
  // Tests whether a port was given, not its value, so an explicit 0 is passed on and the system
  // picks a free port.
  uint16_t p = port ? *port : (vnbase::IsDevMode() ? MainServerDevPort : MainServerPort);
  return Server::Listen("127.0.0.1", p, std::move(opts));
}

void HandleRtnState(const ctx::Context& c, const Request& req, Response& res) {
  auto run = [&] {
    std::string screenId = req.QueryValue("screenid");
    std::string lineId = req.QueryValue("lineid");
    if (screenId.empty() || lineId.empty()) return plainError(res, "must specify screenid and lineid");
    if (auto u = uuid::Parse(screenId); !u) return plainError(res, errs::sprintf("invalid screenid: %v", u.error()));
    if (auto u = uuid::Parse(lineId); !u) return plainError(res, errs::sprintf("invalid lineid: %v", u.error()));
    auto diff = rtnstate::GetRtnStateDiff(c, screenId, lineId);
    if (!diff) return plainError(res, errs::sprintf("cannot get rtnstate diff: %v", diff.error()));
    res.Status = 200;
    res.Body = std::move(*diff);
  };
  // plainError sets status and body together, replacing anything the handler left before it threw.
  if (auto what = recoverRoute("handlertnstate", res, run)) plainError(res, errs::sprintf("panic: %v", *what));
}

}  // namespace httpapi
