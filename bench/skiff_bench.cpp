// The agent's speed against what the machine gives without it, in one run on one machine:
//   - output throughput of `head -c 200000000 /dev/zero` run by the agent in a terminal and read
//     through our packet parser, against the same bytes read straight from a pseudo-terminal;
//   - the median round trip of `true` run by the agent, against spawning `bash -c true`.
// Build: cmake -S . -B build/rel -G Ninja -DCMAKE_BUILD_TYPE=Release && cmake --build build/rel --target skiff_bench
// Run:   build/rel/bench/skiff_bench [throughput|roundtrip]   (both by default)
#include <errno.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "bench/benchutil.h"
#include "platform/b64/b64.h"
#include "platform/ctx/ctx.h"
#include "platform/proc/proc.h"
#include "platform/uuid/uuid.h"
#include "tarnshell/pkg/packet/packet.h"
#include "tarnshell/pkg/packet/parser.h"
#include "tarnshell/pkg/shexec/clientproc.h"
#include "tarnshell/pkg/shexec/shexec.h"
#include "tests/fixtures/agentconn.h"

namespace {

using namespace benchutil;
constexpr int kRuns = 50;
constexpr int kThroughputRounds = 3;


struct Agent {
  shexec::ClientProcResult res;
  std::shared_ptr<packet::ShellState> state;

  Agent() {
    auto cmd = shexec::MakeSSHExecCmd(shexec::SSHOpts{}, testfix::SkiffBinary() + " --server");
    auto [cx, cancel] = ctx::WithTimeout(ctx::Context(), std::chrono::seconds(60));
    res = shexec::MakeClientProc(cx, *cmd);
    if (res.Err) Die("agent start: " + res.Err.message());
    state = res.InitPk->State;
  }
  ~Agent() {
    res.Proc->Close();
    res.Proc->Cmd->Wait();
  }

  std::shared_ptr<packet::RunPacketType> makeRun(const std::string& command, bool returnState) {
    return testfix::AgentConn::MakeRun(command, state, returnState);
  }

  // Runs command as the server does (data acknowledged as it arrives) and gives the decoded
  // output bytes it counted.
  long run(const std::shared_ptr<packet::RunPacketType>& pk) {
    auto& cp = *res.Proc;
    auto [cx, cancel] = ctx::WithTimeout(ctx::Context(), std::chrono::seconds(600));
    auto reg = cp.Output->RegisterRpc(pk->ReqId, cx);  // held until the command is done
    if (errs::Error e = cp.Input->SendPacket(pk)) Die(e.message());
    auto ans = cp.Output->WaitForResponse(cx, pk->ReqId);
    if (!ans || ans->GetType() != "cmdstart") Die("no cmdstart: " + packet::AsString(ans));
    long got = 0;
    for (;;) {
      auto r = cp.Output->MainCh().recv(cx);
      if (!r.ok() || !r->has_value()) Die("agent output ended");
      packet::PacketPtr p = **r;
      if (auto d = std::dynamic_pointer_cast<packet::DataPacketType>(p)) {
        auto bytes = b64::Decode(d->Data64);
        if (!bytes.ok()) Die(bytes.error().message());
        got += static_cast<long>(bytes->size());
        auto ack = packet::MakeDataAckPacket();
        ack->CK = d->CK;
        ack->FdNum = d->FdNum;
        ack->AckLen = static_cast<int64_t>(bytes->size());
        cp.Input->SendPacket(ack);
      } else if (auto done = std::dynamic_pointer_cast<packet::CmdDonePacketType>(p)) {
        if (done->CK == pk->CK) return got;
      }
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  std::string only = argc > 1 ? argv[1] : "";
  Agent agent;
  // The two sides of each ratio alternate, so both see the same load on a busy machine.
  if (only != "roundtrip") {
    std::vector<double> raw, viaAgent;
    for (int round = 0; round < kThroughputRounds; round++) {
      raw.push_back(RawPtyThroughput(kOutputBytes));
      auto t0 = Clock::now();
      long got = agent.run(agent.makeRun("head -c " + std::to_string(kOutputBytes) + " /dev/zero", false));
      if (got != kOutputBytes) Die("agent delivered " + std::to_string(got) + " bytes");
      viaAgent.push_back(static_cast<double>(got) / SecondsSince(t0));
    }
    double r = Median(raw), a = Median(viaAgent);
    std::printf("output of head -c %ld /dev/zero (median of %d): agent %.0f MB/s, raw pty %.0f MB/s, ratio %.2f "
                "(target >= 0.90)\n",
                kOutputBytes, kThroughputRounds, a / 1e6, r / 1e6, a / r);
  }
  if (only == "throughput") return 0;

  std::vector<double> bashTimes, plain, withState;
  for (int i = 0; i < kRuns; i++) {
    bashTimes.push_back(BashTrueSeconds());
    for (bool returnState : {false, true}) {
      auto pk = agent.makeRun("true", returnState);
      auto t = Clock::now();
      agent.run(pk);
      (returnState ? withState : plain).push_back(SecondsSince(t));
    }
  }
  double bashMed = Median(bashTimes);
  for (bool returnState : {false, true}) {
    double med = Median(returnState ? withState : plain);
    std::printf("round trip of true%s (median of %d): agent %.2f ms, bash -c true %.2f ms, ratio %.2f (target <= 2.0)\n",
                returnState ? " returning its state" : "", kRuns, med * 1e3, bashMed * 1e3, med / bashMed);
  }
  return 0;
}
