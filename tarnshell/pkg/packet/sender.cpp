#include "tarnshell/pkg/packet/sender.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <utility>
#include <vector>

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
  // Without a descriptor or a writer the sender ends at once, with the reason.
  auto endNow = [&s](const errs::Error& why) {
    s->setExitErr(why);
    s->Close();
    s->doneCh_.close();
  };
  if (!ok) {
    endNow(errs::SysError(errs::sprintf("packet sender fd %d", fd), e));
    return s;
  }
  // The sender owns its writer and joins it when it goes, so the writer may use it plainly.
  PacketSender* raw = s.get();
  if (errs::Error e = s->tasks_.Go("PacketSender.writeLoop", [raw] { raw->writeLoop(); })) endNow(e);
  return s;
}

errs::Error PacketSender::checkStatus() const {
  tsa::Lock lk(lock_);
  if (done_) return ErrSenderClosed;
  return {};
}

void PacketSender::setExitErr(errs::Error err) {
  tsa::Lock lk(lock_);
  exitErr_ = std::move(err);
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
  tsa::Lock lk(lock_);
  if (done_) return;
  done_ = true;
  sendCh_.close();
}

bool PacketSender::Done() const {
  tsa::Lock lk(lock_);
  return done_;
}

errs::Error PacketSender::ExitErr() const {
  tsa::Lock lk(lock_);
  return exitErr_;
}

errs::Error PacketSender::WaitDone(const ctx::Context& c) {
  auto r = doneCh_.recv(c);
  if (!r.ok()) return r.error();
  return {};
}

PacketSender::~PacketSender() {
  Close();
  tasks_.Join();
}

namespace {
// Writes all of buf; on failure, how much was written in *done.
errs::Error writeAllFd(int fd, const std::string& buf, size_t* done) {
  size_t off = 0;
  while (off < buf.size()) {
    ssize_t n = ::write(fd, buf.data() + off, buf.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      *done = off;
      return errs::SysError(errs::sprintf("write fd %d", fd), errno);
    }
    off += static_cast<size_t>(n);
  }
  *done = off;
  return {};
}
}  // namespace

void PacketSender::reportErr(const PacketPtr& p, const errs::Error& err) {
  if (!errHandler_) return;
  // On a task of the process, not the writer: a handler may queue packets itself. A sender that
  // is being destroyed has nobody left to tell.
  auto self = weak_from_this().lock();
  if (!self) return;
  auto handler = errHandler_;
  // Go logs its own failure; only this report is lost then.
  (void)ctx::Go("PacketSender.ErrHandler", [self, handler, p, err] { handler(self.get(), p, err); });
}

void PacketSender::writeLoop() {
  const ctx::Context bg;
  std::string batch;
  std::vector<std::pair<PacketPtr, size_t>> inBatch;  // each packet and where its line ends
  bool closed = false;
  while (!closed) {
    auto r = sendCh_.recv(bg);
    if (!r.ok() || !r->has_value()) break;  // closed and drained
    batch.clear();
    inBatch.clear();
    // Whatever else is queued already goes out in the same write, up to a bound; nothing waits
    // to fill a batch.
    std::optional<PacketPtr> next = std::move(**r);
    while (next) {
      PacketPtr p = std::move(*next);
      if (p) p->PrepareSend();
      if (errs::Error e = AppendPacketLine(batch, p.get())) {
        reportErr(p, e);  // skip the packet, keep the stream
      } else {
        inBatch.emplace_back(p, batch.size());
      }
      if (batch.size() >= kMaxBatch) break;
      next = sendCh_.try_recv(&closed);
    }
    if (batch.empty()) continue;
    size_t done = 0;
    errs::Error werr = writeAllFd(fd_.get(), batch, &done);
    if (!werr) continue;
    // The first packet not written whole is the one that failed.
    for (const auto& [p, end] : inBatch) {
      if (end > done) {
        SendError se;
        se.IsWriteError = true;
        se.PacketType = p->GetType();
        se.Err = werr;
        errs::Error err = se.AsError();
        reportErr(p, err);
        setExitErr(err);
        break;
      }
    }
    break;
  }
  Close();
  fd_.reset();
  doneCh_.close();
}

}  // namespace packet
