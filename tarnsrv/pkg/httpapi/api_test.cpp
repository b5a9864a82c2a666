/*
 * Drives the HTTP API over a real listener and compares statuses, headers and bodies as a client
 * sees them. Requests that need the key go through Get, which adds the valid one, while tests of
 * the key check and of routing call Do with their own headers. Sessions and client data are put in
 * the store directly, then the routes are asked to act on them. The time limit test shares none of
 * this: it starts its own Server with a handler that blocks.
 */
#include "tarnsrv/pkg/httpapi/api.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "tarnsrv/pkg/httpapi/testclient.h"
#include "tarnsrv/pkg/httpapi/testserver.h"
#include "tarnsrv/pkg/sstore/client.h"
#include "tarnsrv/pkg/sstore/sessions.h"
#include "tarnsrv/pkg/sstore/workspacetest.h"
#include "tarnsrv/pkg/vnpacket/vnpacket.h"

namespace httpapi {
namespace {

using apitest::Answer;
using apitest::Do;

class APITest : public apitest::ServerTest<sstore_test::WorkspaceTest> {
 protected:
  // Body and method have defaults, so a POST is written Get(target, body, "POST").
  Answer Get(const std::string& target, const std::string& body = "", const std::string& method = "GET") {
    return Do(srv_->Port(), method, target, {{"X-AuthKey", kKey}}, body);
  }
};

TEST_F(APITest, EveryRouteRefusesMissingEmptyAndWrongCaseKeys) {
  std::string upper = kKey;
  // The key needs at least one letter here, or the upper-case copy would equal the valid key and
  // be accepted. The cast is needed because toupper is undefined for negative char values.
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  struct Case {
    std::vector<std::pair<std::string, std::string>> Headers;
    std::string Want;
  } cases[] = {
      {{}, "no x-authkey header"},
      {{{"X-AuthKey", ""}}, "no x-authkey header"},
      {{{"X-AuthKey", upper}}, "x-authkey header is invalid"},
      {{{"X-AuthKey", kKey + "x"}}, "x-authkey header is invalid"},
  };
  // The method is checked before the key, so getting the key's message also shows that each of
  // these paths takes POST. A key failure is a 500 with plain text, not a 401 or a JSON envelope.
  for (const char* path : {"/api/ptyout", "/api/remote-pty", "/api/get-screen-lines", "/api/run-command",
                           "/api/get-client-data", "/api/set-winsize", "/api/log-active-state", "/api/rtnstate"}) {
    for (const auto& tc : cases) {
      Answer a = Do(srv_->Port(), "POST", path, tc.Headers, "{}");
      EXPECT_EQ(a.Status, 500) << path;
      EXPECT_EQ(a.Body, tc.Want) << path;
      EXPECT_EQ(a.Header["connection"], "close") << path;
    }
  }
  // The header name in any case is the same header.
  Answer a = Do(srv_->Port(), "GET", "/api/get-client-data", {{"x-authKEY", kKey}});
  EXPECT_EQ(a.Status, 200);
  EXPECT_EQ(a.Header["cache-control"], "no-cache");
  EXPECT_NE(a.Body.find(R"("success":true)"), std::string::npos) << a.Body;
}

TEST_F(APITest, RouterMatchesExactPathAndMethodBeforeTheKey) {
  // A trailing slash makes another path. No key is sent, so a key check that ran first would
  // answer 500 instead of 404.
  EXPECT_EQ(Do(srv_->Port(), "GET", "/api/ptyout/").Status, 404);
  EXPECT_EQ(Do(srv_->Port(), "GET", "/api/nothing", {{"X-AuthKey", kKey}}).Status, 404);
  EXPECT_EQ(Do(srv_->Port(), "GET", "/api/run-command").Status, 405);
}

TEST_F(APITest, EnvelopesAndByteRoutes) {
  ASSERT_TRUE(sstore::EnsureClientData(c_).ok());
  // The rows show two styles of failure: JSON routes answer 200 with an "error" envelope, byte
  // routes answer 500 with plain text. Text after a complete JSON value is ignored, as the
  // set-winsize row shows.
  struct Case {
    std::string Method, Target, Body;
    int Status;
    std::string Want;
  } cases[] = {
      {"POST", "/api/run-command", "", 200, R"({"error":"error decoding json: EOF"})"},
      {"POST", "/api/run-command", "[1,2", 200, R"({"error":"error decoding json: unexpected EOF"})"},
      {"POST", "/api/set-winsize", R"({"width":800,"height":600,"top":1,"left":2} trailing)", 200,
       R"({"data":true,"success":true})"},
      {"POST", "/api/log-active-state", R"({"fg":true})", 200, R"({"data":true,"success":true})"},
      {"GET", "/api/get-screen-lines?screenid=" + vnbase::GenTarnUUID(), "", 200, R"({"data":null,"success":true})"},
      {"GET", "/api/ptyout?screenid=x", "", 500, "must specify screenid and lineid"},
      {"GET", "/api/ptyout?screenid=" + vnbase::GenTarnUUID() + "&lineid=" + vnbase::GenTarnUUID(), "", 200, ""},
      {"GET", "/api/remote-pty", "", 500, "must specify remoteid"},
      {"GET", "/api/rtnstate?lineid=x", "", 500, "must specify screenid and lineid"},
      {"GET", "/api/rtnstate?screenid=" + vnbase::GenTarnUUID() + "&lineid=" + vnbase::GenTarnUUID(), "", 200, ""},
      {"GET", "/api/remote-pty?remoteid=" + vnbase::GenTarnUUID(), "", 200, ""},
  };
  for (const auto& tc : cases) {
    Answer a = Get(tc.Target, tc.Body, tc.Method);
    EXPECT_EQ(a.Status, tc.Status) << tc.Target;
    EXPECT_EQ(a.Body, tc.Want) << tc.Target;
  }
  Answer a = Get("/api/get-screen-lines");
  EXPECT_EQ(a.Header["content-type"], "application/json");
  // rfind from position 0 is a "starts with" test; the rest of the message is the id parser's own
  // wording and is left open.
  EXPECT_EQ(a.Body.rfind(R"({"error":"invalid screenid: )", 0), 0u) << a.Body;
  // For ids that name nothing, remote-pty still gives an offset of 0, while ptyout sends no such
  // header at all.
  EXPECT_EQ(Get("/api/remote-pty?remoteid=" + vnbase::GenTarnUUID()).Header["x-ptydataoffset"], "0");
  EXPECT_EQ(Get("/api/ptyout?screenid=" + vnbase::GenTarnUUID() + "&lineid=" + vnbase::GenTarnUUID())
                .Header.count("x-ptydataoffset"),
            0u);
  // Reads back the size that the set-winsize row stored, so this has to come after the loop.
  Answer winsize = Get("/api/get-client-data");
  EXPECT_NE(winsize.Body.find(R"("winsize":{"width":800,"height":600,"top":1,"left":2})"), std::string::npos)
      << winsize.Body;
  EXPECT_EQ(winsize.Body.find("openaiopts"), std::string::npos);
}

TEST_F(APITest, BodyOverTheBoundIsRefused) {
  // 1 << 20 is 1,048,576 bytes, so this body is one byte over 1 MiB.
  Answer a = Get("/api/set-winsize", std::string((1 << 20) + 1, ' '), "POST");
  EXPECT_EQ(a.Status, 413);
}

TEST_F(APITest, PtyOutOfUnknownIdsMakesNoFolder) {
  // Reading output is only reading: ids that name nothing answer empty and leave nothing behind.
  for (int i = 0; i < 3; i++) {
    std::string screen = vnbase::GenTarnUUID();
    Answer a = Get("/api/ptyout?screenid=" + screen + "&lineid=" + vnbase::GenTarnUUID());
    EXPECT_EQ(a.Status, 200);
    EXPECT_EQ(a.Body, "");
    // ScreenDirPath must only work out the path: if it made the folder itself, this check would
    // fail.
    EXPECT_FALSE(std::filesystem::exists(*vnbase::ScreenDirPath(screen))) << screen;
  }
}

TEST_F(APITest, RunCommandAnswersTheUpdate) {
  // The returned update carries the new session and its screen, whose ids the command's uicontext
  // needs.
  auto u = sstore::InsertSessionWithName(c_, "work", true);
  ASSERT_TRUE(u.ok()) << u.error().message();
  std::string session = (*u)->Sessions[0]->SessionId, screen = (*u)->Screens[0]->ScreenId;
  std::string body = R"({"type":"fecmd","metacmd":"eval","args":["/comment hi"],"interactive":true,)"
                     R"("uicontext":{"sessionid":")" + session + R"(","screenid":")" + screen + R"("}})";
  Answer a = Get("/api/run-command", body, "POST");
  EXPECT_EQ(a.Status, 200);
  EXPECT_EQ(a.Header["content-type"], "application/json");
  EXPECT_NE(a.Body.find(R"("text":"hi")"), std::string::npos) << a.Body;
  EXPECT_NE(a.Body.find(R"("success":true})"), std::string::npos) << a.Body;
  EXPECT_EQ(a.Body.rfind(R"({"data":{)", 0), 0u) << a.Body;
}

// The body is read by the same rules as every JSON from outside: a lone surrogate escape becomes
// U+FFFD, 40 levels of nesting are read, and nesting past the reader's bound is refused clearly.
TEST_F(APITest, RunCommandReadsBodiesByTheCommonRules) {
  auto u = sstore::InsertSessionWithName(c_, "work", true);
  ASSERT_TRUE(u.ok()) << u.error().message();
  std::string session = (*u)->Sessions[0]->SessionId, screen = (*u)->Screens[0]->ScreenId;
  // arg is pasted in unescaped, so it can carry JSON escapes. The outer object adds a level of its
  // own: depth 40 gives 41 in all.
  auto body = [&](const std::string& arg, int depth) {
    return R"({"type":"fecmd","metacmd":"eval","args":[")" + arg + R"("],"interactive":true,)" +
           R"("extra":)" + std::string(depth, '[') + std::string(depth, ']') +
           R"(,"uicontext":{"sessionid":")" + session + R"(","screenid":")" + screen + R"("}})";
  };
  Answer a = Get("/api/run-command", body("/comment lone\\ud83dsurrogate", 1), "POST");
  EXPECT_NE(a.Body.find("\"text\":\"lone\xEF\xBF\xBDsurrogate\""), std::string::npos) << a.Body;
  EXPECT_NE(a.Body.find(R"("success":true})"), std::string::npos) << a.Body;

  a = Get("/api/run-command", body("/comment deep", 40), "POST");
  EXPECT_NE(a.Body.find(R"("text":"deep")"), std::string::npos) << a.Body;

  // 1001 nested arrays pass the limit of 1000 on their own. The refusal is still a 200 with an
  // error envelope, and the offset is left out of the comparison.
  a = Get("/api/run-command", body("/comment too deep", 1001), "POST");
  EXPECT_EQ(a.Status, 200);
  EXPECT_EQ(a.Body.rfind(R"({"error":"error decoding json: exceeded max depth of 1000 at offset )", 0), 0u) << a.Body;
}

// A handler held past the limit: the client gets 503 Timeout at the limit, the handler's
// context ends then, and its late answer is dropped.
TEST(TimeoutWrapper, HeldHandlerIsAnswered503) {
  // mu guards both flags, and cv signals both ways: the handler reports cancelled, the test grants
  // release. They are declared before the server, so they outlive it and the handler that refers
  // to them.
  std::mutex mu;
  std::condition_variable cv;
  bool cancelled = false, release = false;
  ServerOptions opts;
  opts.TimeoutDuration = std::chrono::milliseconds(300);
  opts.Handle = [&](const ctx::Context& c, const Request&, Response& res) {
    // Returns only when the request's context ends, so reaching the next line proves the limit
    // cancelled it.
    c.wait_done();
    std::unique_lock<std::mutex> lk(mu);
    cancelled = true;
    cv.notify_all();
    // Holds the handler past the client's answer, so the 503 cannot come from the handler
    // returning.
    cv.wait(lk, [&] { return release; });
    res.Body = "late";
  };
  auto s = Server::Listen("127.0.0.1", 0, opts);
  ASSERT_TRUE(s.ok()) << s.error().message();
  Answer a = Do((*s)->Port(), "GET", "/anything");
  EXPECT_EQ(a.Status, 503);
  EXPECT_EQ(a.Body, "Timeout");
  {
    // Waits for the cancellation before letting the handler go; release is set before Stop so that
    // the handler is not left blocked while the server shuts down.
    std::unique_lock<std::mutex> lk(mu);
    cv.wait(lk, [&] { return cancelled; });
    release = true;
    cv.notify_all();
  }
  (*s)->Stop();
}

}  // namespace
}  // namespace httpapi
