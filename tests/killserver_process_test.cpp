// "_killserver" posted to the real server binary (development mode, a home of its own) ends the
// process through its orderly shutdown.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/proc/proc.h"
#include "tarnsrv/pkg/httpapi/testclient.h"
#include "tests/support/tempdir.h"

namespace {

using namespace std::chrono_literals;

std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(KillServerProcess, EndsTheServerInOrder) {
  testsupport::TempDir tmp("tarn-killserver");
  const std::string home = tmp.path("home");
  std::filesystem::create_directories(home);
  const std::string logPath = tmp.path("server.log");
  proc::Fd logFd(::open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  ASSERT_TRUE(logFd);
  proc::Cmd cmd;
  cmd.Path = TARNSRV_EXE;
  cmd.Args = {TARNSRV_EXE};
  cmd.Env = std::vector<std::string>{"PATH=" + std::string(getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin"),
                                     "HOME=" + home, "ZIDIRARA_HOME=" + home, "ZIDIRARA_APP_PATH=" TARN_APP_DIR,
                                     "ZIDIRARA_DEV=1", "TCLOUD_ENDPOINT=https://127.0.0.1:1"};
  cmd.Stderr = logFd.get();
  cmd.Stdout = logFd.get();
  // Standard input stays open: only the command may end the server here.
  auto in = cmd.StdinPipe();
  ASSERT_TRUE(in.ok());
  ASSERT_FALSE(cmd.Start());
  logFd.reset();

  bool serving = false;
  for (int i = 0; i < 6000 && !serving; i++) {
    serving = readAll(logPath).find("Running main server on 127.0.0.1:8090") != std::string::npos;
    if (!serving) std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(serving) << readAll(logPath);
  std::string key;
  std::getline(std::ifstream(home + "/zidirara.authkey"), key);

  boost::json::object pk{{"type", "fecmd"}, {"metacmd", "_killserver"}, {"args", boost::json::array{}}};
  auto a = apitest::Do(8090, "POST", "/api/run-command", {{"X-AuthKey", key}, {"Content-Type", "application/json"}},
                       boost::json::serialize(pk));
  EXPECT_EQ(a.Status, 200);
  EXPECT_EQ(a.Body, R"({"success":true})");

  auto [c, cancel] = ctx::WithTimeout(ctx::Context(), 60s);
  auto st = cmd.Wait(c);
  if (!st.ok()) {
    (void)cmd.Kill();
    (void)cmd.Wait();
    FAIL() << "the server did not end: " << readAll(logPath);
  }
  EXPECT_TRUE(st->Success()) << st->String();
  std::string log = readAll(logPath);
  size_t got = log.find("received /killserver, shutting down");
  size_t shut = log.find("[tarn] local server received /killserver, start shutdown");
  EXPECT_NE(got, std::string::npos) << log;
  EXPECT_NE(shut, std::string::npos) << log;
  EXPECT_LT(got, shut) << log;
}

}  // namespace
