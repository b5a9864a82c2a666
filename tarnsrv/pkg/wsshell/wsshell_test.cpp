#include "tarnsrv/pkg/wsshell/wsshell.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "platform/ctx/chan.h"
#include "platform/log/log.h"
#include "tests/support/logcapture.h"
#include "tests/support/tasklimit.h"

namespace wsshell {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using namespace std::chrono_literals;

constexpr auto kLimit = 30s;  // generous: the suites run on loaded machines

// A small client that is not the server's code: Beast's own client side, every wait bounded.
class Client {
 public:
  errs::Error Connect(uint16_t port, const std::string& target = "/ws?clientid=c1", const std::string& origin = "") {
    beast::error_code ec;
    ws_.next_layer().connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port), ec);
    if (ec) return errs::New(ec.message());
    ws_.set_option(websocket::stream_base::decorator([origin](websocket::request_type& req) {
      if (!origin.empty()) req.set(http::field::origin, origin);
    }));
    ws_.async_handshake(res_, "127.0.0.1", target, [&](beast::error_code e) { ec = e; });
    if (!run()) return errs::New("handshake timed out");
    if (ec) return errs::New(ec.message());
    return {};
  }
  const websocket::response_type& Response() const { return res_; }

  // The next message; an error when the connection ended.
  errs::Result<std::string> Read() {
    beast::flat_buffer buf;
    beast::error_code ec;
    ws_.async_read(buf, [&](beast::error_code e, size_t) { ec = e; });
    if (!run()) return errs::New("read timed out");
    if (ec) return errs::New(ec.message());
    return beast::buffers_to_string(buf.data());
  }
  // The next message that is not a keepalive ping.
  errs::Result<std::string> ReadSkippingPings() {
    for (;;) {
      auto m = Read();
      if (!m.ok() || m->find("\"type\":\"ping\"") == std::string::npos) return m;
    }
  }
  errs::Error Write(const std::string& text) {
    beast::error_code ec;
    ws_.text(true);
    ws_.async_write(net::buffer(text), [&](beast::error_code e, size_t) { ec = e; });
    if (!run()) return errs::New("write timed out");
    return ec ? errs::New(ec.message()) : errs::Error();
  }
  errs::Error CloseNormal() {
    beast::error_code ec;
    ws_.async_close(websocket::close_code::normal, [&](beast::error_code e) { ec = e; });
    if (!run()) return errs::New("close timed out");
    return ec ? errs::New(ec.message()) : errs::Error();
  }
  websocket::close_reason CloseReason() const { return ws_.reason(); }

 private:
  bool run() {
    io_.restart();
    io_.run_for(kLimit);
    if (io_.stopped()) return true;
    beast::error_code ignored;
    ws_.next_layer().close(ignored);
    io_.restart();
    io_.run();
    return false;
  }
  net::io_context io_;
  websocket::stream<tcp::socket> ws_{io_};
  websocket::response_type res_;
};

// A plain HTTP exchange on a fresh connection: the status and body of the answer.
std::pair<int, std::string> HttpGet(uint16_t port, const std::string& target,
                                    std::vector<std::pair<std::string, std::string>> headers) {
  net::io_context io;
  tcp::socket s(io);
  s.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port));
  http::request<http::empty_body> req(http::verb::get, target, 11);
  req.set(http::field::host, "127.0.0.1");
  for (auto& [k, v] : headers) req.set(k, v);
  http::write(s, req);
  beast::flat_buffer buf;
  http::response<http::string_body> res;
  beast::error_code ec;
  http::async_read(s, buf, res, [&](beast::error_code e, size_t) { ec = e; });
  io.run_for(kLimit);
  if (!io.stopped() || ec) return {-1, ec.message()};
  return {res.result_int(), res.body()};
}

// A keepalive exactly as the channel writes it: {"stime":<seconds>,"type":"<type>"}.
bool IsKeepalive(const std::string& m, const std::string& type, int64_t* stime) {
  const std::string head = "{\"stime\":", tail = ",\"type\":\"" + type + "\"}";
  if (m.size() <= head.size() + tail.size() || m.compare(0, head.size(), head) != 0 ||
      m.compare(m.size() - tail.size(), tail.size(), tail) != 0) {
    return false;
  }
  std::string digits = m.substr(head.size(), m.size() - head.size() - tail.size());
  if (digits.find_first_not_of("0123456789") != std::string::npos) return false;
  *stime = std::stoll(digits);
  return true;
}

int64_t NowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// A value that counts how often it was encoded.
struct CountedEncodings {
  mutable int encoded = 0;
  void write_json(json::Writer& w) const {
    encoded++;
    w.begin_object();
    w.field("type", "counted");
    w.end_object();
  }
};

class WSShellTest : public ::testing::Test {
 protected:
  void Start(Settings s, size_t maxConns = 128, size_t maxUnauthenticated = 32) {
    ListenerOptions o;
    o.Conn = s;
    o.MaxConns = maxConns;
    o.MaxUnauthenticated = maxUnauthenticated;
    o.ReadTimeout = 2s;
    o.OnConnection = [this](std::shared_ptr<WSShell> sh) {
      ASSERT_FALSE(shells_.send(ctx::Context(), sh));
      (void)sh->WaitClosed();
      handlerEnds_.try_send(sh->ConnId());
    };
    o.OnUpgradeError = [this](const errs::Error& e) { upgradeErrors_.try_send(e.message()); };
    auto l = Listener::Listen("127.0.0.1", 0, std::move(o));
    ASSERT_TRUE(l.ok()) << l.error().message();
    listener_ = std::move(*l);
  }
  void TearDown() override {
    if (listener_) listener_->Stop();
  }
  std::shared_ptr<WSShell> NextShell() {
    auto [c, cancel] = ctx::WithTimeout(ctx::Context(), kLimit);
    auto r = shells_.recv(c);
    cancel();
    if (!r.ok() || !*r) return nullptr;
    return **r;
  }
  // Connects cl and gives the server's side of the connection; null (the test failed) when either
  // side did not come up.
  std::shared_ptr<WSShell> Accept(Client& cl) {
    if (auto err = cl.Connect(listener_->Port())) {
      ADD_FAILURE() << "connect: " << err.message();
      return nullptr;
    }
    return NextShell();
  }
  static Settings Quiet() {
    // Pings far away, so that only what a test sends travels.
    Settings s;
    s.InitialPingTime = 600s;
    s.PingPeriodTickTime = 600s;
    s.ReadWaitTimeout = 600s;
    return s;
  }
  static std::string NextMsg(WSShell& sh) {
    auto [c, cancel] = ctx::WithTimeout(ctx::Context(), kLimit);
    auto r = sh.Read(c);
    cancel();
    if (!r.ok()) return "<" + r.error().message() + ">";
    if (!*r) return "<closed>";
    return **r;
  }
  static bool WaitClosed(WSShell& sh) {
    auto [c, cancel] = ctx::WithTimeout(ctx::Context(), kLimit);
    errs::Error e = sh.WaitClosed(c);
    cancel();
    return !e;
  }

  std::unique_ptr<Listener> listener_;
  ctx::Chan<std::shared_ptr<WSShell>> shells_{100};
  ctx::Chan<std::string> handlerEnds_{100};
  ctx::Chan<std::string> upgradeErrors_{100};
};

TEST(OriginAllowed, Table) {
  struct Case {
    const char* origin;
    bool ok;
  } cases[] = {
      {"", true},
      {"null", true},
      {"file://", true},
      {"file:///Applications/x/index.html", true},
      {"http://localhost", true},
      {"http://localhost:3000", true},
      {"HTTP://LocalHost:3000", true},
      {"https://127.0.0.1:1619", true},
      {"http://127.8.9.10", true},
      {"http://[::1]:5173", true},
      {"http://evil.example", false},
      {"https://localhost.evil.example", false},
      {"http://localhost@evil.example", false},
      {"http://evil.example@localhost", false},
      {"http://127.0.0.1.evil.example", false},
      {"http://128.0.0.1", false},
      {"http://127.0.0.256", false},
      {"http://127.0.0", false},
      {"http://[::2]", false},
      {"http://localhost:80x", false},
      {"ws://localhost", false},
      {"chrome-extension://abcdef", false},
      {"localhost", false},
      {"Null", false},
  };
  for (const auto& c : cases) EXPECT_EQ(OriginAllowed(c.origin), c.ok) << c.origin;
}

TEST_F(WSShellTest, PingsPongsAndPassThrough) {
  Settings s = Quiet();
  s.InitialPingTime = 50ms;
  s.PingPeriodTickTime = 100ms;
  Start(s);
  Client cl;
  ASSERT_FALSE(cl.Connect(listener_->Port(), "/ws?clientid=a%20b&x=1&x=2&bad=%zz"));
  auto sh = NextShell();
  ASSERT_TRUE(sh);
  EXPECT_EQ(sh->Query().at("clientid"), std::vector<std::string>{"a b"});
  EXPECT_EQ(sh->Query().at("x"), (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(sh->Query().count("bad"), 0u);
  EXPECT_TRUE(sh->RemoteAddr().rfind("127.0.0.1:", 0) == 0) << sh->RemoteAddr();
  EXPECT_EQ(sh->ConnId().size(), 36u);

  for (int i = 0; i < 3; i++) {
    auto m = cl.Read();
    ASSERT_TRUE(m.ok()) << m.error().message();
    int64_t stime = 0;
    ASSERT_TRUE(IsKeepalive(*m, "ping", &stime)) << *m;
    EXPECT_LE(std::abs(stime - NowSeconds()), 5);
  }
  // The next ping is armed only once a ping's write completed, so two are counted by now.
  EXPECT_GE(sh->NumPings(), 2);
  EXPECT_GT(sh->LastPing(), sh->OpenTime());

  // A client ping is answered with a pong; a pong goes nowhere; everything else that is a JSON
  // object (null counts as one) reaches the consumer as it was sent.
  ASSERT_FALSE(cl.Write(R"({"type":"ping"})"));
  auto pong = cl.ReadSkippingPings();
  ASSERT_TRUE(pong.ok());
  int64_t stime = 0;
  ASSERT_TRUE(IsKeepalive(*pong, "pong", &stime)) << *pong;
  EXPECT_LE(std::abs(stime - NowSeconds()), 5);
  std::vector<std::string> passed = {R"({"type":"watchscreen","x":[1,2]})", R"({"a":1})", R"( {"type":5} )", "null",
                                     R"({"type":"Pong"})"};
  ASSERT_FALSE(cl.Write(R"({"type":"pong"})"));
  for (const auto& p : passed) ASSERT_FALSE(cl.Write(p));
  for (const auto& p : passed) EXPECT_EQ(NextMsg(*sh), p);
  EXPECT_GT(sh->LastRecv(), sh->OpenTime());
}

TEST_F(WSShellTest, ServerWritesInOrderThroughTheBoundedQueue) {
  Start(Quiet());
  Client cl;
  auto sh = Accept(cl);
  ASSERT_TRUE(sh);
  // More messages than the queue holds: writers wait for room and nothing is lost or reordered.
  std::thread producer([&] {
    for (int i = 0; i < 200; i++) {
      boost::json::object o;
      o["n"] = i;
      o["t"] = "<&>";
      EXPECT_FALSE(sh->WriteJson(boost::json::value(o)));
    }
  });
  for (int i = 0; i < 200; i++) {
    auto m = cl.Read();
    ASSERT_TRUE(m.ok()) << m.error().message();
    EXPECT_EQ(*m, "{\"n\":" + std::to_string(i) + ",\"t\":\"\\u003c\\u0026\\u003e\"}");
  }
  producer.join();
}

TEST_F(WSShellTest, ReadLimit) {
  Start(Quiet());
  // Exactly 4096 bytes pass; 4097 close the connection.
  for (size_t size : {size_t(4096), size_t(4097)}) {
    Client cl;
    auto sh = Accept(cl);
    ASSERT_TRUE(sh);
    std::string msg = R"({"type":"x","pad":")";
    msg += std::string(size - msg.size() - 2, 'p') + "\"}";
    ASSERT_EQ(msg.size(), size);
    ASSERT_FALSE(cl.Write(msg));
    if (size == 4096) {
      EXPECT_EQ(NextMsg(*sh), msg);
      EXPECT_FALSE(sh->IsClosed());
      continue;
    }
    EXPECT_FALSE(cl.Read().ok());
    EXPECT_EQ(cl.CloseReason().code, websocket::close_code::too_big);
    ASSERT_TRUE(WaitClosed(*sh));
    EXPECT_EQ(NextMsg(*sh), "<closed>");
  }
}

TEST_F(WSShellTest, NotAJsonObjectCloses) {
  Start(Quiet());
  std::vector<std::string> lines;
  std::mutex lm;
  tlog::SetSink([&](const std::string& l) {
    std::lock_guard<std::mutex> lk(lm);
    lines.push_back(l);
  });
  // Not JSON at all is data the channel does not take (1003); JSON of another kind breaks its
  // rules (1008). Either way the peer is told with a close frame.
  struct Case {
    std::string bad;
    websocket::close_code code;
  } cases[] = {
      {"not json", websocket::close_code::unknown_data},  {"[1,2]", websocket::close_code::policy_error},
      {"\"text\"", websocket::close_code::policy_error}, {"5", websocket::close_code::policy_error},
      {"true", websocket::close_code::policy_error},      {"{\"type\":", websocket::close_code::unknown_data},
      {"", websocket::close_code::unknown_data},
  };
  for (const auto& [bad, code] : cases) {
    Client cl;
    auto sh = Accept(cl);
    ASSERT_TRUE(sh);
    sh->Trust();  // every line of a trusted peer is written
    ASSERT_FALSE(cl.Write(R"({"type":"first"})"));
    ASSERT_FALSE(cl.Write(bad));
    // What came before is still delivered, then the end.
    EXPECT_EQ(NextMsg(*sh), R"({"type":"first"})") << bad;
    EXPECT_EQ(NextMsg(*sh), "<closed>") << bad;
    auto end = cl.Read();
    ASSERT_FALSE(end.ok()) << bad;
    EXPECT_EQ(end.error().message(), "The WebSocket stream was gracefully closed at both endpoints") << bad;
    EXPECT_EQ(cl.CloseReason().code, code) << bad;
    errs::Error e = sh->WriteJson(boost::json::value(boost::json::object{}));
    ASSERT_TRUE(e);
    EXPECT_EQ(e.message(), kClosedMsg);
  }
  tlog::SetSink(nullptr);
  int unmarshal = 0;
  for (const auto& l : lines) unmarshal += l.find("Error unmarshalling json: ") != std::string::npos;
  EXPECT_EQ(unmarshal, 7);
}

TEST_F(WSShellTest, ReadDeadline) {
  Settings s = Quiet();
  s.ReadWaitTimeout = 800ms;
  s.InitialPingTime = 100ms;
  s.PingPeriodTickTime = 100ms;
  Start(s);
  Client cl;
  auto sh = Accept(cl);
  ASSERT_TRUE(sh);
  sh->Trust();  // the keepalives of a peer that has not shown the key are bounded (below)
  // Answering every ping keeps the connection open well past the deadline...
  auto start = std::chrono::steady_clock::now();
  int pings = 0;
  while (std::chrono::steady_clock::now() - start < 3 * s.ReadWaitTimeout) {
    auto m = cl.Read();
    ASSERT_TRUE(m.ok()) << m.error().message() << " after " << pings << " pings";
    pings++;
    ASSERT_FALSE(cl.Write(R"({"type":"pong"})"));
  }
  EXPECT_FALSE(sh->IsClosed());
  // ...and a silent client is cut off by it.
  auto silent = std::chrono::steady_clock::now();
  for (;;) {
    auto m = cl.Read();
    if (!m.ok()) break;
  }
  EXPECT_GE(std::chrono::steady_clock::now() - silent, s.ReadWaitTimeout);
  // Going away (1001), said with a close frame rather than a bare end of the connection.
  EXPECT_EQ(cl.CloseReason().code, websocket::close_code::going_away);
  EXPECT_TRUE(WaitClosed(*sh));
}

TEST_F(WSShellTest, OrderlyCloseByClient) {
  Start(Quiet());
  Client cl;
  auto sh = Accept(cl);
  ASSERT_TRUE(sh);
  ASSERT_FALSE(cl.Write(R"({"type":"last"})"));
  EXPECT_FALSE(cl.CloseNormal());
  EXPECT_EQ(NextMsg(*sh), R"({"type":"last"})");
  EXPECT_EQ(NextMsg(*sh), "<closed>");
  EXPECT_TRUE(sh->IsClosed());
  EXPECT_FALSE(sh->Writable());
  errs::Error e = sh->WriteText("{}");
  ASSERT_TRUE(e);
  EXPECT_EQ(e.message(), kClosedMsg);
  // A value for a connection that is over is refused before it is encoded.
  CountedEncodings v;
  e = sh->WriteJson(v);
  ASSERT_TRUE(e);
  EXPECT_EQ(e.message(), kClosedMsg);
  EXPECT_EQ(v.encoded, 0);
}

TEST_F(WSShellTest, ServerSideCloses) {
  Start(Quiet());
  {
    // Closing the write queue sends what is queued, then ends the connection.
    Client cl;
    auto sh = Accept(cl);
    ASSERT_TRUE(sh);
    CountedEncodings v;
    ASSERT_FALSE(sh->WriteJson(v));
    EXPECT_EQ(v.encoded, 1);
    auto counted = cl.Read();
    ASSERT_TRUE(counted.ok());
    EXPECT_EQ(*counted, R"({"type":"counted"})");
    ASSERT_FALSE(sh->WriteText(R"({"type":"bye"})"));
    sh->CloseWrite();
    auto m = cl.Read();
    ASSERT_TRUE(m.ok());
    EXPECT_EQ(*m, R"({"type":"bye"})");
    EXPECT_FALSE(cl.Read().ok());
    EXPECT_TRUE(WaitClosed(*sh));
  }
  {
    Client cl;
    auto sh = Accept(cl);
    ASSERT_TRUE(sh);
    sh->Close();
    EXPECT_FALSE(cl.Read().ok());
    EXPECT_TRUE(WaitClosed(*sh));
    EXPECT_EQ(NextMsg(*sh), "<closed>");
  }
}

// A peer that stops reading is cut off by the write deadline, and waiting writers learn of it.
TEST_F(WSShellTest, WriteDeadlineCutsOffAPeerThatDoesNotRead) {
  Settings s = Quiet();
  s.WriteWaitTimeout = 300ms;
  Start(s);
  Client cl;
  auto sh = Accept(cl);
  ASSERT_TRUE(sh);
  std::string big = "{\"pad\":\"" + std::string(32000, 'x') + "\"}";
  errs::Error e;
  // Loopback buffers hold some megabytes; the bound only keeps a broken server from looping.
  for (int i = 0; i < 100000 && !e; i++) e = sh->WriteText(big);
  ASSERT_TRUE(e);
  EXPECT_EQ(e.message(), kClosedMsg);
  EXPECT_TRUE(WaitClosed(*sh));
}

// A consumer that does not keep up holds the reader back; nothing is dropped.
TEST_F(WSShellTest, SlowConsumerLosesNothing) {
  Start(Quiet());
  Client cl;
  auto sh = Accept(cl);
  ASSERT_TRUE(sh);
  for (int i = 0; i < 40; i++) ASSERT_FALSE(cl.Write("{\"n\":" + std::to_string(i) + "}"));
  // A ping behind the backlog is still answered once the reader reaches it.
  ASSERT_FALSE(cl.Write(R"({"type":"ping"})"));
  for (int i = 0; i < 40; i++) ASSERT_EQ(NextMsg(*sh), "{\"n\":" + std::to_string(i) + "}");
  auto pong = cl.ReadSkippingPings();
  ASSERT_TRUE(pong.ok());
  EXPECT_NE(pong->find("\"type\":\"pong\""), std::string::npos);
}

TEST_F(WSShellTest, UpgradeRefusals) {
  Start(Quiet());
  uint16_t port = listener_->Port();
  {
    Client cl;
    errs::Error e = cl.Connect(port, "/ws?clientid=c1", "https://evil.example");
    ASSERT_TRUE(e);
    EXPECT_EQ(cl.Response().result_int(), 403);
    auto [c, cancel] = ctx::WithTimeout(ctx::Context(), kLimit);
    auto err = upgradeErrors_.recv(c);
    cancel();
    ASSERT_TRUE(err.ok() && *err);
    EXPECT_NE((*err)->find("origin not allowed"), std::string::npos) << **err;
  }
  {
    Client cl;
    ASSERT_FALSE(cl.Connect(port, "/ws?clientid=c1", "http://localhost:3000"));
    ASSERT_TRUE(NextShell());
  }
  EXPECT_EQ(HttpGet(port, "/other", {}), std::make_pair(404, std::string("404 page not found\n")));
  EXPECT_EQ(HttpGet(port, "/ws", {}).first, 400);
  EXPECT_EQ(shells_.size(), 0u);
}

TEST_F(WSShellTest, SilentUpgradeRequestTimesOut) {
  Start(Quiet());
  net::io_context io;
  tcp::socket s(io);
  s.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), listener_->Port()));
  char b[16];
  beast::error_code ec;
  auto start = std::chrono::steady_clock::now();
  s.async_read_some(net::buffer(b), [&](beast::error_code e, size_t) { ec = e; });
  io.run_for(kLimit);
  ASSERT_TRUE(io.stopped());
  EXPECT_EQ(ec, net::error::eof);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 1s);
}

// Peers that never show the key hold only a few places: each one past the bound closes the oldest
// of them, while trusted connections stay; past the bound of all connections a new one is closed
// at once, until a place is free again.
TEST_F(WSShellTest, ConnectionsAreBounded) {
  Start(Quiet(), 4, 2);
  Client trusted;
  auto shT = Accept(trusted);
  ASSERT_TRUE(shT);
  shT->Trust();
  Client p1, p2, p3;
  auto sh1 = Accept(p1);
  auto sh2 = Accept(p2);
  ASSERT_TRUE(sh1 && sh2);
  auto sh3 = Accept(p3);  // the third pending one: the oldest pending goes
  ASSERT_TRUE(sh3);
  EXPECT_TRUE(WaitClosed(*sh1));
  EXPECT_FALSE(p1.Read().ok());
  EXPECT_FALSE(sh2->IsClosed());
  ASSERT_FALSE(trusted.Write(R"({"type":"still here"})"));
  EXPECT_EQ(NextMsg(*shT), R"({"type":"still here"})");

  // Four open, all trusted: a fifth is closed as soon as it is accepted.
  sh2->Trust();
  sh3->Trust();
  Client p4;
  auto sh4 = Accept(p4);
  ASSERT_TRUE(sh4);
  sh4->Trust();
  Client extra;
  EXPECT_TRUE(extra.Connect(listener_->Port()));
  ASSERT_FALSE(p4.CloseNormal());
  ASSERT_TRUE(WaitClosed(*sh4));
  Client again;
  EXPECT_TRUE(Accept(again));
}

// Lines of log that contain text.
size_t CountLines(const std::vector<std::string>& lines, const std::string& text) {
  size_t n = 0;
  for (const auto& l : lines) n += l.find(text) != std::string::npos;
  return n;
}

// A peer that has not shown the key cannot hold its connection by keepalives alone, and however
// often it connects and breaks the channel's rules, the log grows by a line per burst.
TEST_F(WSShellTest, APeerWithoutTheKeyHasFewKeepalivesAndCostsALinePerBurst) {
  Start(Quiet());
  testsupport::LogCapture log;
  int64_t stime = 0;
  {
    // Five keepalives are taken (a pong counts as one), the sixth closes the connection.
    Client cl;
    auto sh = Accept(cl);
    ASSERT_TRUE(sh);
    ASSERT_FALSE(cl.Write(R"({"type":"pong"})"));
    for (int i = 0; i < 4; i++) {
      ASSERT_FALSE(cl.Write(R"({"type":"ping"})"));
      auto m = cl.Read();
      ASSERT_TRUE(m.ok()) << i << ": " << m.error().message();
      EXPECT_TRUE(IsKeepalive(*m, "pong", &stime)) << *m;
    }
    ASSERT_FALSE(cl.Write(R"({"type":"ping"})"));
    EXPECT_FALSE(cl.Read().ok());
    EXPECT_EQ(cl.CloseReason().code, websocket::close_code::policy_error);
    EXPECT_TRUE(WaitClosed(*sh));
  }
  {
    // Once trusted, a peer pings as often as it likes.
    Client cl;
    auto sh = Accept(cl);
    ASSERT_TRUE(sh);
    sh->Trust();
    for (int i = 0; i < 20; i++) {
      ASSERT_FALSE(cl.Write(R"({"type":"ping"})"));
      auto m = cl.Read();
      ASSERT_TRUE(m.ok()) << i << ": " << m.error().message();
      EXPECT_TRUE(IsKeepalive(*m, "pong", &stime)) << *m;
    }
  }
  const size_t before = log.Lines().size();
  for (int i = 0; i < 20; i++) {
    Client cl;
    auto sh = Accept(cl);
    ASSERT_TRUE(sh);
    if (i % 2) {
      ASSERT_FALSE(cl.Write("not json"));  // closed by the server
      EXPECT_FALSE(cl.Read().ok());
    }
    // else dropped by the peer without a word
  }
  // Every handler has ended (the two connections above, then the twenty), and with it its lines.
  for (int i = 0; i < 22; i++) {
    auto [c, cancel] = ctx::WithTimeout(ctx::Context(), kLimit);
    auto ended = handlerEnds_.recv(c);
    cancel();
    ASSERT_TRUE(ended.ok() && *ended) << i;
  }
  auto lines = log.Lines();
  lines.erase(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(before));
  // A line per kind and ten seconds; generous for a slow machine, far below one per connection.
  EXPECT_LE(CountLines(lines, "Error unmarshalling json: "), 2u) << log.Text();
  EXPECT_LE(CountLines(lines, "ReadPump "), 2u) << log.Text();
  EXPECT_GE(CountLines(lines, "ReadPump ") + CountLines(lines, "Error unmarshalling json: "), 1u) << log.Text();
}

// Runs in a child of its own (the task limit cannot be undone); the exit code, 0 when it held.
int handlerAtTheTaskLimit() {
  Settings s;
  s.InitialPingTime = 600s;
  ListenerOptions o;
  o.Conn = s;
  o.OnConnection = [](std::shared_ptr<WSShell> sh) { (void)sh->WaitClosed(); };
  auto l = Listener::Listen("127.0.0.1", 0, std::move(o));
  if (!l.ok()) return 10;
  testsupport::LogCapture log;
  if (!testsupport::LimitThreads(0).empty()) return 11;
  // The upgrade runs on the listener's own threads; the handler needs one more.
  Client cl;
  if (cl.Connect((*l)->Port())) return 12;
  if (cl.Read().ok()) return 13;
  if (cl.CloseReason().code != websocket::close_code::try_again_later) return 14;
  if (!log.Contains("[error] cannot start websocket handler: ")) return 15;
  return 0;
}

// A connection whose handler cannot start is told to come back later, not left open with nobody
// reading it nor dropped without a word.
TEST(WSShellTaskLimit, AConnectionWhoseHandlerCannotStartIsToldToTryAgain) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::_Exit(handlerAtTheTaskLimit()), ::testing::ExitedWithCode(0), "");
}

TEST_F(WSShellTest, StopEndsOpenConnections) {
  Start(Quiet());
  Client cl;
  auto sh = Accept(cl);
  ASSERT_TRUE(sh);
  listener_->Stop();
  EXPECT_TRUE(sh->IsClosed());
  EXPECT_FALSE(cl.Read().ok());
  errs::Error e = sh->WriteText("{}");
  ASSERT_TRUE(e);
  sh->Close();  // harmless once the listener is gone
}

}  // namespace
}  // namespace wsshell
