#include "tarnshell/cmd/skiff/output.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include "platform/log/log.h"

namespace skiff {

PacketOutput::PacketOutput(int fd) {
  st_->fd.reset(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
  if (!st_->fd) {
    tlog::Printf("[error] skiff output fd %d: %s\n", fd, std::generic_category().message(errno));
    st_->ch.close();
    return;
  }
  writer_ = std::thread([st = st_] { ctx::RunGuarded("skiff output", [&] { writeLoop(*st); }); });
}

PacketOutput::~PacketOutput() {
  Close();
  Join();
}

errs::Error PacketOutput::Send(const ctx::Context& c, packet::PacketPtr p) {
  errs::Error e = st_->ch.send(c, std::move(p));
  if (errs::is(e, ctx::ErrChanClosed)) return errs::New("packet output is closed");
  return e;
}

void PacketOutput::Close() { st_->ch.close(); }

void PacketOutput::Join() {
  if (writer_.joinable()) writer_.join();
}

void PacketOutput::writeLoop(State& st) {
  const ctx::Context bg;
  std::string buf;
  auto add = [&](const packet::PacketPtr& p) {
    auto line = packet::MarshalPacket(p);
    if (!line.ok()) {
      // One packet that cannot be written is skipped; the stream stays good.
      tlog::Printf("[error] skiff cannot write packet %s: %v\n", packet::AsString(p), line.error());
      return;
    }
    buf += *line;
  };
  for (;;) {
    auto r = st.ch.recv(bg);
    if (!r.ok() || !r->has_value()) return;  // closed and drained
    buf.clear();
    add(**r);
    while (buf.size() < OutputWriteSize) {
      auto more = st.ch.try_recv();
      if (!more) break;
      add(*more);
    }
    if (proc::WriteAll(st.fd.get(), buf)) {
      // The server is gone: nothing more can reach it, and senders must not wait for room.
      st.ch.close();
      while (st.ch.try_recv()) {
      }
      return;
    }
  }
}

}  // namespace skiff
