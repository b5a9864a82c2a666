// The agent's speed against what the machine gives without it, in one run on one machine:
//   - output throughput of `head -c 200000000 /dev/zero` run by the agent in a terminal and read
//     through our packet parser, against the same bytes read straight from a pseudo-terminal;
//   - the median round trip of `true` run by the agent, against spawning `bash -c true`.
// Build: cmake -S . -B build/rel -G Ninja -DCMAKE_BUILD_TYPE=Release && cmake --build build/rel --target skiff_bench
// Run:   build/rel/bench/skiff_bench [throughput|roundtrip]   (both by default)
//        SKIFF_BENCH_AGENT=/path/to/skiff measures that agent binary instead of the tree's.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "bench/benchutil.h"
#include "platform/b64/b64.h"
#include "platform/ctx/ctx.h"
#include "platform/proc/proc.h"
#include "platform/shquote/shquote.h"
#include "platform/uuid/uuid.h"
#include "tarnshell/pkg/packet/packet.h"
#include "tarnshell/pkg/packet/parser.h"
#include "tarnshell/pkg/packet/sender.h"
#include "tarnshell/pkg/shexec/clientproc.h"
#include "tarnshell/pkg/shexec/shexec.h"
#include "tests/fixtures/agentconn.h"

namespace {

using namespace benchutil;
constexpr int kRuns = 50;
constexpr int kThroughputRounds = 5;


struct Agent {
  shexec::ClientProcResult res;
  std::shared_ptr<packet::ShellState> state;

  Agent() {
    // SKIFF_BENCH_AGENT names another agent binary to measure, an older build say.
    const char* other = std::getenv("SKIFF_BENCH_AGENT");
    std::string binary = other && *other ? other : testfix::SkiffBinary();
    auto cmd = shexec::MakeSSHExecCmd(shexec::SSHOpts{}, shquote::Quote(binary) + " --server");
    auto [cx, cancel] = ctx::WithTimeout(ctx::Context(), std::chrono::seconds(60));
    res = shexec::MakeClientProc(cx, *cmd);
    if (res.Err) Die("agent start: " + res.Err.message());
    state = res.InitPk->State;
  }
  ~Agent() {
    res.Proc->Close();
    (void)res.Proc->Cmd->Wait();  // its exit status does not matter here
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
        (void)cp.Input->SendPacket(ack);  // a closed input ends the run below anyway
      } else if (auto done = std::dynamic_pointer_cast<packet::CmdDonePacketType>(p)) {
        if (done->CK == pk->CK) return got;
      }
    }
  }
};

// Bytes per second of the same output through a bare relay, the least any agent must do with it:
// one thread reads the terminal as the agent does (what is ready, up to 64 KiB at once) and hands
// each piece to a second thread, which Base64-encodes it and writes it into a pipe read by another
// process. No framing and no packet reader: what this loses against the raw figure, the machine
// takes from any agent that passes terminal output on encoded.
double RelayPtyThroughput(long bytes) {
  auto pipe = proc::Pipe();
  if (!pipe.ok()) Die(pipe.error().message());
  (void)::fcntl(pipe->second.get(), F_SETPIPE_SZ, 1 << 20);  // as the agent's output
  proc::Cmd cat("cat", {"cat"});
  cat.Stdin = pipe->first.get();
  if (errs::Error e = cat.Start()) Die(e.message());
  pipe->first.reset();

  // The same hand-over as the agent's terminal reader to its packet writer.
  ctx::Chan<std::string> pieces(packet::PacketSenderQueueSize);
  std::thread encoder([&pieces, out = pipe->second.get()] {
    const ctx::Context bg;
    for (;;) {
      auto piece = pieces.recv(bg);
      if (!piece.ok() || !piece->has_value()) return;
      if (errs::Error e = proc::WriteAll(out, b64::Encode(**piece))) Die(e.message());
    }
  });

  benchutil::HeadOnPty head(bytes);
  int master = head.master.get();
  (void)::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK);
  std::string buf(65536, '\0');
  long got = 0;
  for (bool open = true; open;) {
    struct pollfd pf = {master, POLLIN, 0};
    if (::poll(&pf, 1, -1) < 0 && errno != EINTR) Die("poll: " + errs::SysText(errno));
    size_t n = 0;
    for (;;) {
      ssize_t r = ::read(master, buf.data() + n, buf.size() - n);
      if (r > 0 && (n += static_cast<size_t>(r)) < buf.size()) continue;
      if (r < 0 && errno == EINTR) continue;
      if (r == 0 || (r < 0 && errno != EAGAIN)) open = false;  // EIO once head has gone and the terminal is empty
      break;
    }
    if (n == 0) continue;
    got += static_cast<long>(n);
    if (errs::Error e = pieces.send(ctx::Context(), std::string(buf.data(), n))) Die(e.message());
  }
  pieces.close();
  encoder.join();
  double s = SecondsSince(head.started);
  pipe->second.reset();
  (void)head.cmd.Wait();
  (void)cat.Wait();
  if (got != bytes) Die("relay read " + std::to_string(got) + " bytes");
  return static_cast<double>(got) / s;
}

}  // namespace

int main(int argc, char** argv) {
  std::string only = argc > 1 ? argv[1] : "";
  Agent agent;
  // The two sides of each ratio alternate, so both see the same load on a busy machine.
  if (only != "roundtrip") {
    std::vector<double> raw, viaAgent, relay;
    for (int round = 0; round < kThroughputRounds; round++) {
      raw.push_back(RawPtyThroughput(kOutputBytes));
      relay.push_back(RelayPtyThroughput(kOutputBytes));
      auto t0 = Clock::now();
      long got = agent.run(agent.makeRun("head -c " + std::to_string(kOutputBytes) + " /dev/zero", false));
      if (got != kOutputBytes) Die("agent delivered " + std::to_string(got) + " bytes");
      viaAgent.push_back(static_cast<double>(got) / SecondsSince(t0));
    }
    double r = Median(raw), a = Median(viaAgent), b = Median(relay);
    std::printf("output of head -c %ld /dev/zero (median of %d): agent %.0f MB/s, raw pty %.0f MB/s, ratio %.2f "
                "(target >= 0.90); a bare relay %.0f MB/s, ratio %.2f\n",
                kOutputBytes, kThroughputRounds, a / 1e6, r / 1e6, a / r, b / 1e6, b / r);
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
