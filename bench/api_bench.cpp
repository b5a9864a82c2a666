// A command's output as the desktop front end gets it, against what the machine gives without
// the server, in one run on one machine:
//   - one command on the local remote writing 200 MB (`head -c 200000000 /dev/zero`), posted as a
//     typed line to the HTTP API's run-command route, its line, output and end watched over the
//     WebSocket by one client: from the request to the done status seen on the WebSocket;
//   - the same with no client watching the screen, the done status polled through the HTTP API
//     (the cost of the output road without the WebSocket);
//   - the same bytes read raw from a pseudo-terminal.
// The listeners run in this process on free loopback ports over a temporary home and the real
// local agent; the clients are the tests' own (plain sockets), in this process too.
// Build: cmake -S . -B build/rel -G Ninja -DCMAKE_BUILD_TYPE=Release && cmake --build build/rel --target api_bench
// Run:   build/rel/bench/api_bench
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

#include "bench/benchutil.h"
#include "platform/ctx/ctx.h"
#include "platform/log/log.h"
#include "platform/uuid/uuid.h"
#include "tarnsrv/pkg/httpapi/api.h"
#include "tarnsrv/pkg/httpapi/testclient.h"
#include "tarnsrv/pkg/remote/remote.h"
#include "tarnsrv/pkg/vnpacket/vnpacket.h"
#include "tarnsrv/pkg/vnws/vnws.h"
#include "tests/fixtures/remoteconn.h"
#include "tests/support/wsclient.h"

namespace {

using namespace benchutil;

// The integer after "key": in a JSON text, from pos on; -1 when absent.
int64_t intAfter(const std::string& s, const std::string& key, size_t pos = 0) {
  size_t i = s.find("\"" + key + "\":", pos);
  if (i == std::string::npos) return -1;
  return std::strtoll(s.c_str() + i + key.size() + 3, nullptr, 10);
}

// The text after "key": in a JSON text, from pos on (no escapes in ids); "" when absent.
std::string strAfter(const std::string& s, const std::string& key, size_t pos = 0) {
  size_t i = s.find("\"" + key + "\":\"", pos);
  if (i == std::string::npos) return "";
  i += key.size() + 4;
  return s.substr(i, s.find('"', i) - i);
}

struct Env {
  std::string key, sessionId, screenId, remoteId;
  uint16_t apiPort = 0, wsPort = 0;
  int lines = 0;

  std::string runBody(const std::string& cmd) const {
    return R"({"type":"fecmd","metacmd":"eval","args":[")" + cmd + R"("],"rawstr":")" + cmd +
           R"(","interactive":true,"uicontext":{"sessionid":")" + sessionId + R"(","screenid":")" + screenId +
           R"(","remote":{"ownerid":"","remoteid":")" + remoteId + R"(","name":""},"winsize":{"rows":40,"cols":120}}})";
  }
  void post(const std::string& cmd) const {
    auto a = apitest::Do(apiPort, "POST", "/api/run-command", {{"X-AuthKey", key}}, runBody(cmd));
    if (a.Status != 200 || a.Body != R"({"success":true})") Die("run-command answered " + a.Body);
  }
  // The id of the screen's line number n and whether its command is done, through the API.
  std::pair<std::string, bool> lineState(int n) const {
    auto a = apitest::Do(apiPort, "GET", "/api/get-screen-lines?screenid=" + screenId, {{"X-AuthKey", key}});
    size_t at = a.Body.find("\"linenum\":" + std::to_string(n) + ",");
    if (at == std::string::npos) return {"", false};
    size_t start = a.Body.rfind('{', at);
    std::string lineId = strAfter(a.Body, "lineid", start);
    size_t cmd = a.Body.find("\"cmds\":");
    if (cmd == std::string::npos) return {lineId, false};
    size_t c = a.Body.find("\"lineid\":\"" + lineId + "\"", cmd);
    if (c == std::string::npos) return {lineId, false};
    return {lineId, strAfter(a.Body, "status", c) == "done"};
  }
  // Bytes the command wrote in all, as the terminal-output route tells it.
  int64_t outputTotal(const std::string& lineId) const {
    auto a = apitest::Do(apiPort, "GET", "/api/ptyout?screenid=" + screenId + "&lineid=" + lineId,
                         {{"X-AuthKey", key}});
    if (a.Status != 200) Die("ptyout answered " + std::to_string(a.Status));
    return std::strtoll(a.Header["x-ptydataoffset"].c_str(), nullptr, 10) + static_cast<int64_t>(a.Body.size());
  }
};

// One run watched over the WebSocket: seconds from the request to the done status on the channel.
struct WsRun {
  double seconds = 0;
  int64_t bytes = 0;    // output bytes the client received
  int64_t updates = 0;  // output updates the client received
  std::string lineId;
};

WsRun runWatched(Env& env, const std::string& cmd) {
  wstest::WsClient ws(600);
  if (ws.Open(env.wsPort, "?clientid=" + uuid::NewV4()) != 101) Die("websocket upgrade failed");
  if (ws.Next().value_or("") != R"({"type":"hello"})") Die("no hello");
  ws.Send(R"({"type":"watchscreen","sessionid":")" + env.sessionId + R"(","screenid":")" + env.screenId +
          R"(","authkey":")" + env.key + R"(","connect":true})");
  auto m = ws.Next();
  if (!m || m->find(R"("connect":true)") == std::string::npos) Die("no connect update");

  WsRun r;
  auto t0 = Clock::now();
  env.post(cmd);
  env.lines++;
  for (;;) {
    auto msg = ws.Next();
    if (!msg) Die("the channel ended before the command did");
    if (msg->compare(0, 2, "{\"") != 0) continue;
    if (r.lineId.empty()) {
      if (msg->find(R"("line":{)") != std::string::npos && msg->find(R"("cmdstr":")" + cmd + "\"") != std::string::npos)
        r.lineId = strAfter(*msg, "lineid", msg->find(R"("line":{)"));
      continue;
    }
    int64_t n = intAfter(*msg, "ptydatalen");
    if (n >= 0) {
      r.bytes += n;
      r.updates++;
      continue;
    }
    size_t c = msg->find(R"("cmd":{)");
    if (c != std::string::npos && strAfter(*msg, "lineid", c) == r.lineId && intAfter(*msg, "donets", c) > 0) break;
  }
  r.seconds = SecondsSince(t0);
  // Stop watching, so the next run has no subscriber; the connect answer says it is done.
  ws.Send(R"({"type":"watchscreen","sessionid":"","screenid":"","authkey":")" + env.key + R"(","connect":true})");
  for (;;) {
    auto msg = ws.Next();
    if (!msg) Die("the channel ended before the unwatch");
    if (msg->find(R"("connect":true)") != std::string::npos) break;
  }
  return r;
}

// One run nobody watches: seconds from the request to the done status read through the API.
double runPolled(Env& env, const std::string& cmd, std::string& lineId) {
  auto t0 = Clock::now();
  env.post(cmd);
  int n = ++env.lines;
  for (;;) {
    auto [id, done] = env.lineState(n);
    if (done) {
      lineId = id;
      return SecondsSince(t0);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (SecondsSince(t0) > 600) Die("command did not finish");
  }
}

}  // namespace

int main() {
  ctx::ProcessOwner owner;
  // Dropped updates are counted rather than logged one by one.
  int64_t dropped = 0;
  std::mutex logMu;
  tlog::SetSink([&](const std::string& line) {
    std::lock_guard<std::mutex> lk(logMu);
    if (line.find("dropped update on updatebus") != std::string::npos) {
      dropped++;
      return;
    }
    std::fputs(line.c_str(), stderr);
  });

  double raw = RawPtyThroughput(kOutputBytes);
  WsRun watched;
  double polled = 0;
  {
    std::unique_ptr<testfix::TempHome> home;
    remote::SkiffProcPtr p;
    std::unique_ptr<testfix::LocalAgent> agent;
    auto ss = testfix::SetUpAgentSession(home, p, agent, "bench");
    if (!ss.ok()) Die(ss.error().message());
    vnpacket::RegisterFePacketTypes();
    Env env{uuid::NewV4(), ss->SessionId, ss->ScreenId, p->RemoteId};
    httpapi::SetGlobalAuthKey(env.key);
    auto api = httpapi::StartAPIServer(0);
    if (!api.ok()) Die(api.error().message());
    auto ws = vnws::StartWSServer(0);
    if (!ws.ok()) Die(ws.error().message());
    env.apiPort = (*api)->Port();
    env.wsPort = (*ws)->Port();

    std::string cmd = "head -c " + std::to_string(kOutputBytes) + " /dev/zero";
    watched = runWatched(env, cmd);
    if (env.outputTotal(watched.lineId) != kOutputBytes) Die("the output file does not end at 200 MB");
    std::string polledLine;
    polled = runPolled(env, cmd, polledLine);
    if (env.outputTotal(polledLine) != kOutputBytes) Die("the output file does not end at 200 MB");

    (*api)->Stop();
    (*ws)->Stop();
    vnws::Shutdown();
    testfix::TearDownLocalAgent(home, agent);
  }
  double rawS = kOutputBytes / raw;
  std::printf("200 MB command, run request to done status on the WebSocket:  %8.2f s  %8.1f MB/s\n", watched.seconds,
              kOutputBytes / watched.seconds / 1e6);
  std::printf("  output received by the watching client: %lld bytes in %lld updates; %lld updates dropped\n",
              static_cast<long long>(watched.bytes), static_cast<long long>(watched.updates),
              static_cast<long long>(dropped));
  std::printf("same, nobody watching, done polled through the HTTP API:      %8.2f s  %8.1f MB/s\n", polled,
              kOutputBytes / polled / 1e6);
  std::printf("raw pseudo-terminal read of the same bytes:                    %8.2f s  %8.1f MB/s\n", rawS, raw / 1e6);
  std::printf("ratio to raw, watched (target >= 0.5):                         %8.2f\n", rawS / watched.seconds);
  std::printf("ratio to raw, unwatched:                                       %8.2f\n", rawS / polled);
  return 0;
}
