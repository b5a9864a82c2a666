// The server exactly as shipped (mainserver::Run, the binary's own start-up), with what the binary
// cannot be told: the API listener's time limit is short (and its read deadline long), and a
// request that carries the header "X-Test-Hold" is held past the limit before the real routes serve
// it. So a test sees the limit's answer go out and what the route writes afterwards dropped, while
// the command it posted still runs.
//
// Started like the binary (same environment, standard input held); it takes no arguments.
#include <chrono>
#include <memory>

#include "platform/ctx/ctx.h"
#include "tarnsrv/cmd/main-server.h"
#include "tarnsrv/pkg/httpapi/api.h"

int main(int, char** argv) {
  mainserver::Options opts;
  opts.TuneAPI = [](httpapi::ServerOptions& so) {
    so.TimeoutDuration = std::chrono::milliseconds(3000);
    // The late-write tests upload many megabytes: on a loaded machine reading them can outlast the
    // shipped read deadline, and a 408 is not what they test (the listener's own tests do that).
    so.ReadTimeout = std::chrono::seconds(60);
    auto router = std::make_shared<httpapi::Router>(httpapi::APIRouter());
    so.Handle = [router](const ctx::Context& c, const httpapi::Request& req, httpapi::Response& res) {
      if (req.GetHeader("X-Test-Hold").empty()) return router->Serve(c, req, res);
      c.wait_done();
      router->Serve(ctx::Context::Background(), req, res);
    };
  };
  char* args[] = {argv[0], nullptr};
  return mainserver::Run(1, args, opts);
}
