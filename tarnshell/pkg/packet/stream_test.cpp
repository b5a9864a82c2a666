// The sender and the parser over real pipes.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <mutex>
#include <random>
#include <thread>

#include "platform/b64/b64.h"
#include "platform/log/log.h"
#include "tarnshell/pkg/packet/parser.h"
#include "tarnshell/pkg/packet/sender.h"
#include "tests/support/poll.h"
#include "tests/support/threads.h"

namespace {

using namespace packet;
using namespace std::chrono_literals;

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

class PacketStream : public ::testing::Test {
 protected:
  void SetUp() override { std::signal(SIGPIPE, SIG_IGN); }
};

void writeAll(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = write(fd, s.data(), s.size());
    if (n < 0 && errno == EINTR) continue;
    ASSERT_GT(n, 0) << errs::SysText(errno);
    s.remove_prefix(static_cast<size_t>(n));
  }
}

// Whether a request's response queue is full: the reader then waits for room with the next one.
bool queueFull(const RpcResponseIter& reg) {
  auto q = reg.Queue();
  return q && q->size() == q->capacity();
}

std::string lineOf(const PacketPtr& p) {
  auto r = MarshalPacket(p);
  EXPECT_TRUE(r.ok());
  return r.ok() ? *r : std::string();
}

// A generous limit for waits that only a fault makes long.
ctx::Context longCtx() { return ctx::WithTimeout(ctx::Context(), 120s).first; }

// The next packet on the main queue; nullptr once it has closed.
PacketPtr next(const std::shared_ptr<PacketParser>& p) {
  auto r = p->MainCh().recv(longCtx());
  if (!r.ok()) {
    ADD_FAILURE() << "main queue: " << r.error().message();
    return nullptr;
  }
  return r->has_value() ? **r : nullptr;
}

// Every packet until the main queue closes.
std::vector<PacketPtr> drain(const std::shared_ptr<PacketParser>& p) {
  std::vector<PacketPtr> out;
  while (PacketPtr pk = next(p)) out.push_back(pk);
  return out;
}

std::vector<std::string> texts(const std::vector<PacketPtr>& ps) {
  std::vector<std::string> out;
  for (const auto& p : ps) out.push_back(AsString(p));
  return out;
}

std::shared_ptr<DataPacketType> dataPk(int64_t fd, std::string data64 = "") {
  auto d = MakeDataPacket();
  d->FdNum = fd;
  d->Data64 = std::move(data64);
  return d;
}

// ---------------------------------------------------------------- the line reader

TEST_F(PacketStream, LineRules) {
  const std::string ping = R"({"type":"ping"})";  // 15 bytes
  const std::string data = R"({"type":"data","ck":"","fdnum":7,"data64":""})";
  const std::string dlen = std::to_string(data.size());
  const std::string lines[] = {
      "",                                                                   // skipped
      "##N" + std::string(R"({"type":"init","version":"v0.3.0"})"),         // init
      "##15" + ping,                                                        // dropped
      "##16" + ping,                                                        // raw: wrong length
      "##1x5" + ping,                                                       // raw: bad length text
      "##" + ping,                                                          // raw: no length
      "##21" + std::string(R"({"type":"nosuchtype"})"),                     // raw: unregistered type
      "##+" + dlen + data,                                                  // data, + sign
      "##00" + dlen + data,                                                 // data, leading zeros
      "##N{not json",                                                       // raw: not JSON
      "plain text\r",                                                       // raw, \r kept
      "## no brace",                                                        // raw
  };
  Pipe pp;
  auto parser = MakePacketParser(pp.r, false);
  std::string all;
  for (const auto& l : lines) all += l + "\n";
  all += "partial line without newline";
  writeAll(pp.w, all);
  pp.closeW();
  auto got = drain(parser);
  std::vector<std::string> want = {
      "init[]",
      "raw[##16" + ping + "]",
      "raw[##1x5" + ping + "]",
      "raw[##" + ping + "]",
      R"(raw[##21{"type":"nosuchtype"}])",
      "data[fd=7, len=0]",
      "data[fd=7, len=0]",
      "raw[##N{not json]",
      "raw[plain text\r]",
      "raw[## no brace]",
  };
  EXPECT_EQ(texts(got), want);
  auto init = std::dynamic_pointer_cast<InitPacketType>(got[0]);
  ASSERT_NE(init, nullptr);
  EXPECT_EQ(init->Version, "v0.3.0");
  EXPECT_FALSE(parser->GetErr());
}

// Types a reader has no use for are read and dropped; everything else still comes, in order, and
// a line that only claims such a type is not dropped with them.
TEST_F(PacketStream, DroppedTypesAreReadButNotDelivered) {
  Pipe pp;
  PacketParserOpts opts;
  opts.DropTypes = {"dataack"};
  auto parser = MakePacketParser(pp.r, false, opts);
  auto ack = MakeDataAckPacket();
  ack->FdNum = 1;
  ack->AckLen = 4096;
  writeAll(pp.w, lineOf(ack) + lineOf(dataPk(1)) + lineOf(ack) + "##N{\"type\":\"dataack\"\n" + lineOf(dataPk(2)));
  pp.closeW();
  EXPECT_EQ(texts(drain(parser)),
            (std::vector<std::string>{"data[fd=1, len=0]", R"(raw[##N{"type":"dataack"])", "data[fd=2, len=0]"}));
  EXPECT_FALSE(parser->GetErr());
}

TEST_F(PacketStream, IsPacketLine) {
  size_t at = 0;
  EXPECT_TRUE(IsPacketLine("##2{}", &at));
  EXPECT_EQ(at, 3u);
  EXPECT_TRUE(IsPacketLine("##N{", &at));
  EXPECT_FALSE(IsPacketLine("##-2{}", &at));
  EXPECT_FALSE(IsPacketLine("##99999999999999999999{}", &at));
  EXPECT_FALSE(IsPacketLine("##+{}", &at));
  EXPECT_FALSE(IsPacketLine("#2{}", &at));
  // the length counts everything from the brace, a carriage return included
  EXPECT_TRUE(IsPacketLine("##3{}\r", &at));
}

TEST_F(PacketStream, LongLinesAreReadWhole) {
  Pipe pp;
  auto parser = MakePacketParser(pp.r, false);
  std::string big(100000, 'x');
  auto d = dataPk(1, std::string(200000, 'A'));
  std::thread w([&] {
    writeAll(pp.w, big + "\n");
    writeAll(pp.w, lineOf(d));
    pp.closeW();
  });
  auto got = drain(parser);
  w.join();
  ASSERT_EQ(got.size(), 2u);
  auto raw = std::dynamic_pointer_cast<RawPacketType>(got[0]);
  ASSERT_NE(raw, nullptr);
  EXPECT_EQ(raw->Data, big);
  auto data = std::dynamic_pointer_cast<DataPacketType>(got[1]);
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(data->Data64.size(), 200000u);
}

TEST_F(PacketStream, OverlongLineIsDiscardedAndReadingGoesOn) {
  std::mutex mu;
  std::vector<std::string> logged;
  tlog::SetSink([&](const std::string& l) {
    std::lock_guard<std::mutex> lk(mu);
    logged.push_back(l);
  });
  Pipe pp;
  PacketParserOpts opts;
  opts.MaxLineSize = 1000;
  auto parser = MakePacketParser(pp.r, false, opts);
  std::thread w([&] {
    writeAll(pp.w, std::string(999, 'a') + "\n");   // within the bound
    writeAll(pp.w, "##N" + std::string(5000, 'b'));  // over it, in two writes
    writeAll(pp.w, std::string(3000, 'c') + "\nafter\n");
    writeAll(pp.w, lineOf(dataPk(3)));
    pp.closeW();
  });
  auto got = drain(parser);
  w.join();
  tlog::SetSink(nullptr);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(std::dynamic_pointer_cast<RawPacketType>(got[0])->Data.size(), 999u);
  EXPECT_EQ(AsString(got[1]), "raw[after]");
  EXPECT_EQ(AsString(got[2]), "data[fd=3, len=0]");
  std::lock_guard<std::mutex> lk(mu);
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_NE(logged[0].find("[error] packet reader: discarded a line of 8003 bytes"), std::string::npos) << logged[0];
}

// A peer that writes slowly, in odd chunk sizes, and closes in the middle of a line.
TEST_F(PacketStream, SlowPeerOddChunksClosesMidLine) {
  Pipe pp;
  auto parser = MakePacketParser(pp.r, false);
  std::string stream;
  const int kPackets = 300;
  for (int i = 0; i < kPackets; i++) {
    if (i % 10 == 3) {
      stream += "noise line " + std::to_string(i) + "\n";
    } else {
      stream += lineOf(dataPk(i, std::string(static_cast<size_t>(i % 7) * 4, 'Q')));
    }
  }
  stream += lineOf(dataPk(9999)).substr(0, 20);  // cut short
  std::thread w([&] {
    std::mt19937 rng(7);
    size_t off = 0;
    const size_t sizes[] = {1, 2, 3, 5, 7, 13, 31, 4093, 4096, 4097, 9000};
    int k = 0;
    while (off < stream.size()) {
      size_t n = std::min(sizes[rng() % std::size(sizes)], stream.size() - off);
      writeAll(pp.w, std::string_view(stream).substr(off, n));
      off += n;
      if (++k % 25 == 0) std::this_thread::sleep_for(1ms);
    }
    pp.closeW();
  });
  auto got = drain(parser);
  w.join();
  ASSERT_EQ(got.size(), static_cast<size_t>(kPackets));
  for (int i = 0; i < kPackets; i++) {
    if (i % 10 == 3) {
      EXPECT_EQ(AsString(got[i]), "raw[noise line " + std::to_string(i) + "]");
    } else {
      auto d = std::dynamic_pointer_cast<DataPacketType>(got[i]);
      ASSERT_NE(d, nullptr) << i;
      EXPECT_EQ(d->FdNum, i);
      EXPECT_EQ(d->Data64.size(), static_cast<size_t>(i % 7) * 4);
    }
  }
  EXPECT_FALSE(parser->GetErr());
}

TEST_F(PacketStream, ReadErrorIsRecordedAndQueueCloses) {
  int dir = open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dir, 0);
  auto parser = MakePacketParser(dir, true);
  EXPECT_TRUE(drain(parser).empty());
  errs::Error e = parser->GetErr();
  ASSERT_TRUE(e);
  EXPECT_NE(e.message().find("read fd"), std::string::npos) << e.message();
  parser->SetErr(errs::New("later"));
  EXPECT_TRUE(parser->GetErr().same(e));
  close(dir);
}

TEST_F(PacketStream, NonAsciiRoundTripThroughPacketLine) {
  Pipe pp;
  auto parser = MakePacketParser(pp.r, false);
  auto sender = MakePacketSender(pp.w);
  const std::string cmd = "rm caf\xc3\xa9.txt && echo '\xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x8e\x89' \xe2\x80\xa8 <&>";
  auto run = MakeRunPacket();
  run->Command = cmd;
  run->CK = base::MakeCommandKey("s", "c");
  auto msg = std::make_shared<MessagePacketType>();
  msg->Message = "\xc3\xbc\xc3\xb1\xc3\xaf\xc3\xa7\xc3\xb8" "d\xc3\xa9";
  ASSERT_FALSE(sender->SendPacket(run));
  ASSERT_FALSE(sender->SendPacket(msg));
  sender->Close();
  ASSERT_FALSE(sender->WaitDone(longCtx()));
  pp.closeW();
  auto got = drain(parser);
  ASSERT_EQ(got.size(), 2u);
  auto r = std::dynamic_pointer_cast<RunPacketType>(got[0]);
  ASSERT_NE(r, nullptr) << AsString(got[0]);
  EXPECT_EQ(r->Command, cmd);
  EXPECT_EQ(r->ReqId, run->ReqId);
  EXPECT_EQ(std::dynamic_pointer_cast<MessagePacketType>(got[1])->Message, msg->Message);
}

// "done" ends the reader of its stream; the joined queue closes only after the other stream ends.
TEST_F(PacketStream, DoneEndsOneStreamOfJoinedParser) {
  Pipe out, err;
  auto pout = MakePacketParser(out.r, false);
  auto perr = MakePacketParser(err.r, false);
  auto joined = CombinePacketParsers(pout, perr, true);
  writeAll(out.w, lineOf(dataPk(1)) + lineOf(std::make_shared<DonePacketType>()) + lineOf(dataPk(99)));
  // the stdout reader has ended, the joined queue is still open
  PacketPtr first = next(joined);
  EXPECT_EQ(AsString(first), "data[fd=1, len=0]");
  writeAll(err.w, lineOf(dataPk(2)));
  EXPECT_EQ(AsString(next(joined)), "data[fd=2, len=0]");
  bool joinedClosed = true;
  joined->MainCh().try_recv(&joinedClosed);
  EXPECT_FALSE(joinedClosed);
  err.closeW();
  EXPECT_EQ(next(joined), nullptr);  // closed after both
  EXPECT_FALSE(pout->GetErr());
}

TEST_F(PacketStream, CloseStopsReadersWhileThePeerLivesOn) {
  Pipe out, err;
  auto pout = MakePacketParser(out.r, false);
  auto perr = MakePacketParser(err.r, false);
  auto joined = CombinePacketParsers(pout, perr, true);
  writeAll(out.w, lineOf(dataPk(1)));
  EXPECT_EQ(AsString(next(joined)), "data[fd=1, len=0]");
  // the owner lets go of its descriptors; the peer still holds the write ends open
  out.closeR();
  err.closeR();
  joined->Close();
  joined->Close();
  EXPECT_EQ(next(joined), nullptr);
  EXPECT_NE(pout->GetErr().message().find("stream closed"), std::string::npos) << pout->GetErr().message();
  EXPECT_NE(perr->GetErr().message().find("stream closed"), std::string::npos);
  EXPECT_FALSE(joined->GetErr());
}

// Nobody takes the packets: Close must still stop the readers, which are then waiting to hand
// a packet over, and dropping the parsers must join them at once.
TEST_F(PacketStream, CloseStopsReadersInTheMiddleOfAHandOver) {
  for (bool joinedToo : {false, true}) {
    Pipe out, err;
    auto pout = MakePacketParser(out.r, false);
    std::shared_ptr<PacketParser> top = pout;
    if (joinedToo) top = CombinePacketParsers(pout, MakePacketParser(err.r, false), true);
    writeAll(out.w, lineOf(dataPk(1)) + lineOf(dataPk(2)) + lineOf(dataPk(3)));
    // wait until the reader has read the lines and is stuck handing over the first packet
    ASSERT_TRUE(testsupport::PollUntil([&] { return top->MainCh().size() > 0; }, 30s, 1ms));
    top->Close();
    // the queue ends without anyone taking the packet in hand, which was withdrawn
    ASSERT_TRUE(testsupport::PollUntil([&] { return top->MainCh().closed(); }, 30s, 1ms));
    EXPECT_EQ(next(top), nullptr);
    EXPECT_NE(pout->GetErr().message().find("stream closed"), std::string::npos) << pout->GetErr().message();
    top.reset();
    pout.reset();  // joins the reader: returns at once, the writer side is still open
  }
}

// ---------------------------------------------------------------- response routing

std::shared_ptr<ResponsePacketType> respPk(const std::string& id, bool ok = true) {
  auto r = std::make_shared<ResponsePacketType>();
  r->RespId = id;
  r->Success = ok;
  return r;
}

std::shared_ptr<FileDataPacketType> fileData(const std::string& id, int i, bool eof = false) {
  auto f = MakeFileDataPacket(id);
  f->Data = "chunk" + std::to_string(i);
  f->Eof = eof;
  return f;
}

TEST_F(PacketStream, RoutingByRequestId) {
  Pipe pp;
  auto parser = MakePacketParser(pp.r, true);
  auto reg = parser->RegisterRpc("req-1");
  writeAll(pp.w, lineOf(respPk("other")) + lineOf(respPk("req-1")) + lineOf(dataPk(4)));
  // the registered response never reaches the main queue
  EXPECT_EQ(AsString(next(parser)), "response[success]");
  EXPECT_EQ(AsString(next(parser)), "data[fd=4, len=0]");
  auto r = parser->WaitForResponse(longCtx(), "req-1");
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->GetResponseId(), "req-1");
  // WaitForResponse unregistered it: the next answer for the id goes to the main queue
  writeAll(pp.w, lineOf(respPk("req-1")));
  auto again = next(parser);
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(std::dynamic_pointer_cast<RpcResponsePacketType>(again)->GetResponseId(), "req-1");
  // and the agent's greeting "init" without respid is never routed
  auto greeting = parser->RegisterRpc("");
  auto init = std::make_shared<InitPacketType>();
  writeAll(pp.w, lineOf(init));
  EXPECT_EQ(AsString(next(parser)), "init[]");
  pp.closeW();
  EXPECT_EQ(next(parser), nullptr);
}

// The registration handle owns the id: dropping it unregisters and closes the response queue,
// and it never touches a later registration of the same id.
TEST_F(PacketStream, RegistrationHandleUnregistersWhenDropped) {
  Pipe pp;
  auto parser = MakePacketParser(pp.r, true);
  std::shared_ptr<RpcResponseChan> queue;
  {
    auto reg = parser->RegisterRpc("h1");
    queue = reg.Queue();
    ASSERT_NE(queue, nullptr);
    EXPECT_FALSE(queue->closed());
  }
  EXPECT_TRUE(queue->closed());
  writeAll(pp.w, lineOf(respPk("h1")));
  auto main = next(parser);  // no longer routed
  ASSERT_NE(main, nullptr);
  EXPECT_EQ(std::dynamic_pointer_cast<RpcResponsePacketType>(main)->GetResponseId(), "h1");

  auto first = parser->RegisterRpc("h2");
  auto second = parser->RegisterRpc("h2");  // replaces the first entry
  first.Close();                            // leaves the newer one alone
  RpcResponseIter moved = std::move(second);
  writeAll(pp.w, lineOf(respPk("h2")));
  auto r = moved.WaitForResponse(longCtx());
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->GetResponseId(), "h2");
  pp.closeW();
  EXPECT_EQ(next(parser), nullptr);
}

TEST_F(PacketStream, RoutingOffDeliversEverything) {
  Pipe pp;
  auto parser = MakePacketParser(pp.r, false);
  auto reg = parser->RegisterRpc("req-1");
  writeAll(pp.w, lineOf(respPk("req-1")));
  pp.closeW();
  auto got = drain(parser);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(std::dynamic_pointer_cast<RpcResponsePacketType>(got[0])->GetResponseId(), "req-1");
}

TEST_F(PacketStream, NextResponseEdgeCases) {
  Pipe pp;
  auto parser = MakePacketParser(pp.r, true);
  // never registered: nothing, no error, at once
  auto none = parser->GetNextResponse(longCtx(), "nope");
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(*none, nullptr);

  // a stream ends with its last response, which unregisters the id
  auto reg = parser->RegisterRpc("s1");
  writeAll(pp.w, lineOf(fileData("s1", 0)) + lineOf(fileData("s1", 1, true)));
  auto it = parser->GetResponseIter("s1");
  auto a = it.Next(longCtx());
  auto b = it.Next(longCtx());
  ASSERT_TRUE(a.ok() && b.ok());
  ASSERT_NE(*a, nullptr);
  ASSERT_NE(*b, nullptr);
  EXPECT_FALSE((*a)->GetResponseDone());
  EXPECT_TRUE((*b)->GetResponseDone());
  auto after = it.Next(longCtx());
  ASSERT_TRUE(after.ok());
  EXPECT_EQ(*after, nullptr);
  it.Close();  // harmless after the end

  // a context that ends: its error, the id stays registered
  auto reg2 = parser->RegisterRpc("s2");
  auto [short1, cancel1] = ctx::WithTimeout(ctx::Context(), 50ms);
  auto timed = parser->GetNextResponse(short1, "s2");
  cancel1();
  ASSERT_FALSE(timed.ok());
  EXPECT_TRUE(errs::is(timed.error(), ctx::DeadlineExceeded));
  writeAll(pp.w, lineOf(fileData("s2", 0)));
  auto got = parser->GetNextResponse(longCtx(), "s2");
  ASSERT_TRUE(got.ok());
  ASSERT_NE(*got, nullptr);

  // another task unregisters while we wait: nothing, no error
  errs::Result<RpcResponsePtr> gone = RpcResponsePtr();
  testsupport::WatchedThread waiter([&] { gone = parser->GetNextResponse(longCtx(), "s2"); });
  ASSERT_TRUE(waiter.WaitAsleep());
  parser->UnRegisterRpc("s2");
  waiter.join();
  ASSERT_TRUE(gone.ok());
  EXPECT_EQ(*gone, nullptr);

  // WaitForResponse with an ended context: nothing, and the id is unregistered
  auto reg3 = parser->RegisterRpc("s3");
  auto [dead, cancel2] = ctx::WithCancel(ctx::Context());
  cancel2();
  EXPECT_EQ(parser->WaitForResponse(dead, "s3"), nullptr);
  writeAll(pp.w, lineOf(respPk("s3")));
  auto main = next(parser);
  ASSERT_NE(main, nullptr);
  EXPECT_EQ(std::dynamic_pointer_cast<RpcResponsePacketType>(main)->GetResponseId(), "s3");
  pp.closeW();
  EXPECT_EQ(next(parser), nullptr);
}

// A burst of responses faster than the requester reads them: none is lost, in order.
TEST_F(PacketStream, BurstOfResponsesIsNotDropped) {
  Pipe pp;
  auto parser = MakePacketParser(pp.r, true);
  const int kChunks = 200;
  auto reg = parser->RegisterRpc("burst");
  std::thread agent([&] {
    std::string all;
    for (int i = 0; i < kChunks; i++) all += lineOf(fileData("burst", i, i == kChunks - 1));
    all += lineOf(dataPk(5));  // after the stream, on the main queue
    writeAll(pp.w, all);
  });
  // The requester is busy elsewhere while the burst arrives: its queue fills up and the reader
  // waits for room.
  ASSERT_TRUE(testsupport::PollUntil([&] { return queueFull(reg); }));
  int n = 0;
  while (true) {
    auto r = parser->GetNextResponse(longCtx(), "burst");
    ASSERT_TRUE(r.ok()) << r.error().message();
    if (!*r) break;
    auto fd = std::dynamic_pointer_cast<FileDataPacketType>(*r);
    ASSERT_NE(fd, nullptr);
    EXPECT_EQ(*fd->Data, "chunk" + std::to_string(n));
    n++;
    if (n % 50 == 0) std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(n, kChunks);
  EXPECT_EQ(AsString(next(parser)), "data[fd=5, len=0]");
  agent.join();
  pp.closeW();
  EXPECT_EQ(next(parser), nullptr);
}

// A requester that stops reading fails with a clear error instead of silently losing responses,
// and the stream goes on for everyone else.
TEST_F(PacketStream, StalledRequesterFailsClearly) {
  std::vector<std::string> logged;
  std::mutex mu;
  tlog::SetSink([&](const std::string& l) {
    std::lock_guard<std::mutex> lk(mu);
    logged.push_back(l);
  });
  Pipe pp;
  PacketParserOpts opts;
  opts.RpcStallLimit = 200ms;
  auto parser = MakePacketParser(pp.r, true, opts);
  auto reg = parser->RegisterRpc("stuck");
  std::string all;
  for (int i = 0; i < 5; i++) all += lineOf(fileData("stuck", i));
  all += lineOf(dataPk(8));
  writeAll(pp.w, all);
  // the stream is not held up for good
  EXPECT_EQ(AsString(next(parser)), "data[fd=8, len=0]");
  // the two queued responses are still there, then the failure
  for (int i = 0; i < 2; i++) {
    auto r = parser->GetNextResponse(longCtx(), "stuck");
    ASSERT_TRUE(r.ok());
    ASSERT_NE(*r, nullptr);
    EXPECT_EQ(*std::dynamic_pointer_cast<FileDataPacketType>(*r)->Data, "chunk" + std::to_string(i));
  }
  auto f = parser->GetNextResponse(longCtx(), "stuck");
  ASSERT_FALSE(f.ok());
  EXPECT_NE(f.error().message().find("response queue for request stuck is full, responses lost"),
            std::string::npos)
      << f.error().message();
  // the failure stays until the requester lets go; the rest of the failed stream is swallowed
  auto again = parser->GetNextResponse(longCtx(), "stuck");
  EXPECT_FALSE(again.ok());
  writeAll(pp.w, lineOf(fileData("stuck", 8)) + lineOf(dataPk(9)));
  EXPECT_EQ(AsString(next(parser)), "data[fd=9, len=0]");  // chunk8 went nowhere
  parser->UnRegisterRpc("stuck");
  // then the id is free: responses for it go to the main queue as for any unknown id
  writeAll(pp.w, lineOf(fileData("stuck", 9)));
  auto late = next(parser);
  ASSERT_NE(late, nullptr);
  EXPECT_EQ(*std::dynamic_pointer_cast<FileDataPacketType>(late)->Data, "chunk9");
  pp.closeW();
  EXPECT_EQ(next(parser), nullptr);
  tlog::SetSink(nullptr);
  std::lock_guard<std::mutex> lk(mu);
  ASSERT_FALSE(logged.empty());
  EXPECT_NE(logged[0].find("[error] packet reader: response queue for request stuck is full"), std::string::npos);
}

// The requester's own context bounds the wait for room.
TEST_F(PacketStream, RequesterContextEndsTheWaitForRoom) {
  Pipe pp;
  PacketParserOpts opts;
  opts.RpcStallLimit = 100s;
  auto parser = MakePacketParser(pp.r, true, opts);
  auto [reqCtx, cancel] = ctx::WithCancel(ctx::Context());
  auto reg = parser->RegisterRpc("r", reqCtx);
  std::string all;
  for (int i = 0; i < 3; i++) all += lineOf(fileData("r", i));
  all += lineOf(dataPk(1));
  writeAll(pp.w, all);
  // the reader has filled the queue and waits for room with the third response
  ASSERT_TRUE(testsupport::PollUntil([&] { return queueFull(reg); }));
  cancel();
  EXPECT_EQ(AsString(next(parser)), "data[fd=1, len=0]");
  (void)parser->GetNextResponse(longCtx(), "r");
  (void)parser->GetNextResponse(longCtx(), "r");
  auto f = parser->GetNextResponse(longCtx(), "r");
  ASSERT_FALSE(f.ok());
  EXPECT_NE(f.error().message().find("context canceled"), std::string::npos) << f.error().message();
  pp.closeW();
  EXPECT_EQ(next(parser), nullptr);
}

// Many requests at once over the two streams of a joined parser: each gets exactly its own
// responses, in order.
TEST_F(PacketStream, ConcurrentRequestsOverJoinedParser) {
  Pipe out, err;
  auto joined = CombinePacketParsers(MakePacketParser(out.r, false), MakePacketParser(err.r, false), true);
  const int kReqs = 24, kResps = 30;
  std::vector<std::string> ids;
  std::vector<RpcResponseIter> regs;
  for (int i = 0; i < kReqs; i++) {
    ids.push_back("req-" + std::to_string(i));
    regs.push_back(joined->RegisterRpc(ids.back()));
  }
  // the agent answers every request on one of its streams, interleaving the requests
  auto agent = [&](int fd, int parity) {
    std::string all;
    for (int k = 0; k < kResps; k++) {
      for (int i = parity; i < kReqs; i += 2) {
        all += lineOf(fileData(ids[i], k, k == kResps - 1));
        if (k % 7 == 0) all += lineOf(dataPk(i));
      }
    }
    writeAll(fd, all);
    close(fd);
  };
  std::thread a1(agent, out.w, 0), a2(agent, err.w, 1);
  out.w = err.w = -1;
  std::atomic<int> mainCount{0};
  std::thread mainReader([&] {
    while (next(joined)) mainCount++;
  });
  std::vector<std::thread> reqs;
  std::atomic<int> failures{0};
  for (int i = 0; i < kReqs; i++) {
    reqs.emplace_back([&, i] {
      auto it = joined->GetResponseIter(ids[i]);
      int k = 0;
      while (true) {
        auto r = it.Next(longCtx());
        if (!r.ok() || !*r) break;
        auto fd = std::dynamic_pointer_cast<FileDataPacketType>(*r);
        if (!fd || fd->RespId != ids[i] || *fd->Data != "chunk" + std::to_string(k)) failures++;
        k++;
        if (k % 9 == 0) std::this_thread::sleep_for(1ms);
      }
      if (k != kResps) failures++;
      it.Close();
    });
  }
  for (auto& t : reqs) t.join();
  a1.join();
  a2.join();
  mainReader.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(mainCount.load(), kReqs * ((kResps + 6) / 7));
}

// ---------------------------------------------------------------- the sender

TEST_F(PacketStream, SenderCloseAndQueuedPackets) {
  Pipe pp;
  auto parser = MakePacketParser(pp.r, false);
  auto sender = MakePacketSender(pp.w);
  for (int i = 0; i < 5; i++) ASSERT_FALSE(sender->SendPacket(dataPk(i)));
  sender->Close();
  sender->Close();
  errs::Error e = sender->SendPacket(dataPk(9));
  EXPECT_EQ(e.message(), "cannot send packet, sender write loop is closed");
  EXPECT_TRUE(errs::is(e, ErrSenderClosed));
  EXPECT_FALSE(sender->WaitDone(longCtx()));
  EXPECT_FALSE(sender->ExitErr());
  pp.closeW();
  std::vector<std::string> want;
  for (int i = 0; i < 5; i++) want.push_back("data[fd=" + std::to_string(i) + ", len=0]");
  EXPECT_EQ(texts(drain(parser)), want);
}

// The agent hands its terminal's bytes over unencoded; the writer encodes them on its own thread.
TEST_F(PacketStream, SenderEncodesRawDataOnItsWay) {
  Pipe pp;
  auto parser = MakePacketParser(pp.r, false);
  auto sender = MakePacketSender(pp.w);
  std::string binary;
  for (int i = 0; i < 70000; i++) binary += static_cast<char>((i * 131) & 0xff);  // no valid UTF-8
  const std::vector<std::string> raws = {"", "a", "ab", "abc", std::string("\xff\x00\n", 3), binary};
  for (const auto& raw : raws) {
    auto d = dataPk(1);
    d->RawData = raw;
    ASSERT_FALSE(sender->SendPacket(d));
  }
  sender->Close();
  pp.closeW();
  auto got = drain(parser);  // read while the writer writes: the pipe holds less than the packets
  EXPECT_FALSE(sender->WaitDone(longCtx()));
  ASSERT_EQ(got.size(), raws.size());
  for (size_t i = 0; i < raws.size(); i++) {
    auto d = std::dynamic_pointer_cast<DataPacketType>(got[i]);
    ASSERT_TRUE(d) << AsString(got[i]);
    EXPECT_TRUE(d->RawData.empty());
    auto bytes = b64::Decode(d->Data64);
    ASSERT_TRUE(bytes.ok()) << i;
    EXPECT_EQ(*bytes, raws[i]) << i;
  }
}

TEST_F(PacketStream, SenderWaitsForRoom) {
  Pipe pp;  // nobody reads: the writer blocks once the pipe is full
  auto sender = MakePacketSender(pp.w);
  auto big = MakeRawPacket(std::string(1 << 20, 'z'));
  ASSERT_FALSE(sender->SendPacket(big));  // the writer sticks on this one
  int queued = 0;
  while (true) {
    auto [c, cancel] = ctx::WithTimeout(ctx::Context(), 200ms);
    errs::Error e = sender->SendPacketCtx(c, dataPk(queued));
    cancel();
    if (e) {
      EXPECT_TRUE(errs::is(e, ctx::DeadlineExceeded)) << e.message();
      break;
    }
    queued++;
    ASSERT_LE(queued, 25);
  }
  // 20 wait in the queue (the big one may or may not have been taken by the writer yet)
  EXPECT_GE(queued, 19);
  EXPECT_LE(queued, 20);
  // a producer waiting for room when the sender closes fails with the closed message
  errs::Error e;
  testsupport::WatchedThread producer([&] { e = sender->SendPacket(dataPk(100)); });
  ASSERT_TRUE(producer.WaitAsleep());
  sender->Close();
  producer.join();
  EXPECT_EQ(e.message(), "cannot send packet, sender write loop is closed");
  // let the writer finish what was queued
  std::thread reader([&] {
    char buf[65536];
    while (read(pp.r, buf, sizeof buf) > 0) {
    }
  });
  EXPECT_FALSE(sender->WaitDone(longCtx()));
  pp.closeW();
  reader.join();
}

TEST_F(PacketStream, WriteFailureStopsTheSender) {
  Pipe pp;
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> handled;
  auto sender = MakePacketSender(pp.w, [&](PacketSender*, PacketPtr p, errs::Error e) {
    std::lock_guard<std::mutex> lk(mu);
    handled.emplace_back(AsString(p), e.message());
  });
  auto third = MakeRawPacket(std::string(1 << 20, 'x'));  // larger than the pipe holds
  ASSERT_FALSE(sender->SendPacket(dataPk(1)));
  ASSERT_FALSE(sender->SendPacket(dataPk(2)));
  ASSERT_FALSE(sender->SendPacket(third));
  ASSERT_FALSE(sender->SendPacket(dataPk(4)));
  ASSERT_FALSE(sender->SendPacket(dataPk(5)));
  // read the first two lines and a little of the third, then go away
  std::string seen;
  char buf[4096];
  while (std::count(seen.begin(), seen.end(), '\n') < 4 || seen.size() < 10000) {
    ssize_t n = read(pp.r, buf, sizeof buf);
    ASSERT_GT(n, 0);
    seen.append(buf, static_cast<size_t>(n));
  }
  pp.closeR();
  EXPECT_FALSE(sender->WaitDone(longCtx()));
  errs::Error exitErr = sender->ExitErr();
  ASSERT_TRUE(exitErr);
  EXPECT_EQ(exitErr.message().rfind("SendPacket write-error packet[raw]: ", 0), 0u) << exitErr.message();
  EXPECT_TRUE(sender->Done());
  EXPECT_EQ(sender->SendPacket(dataPk(6)).message(), "cannot send packet, sender write loop is closed");
  // Every handler call was started (as a task of the process) before the writer ended: once
  // those tasks have all ended, a second (wrong) call would have been recorded.
  ASSERT_FALSE(ctx::ProcessTasks().Wait(longCtx()));
  std::lock_guard<std::mutex> lk(mu);
  ASSERT_EQ(handled.size(), 1u);  // packets 4 and 5 were never tried
  EXPECT_EQ(handled[0].first.substr(0, 4), "raw[");
  EXPECT_EQ(handled[0].second, exitErr.message());
}

}  // namespace
