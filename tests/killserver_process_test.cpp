// "_killserver" posted to the real server binary (development mode, a home of its own) ends the
// process through its orderly shutdown.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <chrono>
#include <filesystem>

#include "platform/proc/proc.h"
#include "tarnsrv/pkg/httpapi/testclient.h"
#include "tests/support/netns.h"
#include "tests/support/serverproc.h"
#include "tests/support/tempdir.h"

namespace {

using namespace std::chrono_literals;

TEST(KillServerProcess, EndsTheServerInOrder) {
  // The server binds the fixed development ports.
  TARN_OWN_NETNS_OR_SKIP();
  testsupport::TempDir tmp("tarn-killserver");
  const std::string home = tmp.path("home");
  std::filesystem::create_directories(home);
  // Standard input stays open: only the command may end the server here.
  testsupport::ServerProcess srv(TARNSRV_EXE, home, TARN_APP_DIR);
  ASSERT_EQ(srv.StartError(), "");
  ASSERT_TRUE(srv.WaitServing()) << srv.Log();

  boost::json::object pk{{"type", "fecmd"}, {"metacmd", "_killserver"}, {"args", boost::json::array{}}};
  auto a = apitest::Do(testsupport::kDevAPIPort, "POST", "/api/run-command",
                       {{"X-AuthKey", srv.AuthKey()}, {"Content-Type", "application/json"}},
                       boost::json::serialize(pk));
  EXPECT_EQ(a.Status, 200);
  EXPECT_EQ(a.Body, R"({"success":true})");

  auto st = srv.Wait(60s);
  ASSERT_TRUE(st.ok()) << "the server did not end: " << srv.Log();
  EXPECT_TRUE(st->Success()) << st->String();
  std::string log = srv.Log();
  size_t got = log.find("received /killserver, shutting down");
  size_t shut = log.find("[tarn] local server received /killserver, start shutdown");
  EXPECT_NE(got, std::string::npos) << log;
  EXPECT_NE(shut, std::string::npos) << log;
  EXPECT_LT(got, shut) << log;
}

}  // namespace
