// The shipped server as the desktop front end sees it, against what the machine gives without
// it, in one run on one machine. The built `tarnsrv` is started as the front end starts it
// (development mode, a temporary home, standard input held, a loopback cloud endpoint) inside a
// network namespace of the driver's own, and driven over loopback HTTP and WebSocket by the
// tests' own clients. Four figures, each with its baseline measured between the server's own runs,
// so that both see the same machine:
//   (a) a command writing 100 MB (`head -c 100000000 /dev/zero | tr '\0' a`) posted as a typed
//       line to "/api/run-command" with nobody watching, from the request to its done status
//       stored (polled through the API); against the same command in a pseudo-terminal read raw;
//   (b) the same with one client watching the screen over the WebSocket, until it holds the
//       command's done status and every output byte the bus passed on; same baseline;
//   (c) a typed `true`, from posting the line to its done update on the WebSocket, median over
//       the runs; against spawning `bash -c true`, one before each typed line;
//   (d) the server's resident memory (VmRSS) idling with its one session and the local agent
//       connected; against the 20 MB goal for an idle server.
// (a) and (b) run ROUNDS times, each after a raw read of its own; the figures are medians, and
// each round's ratio is printed too.
// It needs root (the namespace); it binds nothing outside it.
//
// Build: cmake -S . -B build/rel -G Ninja -DCMAKE_BUILD_TYPE=Release && cmake --build build/rel --target api_bench
// Run:   build/rel/bench/api_bench [runs of true, default 20] [rounds of (a) and (b), default 3]
#include <boost/json.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/benchutil.h"
#include "platform/ctx/ctx.h"
#include "platform/proc/proc.h"
#include "platform/uuid/uuid.h"
#include "tarnsrv/pkg/httpapi/testclient.h"
#include "tests/support/netns.h"
#include "tests/support/serverproc.h"
#include "tests/support/tempdir.h"
#include "tests/support/wsclient.h"

namespace {

using namespace benchutil;
using testsupport::kDevAPIPort;
using testsupport::kDevWSPort;

constexpr long kBytes = 100000000;
const std::string kBigCmd = "head -c " + std::to_string(kBytes) + " /dev/zero | tr '\\0' a";
constexpr double kIdleRssGoalMB = 20;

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

// Seconds for `bash -c cmd` writing into a new pseudo-terminal whose master side is read raw
// until the terminal is empty and the command has gone.
double RawPtySeconds(const std::string& cmd, long wantBytes) {
  CmdOnPty c({"bash", "-c", cmd});
  auto [got, s] = ReadPtyRaw(c);
  if (got != wantBytes) Die("raw pty read " + std::to_string(got) + " bytes");
  return s;
}

// kB of resident memory of a process.
long VmRssKB(int pid) {
  std::string v = StatusField(pid, "VmRSS");
  return v == "?" ? -1 : std::atol(v.c_str());
}

// Seconds of CPU (user and system, all threads) a process and its children still running have
// used so far: the server and its local agent.
double CpuSecondsOf(int pid) {
  double ticks = 0;
  std::ifstream st("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(st)), std::istreambuf_iterator<char>());
  // The fields after the command name, which may hold spaces: utime and stime are the 14th and 15th.
  size_t close = text.rfind(')');
  if (close != std::string::npos) {
    std::istringstream in(text.substr(close + 2));
    std::vector<std::string> f{std::istream_iterator<std::string>(in), std::istream_iterator<std::string>()};
    if (f.size() > 12) ticks = std::atof(f[11].c_str()) + std::atof(f[12].c_str());
  }
  double s = ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
  // A child belongs to the thread that started it: the agent to one of the server's tasks.
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream ch(task.path() / "children");
    for (int child; ch >> child;) s += CpuSecondsOf(child);
  }
  return s;
}

// The front end's view of one running server: its key, the session and screen it made, its
// local remote, and the lines typed so far.
struct Front {
  std::string key, sessionId, screenId, remoteId;
  int lines = 0;

  std::string runBody(const std::string& cmd) const {
    boost::json::object ui{{"sessionid", sessionId},
                           {"screenid", screenId},
                           {"remote", {{"ownerid", ""}, {"remoteid", remoteId}, {"name", ""}}},
                           {"winsize", {{"rows", 40}, {"cols", 120}}}};
    boost::json::object pk{{"type", "fecmd"}, {"metacmd", "eval"},     {"args", boost::json::array{cmd.c_str()}},
                           {"rawstr", cmd},   {"interactive", true}, {"uicontext", ui}};
    return boost::json::serialize(pk);
  }
  // Posts cmd as typed; its line number.
  int post(const std::string& cmd) {
    auto a = apitest::Do(kDevAPIPort, "POST", "/api/run-command", {{"X-AuthKey", key}}, runBody(cmd));
    if (a.Status != 200 || a.Body != R"({"success":true})") Die("run-command answered " + a.Body);
    return ++lines;
  }
  // The id of the screen's line number n and whether its command is done, through the API.
  std::pair<std::string, bool> lineState(int n) const {
    auto a = apitest::Do(kDevAPIPort, "GET", "/api/get-screen-lines?screenid=" + screenId, {{"X-AuthKey", key}});
    size_t at = a.Body.find("\"linenum\":" + std::to_string(n) + ",");
    if (at == std::string::npos) return {"", false};
    std::string lineId = strAfter(a.Body, "lineid", a.Body.rfind('{', at));
    size_t cmds = a.Body.find("\"cmds\":");
    if (cmds == std::string::npos) return {lineId, false};
    size_t c = a.Body.find("\"lineid\":\"" + lineId + "\"", cmds);
    if (c == std::string::npos) return {lineId, false};
    return {lineId, strAfter(a.Body, "status", c) == "done"};
  }
  // Bytes the command wrote in all, as the terminal-output route tells it.
  int64_t outputTotal(const std::string& lineId) const {
    auto a = apitest::Do(kDevAPIPort, "GET", "/api/ptyout?screenid=" + screenId + "&lineid=" + lineId,
                         {{"X-AuthKey", key}});
    if (a.Status != 200) Die("ptyout answered " + std::to_string(a.Status));
    return std::strtoll(a.Header["x-ptydataoffset"].c_str(), nullptr, 10) + static_cast<int64_t>(a.Body.size());
  }
  std::string watchMsg(bool watch) const {
    return boost::json::serialize(boost::json::object{{"type", "watchscreen"},
                                                      {"sessionid", watch ? sessionId : ""},
                                                      {"screenid", watch ? screenId : ""},
                                                      {"authkey", key},
                                                      {"connect", true}});
  }
};

// A WebSocket client that has presented the key; watching the screen when watch is set. Gives
// the connect update.
boost::json::object OpenClient(wstest::WsClient& ws, const Front& f, bool watch) {
  if (ws.Open(kDevWSPort, "?clientid=" + uuid::NewV4()) != 101) Die("websocket upgrade failed");
  if (ws.Next().value_or("") != R"({"type":"hello"})") Die("no hello");
  ws.Send(f.watchMsg(watch));
  for (;;) {
    auto m = ws.Next();
    if (!m) Die("the channel ended before the connect update");
    if (m->find(R"("connect":true)") == std::string::npos) continue;
    return boost::json::parse(*m).as_object();
  }
}

// Learns the ids from the connect update, as the front end does, and waits until the local
// remote is connected.
Front Connect(const std::string& key) {
  Front f;
  f.key = key;
  auto deadline = Clock::now() + std::chrono::seconds(120);
  for (;;) {
    boost::json::object m;
    {
      wstest::WsClient ws(120);
      m = OpenClient(ws, f, false);
    }
    f.sessionId = boost::json::value_to<std::string>(m.at("activesessionid"));
    for (const auto& s : m.at("sessions").as_array()) {
      if (s.at("sessionid") == f.sessionId.c_str())
        f.screenId = boost::json::value_to<std::string>(s.at("activescreenid"));
    }
    for (const auto& r : m.at("remotes").as_array()) {
      const auto& ro = r.as_object();
      if (ro.contains("remotealias") && ro.at("remotealias") == "local" && ro.at("status") == "connected")
        f.remoteId = boost::json::value_to<std::string>(ro.at("remoteid"));
    }
    if (!f.remoteId.empty()) return f;
    if (Clock::now() > deadline) Die("the local remote did not connect");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

// (a) Seconds from the request to the done status stored, polled through the API.
double RunPolled(Front& f) {
  auto t0 = Clock::now();
  int n = f.post(kBigCmd);
  for (;;) {
    auto [id, done] = f.lineState(n);
    if (done) {
      double s = SecondsSince(t0);
      if (f.outputTotal(id) != kBytes) Die("the output file does not end at 100 MB");
      return s;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (SecondsSince(t0) > 600) Die("the command did not finish");
  }
}

struct Watched {
  double seconds = 0;
  int64_t bytes = 0;    // output bytes the client received
  int64_t updates = 0;  // output updates the client received
  bool contiguous = true;
};

// Reads ws until the done update of the command posted as line n; output updates counted into
// w. The line's id comes with its line update.
void ReadToDone(wstest::WsClient& ws, const std::string& cmd, Watched& w) {
  std::string lineId;
  for (;;) {
    auto msg = ws.Next();
    if (!msg) Die("the channel ended before the command did");
    if (lineId.empty()) {
      size_t l = msg->find(R"("line":{)");
      if (l == std::string::npos) continue;
      auto v = boost::json::parse(*msg);
      const auto* c = v.as_object().if_contains("cmd");
      if (c && c->is_object() && c->as_object().contains("cmdstr") && c->as_object().at("cmdstr") == cmd.c_str())
        lineId = strAfter(*msg, "lineid", l);
      continue;
    }
    int64_t n = intAfter(*msg, "ptydatalen");
    if (n >= 0) {
      if (intAfter(*msg, "ptypos") != w.bytes) w.contiguous = false;
      w.bytes += n;
      w.updates++;
      continue;
    }
    size_t c = msg->find(R"("cmd":{)");
    if (c != std::string::npos && strAfter(*msg, "lineid", c) == lineId && intAfter(*msg, "donets", c) > 0) return;
  }
}

// (b) One client watching: from the request to its done status on the channel, every update of
// the output taken on the way.
Watched RunWatched(Front& f) {
  wstest::WsClient ws(600);
  OpenClient(ws, f, true);
  Watched w;
  auto t0 = Clock::now();
  f.post(kBigCmd);
  ReadToDone(ws, kBigCmd, w);
  w.seconds = SecondsSince(t0);
  return w;
}

// (c) Seconds of each typed `true`, from the post to its done update on the channel, and of a
// `bash -c true` spawned just before each.
struct TrueRuns {
  std::vector<double> typed, bash;
};
TrueRuns RunTrue(Front& f, int runs) {
  wstest::WsClient ws(120);
  OpenClient(ws, f, true);
  TrueRuns out;
  for (int i = 0; i < runs; i++) {
    out.bash.push_back(BashTrueSeconds());
    Watched w;
    auto t0 = Clock::now();
    f.post("true");
    ReadToDone(ws, "true", w);
    out.typed.push_back(SecondsSince(t0));
  }
  return out;
}

size_t Count(const std::string& log, const std::string& text) {
  size_t n = 0;
  for (size_t p = log.find(text); p != std::string::npos; p = log.find(text, p + 1)) n++;
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  ctx::ProcessOwner owner;
  IdlePollRequest idlePoll;  // held until the end
  int runs = argc > 1 ? std::atoi(argv[1]) : 20;
  int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  if (runs <= 0 || rounds <= 0) Die("usage: api_bench [runs of true] [rounds of the 100 MB command]");
  // The server binds the fixed development ports: in a namespace of our own, nothing else can
  // hold them, and nothing of ours reaches beyond it.
  if (std::string err = testsupport::EnterOwnNetNamespace(); !err.empty()) Die(err);

  testsupport::TempDir tmp("tarn-api-bench");
  testsupport::ServerProcess srv(TARNSRV_EXE, tmp.path("home"), TARN_APP_DIR);
  if (!srv.StartError().empty()) Die(srv.StartError());
  if (!srv.WaitServing()) Die("the server did not start:\n" + srv.Log());
  Front f = Connect(srv.AuthKey());

  // (d) after a few quiet seconds with the agent connected, before any command has run.
  std::this_thread::sleep_for(std::chrono::seconds(3));
  long rssKB = VmRssKB(srv.Pid());

  // Each round's raw read runs just before the server's two runs, on the same machine.
  std::vector<double> raw, polled, watchedSecs, cpuPolled, cpuWatched;
  int64_t leastBytes = kBytes, leastUpdates = 0;  // of the round whose client received the fewest bytes
  bool gaps = false;                              // in any round
  for (int r = 0; r < rounds; r++) {
    raw.push_back(RawPtySeconds(kBigCmd, kBytes));
    double cpu0 = CpuSecondsOf(srv.Pid());
    polled.push_back(RunPolled(f));
    double cpu1 = CpuSecondsOf(srv.Pid());
    Watched w = RunWatched(f);
    cpuPolled.push_back(cpu1 - cpu0);
    cpuWatched.push_back(CpuSecondsOf(srv.Pid()) - cpu1);
    watchedSecs.push_back(w.seconds);
    if (r == 0 || w.bytes < leastBytes) {
      leastBytes = w.bytes;
      leastUpdates = w.updates;
    }
    gaps = gaps || !w.contiguous;
  }
  TrueRuns trueRuns = RunTrue(f, runs);

  srv.CloseStdin();
  auto st = srv.Wait();
  if (!st.ok() || !st->Success()) Die("the server did not end well:\n" + srv.Log());
  size_t dropped = Count(srv.Log(), "dropped update on updatebus");

  double mb = kBytes / 1e6;
  double rssMB = rssKB / 1024.0;
  double rawMed = Median(raw), polledMed = Median(polled), watchedMed = Median(watchedSecs);
  auto row = [](const std::string& what, const std::string& server, const std::string& baseline, double ratio) {
    std::printf("%-66s %11s %11s %7.2f\n", what.c_str(), server.c_str(), baseline.c_str(), ratio);
  };
  auto fmt = [](double v, const char* unit) { return errs::sprintf("%0.2f %s", v, unit); };
  // One value per round, as "0.81 0.84 0.79".
  auto perRound = [](const std::vector<double>& v, const char* format) {
    std::string out;
    for (size_t i = 0; i < v.size(); i++) out += (i ? " " : "") + errs::sprintf(format, v[i]);
    return out;
  };
  std::vector<double> rawRates, ratioPolled, ratioWatched;
  for (size_t i = 0; i < raw.size(); i++) {
    rawRates.push_back(mb / raw[i]);
    ratioPolled.push_back(raw[i] / polled[i]);
    ratioWatched.push_back(raw[i] / watchedSecs[i]);
  }
  std::printf("%-66s %11s %11s %7s\n", "", "server", "baseline", "ratio");
  row("(a) 100 MB command, nobody watching, post to stored done status", fmt(polledMed, "s"), fmt(rawMed, "s"),
      rawMed / polledMed);
  row("(b) same, one client watching until it holds every byte", fmt(watchedMed, "s"), fmt(rawMed, "s"),
      rawMed / watchedMed);
  row("(c) typed `true`, post to done update on the WebSocket, median of " + std::to_string(runs),
      fmt(Median(trueRuns.typed) * 1e3, "ms"), fmt(Median(trueRuns.bash) * 1e3, "ms"),
      Median(trueRuns.typed) / Median(trueRuns.bash));
  row("(d) idle VmRSS, one session, local agent connected", fmt(rssMB, "MB"), fmt(kIdleRssGoalMB, "MB"),
      rssMB / kIdleRssGoalMB);
  std::printf("(a) (b): medians of %d rounds, each after a raw read of the same command in a pseudo-terminal\n"
              "  (%.1f MB/s; ratio = baseline/server); per round (a) %s, (b) %s\n"
              "(c) spawning `bash -c true` before each typed line (ratio = server/baseline); (d) the idle-memory goal "
              "(ratio = server/goal)\n",
              rounds, mb / rawMed, perRound(ratioPolled, "%0.2f").c_str(), perRound(ratioWatched, "%0.2f").c_str());
  std::printf("(a) %.1f MB/s  (b) %.1f MB/s; in every round the watching client received at least %lld of %ld bytes "
              "(%lld updates)%s; %zu updates dropped by the bus\n",
              mb / polledMed, mb / watchedMed, static_cast<long long>(leastBytes), kBytes,
              static_cast<long long>(leastUpdates), gaps ? " (with gaps)" : "", dropped);
  std::printf("per round: the raw read %s MB/s; CPU of the server and its agent (a) %s s, (b) %s s\n",
              perRound(rawRates, "%0.0f").c_str(), perRound(cpuPolled, "%0.2f").c_str(),
              perRound(cpuWatched, "%0.2f").c_str());
  return 0;
}
