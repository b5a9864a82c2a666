// The server side of a command's output road, against what the machine gives without it, in one
// run on one machine:
//   - one command on the local remote writing 200 MB (`head -c 200000000 /dev/zero`): from the
//     agent through the packet loop into the command's output file, with every output update
//     published to a client watching the screen, until its "cmddone" is recorded; against the
//     same bytes read raw from a pseudo-terminal;
//   - the median time from RunCommand of `true` until its "cmddone" is recorded, against
//     spawning `bash -c true`.
// Build: cmake -S . -B build/rel -G Ninja -DCMAKE_BUILD_TYPE=Release && cmake --build build/rel --target remote_bench
// Run:   build/rel/bench/remote_bench
#include <errno.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "bench/benchutil.h"
#include "platform/ctx/ctx.h"
#include "platform/proc/proc.h"
#include "platform/uuid/uuid.h"
#include "tarnsrv/pkg/remote/remote.h"
#include "tarnsrv/pkg/sstore/updatebus.h"
#include "tests/fixtures/buswatch.h"
#include "tests/fixtures/remoteconn.h"
#include "tests/fixtures/runpacket.h"

namespace {

using namespace benchutil;
constexpr int kRuns = 30;


// A client watching the screen: takes every update as the front end's forwarder would, counts
// the output bytes and notes each command that is recorded done.
class Watcher {
 public:
  explicit Watcher(const std::string& screenId) : client_(screenId, [this](const sstore::UpdatePtr& u) { take(u); }) {}
  void waitDone(const std::string& lineId) {
    std::unique_lock<std::mutex> lk(m_);
    if (!cv_.wait_for(lk, std::chrono::minutes(10),
                      [&] { return std::find(done_.begin(), done_.end(), lineId) != done_.end(); }))
      Die("command " + lineId + " did not finish");
  }
  int64_t ptyBytes() {
    std::lock_guard<std::mutex> lk(m_);
    return ptyBytes_;
  }

 private:
  void take(const sstore::UpdatePtr& u) {
    std::lock_guard<std::mutex> lk(m_);
    if (auto p = std::dynamic_pointer_cast<sstore::PtyDataUpdate>(u)) ptyBytes_ += p->PtyDataLen;
    if (auto m = std::dynamic_pointer_cast<sstore::ModelUpdate>(u); m && m->Cmd && m->Cmd->DoneTs > 0) {
      done_.push_back(m->Cmd->LineId);
      cv_.notify_all();
    }
  }

  std::mutex m_;
  std::condition_variable cv_;
  std::vector<std::string> done_;
  int64_t ptyBytes_ = 0;
  testfix::BusClient client_;  // last: its task ends before the fields it fills go
};

struct Bench {
  remote::SkiffProcPtr p;
  testfix::SessionScreen ss;
  int64_t lineNum = 0;

  // RunCommand, the line stored as command processing stores it, the release; gives the line id.
  std::string run(const std::string& cmd) {
    auto pk = testfix::PtyRunPacket(ss.ScreenId, cmd, remote::DefaultMaxPtySize);
    auto [c, cancel] = ctx::WithTimeout(ctx::Context(), std::chrono::seconds(60));
    auto r = remote::RunCommand(c, ss.SessionId, ss.ScreenId, {"", p->GetRemoteId(), ""}, pk);
    if (!r.ok()) Die(r.error().message());
    if (auto err = testfix::StoreCmdLine(*r->Cmd, ++lineNum)) Die(err.message());
    r->Release();
    return r->Cmd->LineId;
  }
};

}  // namespace

int main() {
  ctx::ProcessOwner owner;
  double raw = RawPtyThroughput(kOutputBytes);
  double road;
  double tTrue, tBash;
  {
    std::unique_ptr<testfix::TempHome> home;
    remote::SkiffProcPtr p;
    std::unique_ptr<testfix::LocalAgent> agent;
    auto ss = testfix::SetUpAgentSession(home, p, agent, "bench");
    if (!ss.ok()) Die(ss.error().message());
    Bench b{p, *ss};
    Watcher w(ss->ScreenId);

    auto t0 = Clock::now();
    std::string line = b.run("head -c " + std::to_string(kOutputBytes) + " /dev/zero");
    w.waitDone(line);
    double s = SecondsSince(t0);
    if (w.ptyBytes() != kOutputBytes) Die("published " + std::to_string(w.ptyBytes()) + " output bytes");
    road = kOutputBytes / s;

    std::vector<double> runs;
    for (int i = 0; i < kRuns; i++) {
      auto t1 = Clock::now();
      w.waitDone(b.run("true"));
      runs.push_back(SecondsSince(t1));
    }
    tTrue = Median(runs);
    testfix::TearDownLocalAgent(home, agent);
  }
  std::vector<double> spawns;
  for (int i = 0; i < kRuns; i++) spawns.push_back(BashTrueSeconds());
  tBash = Median(spawns);

  std::printf("output road, 200 MB through agent -> output file with updates: %8.1f MB/s\n", road / 1e6);
  std::printf("raw pseudo-terminal read of the same bytes:                     %8.1f MB/s\n", raw / 1e6);
  std::printf("ratio (target >= 0.8):                                          %8.2f\n", road / raw);
  std::printf("RunCommand `true` to cmddone recorded, median of %d:             %8.2f ms\n", kRuns, tTrue * 1e3);
  std::printf("bash -c true, median of %d:                                      %8.2f ms\n", kRuns, tBash * 1e3);
  return 0;
}
