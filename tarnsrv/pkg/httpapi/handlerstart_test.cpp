// A request whose handler thread cannot start (the process is at its task limit) is answered 503
// with Retry-After and a logged error, the held requests are still answered, and the server
// serves again once threads are free.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "tarnsrv/pkg/httpapi/server.h"
#include "tests/support/logcapture.h"
#include "tests/support/loopsock.h"
#include "tests/support/poll.h"
#include "tests/support/tasklimit.h"

namespace httpapi {
namespace {

// Sends a bare GET on a fresh connection; its descriptor, or -1.
int SendGet(uint16_t port) {
  int fd = testsock::Dial(port, 60);
  if (fd < 0) return -1;
  if (!testsock::SendAll(fd, "GET /x HTTP/1.1\r\nHost: x\r\n\r\n")) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Everything the server sends until it closes (or the read times out), then closes fd.
std::string ReadAll(int fd) {
  std::string raw;
  char buf[4096];
  for (ssize_t n; (n = testsock::ReadSome(fd, buf, sizeof buf)) > 0;) raw.append(buf, n);
  ::close(fd);
  return raw;
}

// Runs in a child of its own (the task limit cannot be undone); the exit code, 0 when it held.
int serveAtTheTaskLimit() {
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::atomic<int> entered{0};
  ServerOptions opts;
  opts.TimeoutDuration = std::chrono::minutes(10);
  opts.Handle = [&](const ctx::Context&, const Request&, Response& res) {
    entered++;
    std::unique_lock<std::mutex> lk(mu);
    cv.wait(lk, [&] { return release; });
    res.Status = 200;
    res.Body = "ok";
  };
  auto srv = Server::Listen("127.0.0.1", 0, opts);
  if (!srv.ok()) return 10;
  auto releaseAll = [&] {
    {
      std::lock_guard<std::mutex> lk(mu);
      release = true;
    }
    cv.notify_all();
  };
  // Lets the held handlers go on every way out, before the server joins them.
  struct Releaser {
    std::function<void()> fn;
    ~Releaser() { fn(); }
  } releaser{releaseAll};
  const uint16_t port = (*srv)->Port();
  testsupport::LogCapture log;
  if (!testsupport::LimitThreads(3).empty()) return 11;

  std::vector<int> held;
  int refused = -1;
  for (int i = 0; i < 100 && refused < 0; i++) {
    const int before = entered.load();
    int fd = SendGet(port);
    if (fd < 0) return 12;
    bool settled = testsupport::PollUntil(
        [&] { return entered.load() > before || log.Contains("[error] cannot start http handler: "); },
        std::chrono::seconds(60));
    if (!settled) return 13;
    if (entered.load() > before) {
      held.push_back(fd);
    } else {
      refused = fd;
    }
  }
  if (refused < 0 || held.empty()) return 14;
  // The refused request is told to come back (not reset, nor left to the read's time limit).
  std::string answer = ReadAll(refused);
  if (answer.rfind("HTTP/1.1 503", 0) != 0 || answer.find("\r\nRetry-After: 1\r\n") == std::string::npos) {
    return 15;
  }
  releaseAll();
  for (int fd : held) {
    std::string raw = ReadAll(fd);
    if (raw.rfind("HTTP/1.1 200", 0) != 0 || raw.substr(raw.size() - 2) != "ok") return 16;
  }
  // The released handlers' threads end a moment after their answers: a few tries may be refused.
  bool served = testsupport::PollUntil([&] {
    int fd = SendGet(port);
    return fd >= 0 && ReadAll(fd).rfind("HTTP/1.1 200", 0) == 0;
  }, std::chrono::seconds(60));
  if (!served) return 17;
  (*srv)->Stop();
  return 0;
}

TEST(HandlerStart, AHandlerThatCannotStartIsAnswered503) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::_Exit(serveAtTheTaskLimit()), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace httpapi
