#include "tarnsrv/pkg/vnws/vnws.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "tarnsrv/pkg/authkey/authkey.h"
#include "tarnsrv/pkg/httpapi/api.h"
#include "tarnsrv/pkg/sstore/sessions.h"
#include "tarnsrv/pkg/sstore/workspacetest.h"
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
  c->Send(Watch(kKey, false));
  c->Send(R"({"type":"ping"})");
  ASSERT_TRUE(IsPong(c->Next()));  // the watch is in place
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

}  // namespace
}  // namespace vnws
