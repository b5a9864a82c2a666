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
  // The body the front end posts for line typed on screenId.
  std::string typedBody(const std::string& line, const std::string& screenId) {
    boost::json::object ui{{"sessionid", ss_.SessionId},
                           {"screenid", screenId},
                           {"remote", {{"ownerid", ""}, {"remoteid", p_->GetRemoteId()}, {"name", ""}}},
                           {"winsize", {{"rows", 40}, {"cols", 120}}}};
    boost::json::object pk{{"type", "fecmd"},         {"metacmd", "eval"}, {"args", boost::json::array{line}},
                           {"rawstr", line},          {"interactive", true}, {"uicontext", ui}};
    return boost::json::serialize(pk);
  }
  // Posts a typed line's body; gives the parsed answer, empty when it is no success.
  boost::json::object post(const std::string& body) {
    Answer a = call("POST", "/api/run-command", body);
    EXPECT_EQ(a.Status, 200) << body;
    boost::system::error_code ec;
    auto v = boost::json::parse(a.Body, ec);
    EXPECT_FALSE(ec) << body << ": " << a.Body;
    if (ec || !v.is_object()) return {};
    EXPECT_EQ(v.as_object().count("error"), 0u) << body << ": " << a.Body;
    if (v.as_object().count("error")) return {};
    return v.as_object();
  }
  boost::json::object typed(const std::string& line, const std::string& screenId) {
    return post(typedBody(line, screenId));
  }
  struct Ran {
    std::string LineId, Output;
    bool Done = false;
  };
  // Polls until the one line of screenId has run to its end and its output (containing want)
  // has been stored.
  Ran waitRun(const std::string& screenId, const std::string& want) {
    Ran r;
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
            r.LineId = boost::json::value_to<std::string>(lines->as_array()[0].at("lineid"));
          }
          r.Done = false;
          if (const auto* cmds = data.if_contains("cmds"); cmds && cmds->is_array()) {
            for (const auto& cmd : cmds->as_array()) {
              if (cmd.at("lineid") == boost::json::value(r.LineId) && cmd.at("status") == "done") r.Done = true;
            }
          }
          if (r.LineId.empty() || !r.Done) return false;
          r.Output = call("GET", "/api/ptyout?screenid=" + screenId + "&lineid=" + r.LineId).Body;
          return r.Output.find(want) != std::string::npos &&
                 !p_->IsCmdRunning(base::MakeCommandKey(screenId, r.LineId));
        },
        120s, 20ms);
    return r;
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

  Ran ran = waitRun(screenId, "hi");
  const std::string& lineId = ran.LineId;
  ASSERT_FALSE(lineId.empty());
  ASSERT_TRUE(ran.Done);
  EXPECT_EQ(ran.Output, "hi\r\n");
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

// A browser writes half an emoji as a lone surrogate escape; the line still runs, with the
// broken character as U+FFFD, and a body nested 40 levels deep is read like any other.
TEST_F(APIEndToEndTest, LoneSurrogateLineRuns) {
  std::string body = typedBody("echo 'lone@surrogate'", ss_.ScreenId);
  body.replace(body.find('@'), 1, "\\ud83d");
  body.replace(body.find('@'), 1, "\\ud83d");  // rawstr too
  std::string deep = std::string(40, '[') + std::string(40, ']');
  body.insert(body.size() - 1, R"(,"extra":)" + deep);
  ASSERT_FALSE(post(body).empty());
  Ran ran = waitRun(ss_.ScreenId, "surrogate");
  ASSERT_TRUE(ran.Done) << ran.Output;
  EXPECT_EQ(ran.Output, "lone\xEF\xBF\xBDsurrogate\r\n");
}

}  // namespace
}  // namespace httpapi
