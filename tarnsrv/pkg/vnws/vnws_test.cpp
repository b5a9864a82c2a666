#include "tarnsrv/pkg/vnws/vnws.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <future>
#include <thread>

#include "tarnsrv/pkg/authkey/authkey.h"
#include "tarnsrv/pkg/httpapi/api.h"
#include "tarnsrv/pkg/sstore/sessions.h"
#include "tarnsrv/pkg/sstore/workspacetest.h"
#include "tests/support/logcapture.h"
#include "tests/support/poll.h"
#include "tests/support/tasklimit.h"
#include "tests/support/wsclient.h"

namespace vnws {
namespace {

using wstest::Dial;
using wstest::ReadSome;
using wstest::SendAll;
using wstest::WsClient;

const std::string kKey = "0b9c8d7e-6f5a-4b3c-9d2e-1f0a9b8c7d6e";

class WsTest : public sstore_test::WorkspaceTest {
 protected:
  void SetUp() override {
    WorkspaceTest::SetUp();
    if (HasFatalFailure()) return;
    vnpacket::RegisterFePacketTypes();
    authkey::SetGlobalAuthKey(kKey);
    auto l = StartWSServer(0);
    ASSERT_TRUE(l.ok()) << l.error().message();
    ws_ = std::move(*l);
    auto u = sstore::InsertSessionWithName(c_, "work", true);
    ASSERT_TRUE(u.ok()) << u.error().message();
    session_ = (*u)->Sessions[0]->SessionId;
    screen_ = (*u)->Screens[0]->ScreenId;
  }
  void TearDown() override {
    if (ws_) ws_->Stop();
    Shutdown();
    WorkspaceTest::TearDown();
  }
  std::string Watch(const std::string& key, bool connect) {
    return R"({"type":"watchscreen","sessionid":")" + session_ + R"(","screenid":")" + screen_ +
           R"(","authkey":")" + key + R"(","connect":)" + (connect ? "true" : "false") + "}";
  }
  // Opens a client that has received "hello".
  std::unique_ptr<WsClient> Connect(const std::string& clientId) {
    auto c = std::make_unique<WsClient>();
    EXPECT_EQ(c->Open(ws_->Port(), "?clientid=" + clientId), 101);
    EXPECT_EQ(c->Next().value_or(""), R"({"type":"hello"})");
    return c;
  }
  std::unique_ptr<wsshell::Listener> ws_;
  std::string session_, screen_;
};

bool IsConnectUpdate(const std::optional<std::string>& m) {
  return m && m->find(R"("connect":true)") != std::string::npos;
}
bool IsPong(const std::optional<std::string>& m) { return m && m->find(R"("type":"pong")") != std::string::npos; }

TEST_F(WsTest, RefusesForeignOriginAndMissingClientId) {
  WsClient foreign;
  EXPECT_EQ(foreign.Open(ws_->Port(), "?clientid=a", "https://example.com"), 403);
  WsClient local;
  EXPECT_EQ(local.Open(ws_->Port(), "?clientid=a", "http://127.0.0.1:3000"), 101);
  WsClient noId;
  ASSERT_EQ(noId.Open(ws_->Port(), ""), 101);
  EXPECT_FALSE(noId.Next());
  EXPECT_FALSE(getWSState(""));
}

TEST_F(WsTest, WrongKeysAreNotAnsweredAndAbuseCloses) {
  auto c = Connect("c1");
  c->Send(Watch("", true));
  c->Send(Watch(std::string(kKey.size(), 'x'), true));
  std::string upper = kKey;
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  c->Send(Watch(upper, true));
  c->Send(R"({"type":"ping"})");
  // The pong comes first: none of the refused requests was answered.
  EXPECT_TRUE(IsPong(c->Next()));
  // Nothing of the client is made before it shows the key.
  EXPECT_FALSE(getWSState("c1"));
  c->Send(Watch(kKey, true));
  EXPECT_TRUE(IsConnectUpdate(c->Next()));
  c->Send(std::string(4097, ' '));
  EXPECT_FALSE(c->Next());
  auto list = Connect("c1b");
  list->Send("[1,2,3]");
  EXPECT_FALSE(list->Next());
}

TEST_F(WsTest, UnauthenticatedReconnectCannotEvictAndTheRightKeyTakesOver) {
  auto a = Connect("c2");
  a->Send(Watch(kKey, true));
  ASSERT_TRUE(IsConnectUpdate(a->Next()));

  auto b = Connect("c2");
  b->Send(Watch("wrong", true));
  b->Send(R"({"type":"ping"})");
  EXPECT_TRUE(IsPong(b->Next()));
  // The first connection is still current and authenticated.
  a->Send(R"({"type":"ping"})");
  EXPECT_TRUE(IsPong(a->Next()));
  EXPECT_TRUE(getWSState("c2")->IsAuthenticated());

  // Updates still reach the first connection.
  sstore::MainBus().SendScreenUpdate(screen_, sstore::InfoMsgUpdate("note %s", "one"));
  auto m = a->Next();
  ASSERT_TRUE(m);
  EXPECT_NE(m->find("note one"), std::string::npos) << *m;

  b->Send(Watch(kKey, true));
  EXPECT_TRUE(IsConnectUpdate(b->Next()));
  EXPECT_FALSE(a->Next());  // replaced and closed
  sstore::MainBus().SendScreenUpdate(screen_, sstore::InfoMsgUpdate("note %s", "two"));
  m = b->Next();
  ASSERT_TRUE(m);
  EXPECT_NE(m->find("note two"), std::string::npos) << *m;
}

TEST_F(WsTest, RunCommandThenBusUpdateReachesTheWatcher) {
  auto hs = httpapi::StartAPIServer(0);
  ASSERT_TRUE(hs.ok());
  auto c = Connect("c3");
  // The connect update is written once the watch is in place (a pong is not: pings are answered
  // ahead of the messages still to be handled).
  c->Send(Watch(kKey, true));
  ASSERT_TRUE(IsConnectUpdate(c->Next()));
  std::string body = R"({"type":"fecmd","metacmd":"eval","args":["/comment hi"],"interactive":true,)"
                     R"("uicontext":{"sessionid":")" + session_ + R"(","screenid":")" + screen_ + R"("}})";
  int fd = Dial((*hs)->Port());
  ASSERT_GE(fd, 0);
  SendAll(fd, "POST /api/run-command HTTP/1.1\r\nHost: x\r\nX-AuthKey: " + kKey +
                  "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
  std::string raw;
  char buf[4096];
  ssize_t n;
  while ((n = ReadSome(fd, buf, sizeof buf)) > 0) raw.append(buf, n);
  int err = errno;
  close(fd);
  EXPECT_NE(raw.find(R"("success":true)"), std::string::npos) << "[" << raw << "] " << n << " " << strerror(err);
  // A comment's line comes back in the answer; the watcher then gets what the bus carries.
  EXPECT_NE(raw.find(R"("text":"hi")"), std::string::npos) << raw;
  sstore::MainBus().SendScreenUpdate(screen_, sstore::InfoMsgUpdate("after %s", "hi"));
  auto m = c->Next();
  ASSERT_TRUE(m);
  EXPECT_NE(m->find("after hi"), std::string::npos) << *m;
  (*hs)->Stop();
}

// The threads of this process, the server's among them.
size_t ThreadCount() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) n++;
  return n;
}

// A GET to the API with the key: its status, 0 when there was no answer.
int KeyedGet(uint16_t port, const std::string& target) {
  int fd = Dial(port, 30);
  if (fd < 0) return 0;
  SendAll(fd, "GET " + target + " HTTP/1.1\r\nHost: x\r\nX-AuthKey: " + kKey + "\r\n\r\n");
  std::string raw;
  char buf[4096];
  for (ssize_t n; (n = ReadSome(fd, buf, sizeof buf)) > 0;) raw.append(buf, n);
  close(fd);
  if (raw.size() < 12) return 0;
  return std::stoi(raw.substr(9, 3));
}

// A local process holds hundreds of idle connections that never show the key: they take a
// bounded number of places and threads, and the front end (connected before, or connecting
// meanwhile) and the API keep answering.
TEST_F(WsTest, IdleUnauthenticatedFloodIsBoundedAndTheFrontEndStillAnswers) {
  auto hs = httpapi::StartAPIServer(0);
  ASSERT_TRUE(hs.ok());
  auto front = Connect("front");
  front->Send(Watch(kKey, false));
  front->Send(R"({"type":"ping"})");
  ASSERT_TRUE(IsPong(front->Next()));
  size_t before = ThreadCount();

  std::vector<std::unique_ptr<WsClient>> flood;
  for (int i = 0; i < 400; i++) {
    auto c = std::make_unique<WsClient>(30);
    c->Open(ws_->Port(), "?clientid=flood" + std::to_string(i));  // refused ones answer nothing
    flood.push_back(std::move(c));
  }
  // Each idle one past the bound closed an older one: threads stay near the bound, not one each.
  EXPECT_LT(ThreadCount(), before + 100) << "threads before the flood: " << before;
  EXPECT_FALSE(getWSState("flood0"));
  EXPECT_FALSE(getWSState("flood399"));

  auto t0 = std::chrono::steady_clock::now();
  front->Send(R"({"type":"ping"})");
  EXPECT_TRUE(IsPong(front->Next()));
  EXPECT_EQ(KeyedGet((*hs)->Port(), "/api/get-client-data"), 200);
  auto late = Connect("late");
  late->Send(Watch(kKey, true));
  EXPECT_TRUE(IsConnectUpdate(late->Next()));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(20));
  flood.clear();
  (*hs)->Stop();
}

// Clients that connect and go again, with the key or without, leave no thread behind each: the
// wait for a reconnect is a timer, and a client that never showed the key leaves nothing at all.
TEST_F(WsTest, ConnectDisconnectChurnDoesNotGrowThreads) {
  size_t before = ThreadCount();
  for (int i = 0; i < 150; i++) {
    auto c = Connect("churn" + std::to_string(i));
    if (i % 2) {
      c->Send(R"({"type":"watchscreen","authkey":")" + kKey + R"(","connect":true})");
      ASSERT_TRUE(IsConnectUpdate(c->Next()));
    }
  }
  // The handlers end as their connections close; what stays is bounded, whatever the count of
  // clients (it is checked before any reconnect wait could have passed).
  EXPECT_TRUE(testsupport::PollUntil([&] { return ThreadCount() < before + 20; }, std::chrono::seconds(20)))
      << ThreadCount() << " threads, " << before << " before";
  EXPECT_TRUE(getWSState("churn1"));   // kept for a reconnect
  EXPECT_FALSE(getWSState("churn0"));  // never showed the key
}

// The state of a client whose connection ended goes when the reconnect time has passed, unless
// the client came back meanwhile; the last connection's end starts the wait anew.
TEST_F(WsTest, StateOutlivesItsConnectionForTheReconnectTimeOnly) {
  SetWSStateReconnectTime(std::chrono::milliseconds(1500));
  const std::string auth = R"({"type":"watchscreen","authkey":")" + kKey + R"(","connect":true})";
  auto a = Connect("r1");
  a->Send(auth);
  ASSERT_TRUE(IsConnectUpdate(a->Next()));
  a.reset();
  auto b = Connect("r1");
  b->Send(auth);
  ASSERT_TRUE(IsConnectUpdate(b->Next()));
  auto st = getWSState("r1");
  ASSERT_TRUE(st);
  // a's removal comes due while b is current and leaves the state alone (a time that passes is
  // what this waits for).
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  EXPECT_EQ(getWSState("r1"), st);
  b.reset();
  EXPECT_TRUE(testsupport::PollUntil([] { return !getWSState("r1"); }, std::chrono::seconds(30)));
  SetWSStateReconnectTime(std::chrono::seconds(30));
}

// The bus queue of a client, while it has one.
std::shared_ptr<sstore::UpdateChan> QueueOf(const std::string& clientId) {
  auto& bus = sstore::MainBus();
  tsa::Lock lk(bus.Lock);
  auto it = bus.Channels.find(clientId);
  return it == bus.Channels.end() ? nullptr : it->second.Ch;
}

// A client that went away keeps its subscription for the reconnect time, but its queue takes no
// updates meanwhile (they would be lost anyway); once a new connection shows the key, they flow
// again through the same subscription.
TEST_F(WsTest, AGoneClientQueuesNothingUntilItShowsTheKeyAgain) {
  // The connect update is written after the watch is in place; a pong is not: the channel
  // answers pings itself, ahead of the messages the handler has still to take.
  auto a = Connect("q1");
  a->Send(Watch(kKey, true));
  ASSERT_TRUE(IsConnectUpdate(a->Next()));
  auto ch = QueueOf("q1");
  ASSERT_TRUE(ch);
  EXPECT_FALSE(ch->Muted());
  a.reset();
  ASSERT_TRUE(testsupport::PollUntil([&] { return ch->Muted(); }, std::chrono::seconds(30)));
  EXPECT_FALSE(ch->offer(sstore::InfoMsgUpdate("note %s", "lost")).Queued);
  EXPECT_EQ(ch->size(), 0u);

  // A new connection is muted until it shows the key, then gets what comes after.
  auto b = Connect("q1");
  b->Send(Watch("wrong", false));
  b->Send(R"({"type":"ping"})");
  ASSERT_TRUE(IsPong(b->Next()));
  EXPECT_TRUE(ch->Muted());
  b->Send(Watch(kKey, true));
  ASSERT_TRUE(IsConnectUpdate(b->Next()));
  EXPECT_EQ(QueueOf("q1"), ch);  // the same subscription
  EXPECT_FALSE(ch->Muted());
  sstore::MainBus().SendScreenUpdate(screen_, sstore::InfoMsgUpdate("note %s", "back"));
  auto m = b->Next();
  ASSERT_TRUE(m);
  EXPECT_NE(m->find("note back"), std::string::npos) << *m;
}

// A refusal of the server is said with a close frame: here a connection that names no client.
TEST_F(WsTest, MissingClientIdIsClosedWithAPolicyCode) {
  WsClient c;
  ASSERT_EQ(c.Open(ws_->Port(), ""), 101);
  EXPECT_FALSE(c.Next());
  EXPECT_EQ(c.CloseCode(), 1008);
}

size_t CountLines(const std::vector<std::string>& lines, const std::string& text) {
  size_t n = 0;
  for (const auto& l : lines) n += l.find(text) != std::string::npos;
  return n;
}

// A connection that has not shown the key has a few refusals, then is closed with 1008; however
// many such connections come, the log grows by a line per burst, and a client that has shown the
// key keeps its watch meanwhile and has each of its own refusals logged.
TEST_F(WsTest, AKeylessFloodIsClosedAndLogsALinePerBurst) {
  testsupport::LogCapture log;
  auto front = Connect("front");
  front->Send(Watch(kKey, true));
  ASSERT_TRUE(IsConnectUpdate(front->Next()));  // the watch is in place

  // Four refusals of every kind leave the connection open; the fifth closes it.
  auto k = Connect("intruder");
  k->Send("{}");
  k->Send(R"({"type":"feinput"})");
  k->Send(Watch("wrong", true));
  k->Send(R"({"type":"remoteinput","remoteid":"x"})");
  k->Send(R"({"type":"ping"})");
  EXPECT_TRUE(IsPong(k->Next()));
  k->Send(R"({"type":"feinput"})");
  EXPECT_FALSE(k->Next());
  EXPECT_EQ(k->CloseCode(), 1008);
  EXPECT_FALSE(getWSState("intruder"));

  // Connections that stream refused messages without waiting for anything.
  const size_t before = log.Lines().size();
  for (int i = 0; i < 30; i++) {
    WsClient c(10);
    ASSERT_EQ(c.Open(ws_->Port(), "?clientid=flood" + std::to_string(i)), 101);
    for (int j = 0; j < 50; j++) c.Send(j % 2 ? "{}" : R"({"type":"feinput","remote":{"remoteid":"r"}})");
    while (c.Next()) {
    }
    ASSERT_EQ(c.CloseCode(), 1008) << i;
  }
  auto lines = log.Lines();
  lines.erase(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(before));
  size_t bytes = 0;
  for (const auto& l : lines) bytes += l.size();
  // A line per kind and ten seconds (a slow machine may see a second window), not one per
  // message: 1500 messages were refused.
  EXPECT_LE(lines.size(), 12u) << log.Text();
  EXPECT_LT(bytes, 2000u) << log.Text();

  // The front end kept its watch throughout.
  sstore::MainBus().SendScreenUpdate(screen_, sstore::InfoMsgUpdate("note %s", "after the flood"));
  auto m = front->Next();
  ASSERT_TRUE(m);
  EXPECT_NE(m->find("note after the flood"), std::string::npos) << *m;

  // A connection that has shown the key is not closed for refusals, and each one is logged: here
  // after a wrong key withdrew its authentication.
  const size_t refused = CountLines(log.Lines(), "[error] cannot process ws-packet[feinput], not authenticated");
  front->Send(Watch("wrong", false));
  for (int i = 0; i < 8; i++) front->Send(R"({"type":"feinput"})");
  front->Send(R"({"type":"ping"})");
  EXPECT_TRUE(IsPong(front->Next()));
  EXPECT_TRUE(testsupport::PollUntil(
      [&] { return CountLines(log.Lines(), "[error] cannot process ws-packet[feinput], not authenticated") == refused + 8; },
      std::chrono::seconds(30)))
      << log.Text();
  front->Send(Watch(kKey, true));
  EXPECT_TRUE(IsConnectUpdate(front->Next()));
}

// Threads of the test's own that hold places under the task limit until Release (or the end of
// the scope) gives them back.
class SpareThreads {
 public:
  explicit SpareThreads(int n) {
    std::shared_future<void> released = release_.get_future().share();
    for (int i = 0; i < n; i++) threads_.emplace_back([released] { released.wait(); });
  }
  ~SpareThreads() { Release(); }
  void Release() {
    if (threads_.empty()) return;
    release_.set_value();
    for (auto& t : threads_) t.join();
    threads_.clear();
  }

 private:
  std::promise<void> release_;
  std::vector<std::thread> threads_;
};

// Runs in a child of its own (the task limit cannot be undone); the exit code, 0 when it held.
// A watch whose forwarder cannot start closes the connection with 1013; the client's reconnect
// watches anew once threads can start.
int WatchAtTheTaskLimit(uint16_t port, const std::string& watch, const std::string& screen) {
  testsupport::LogCapture log;
  SpareThreads spares(2);  // places for threads the reconnect needs
  WsClient a(20);
  if (a.Open(port, "?clientid=t1") != 101 || a.Next().value_or("") != R"({"type":"hello"})") return 10;
  const auto threads = testsupport::ThreadCount();
  if (!testsupport::LimitThreads(0).empty()) return 11;
  a.Send(watch);
  if (a.Next()) return 12;
  if (a.CloseCode() != 1013) return 13;
  if (!log.Contains("[error] cannot start ws updates: ")) return 14;
  if (!testsupport::PollUntil([&] { return log.Contains("[ws t1] error cannot start ws updates: "); })) return 15;
  // The ended connection's removal cannot start either; it stays queued.
  if (!testsupport::PollUntil([&] { return log.Contains("[error] cannot start ws state removals: "); })) return 16;
  spares.Release();
  // a's handler has ended as well: room for b's handler, the removals and b's forwarder.
  if (!testsupport::PollUntil([&] { return testsupport::ThreadCount() <= threads - 3; })) return 17;
  WsClient b(20);
  if (b.Open(port, "?clientid=t1") != 101 || b.Next().value_or("") != R"({"type":"hello"})") return 18;
  b.Send(watch);
  if (!testsupport::PollUntil([&] { return log.Contains("[ws t1] watchscreen "); })) return 19;
  sstore::MainBus().SendScreenUpdate(screen, sstore::InfoMsgUpdate("note %s", "watched anew"));
  auto m = b.Next();
  if (!m || m->find("note watched anew") == std::string::npos) return 20;
  return 0;
}

TEST_F(WsTest, AWatchWhoseForwarderCannotStartIsToldToTryAgain) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::_Exit(WatchAtTheTaskLimit(ws_->Port(), Watch(kKey, false), screen_)), ::testing::ExitedWithCode(0),
              "");
}

// Runs in a child of its own; the exit code, 0 when it held. The state of a client whose
// connection ended while no task could carry out its removal is still gone for a reconnect after
// the reconnect time: the new connection starts from nothing.
int RemovalAtTheTaskLimit(uint16_t port, const std::string& watch) {
  testsupport::LogCapture log;
  SetWSStateReconnectTime(std::chrono::milliseconds(300));
  SpareThreads spare(1);  // a place for the reconnect's forwarder
  auto a = std::make_unique<WsClient>(20);
  if (a->Open(port, "?clientid=t2") != 101 || a->Next().value_or("") != R"({"type":"hello"})") return 10;
  a->Send(watch);
  if (!testsupport::PollUntil([&] { return log.Contains("[ws t2] watchscreen "); })) return 11;
  auto old = getWSState("t2");
  if (!old) return 12;
  const auto threads = testsupport::ThreadCount();
  if (!testsupport::LimitThreads(0).empty()) return 13;
  a.reset();
  if (!testsupport::PollUntil([&] { return log.Contains("[error] cannot start ws state removals: "); })) return 14;
  if (!testsupport::PollUntil([&] { return testsupport::ThreadCount() < threads; })) return 15;
  // Past the reconnect time (a time that passes is what this waits for).
  std::this_thread::sleep_for(std::chrono::milliseconds(800));
  spare.Release();
  WsClient b(20);
  if (b.Open(port, "?clientid=t2") != 101 || b.Next().value_or("") != R"({"type":"hello"})") return 16;
  b.Send(watch);
  if (!testsupport::PollUntil([&] { return CountLines(log.Lines(), "[ws t2] watchscreen ") == 2; })) return 17;
  auto now = getWSState("t2");
  if (!now || now == old) return 18;
  return 0;
}

TEST_F(WsTest, AStateWhoseRemovalCouldNotStartIsGoneForALateReconnect) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::_Exit(RemovalAtTheTaskLimit(ws_->Port(), Watch(kKey, false))), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace vnws
