// The API end to end: typed lines posted to the run-command route run on a real local agent in a
// temporary home, and their output is read back and purged through the same routes.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <chrono>
#include <filesystem>
#include <thread>

#include "tarnshell/pkg/base/base.h"
#include "tarnsrv/pkg/httpapi/api.h"
#include "tarnsrv/pkg/httpapi/testclient.h"
#include "tarnsrv/pkg/httpapi/testserver.h"
#include "tarnsrv/pkg/vnbase/vnbase.h"
#include "tarnsrv/pkg/vnpacket/vnpacket.h"
#include "tests/fixtures/agenttest.h"
#include "tests/support/poll.h"

namespace httpapi {
namespace {

using namespace std::chrono_literals;
using apitest::Answer;

class APIEndToEndTest : public apitest::ServerTest<testfix::LocalAgentTest> {
 protected:
  Answer call(const std::string& method, const std::string& target, const std::string& body = "") {
    return apitest::Do(srv_->Port(), method, target, {{"X-AuthKey", kKey}}, body);
  }
  // Posts line as typed on screenId; gives the parsed answer.
  boost::json::object typed(const std::string& line, const std::string& screenId) {
    boost::json::object ui{{"sessionid", ss_.SessionId},
                           {"screenid", screenId},
                           {"remote", {{"ownerid", ""}, {"remoteid", p_->RemoteId}, {"name", ""}}},
                           {"winsize", {{"rows", 40}, {"cols", 120}}}};
    boost::json::object pk{{"type", "fecmd"},         {"metacmd", "eval"}, {"args", boost::json::array{line}},
                           {"rawstr", line},          {"interactive", true}, {"uicontext", ui}};
    Answer a = call("POST", "/api/run-command", boost::json::serialize(pk));
    EXPECT_EQ(a.Status, 200) << line;
    boost::system::error_code ec;
    auto v = boost::json::parse(a.Body, ec);
    EXPECT_FALSE(ec) << line << ": " << a.Body;
    if (ec || !v.is_object()) return {};
    EXPECT_EQ(v.as_object().count("error"), 0u) << line << ": " << a.Body;
    return v.as_object();
  }
};

TEST_F(APIEndToEndTest, OpenRunPurgeRemovesOutput) {
  // A second screen, so that purging it does not leave the session without one.
  auto opened = typed("/screen:open name=e2e", ss_.ScreenId);
  std::string screenId;
  if (auto* data = opened.if_contains("data"); data && data->is_object()) {
    if (auto* screens = data->as_object().if_contains("screens"); screens && screens->is_array()) {
      for (const auto& s : screens->as_array()) {
        if (s.as_object().at("name") == "e2e") screenId = boost::json::value_to<std::string>(s.at("screenid"));
      }
    }
  }
  ASSERT_FALSE(screenId.empty()) << boost::json::serialize(opened);
  ASSERT_NE(screenId, ss_.ScreenId);

  typed("echo hi", screenId);

  // Polled until the command is done and its output has been stored.
  std::string lineId, out;
  bool done = false;
  testsupport::PollUntil(
      [&] {
        Answer sl = call("GET", "/api/get-screen-lines?screenid=" + screenId);
        boost::system::error_code ec;
        auto v = boost::json::parse(sl.Body, ec);
        EXPECT_FALSE(ec) << sl.Body;
        if (ec) return true;  // failed already: no use polling on
        const auto& data = v.as_object().at("data").as_object();
        if (const auto* lines = data.if_contains("lines"); lines && lines->is_array() && !lines->as_array().empty()) {
          EXPECT_EQ(lines->as_array().size(), 1u) << sl.Body;
          if (lines->as_array().size() != 1) return true;
          lineId = boost::json::value_to<std::string>(lines->as_array()[0].at("lineid"));
        }
        done = false;
        if (const auto* cmds = data.if_contains("cmds"); cmds && cmds->is_array()) {
          for (const auto& cmd : cmds->as_array()) {
            if (cmd.at("lineid") == boost::json::value(lineId) && cmd.at("status") == "done") done = true;
          }
        }
        if (lineId.empty() || !done) return false;
        out = call("GET", "/api/ptyout?screenid=" + screenId + "&lineid=" + lineId).Body;
        return out.find("hi") != std::string::npos && !p_->IsCmdRunning(base::MakeCommandKey(screenId, lineId));
      },
      120s, 20ms);
  ASSERT_FALSE(HasFailure());
  ASSERT_FALSE(lineId.empty());
  ASSERT_TRUE(done);
  EXPECT_EQ(out, "hi\r\n");
  auto path = vnbase::PtyOutFile(screenId, lineId);
  ASSERT_TRUE(path.ok()) << path.error().message();
  ASSERT_TRUE(std::filesystem::exists(*path)) << *path;

  auto purged = typed("/screen:purge", screenId);
  EXPECT_NE(boost::json::serialize(purged).find(R"("remove":true)"), std::string::npos)
      << boost::json::serialize(purged);
  EXPECT_FALSE(std::filesystem::exists(*path)) << *path;
  Answer after = call("GET", "/api/ptyout?screenid=" + screenId + "&lineid=" + lineId);
  EXPECT_EQ(after.Status, 200);
  EXPECT_EQ(after.Body, "");
  // The session's first screen is untouched.
  Answer first = call("GET", "/api/get-screen-lines?screenid=" + ss_.ScreenId);
  EXPECT_NE(first.Body.find(R"("screenid":")" + ss_.ScreenId), std::string::npos) << first.Body;
}

}  // namespace
}  // namespace httpapi
