// The agent's packet output: a bounded queue of packets and one writer thread that owns the
// output stream. The writer takes whatever is queued when it wakes and writes it in one call, so
// a burst of output costs few system calls while a lone packet still goes out at once.
#pragma once

#include <memory>
#include <string>
#include <thread>

#include "platform/ctx/chan.h"
#include "platform/ctx/ctx.h"
#include "platform/errs/errs.h"
#include "platform/proc/proc.h"
#include "tarnshell/pkg/packet/packet.h"

namespace skiff {

// Packets queued for the writer at most; a sender waits for room beyond that.
inline constexpr size_t OutputQueueSize = 32;
// Bytes of packet lines gathered into one write at most.
inline constexpr size_t OutputWriteSize = 256u << 10;

class PacketOutput {
 public:
  // Writes to its own duplicate of fd (the caller keeps fd) and starts the writer.
  explicit PacketOutput(int fd);
  // Closes and joins the writer.
  ~PacketOutput();
  PacketOutput(const PacketOutput&) = delete;
  PacketOutput& operator=(const PacketOutput&) = delete;

  // Queues p, waiting for room while c runs. Fails once the output is closed or broken.
  errs::Error Send(const ctx::Context& c, packet::PacketPtr p);
  // No packet is accepted afterwards; those queued are still written.
  void Close();
  // Waits for the writer to end: after Close, once everything queued is written (or the
  // stream broke).
  void Join();

 private:
  // What the writer uses, held by the writer too.
  struct State {
    proc::Fd fd;
    ctx::Chan<packet::PacketPtr> ch{OutputQueueSize};
  };
  static void writeLoop(State& st);

  std::shared_ptr<State> st_ = std::make_shared<State>();
  std::thread writer_;
};

}  // namespace skiff
