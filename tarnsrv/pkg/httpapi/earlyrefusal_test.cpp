// Requests the API refuses from their header alone: their bodies are never read, so keyless
// uploads cannot make the server hold them.
#include <gtest/gtest.h>
#include <poll.h>

#include <string>
#include <vector>

#include "tarnsrv/pkg/httpapi/api.h"
#include "tarnsrv/pkg/httpapi/testserver.h"
#include "tests/support/loopsock.h"

namespace httpapi {
namespace {

const std::string kKey = "3c2b1a09-8f7e-4d6c-9b5a-4e3d2c1b0a9f";

// Whether fd has something to read (an answer, or its end) within ms.
bool ReadableWithin(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, ms) == 1;
}

// A header that declares a 40 MB body, then only the body's first 64 KB: the answer must come
// before the rest is sent, and say what the key check says today.
TEST(EarlyRefusal, KeylessUploadsAreAnsweredBeforeTheirBodies) {
  std::unique_ptr<Server> srv;
  apitest::StartServer(kKey, srv);
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  struct Case {
    std::string target, keyHeader, wantStatus, wantBody;
  } cases[] = {
      {"/api/write-file", "", "500", "no x-authkey header"},
      {"/api/write-file", "X-AuthKey: wrong\r\n", "500", "x-authkey header is invalid"},
      {"/api/run-command", "", "500", "no x-authkey header"},
      {"/api/nothing", "", "404", "404 page not found\n"},
  };
  constexpr size_t kDeclared = 40 << 20;
  // Many at once, as a flood would come: all are answered from their headers.
  std::vector<std::pair<int, const Case*>> conns;
  for (int round = 0; round < 15; round++) {
    for (const auto& tc : cases) {
      int fd = testsock::Dial(srv->Port(), 30);
      ASSERT_GE(fd, 0);
      std::string head = "POST " + tc.target + " HTTP/1.1\r\nHost: x\r\n" + tc.keyHeader +
                         "Content-Type: application/octet-stream\r\nContent-Length: " + std::to_string(kDeclared) +
                         "\r\n\r\n";
      ASSERT_TRUE(testsock::SendAll(fd, head + std::string(64 << 10, 'b')));
      conns.emplace_back(fd, &tc);
    }
  }
  for (auto& [fd, tc] : conns) {
    ASSERT_TRUE(ReadableWithin(fd, 20000)) << tc->target << ": no answer while the body is unsent";
    std::string raw;
    char buf[4096];
    for (ssize_t n; (n = testsock::ReadSome(fd, buf, sizeof buf)) > 0;) raw.append(buf, n);
    close(fd);
    EXPECT_EQ(raw.substr(0, 12), "HTTP/1.1 " + tc->wantStatus) << raw;
    size_t end = raw.find("\r\n\r\n");
    ASSERT_NE(end, std::string::npos) << raw;
    EXPECT_EQ(raw.substr(end + 4), tc->wantBody);
    EXPECT_NE(raw.find("Connection: close"), std::string::npos) << raw;
  }
  srv->Stop();
}

// A client that sends its whole body before it reads still finds the answer: the server takes
// and drops the body instead of resetting the connection under the answer.
TEST(EarlyRefusal, AClientThatSendsEverythingFirstStillReadsTheAnswer) {
  std::unique_ptr<Server> srv;
  apitest::StartServer(kKey, srv);
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  int fd = testsock::Dial(srv->Port(), 30);
  ASSERT_GE(fd, 0);
  std::string body(4 << 20, 'b');
  ASSERT_TRUE(testsock::SendAll(fd, "POST /api/write-file HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                                        std::to_string(body.size()) + "\r\n\r\n" + body));
  std::string raw;
  char buf[4096];
  for (ssize_t n; (n = testsock::ReadSome(fd, buf, sizeof buf)) > 0;) raw.append(buf, n);
  close(fd);
  EXPECT_EQ(raw.substr(0, 12), "HTTP/1.1 500") << raw;
  EXPECT_TRUE(raw.ends_with("\r\n\r\nno x-authkey header")) << raw;
  srv->Stop();
}

}  // namespace
}  // namespace httpapi
