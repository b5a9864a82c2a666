// The listener's side of hostile and crowded peers, over real loopback sockets: every request
// gets an HTTP answer before its connection closes (503 with Retry-After over the bounds, 400
// for malformed framing, 408 when cut off by the read deadline), a keyed request still on its
// way is never closed to make room, and what keyless peers repeat leaves a line per burst.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "tarnsrv/pkg/httpapi/server.h"
#include "tarnsrv/pkg/httpapi/testserver.h"
#include "tests/support/logcapture.h"
#include "tests/support/loopsock.h"
#include "tests/support/poll.h"

namespace httpapi {
namespace {

// What the server sent on one connection until it closed it, and how the connection ended.
struct RawAnswer {
  std::string raw;
  int err = 0;  // the errno of a failed read (ECONNRESET: reset), 0 at a clean end
  int Status() const { return raw.rfind("HTTP/1.1 ", 0) == 0 ? std::stoi(raw.substr(9, 3)) : 0; }
  bool Has(const std::string& headerLine) const { return raw.find("\r\n" + headerLine + "\r\n") != std::string::npos; }
  std::string Body() const {
    size_t end = raw.find("\r\n\r\n");
    return end == std::string::npos ? "" : raw.substr(end + 4);
  }
};

RawAnswer readToEnd(int fd) {
  RawAnswer a;
  char buf[4096];
  for (;;) {
    ssize_t n = testsock::ReadSome(fd, buf, sizeof buf);
    if (n > 0) {
      a.raw.append(buf, static_cast<size_t>(n));
      continue;
    }
    if (n < 0) a.err = errno;
    break;
  }
  ::close(fd);
  return a;
}

// A server whose requests pass the header check only with "X-AuthKey: k", and whose handler
// answers 200 with the size of the body it got.
struct KeyedServer {
  std::atomic<int> handled{0};
  std::unique_ptr<Server> srv;

  explicit KeyedServer(ServerOptions o) {
    o.Precheck = [](const Request& head) -> std::optional<Response> {
      if (head.GetHeader("X-AuthKey") == "k") return std::nullopt;
      Response r;
      r.Status = 500;
      r.Body = "no x-authkey header";
      return r;
    };
    o.Handle = [this](const ctx::Context&, const Request& req, Response& res) {
      handled++;
      res.Status = 200;
      res.Body = "got " + std::to_string(req.Body.size());
    };
    auto s = Server::Listen("127.0.0.1", 0, std::move(o));
    EXPECT_TRUE(s.ok()) << s.error().message();
    if (s.ok()) srv = std::move(*s);
  }
  uint16_t Port() const { return srv->Port(); }
};

std::string keyedPost(size_t bodySize) {
  return "POST /x HTTP/1.1\r\nHost: x\r\nX-AuthKey: k\r\nContent-Length: " + std::to_string(bodySize) + "\r\n\r\n";
}

// More keyed requests than the listener serves at once, their bodies still on the way: the ones
// over the bound are each told 503 with Retry-After (none reset, none left hanging), and the ones
// it holds are served once their bodies arrive. More than the refusing places too, so accepting
// pauses and picks up again as the refused peers go.
TEST(ListenerBounds, KeyedRequestsOverTheBoundAreEachAnswered) {
  ServerOptions o;
  o.MaxConns = 8;
  o.MaxRefusing = 4;
  o.ReadTimeout = std::chrono::seconds(60);  // the held bodies wait for the test, not the deadline
  KeyedServer ks(o);
  ASSERT_TRUE(ks.srv);
  constexpr int kConns = 40;
  const std::string body = "0123456789";
  std::vector<int> fds;
  for (int i = 0; i < kConns; i++) {
    int fd = testsock::Dial(ks.Port(), 60);
    ASSERT_GE(fd, 0);
    fds.push_back(fd);
    // Half the body now; the rest only once the refused ones are answered.
    ASSERT_TRUE(testsock::SendAll(fd, keyedPost(body.size()) + body.substr(0, 5)));
  }
  std::map<int, RawAnswer> answers;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (answers.size() < kConns - o.MaxConns && std::chrono::steady_clock::now() < deadline) {
    std::vector<pollfd> ps;
    for (int fd : fds) {
      if (!answers.count(fd)) ps.push_back(pollfd{fd, POLLIN, 0});
    }
    ASSERT_GE(::poll(ps.data(), ps.size(), 100), 0);
    for (const auto& p : ps) {
      if (p.revents) answers[p.fd] = readToEnd(p.fd);
    }
  }
  ASSERT_EQ(answers.size(), static_cast<size_t>(kConns - o.MaxConns));
  for (const auto& [fd, a] : answers) {
    EXPECT_EQ(a.err, 0) << "reset";
    EXPECT_EQ(a.Status(), 503) << a.raw;
    EXPECT_TRUE(a.Has("Retry-After: 1")) << a.raw;
    EXPECT_TRUE(a.Has("Connection: close")) << a.raw;
  }
  // The held ones were never refused for the crowd behind them.
  for (int fd : fds) {
    if (answers.count(fd)) continue;
    ASSERT_TRUE(testsock::SendAll(fd, body.substr(5)));
    RawAnswer a = readToEnd(fd);
    EXPECT_EQ(a.Status(), 200) << a.raw;
    EXPECT_EQ(a.Body(), "got 10");
  }
  EXPECT_EQ(ks.handled.load(), o.MaxConns);
  // And the listener serves again once the crowd is gone.
  int fd = testsock::Dial(ks.Port(), 60);
  ASSERT_TRUE(testsock::SendAll(fd, keyedPost(0)));
  EXPECT_EQ(readToEnd(fd).Status(), 200);
}

// A burst of keyed connections, all open before any has sent its header: a connection counts as
// keyless only once its header shows no key, so none of them is closed to make room.
TEST(ListenerBounds, ABurstOfKeyedRequestsIsServedWhole) {
  KeyedServer ks(ServerOptions{});
  ASSERT_TRUE(ks.srv);
  constexpr int kConns = 200;
  std::vector<int> fds;
  for (int i = 0; i < kConns; i++) {
    int fd = testsock::Dial(ks.Port(), 60);
    ASSERT_GE(fd, 0);
    fds.push_back(fd);
  }
  // The listener accepts in order: once a request dialled after them all is answered, every one
  // of them is in, waiting for its header.
  int probe = testsock::Dial(ks.Port(), 60);
  ASSERT_TRUE(testsock::SendAll(probe, keyedPost(0)));
  ASSERT_EQ(readToEnd(probe).Status(), 200);
  for (int fd : fds) ASSERT_TRUE(testsock::SendAll(fd, keyedPost(3) + "abc"));
  int served = 0;
  for (int fd : fds) {
    RawAnswer a = readToEnd(fd);
    EXPECT_EQ(a.err, 0);
    if (a.Status() == 200 && a.Body() == "got 3") served++;
  }
  EXPECT_EQ(served, kConns);
}

// Framing the parser refuses, and framing it would take but that leaves the body's length in
// doubt: each is answered (400, or 501 for a coding we do not undo) before the close, and no
// handler runs.
TEST(ListenerFraming, MalformedRequestsAreAnswered400) {
  KeyedServer ks(ServerOptions{});
  ASSERT_TRUE(ks.srv);
  const std::string head = "POST /x HTTP/1.1\r\nHost: x\r\nX-AuthKey: k\r\n";
  const std::string nul(1, '\0');
  struct Case {
    std::string name, request;
    int want;
    bool halfClose = false;  // the peer ends its side after the request (and still reads)
  } cases[] = {
      {"Content-Length with Transfer-Encoding",
       head + "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400},
      {"Transfer-Encoding with Content-Length",
       head + "Transfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n0\r\n\r\n", 400},
      {"two equal Content-Lengths", head + "Content-Length: 5\r\nContent-Length: 5\r\n\r\nhello", 400},
      {"two Content-Lengths", head + "Content-Length: 5\r\nContent-Length: 6\r\n\r\nhello!", 400},
      {"a Content-Length list", head + "Content-Length: 5, 5\r\n\r\nhello", 400},
      {"a negative length", head + "Content-Length: -5\r\n\r\nhello", 400},
      {"a length that is no number", head + "Content-Length: five\r\n\r\nhello", 400},
      {"an empty length", head + "Content-Length: \r\n\r\n", 400},
      {"bare LF line ends", "POST /x HTTP/1.1\nHost: x\nX-AuthKey: k\nContent-Length: 0\n\n", 400},
      {"a bare LF within the header", "POST /x HTTP/1.1\r\nHost: x\nX-AuthKey: k\r\nContent-Length: 0\r\n\r\n", 400},
      {"a NUL in a header value", head + "X-Note: a" + nul + "b\r\nContent-Length: 0\r\n\r\n", 400},
      {"a NUL in a header name", head + "X-No" + nul + "te: ab\r\nContent-Length: 0\r\n\r\n", 400},
      {"chunked twice", head + "Transfer-Encoding: chunked, chunked\r\n\r\n0\r\n\r\n", 400},
      {"an unknown coding last", head + "Transfer-Encoding: gzip\r\n\r\nhello", 400},
      {"a coding before chunked", head + "Transfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n", 501},
      {"a bad chunk size", head + "Transfer-Encoding: chunked\r\n\r\nzz\r\nhello\r\n0\r\n\r\n", 400},
      {"a header cut off", head + "Content-Le", 400, true},
      {"a body cut off", head + "Content-Length: 10\r\n\r\nhello", 400, true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    int fd = testsock::Dial(ks.Port(), 60);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(testsock::SendAll(fd, tc.request));
    if (tc.halfClose) ::shutdown(fd, SHUT_WR);
    RawAnswer a = readToEnd(fd);
    EXPECT_EQ(a.err, 0) << "reset";
    EXPECT_EQ(a.Status(), tc.want) << a.raw;
    EXPECT_TRUE(a.Has("Connection: close")) << a.raw;
  }
  EXPECT_EQ(ks.handled.load(), 0);
}

// A request the read deadline cuts off is told so; a connection that never sent a byte made no
// request and is only closed.
TEST(ListenerFraming, ARequestCutOffByTheReadDeadlineIsAnswered408) {
  ServerOptions o;
  o.ReadTimeout = std::chrono::milliseconds(300);
  KeyedServer ks(o);
  ASSERT_TRUE(ks.srv);
  struct Case {
    std::string name, sent;
    int want;
  } cases[] = {
      {"half a header", "POST /x HTTP/1.1\r\nHost: x\r\n", 408},
      {"half a body", keyedPost(10) + "hello", 408},
      {"nothing", "", 0},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    int fd = testsock::Dial(ks.Port(), 60);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(testsock::SendAll(fd, tc.sent));
    RawAnswer a = readToEnd(fd);
    EXPECT_EQ(a.err, 0) << "reset";
    EXPECT_EQ(a.Status(), tc.want) << a.raw;
    if (tc.want == 0) {
      EXPECT_EQ(a.raw, "");
    }
  }
  EXPECT_EQ(ks.handled.load(), 0);
}

// A flood of keyless, misrouted and malformed requests, each answered: the log gets a line per
// kind and burst (the helper's count of the rest rides on the kind's next line), not a line per
// request.
TEST(ListenerLog, AKeylessFloodLeavesALinePerBurst) {
  testsupport::LogCapture log;
  std::unique_ptr<Server> srv;
  apitest::StartServer("5b1c2d3e-4f50-4a6b-8c7d-9e0f1a2b3c4d", srv);
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  struct Kind {
    std::string request, line;
  } kinds[] = {
      {"GET /api/get-client-data HTTP/1.1\r\nHost: x\r\n\r\n", "request without a valid key refused"},
      {"GET /api/get-client-data HTTP/1.1\r\nHost: x\r\nX-AuthKey: wrong\r\n\r\n",
       "request without a valid key refused"},
      {"GET /nowhere HTTP/1.1\r\nHost: x\r\n\r\n", "request for no route refused"},
      {"GET /api/get-client-data HTTP/1.1\r\nHost: x\r\nContent-Length: -1\r\n\r\n", "malformed request refused"},
  };
  const auto t0 = std::chrono::steady_clock::now();
  for (const auto& k : kinds) {
    for (int i = 0; i < 150; i++) {
      int fd = testsock::Dial(srv->Port(), 60);
      ASSERT_GE(fd, 0);
      ASSERT_TRUE(testsock::SendAll(fd, k.request));
      RawAnswer a = readToEnd(fd);
      ASSERT_NE(a.Status(), 0) << k.request;
    }
  }
  const auto elapsed = std::chrono::steady_clock::now() - t0;
  srv->Stop();
  const std::string text = log.Text();
  // A burst's line at its start, and one more for each ten seconds the flood went on.
  const size_t most = 1 + static_cast<size_t>(elapsed / std::chrono::seconds(10));
  for (const auto& k : kinds) {
    size_t n = 0;
    for (const auto& l : log.Lines()) n += l.find("[error] http: " + k.line) != std::string::npos;
    EXPECT_GE(n, 1u) << k.line << "\n" << text;
    EXPECT_LE(n, most) << k.line << "\n" << text;
  }
  EXPECT_LT(text.size(), 1000u) << text;
}

}  // namespace
}  // namespace httpapi
