// PacketSender: a bounded queue of packets with one writer task, so packet lines from many tasks
// reach one stream whole and in queue order.
#pragma once

#include <functional>
#include <memory>

#include "platform/ctx/chan.h"
#include "platform/ctx/ctx.h"
#include "platform/errs/errs.h"
#include "platform/fd/fd.h"
#include "platform/tsa/thread_annotations.h"
#include "tarnshell/pkg/packet/packet.h"

namespace packet {

inline constexpr size_t PacketSenderQueueSize = 20;

// The error of a send on a closed sender.
extern const errs::Error ErrSenderClosed;  // "cannot send packet, sender write loop is closed"

class PacketSender : public std::enable_shared_from_this<PacketSender> {
 public:
  // Called on a task of its own for each failed write: the sender, the packet, the error.
  using ErrHandlerFn = std::function<void(PacketSender*, PacketPtr, errs::Error)>;

  // Use MakePacketSender.
  PacketSender(fd::Fd fd, ErrHandlerFn errHandler);
  // Closes, then waits for the writer to write what is queued (a peer that stopped reading holds
  // this up: end such a peer first).
  ~PacketSender();
  PacketSender(const PacketSender&) = delete;
  PacketSender& operator=(const PacketSender&) = delete;

  // Queues the packet, waiting while the queue is full; fails once the sender is closed (also
  // when it closes during the wait).
  errs::Error SendPacket(PacketPtr p);
  // As SendPacket, but gives up with the context's error when it ends before there is room.
  errs::Error SendPacketCtx(const ctx::Context& c, PacketPtr p);
  // No packet is accepted afterwards; those already queued are still written. Idempotent.
  void Close() EXCLUDES(lock_);

  bool Done() const EXCLUDES(lock_);
  // The error that stopped the writer task (empty while it runs or after a clean close).
  errs::Error ExitErr() const EXCLUDES(lock_);
  // Closed when the writer task has ended: recv on it returns (nullopt) then.
  ctx::Chan<bool>& DoneCh() { return doneCh_; }
  // Waits until the writer task has ended or the context ends.
  errs::Error WaitDone(const ctx::Context& c);

 private:
  friend std::shared_ptr<PacketSender> MakePacketSender(int fd, ErrHandlerFn errHandler);
  errs::Error checkStatus() const EXCLUDES(lock_);
  void setExitErr(errs::Error err) EXCLUDES(lock_);
  void writeLoop();
  void reportErr(const PacketPtr& p, const errs::Error& err);
  // The most one write takes when several packets are queued.
  static constexpr size_t kMaxBatch = 256 * 1024;

  fd::Fd fd_;
  ErrHandlerFn errHandler_;
  mutable tsa::Mutex lock_;
  bool done_ GUARDED_BY(lock_) = false;
  errs::Error exitErr_ GUARDED_BY(lock_);
  ctx::Chan<PacketPtr> sendCh_{PacketSenderQueueSize};
  ctx::Chan<bool> doneCh_{0};
  ctx::TaskGroup tasks_;  // the writer; declared last, so it ends first
};

// Makes a sender writing to fd and starts its writer task, which the sender owns and joins. The
// sender writes to a duplicate of fd that it closes when its writer task ends; the caller still
// owns and closes fd itself. Packets queued together go out in one write.
std::shared_ptr<PacketSender> MakePacketSender(int fd, PacketSender::ErrHandlerFn errHandler = nullptr);

}  // namespace packet
