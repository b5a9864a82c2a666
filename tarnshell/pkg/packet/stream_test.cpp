#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <thread>

#include "tarnshell/pkg/packet/parser.h"
#include "tarnshell/pkg/packet/sender.h"

namespace {

using namespace packet;

struct Pipe {
  int r = -1, w = -1;
  Pipe() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) abort();
    r = fds[0];
    w = fds[1];
  }
  ~Pipe() {
    closeR();
    closeW();
  }
  void closeR() {
    if (r >= 0) close(r);
    r = -1;
  }
  void closeW() {
    if (w >= 0) close(w);
    w = -1;
  }
};

// Every packet until the main queue closes.
std::vector<PacketPtr> drain(const std::shared_ptr<PacketParser>& p) {
  std::vector<PacketPtr> out;
  auto [c, cancel] = ctx::WithTimeout(ctx::Context(), std::chrono::seconds(60));
  while (true) {
    auto r = p->MainCh().recv(c);
    if (!r.ok()) {
      ADD_FAILURE() << "timed out draining: " << r.error().message();
      break;
    }
    if (!r->has_value()) break;
    out.push_back(**r);
  }
  cancel();
  return out;
}

TEST(PacketStream, SenderToParserSmoke) {
  std::signal(SIGPIPE, SIG_IGN);
  Pipe pp;
  auto parser = MakePacketParser(pp.r, false);
  auto sender = MakePacketSender(pp.w);
  auto d = MakeDataPacket();
  d->FdNum = 1;
  ASSERT_FALSE(sender->SendPacket(d));
  ASSERT_FALSE(sender->SendPacket(std::make_shared<PingPacketType>()));
  ASSERT_FALSE(sender->SendPacket(MakeRawPacket("x")));
  sender->Close();
  ASSERT_FALSE(sender->WaitDone(ctx::Context()));
  pp.closeW();
  auto got = drain(parser);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(AsString(got[0]), "data[fd=1, len=0]");
  EXPECT_EQ(AsString(got[1]), "raw[x]");
}

}  // namespace
