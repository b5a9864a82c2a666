// The agent's speed against what the machine gives without it, in one run on one machine:
//   - output throughput of `head -c 200000000 /dev/zero` run by the agent in a terminal and read
//     through our packet parser, acknowledged as the server does, against the same bytes read
//     straight from a pseudo-terminal; and, to tell where the difference goes, through a bare
//     relay, through the agent into a reader that throws its bytes away, and through the agent
//     into our packet parser without acknowledgements;
//   - the median round trip of `true` run by the agent, against spawning `bash -c true`.
// Build: cmake -S . -B build/rel -G Ninja -DCMAKE_BUILD_TYPE=Release && cmake --build build/rel --target skiff_bench
// Run:   build/rel/bench/skiff_bench [throughput|roundtrip] [ROUNDS]   (both by default; 5 rounds)
//        SKIFF_BENCH_AGENT=/path/to/skiff measures that agent binary instead of the tree's.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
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

// SKIFF_BENCH_AGENT names another agent binary to measure, an older build say.
std::string AgentBinary() {
  const char* other = std::getenv("SKIFF_BENCH_AGENT");
  return other && *other ? other : testfix::SkiffBinary();
}


struct Agent {
  shexec::ClientProcResult res;
  std::shared_ptr<packet::ShellState> state;

  // Whether output is acknowledged as the server does it.
  bool ack = true;

  Agent() {
    auto cmd = shexec::MakeSSHExecCmd(shexec::SSHOpts{}, shquote::Quote(AgentBinary()) + " --server");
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

  // Runs command as the server does (data acknowledged as it arrives, unless ack is off) and
  // gives the decoded output bytes it counted.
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
        if (!this->ack) continue;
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
  // Their exit statuses do not matter here; the waits only reap them.
  (void)head.cmd.Wait();
  (void)cat.Wait();
  if (got != bytes) Die("relay read " + std::to_string(got) + " bytes");
  return static_cast<double>(got) / s;
}

// Bytes per second of the agent running pk's command when whatever it writes is read and thrown
// away, as `cat` would: no packet reader, no acknowledgements, a fresh agent of its own. The
// command's output must be kOutputBytes long.
double AgentIntoDiscard(const std::shared_ptr<packet::RunPacketType>& pk) {
  std::string binary = AgentBinary();
  proc::Cmd agent(binary, {binary, "--server"});
  auto in = agent.StdinPipe();
  if (!in.ok()) Die(in.error().message());
  auto out = agent.StdoutPipe();
  if (!out.ok()) Die(out.error().message());
  if (errs::Error e = agent.Start()) Die(e.message());
  std::string buf(1 << 20, '\0');
  // Reads until what was read ends with a line holding marker (kept in a short tail, so a marker
  // split between two reads is still seen); the bytes read.
  auto readUntil = [&](std::string_view marker, bool lineEnd) {
    std::string tail;
    long total = 0;
    for (;;) {
      ssize_t n = ::read(out->get(), buf.data(), buf.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) Die("the agent's output ended");
      total += n;
      tail.append(buf.data(), static_cast<size_t>(n));
      size_t at = tail.find(marker);
      if (at != std::string::npos && (!lineEnd || tail.find('\n', at) != std::string::npos)) return total;
      if (tail.size() > 64) tail.erase(0, tail.size() - 64);
    }
  };
  readUntil("\"init\"", true);
  std::string line;
  if (errs::Error e = packet::AppendPacketLine(line, pk.get())) Die(e.message());
  auto t0 = Clock::now();
  if (errs::Error e = proc::WriteAll(in->get(), line)) Die(e.message());
  // Base64 never holds a quote, so only the done packet's type matches.
  long total = readUntil("\"cmddone\"", false);
  double s = SecondsSince(t0);
  in->reset();  // the agent ends with its input
  (void)agent.Wait();  // its exit status does not matter here
  if (total < kOutputBytes / 3 * 4) Die("the agent wrote only " + std::to_string(total) + " bytes");
  return static_cast<double>(kOutputBytes) / s;
}

}  // namespace

int main(int argc, char** argv) {
  IdlePollRequest idlePoll;  // held until the end
  std::string only = argc > 1 ? argv[1] : "";
  int rounds = argc > 2 ? std::atoi(argv[2]) : kThroughputRounds;
  if (rounds < 1) Die("ROUNDS must be a positive number");
  Agent agent;
  // Every figure of a round runs between the others, so all see the same load on a busy machine;
  // each round's ratios are printed, and medians at the end.
  if (only != "roundtrip") {
    Agent unacked;
    unacked.ack = false;
    const std::string head = "head -c " + std::to_string(kOutputBytes) + " /dev/zero";
    std::vector<double> raw, viaAgent, relay, discard, noAck;
    auto timed = [&](Agent& which) {
      auto t0 = Clock::now();
      long got = which.run(which.makeRun(head, false));
      if (got != kOutputBytes) Die("agent delivered " + std::to_string(got) + " bytes");
      return static_cast<double>(got) / SecondsSince(t0);
    };
    for (int round = 0; round < rounds; round++) {
      raw.push_back(RawPtyThroughput(kOutputBytes));
      relay.push_back(RelayPtyThroughput(kOutputBytes));
      discard.push_back(AgentIntoDiscard(agent.makeRun(head, false)));
      noAck.push_back(timed(unacked));
      viaAgent.push_back(timed(agent));
      double r = raw.back();
      std::printf("round %d: raw %.0f MB/s; relay %.2f, agent into discard %.2f, unacknowledged %.2f, agent %.2f\n",
                  round + 1, r / 1e6, relay.back() / r, discard.back() / r, noAck.back() / r, viaAgent.back() / r);
      std::fflush(stdout);
    }
    double r = Median(raw), a = Median(viaAgent), b = Median(relay);
    std::printf("output of head -c %ld /dev/zero (median of %d): agent %.0f MB/s, raw pty %.0f MB/s, ratio %.2f "
                "(target >= 0.90); a bare relay %.0f MB/s, ratio %.2f; the agent into discard %.2f, "
                "unacknowledged %.2f\n",
                kOutputBytes, rounds, a / 1e6, r / 1e6, a / r, b / 1e6, b / r, Median(discard) / r, Median(noAck) / r);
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
