// The test host of the front-end end-to-end tests: the two listeners of the server started
// in-process on free loopback ports, over a temporary home with a migrated SQLite store and this
// machine's agent connected as a local remote. The tests drive it from outside with clients that
// are not ours.
//
// On start it prints one JSON line on standard output: the ports ("api", "ws", and "heldapi",
// an API listener whose every handler is held past its short time limit), the auth key, the
// session, screen and remote ids, and the home folder. The server's log goes to standard error.
// It runs until its standard input reaches end of file, then stops everything and exits 0.
//
//   apihost [held-limit-ms]      (default 1000)
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "platform/ctx/ctx.h"
#include "platform/json/json.h"
#include "platform/log/log.h"
#include "platform/uuid/uuid.h"
#include "tarnsrv/pkg/httpapi/api.h"
#include "tarnsrv/pkg/remote/remote.h"
#include "tarnsrv/pkg/vnpacket/vnpacket.h"
#include "tarnsrv/pkg/vnws/vnws.h"
#include "tests/fixtures/remoteconn.h"

namespace {

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "apihost: %s\n", what.c_str());
  std::fflush(stderr);
  std::_Exit(1);
}

void waitStdinEOF() {
  char buf[256];
  for (;;) {
    ssize_t n = read(0, buf, sizeof buf);
    if (n == 0 || (n < 0 && errno != EINTR)) return;
  }
}

}  // namespace

int main(int argc, char** argv) {
  ctx::ProcessOwner owner;
  long heldMs = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 1000;
  if (heldMs <= 0) die("bad held-limit-ms");
  tlog::SetOutputFd(2);

  std::unique_ptr<testfix::TempHome> home;
  remote::SkiffProcPtr p;
  std::unique_ptr<testfix::LocalAgent> agent;
  auto ss = testfix::SetUpAgentSession(home, p, agent, "e2e");
  if (!ss.ok()) die(ss.error().message());

  vnpacket::RegisterFePacketTypes();
  std::string key = uuid::NewV4();
  httpapi::SetGlobalAuthKey(key);

  auto api = httpapi::StartAPIServer(0);
  if (!api.ok()) die(api.error().message());
  auto ws = vnws::StartWSServer(0);
  if (!ws.ok()) die(ws.error().message());

  // The real routes behind a handler that holds every request until its time limit has passed:
  // the limit's answer must go out, and what the route writes afterwards must be dropped.
  httpapi::ServerOptions held;
  held.TimeoutDuration = std::chrono::milliseconds(heldMs);
  auto router = std::make_shared<httpapi::Router>(httpapi::APIRouter());
  held.Handle = [router](const ctx::Context& c, const httpapi::Request& req, httpapi::Response& res) {
    c.wait_done();
    router->Serve(ctx::Context::Background(), req, res);
  };
  auto heldApi = httpapi::StartAPIServer(0, held);
  if (!heldApi.ok()) die(heldApi.error().message());

  json::Writer w;
  w.begin_object()
      .field("api", static_cast<int64_t>((*api)->Port()))
      .field("ws", static_cast<int64_t>((*ws)->Port()))
      .field("heldapi", static_cast<int64_t>((*heldApi)->Port()))
      .field("authkey", key)
      .field("sessionid", ss->SessionId)
      .field("screenid", ss->ScreenId)
      .field("remoteid", p->RemoteId)
      .field("home", home->path())
      .end_object();
  std::string line = w.take() + "\n";
  if (write(1, line.data(), line.size()) != static_cast<ssize_t>(line.size())) die("cannot write the start line");

  waitStdinEOF();

  (*heldApi)->Stop();
  (*api)->Stop();
  (*ws)->Stop();
  vnws::Shutdown();
  testfix::TearDownLocalAgent(home, agent);
  return 0;
}
