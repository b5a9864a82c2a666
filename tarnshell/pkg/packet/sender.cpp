#include "tarnshell/pkg/packet/sender.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

namespace packet {

const errs::Error ErrSenderClosed("cannot send packet, sender write loop is closed");

PacketSender::PacketSender(fd::Fd fd, ErrHandlerFn errHandler) : fd_(std::move(fd)), errHandler_(std::move(errHandler)) {}

std::shared_ptr<PacketSender> MakePacketSender(int fd, PacketSender::ErrHandlerFn errHandler) {
  // The writer keeps a descriptor of its own: the owner may close the stream while packets are
  // still queued, and a reused descriptor number must never receive them.
  fd::Fd own(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
  int e = errno;
  bool ok = bool(own);
  auto s = std::make_shared<PacketSender>(std::move(own), std::move(errHandler));
  if (!ok) {
    s->exitErr_ = errs::SysError(errs::sprintf("packet sender fd %d", fd), e);
    s->Close();
    s->doneCh_.close();
    return s;
  }
  ctx::Go("PacketSender.writeLoop", [s] { s->writeLoop(); });
  return s;
}

errs::Error PacketSender::checkStatus() const {
  std::lock_guard<std::mutex> lk(lock_);
  if (done_) return ErrSenderClosed;
  return {};
}

errs::Error PacketSender::SendPacket(PacketPtr p) { return SendPacketCtx(ctx::Context::Background(), std::move(p)); }

errs::Error PacketSender::SendPacketCtx(const ctx::Context& c, PacketPtr p) {
  if (auto e = checkStatus()) return e;
  // The queue itself makes "not closed" and "placed" one step: a send on a closed queue, or one
  // waiting for room when it closes, fails without placing the packet.
  errs::Error e = sendCh_.send(c, std::move(p));
  if (errs::is(e, ctx::ErrChanClosed)) return ErrSenderClosed;
  return e;
}

void PacketSender::Close() {
  std::lock_guard<std::mutex> lk(lock_);
  if (done_) return;
  done_ = true;
  sendCh_.close();
}

bool PacketSender::Done() const {
  std::lock_guard<std::mutex> lk(lock_);
  return done_;
}

errs::Error PacketSender::ExitErr() const {
  std::lock_guard<std::mutex> lk(lock_);
  return exitErr_;
}

errs::Error PacketSender::WaitDone(const ctx::Context& c) {
  auto r = doneCh_.recv(c);
  if (!r.ok()) return r.error();
  return {};
}

void PacketSender::writeLoop() {
  const ctx::Context bg;
  while (true) {
    auto r = sendCh_.recv(bg);
    if (!r.ok() || !r->has_value()) break;  // closed and drained
    PacketPtr p = std::move(**r);
    SendError detail;
    errs::Error err = packet::SendPacket(fd_.get(), p, &detail);
    if (!err) continue;
    if (errHandler_) {
      auto self = shared_from_this();
      auto handler = errHandler_;
      ctx::Go("PacketSender.ErrHandler", [self, handler, p, err] { handler(self.get(), p, err); });
    }
    if (detail.IsMarshalError) continue;  // skip the packet, keep the stream
    {
      std::lock_guard<std::mutex> lk(lock_);
      exitErr_ = err;
    }
    break;
  }
  Close();
  fd_.reset();
  doneCh_.close();
}

}  // namespace packet
