// The server process as the desktop front end runs it: the real binary in development mode on a
// temporary home, its standard input held by the test, its log read from standard error. Each
// test runs in a network namespace of its own, since the binary binds the fixed ports.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/b64/b64.h"
#include "platform/proc/proc.h"
#include "platform/sqldb/sqldb.h"
#include "platform/uuid/uuid.h"
#include "tarnsrv/pkg/dbutil/dbutil.h"
#include "tarnsrv/pkg/sstore/records.h"
#include "tarnsrv/pkg/httpapi/testclient.h"
#include "tests/fixtures/remoteconn.h"
#include "tests/support/envvar.h"
#include "tests/support/files.h"
#include "tests/support/loopsock.h"
#include "tests/support/netns.h"
#include "tests/support/poll.h"
#include "tests/support/serverproc.h"
#include "tests/support/smalldisk.h"
#include "tests/support/tempdir.h"
#include "tests/support/wsclient.h"

namespace {

using namespace std::chrono_literals;

using testsupport::kDevAPIPort;
using testsupport::kDevWSPort;
using testsupport::kLoopbackCloudEndpoint;
using testsupport::ServerProcess;

// The positions of the texts in log, each after the one before; npos for one not found so.
bool InOrder(const std::string& log, const std::vector<std::string>& texts, std::string* missing) {
  size_t pos = 0;
  for (const auto& t : texts) {
    size_t at = log.find(t, pos);
    if (at == std::string::npos) {
      *missing = t;
      return false;
    }
    pos = at + t.size();
  }
  return true;
}

size_t Count(const std::string& log, const std::string& text) {
  size_t n = 0;
  for (size_t p = log.find(text); p != std::string::npos; p = log.find(text, p + 1)) n++;
  return n;
}

// Sends a WebSocket upgrade request and returns the status line of the answer.
std::string UpgradeStatusLine(uint16_t port) {
  int fd = testsock::Dial(port, 0);
  if (fd < 0) return "";
  std::string req =
      "GET /ws?clientid=c1 HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
  (void)testsock::SendAll(fd, req);
  std::string got;
  char buf[1024];
  while (got.find("\r\n") == std::string::npos) {
    ssize_t n = testsock::ReadSome(fd, buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, n);
  }
  close(fd);
  return got.substr(0, got.find("\r\n"));
}

// Holds a loopback port bound and listening.
class PortHolder {
 public:
  explicit PortHolder(uint16_t port) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ok_ = bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 && listen(fd_, 4) == 0;
  }
  ~PortHolder() { close(fd_); }
  bool ok() const { return ok_; }

 private:
  int fd_ = -1;
  bool ok_ = false;
};

class ServerProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(std::filesystem::exists(TARNSRV_EXE));
    // The server binds the fixed development ports.
    TARN_OWN_NETNS_OR_SKIP();
    home_ = tmp_.path("home");
  }

  std::unique_ptr<ServerProcess> start(std::vector<std::string> env = ServerProcess::DevEnv()) {
    auto r = std::make_unique<ServerProcess>(TARNSRV_EXE, home_, TARN_APP_DIR, env);
    EXPECT_EQ(r->StartError(), "");
    return r;
  }
  // Starts and waits until both listeners serve.
  std::unique_ptr<ServerProcess> startServing() {
    auto r = start();
    EXPECT_TRUE(r->WaitServing()) << r->Log();
    return r;
  }
  // Waits for the server to end; its exit status, or a failure with its log.
  proc::ExitStatus wait(ServerProcess& srv) {
    auto st = srv.Wait();
    if (!st.ok()) {
      ADD_FAILURE() << "the server did not end: " << srv.Log();
      return {};
    }
    return *st;
  }

  std::string authKey() { return testsupport::ReadAuthKey(home_); }
  apitest::Answer post(const std::string& path, const std::string& body, bool withKey = true) {
    std::vector<std::pair<std::string, std::string>> h = {{"Content-Type", "application/json"}};
    if (withKey) h.emplace_back("X-AuthKey", authKey());
    return apitest::Do(kDevAPIPort, "POST", path, h, body);
  }
  // The ids of the session and screen the server made, and of its local remote.
  struct Ids {
    std::string Session, Screen, Remote;
  };
  Ids defaultIds() {
    Ids ids;
    auto screens = rows("SELECT sessionid, screenid FROM screen");
    auto remotes = rows("SELECT remoteid FROM remote WHERE remotealias = 'local'");
    EXPECT_EQ(screens.size(), 1u);
    EXPECT_EQ(remotes.size(), 1u);
    if (screens.size() != 1 || remotes.size() != 1) return ids;
    ids.Session = screens[0].substr(0, screens[0].find(','));
    ids.Screen = screens[0].substr(screens[0].find(',') + 1);
    ids.Remote = remotes[0];
    return ids;
  }
  // The run-command body of line typed on the screen of ids.
  static std::string typed(const Ids& ids, const std::string& line) {
    boost::json::object ui{{"sessionid", ids.Session},
                           {"screenid", ids.Screen},
                           {"remote", {{"ownerid", ""}, {"remoteid", ids.Remote}, {"name", ""}}},
                           {"winsize", {{"rows", 40}, {"cols", 120}}}};
    boost::json::object pk{{"type", "fecmd"}, {"metacmd", "eval"},     {"args", boost::json::array{line.c_str()}},
                           {"rawstr", line},  {"interactive", true}, {"uicontext", ui}};
    return boost::json::serialize(pk);
  }
  // The next message on ws as a JSON object; empty once the channel has ended.
  static boost::json::object nextJson(wstest::WsClient& ws) {
    auto m = ws.Next();
    if (!m) return {};
    boost::system::error_code ec;
    auto v = boost::json::parse(*m, ec);
    if (ec || !v.is_object()) {
      ADD_FAILURE() << "not a JSON object: " << *m;
      return {};
    }
    return v.as_object();
  }
  // The connect update that answers a "watchscreen" asking for it; empty when the channel ends
  // first. Updates of the watch (the local remote connecting) may come before it.
  static boost::json::object nextConnect(wstest::WsClient& ws) {
    for (;;) {
      boost::json::object m = nextJson(ws);
      if (m.empty() || (m.contains("connect") && m["connect"] == true)) return m;
    }
  }

  std::shared_ptr<sqldb::DB> db() { return sqldb::DB::Open({home_ + "/zidirara.db", false, false, 5000}); }
  // The rows of a query, each as its columns joined by ",".
  std::vector<std::string> rows(const std::string& q) {
    std::vector<std::string> out;
    auto d = db();
    auto tx = d->Begin(ctx::Context());
    if (!tx.ok()) return out;
    auto rs = (*tx)->Query(q);
    if (!rs.ok()) {
      ADD_FAILURE() << q << ": " << rs.error().message();
      return out;
    }
    for (const auto& row : rs->rows) {
      std::string line;
      for (const auto& v : row) {
        if (!line.empty()) line += ",";
        if (auto* s = std::get_if<std::string>(&v)) line += *s;
        else if (auto* i = std::get_if<int64_t>(&v)) line += std::to_string(*i);
      }
      out.push_back(line);
    }
    (void)(*tx)->Rollback();
    (void)d->Close();
    return out;
  }

  testsupport::TempDir tmp_{"tarn-srv-test"};
  std::string home_;
};

TEST_F(ServerProcessTest, ServesBothListenersAndStopsWhenStdinCloses) {
  auto srv = startServing();
  std::string missing;
  EXPECT_TRUE(InOrder(srv->Log(),
                      {"[tarn] *** starting tarnsrv version v0.5.1+", "[tarn] homedir = \"" + home_ + "\"\n",
                       "userid = ", "TCLOUD_ENDPOINT=" + kLoopbackCloudEndpoint + "\n",
                       "Running websocket server on 127.0.0.1:8091\n", "Running main server on 127.0.0.1:8090\n"},
                      &missing))
      << missing << "\n" << srv->Log();

  // The API answers with the key from the home folder, and only with it.
  apitest::Answer a = post("/api/get-client-data", "");
  EXPECT_EQ(a.Status, 200);
  EXPECT_NE(a.Body.find("\"success\":true"), std::string::npos) << a.Body;
  a = post("/api/get-client-data", "", false);
  EXPECT_EQ(a.Status, 500);
  EXPECT_EQ(a.Body, "no x-authkey header");
  EXPECT_EQ(UpgradeStatusLine(kDevWSPort), "HTTP/1.1 101 Switching Protocols");

  // A second server on the same home is refused by the lock while the first goes on serving.
  {
    auto second = start();
    proc::ExitStatus st = wait(*second);
    EXPECT_EQ(st.ExitCode(), 1);
    EXPECT_NE(second->Log().find(
                  "[error] cannot acquire tarn lock (another instance of tarnsrv is likely running): "),
              std::string::npos)
        << second->Log();
    EXPECT_EQ(second->Log().find("Running"), std::string::npos);
  }
  EXPECT_EQ(post("/api/get-client-data", "").Status, 200);

  srv->CloseStdin();
  proc::ExitStatus st = wait(*srv);
  EXPECT_TRUE(st.Success()) << st.String();
  EXPECT_TRUE(InOrder(srv->Log(),
                      {"Running main server on", "[tarn] local server stdin closed/error (EOF), start shutdown\n",
                       "[tarn] closing db connection\n", "[tarn] *** shutting down local server\n"},
                      &missing))
      << missing << "\n" << srv->Log();
  EXPECT_FALSE(testsock::Accepts(kDevAPIPort));
  // Nothing can leave: the telemetry send at shutdown goes to the loopback endpoint.
  EXPECT_EQ(srv->Log().find("[error] in sendTelemetryWrapper"), std::string::npos) << srv->Log();
}

TEST_F(ServerProcessTest, SighupShutsDownOnce) {
  auto srv = startServing();
  srv->Signal(SIGHUP);
  ASSERT_TRUE(srv->WaitLog("start shutdown\n")) << srv->Log();
  srv->Signal(SIGHUP);
  proc::ExitStatus st = wait(*srv);
  EXPECT_TRUE(st.Success()) << st.String();
  std::string log = srv->Log();
  EXPECT_NE(log.find("[tarn] local server got signal hangup, start shutdown\n"), std::string::npos) << log;
  EXPECT_EQ(Count(log, "start shutdown"), 1u) << log;
  EXPECT_EQ(Count(log, "[tarn] closing db connection\n"), 1u) << log;
  EXPECT_EQ(Count(log, "[tarn] *** shutting down local server\n"), 1u) << log;
}

// A server that ended while a command ran (killed, so nothing was recorded at its end) leaves the
// command "running"; the next start keeps every line and marks that command hung up.
TEST_F(ServerProcessTest, RestartKeepsLinesAndHangsUpRunningCommands) {
  {
    auto srv = startServing();
    srv->CloseStdin();
    ASSERT_TRUE(wait(*srv).Success()) << srv->Log();
  }
  auto screens = rows("SELECT screenid FROM screen");
  ASSERT_EQ(screens.size(), 1u);
  // The lines a killed server leaves: one command done, one still running.
  testsupport::EnvVar storeHome("ZIDIRARA_HOME", home_);
  std::vector<std::string> lineIds;
  for (const char* status : {sstore::CmdStatusDone, sstore::CmdStatusRunning}) {
    sstore::CmdType cmd;
    cmd.ScreenId = screens[0];
    cmd.LineId = uuid::NewV4();
    cmd.CmdStr = "sleep 100";
    cmd.RawCmdStr = "sleep 100";
    cmd.Status = status;
    ASSERT_FALSE(testfix::StoreCmdLine(cmd, static_cast<int64_t>(lineIds.size()) + 1));
    lineIds.push_back(cmd.LineId);
  }
  dbutil::CloseDB();

  auto srv = startServing();
  EXPECT_EQ(rows("SELECT lineid, status FROM cmd ORDER BY status"),
            (std::vector<std::string>{lineIds[0] + ",done", lineIds[1] + ",hangup"}));
  EXPECT_EQ(rows("SELECT count(*) FROM line"), std::vector<std::string>{"2"});
  srv->Signal(SIGKILL);
  wait(*srv);

  // Killed again: the next start finds the same rows.
  srv = startServing();
  EXPECT_EQ(rows("SELECT lineid, status FROM cmd ORDER BY status"),
            (std::vector<std::string>{lineIds[0] + ",done", lineIds[1] + ",hangup"}));
  EXPECT_EQ(rows("SELECT count(*) FROM line"), std::vector<std::string>{"2"});
  srv->CloseStdin();
  EXPECT_TRUE(wait(*srv).Success());
}

// The same through the front end's road: "sleep" typed on the local remote, the server killed
// while it runs, and the next start marks it hung up.
TEST_F(ServerProcessTest, CommandRunningAtAKillIsHungUpAfterRestart) {
  auto srv = startServing();
  Ids ids = defaultIds();
  ASSERT_FALSE(ids.Remote.empty());
  apitest::Answer a = post("/api/run-command", typed(ids, "sleep 1000"));
  ASSERT_EQ(a.Status, 200);
  ASSERT_EQ(a.Body.find("\"error\""), std::string::npos) << a.Body;
  // The command's row is written once the agent reports it started.
  ASSERT_TRUE(testsupport::PollUntil([&] { return rows("SELECT status FROM cmd") == std::vector<std::string>{"running"}; },
                                     60s, 50ms))
      << srv->Log();
  srv->Signal(SIGKILL);
  wait(*srv);

  srv = startServing();
  EXPECT_EQ(rows("SELECT cmdstr, status FROM cmd"), std::vector<std::string>{"sleep 1000,hangup"});
  EXPECT_EQ(rows("SELECT count(*) FROM line"), std::vector<std::string>{"1"});
  srv->CloseStdin();
  EXPECT_TRUE(wait(*srv).Success()) << srv->Log();
}

// The front end's whole road on the shipped binary: the key from the home folder presented in
// "watchscreen", a typed command that reads a line, the keystrokes sent back as "feinput", and the
// line, its output and its end arriving over the WebSocket.
TEST_F(ServerProcessTest, TypedCommandTakesInputAndReportsOverTheWebSocket) {
  auto srv = startServing();
  Ids ids = defaultIds();
  ASSERT_FALSE(ids.Remote.empty());
  const std::string key = srv->AuthKey();
  ASSERT_EQ(key.size(), 36u);

  wstest::WsClient ws(120);
  ASSERT_EQ(ws.Open(kDevWSPort, "?clientid=" + uuid::NewV4()), 101);
  ASSERT_EQ(ws.Next().value_or(""), R"({"type":"hello"})");
  ws.Send(boost::json::serialize(boost::json::object{
      {"type", "watchscreen"}, {"sessionid", ids.Session}, {"screenid", ids.Screen}, {"authkey", key},
      {"connect", true}}));
  boost::json::object connected = nextConnect(ws);
  ASSERT_EQ(connected["connect"], true) << boost::json::serialize(connected) << "\n" << srv->Log();
  ASSERT_TRUE(connected["screens"].is_array()) << boost::json::serialize(connected);

  const std::string cmd = "read x; echo got=$x";
  apitest::Answer a = post("/api/run-command", typed(ids, cmd));
  ASSERT_EQ(a.Status, 200);
  ASSERT_EQ(a.Body, R"({"success":true})");

  std::string lineId, output;
  boost::json::object done;
  while (done.empty()) {
    boost::json::object m = nextJson(ws);
    ASSERT_FALSE(m.empty()) << "the channel ended; output so far: " << output << "\n" << srv->Log();
    const boost::json::object* line = m.contains("line") ? m["line"].if_object() : nullptr;
    const boost::json::object* c = m.contains("cmd") ? m["cmd"].if_object() : nullptr;
    if (lineId.empty()) {
      if (!line || !c || c->at("cmdstr") != cmd.c_str()) continue;
      lineId = boost::json::value_to<std::string>(line->at("lineid"));
      boost::json::object in{{"type", "feinput"},
                             {"ck", ids.Screen + "/" + lineId},
                             {"remote", {{"ownerid", ""}, {"remoteid", ids.Remote}, {"name", ""}}},
                             {"inputdata64", b64::Encode("hello\n")}};
      ws.Send(boost::json::serialize(in));
      continue;
    }
    if (m.contains("ptydata64") && m["lineid"] == lineId.c_str()) {
      auto data = b64::Decode(boost::json::value_to<std::string>(m["ptydata64"]));
      ASSERT_TRUE(data.ok());
      output += *data;
    } else if (c && c->at("lineid") == lineId.c_str() && c->contains("donets") &&
               c->at("donets").to_number<int64_t>() > 0) {
      done = *c;
    }
  }
  EXPECT_NE(output.find("got=hello\r\n"), std::string::npos) << output;
  EXPECT_EQ(done["status"], "done") << boost::json::serialize(done);
  EXPECT_EQ(done["exitcode"], 0) << boost::json::serialize(done);
  srv->CloseStdin();
  EXPECT_TRUE(wait(*srv).Success()) << srv->Log();
}

// Clients that never show the key and stream small messages, connecting again and again: each
// connection is closed with 1008 after a few, the log grows by a few lines, not one per message,
// and the front end's watch goes on meanwhile.
TEST_F(ServerProcessTest, KeylessFloodIsClosedAndTheLogStaysSmall) {
  auto srv = startServing();
  Ids ids = defaultIds();
  ASSERT_FALSE(ids.Remote.empty());
  const std::string key = srv->AuthKey();
  ASSERT_EQ(key.size(), 36u);
  auto watch = [&](const std::string& k) {
    return boost::json::serialize(boost::json::object{
        {"type", "watchscreen"}, {"sessionid", ids.Session}, {"screenid", ids.Screen}, {"authkey", k}, {"connect", true}});
  };
  wstest::WsClient front(120);
  ASSERT_EQ(front.Open(kDevWSPort, "?clientid=" + uuid::NewV4()), 101);
  ASSERT_EQ(front.Next().value_or(""), R"({"type":"hello"})");
  front.Send(watch(key));
  ASSERT_FALSE(nextConnect(front).empty()) << srv->Log();

  const size_t logBefore = srv->Log().size();
  const std::string messages[] = {"{}", R"({"type":"feinput"})", watch(std::string(36, '0'))};
  for (int i = 0; i < 20; i++) {
    wstest::WsClient c(30);
    ASSERT_EQ(c.Open(kDevWSPort, "?clientid=" + uuid::NewV4()), 101);
    for (int j = 0; j < 300; j++) c.Send(messages[j % 3]);
    while (c.Next()) {
    }
    ASSERT_EQ(c.CloseCode(), 1008) << "connection " << i << "\n" << srv->Log().substr(logBefore, 4000);
  }

  // The front end still watches: a typed command reaches it (and the flood's lines are in the log
  // by then).
  const std::string cmd = "echo still-watched";
  apitest::Answer a = post("/api/run-command", typed(ids, cmd));
  ASSERT_EQ(a.Status, 200);
  for (;;) {
    boost::json::object m = nextJson(front);
    ASSERT_FALSE(m.empty()) << "the channel ended\n" << srv->Log();
    const boost::json::object* c = m.contains("cmd") ? m["cmd"].if_object() : nullptr;
    if (c && c->contains("cmdstr") && c->at("cmdstr") == cmd.c_str()) break;
  }
  // 6000 messages were refused; a line each would be some 400 kB.
  const std::string grown = srv->Log().substr(logBefore);
  EXPECT_LT(grown.size(), 6000u) << grown;
  EXPECT_LT(Count(grown, "\n"), 40u) << grown;
  srv->CloseStdin();
  EXPECT_TRUE(wait(*srv).Success()) << srv->Log();
}

// The home (the database, the output files, and the user's home, where the command writes) on a
// small disk that a typed command fills. Its end reaches the watching client from memory and the
// log says what could not be stored; once there is room the stored status follows. A command
// whose end is still unstored when the server stops is hung up by the next start.
TEST_F(ServerProcessTest, CommandThatFillsTheDiskStillEnds) {
  testsupport::SmallDisk disk(home_, 16 << 20);
  if (!disk.Err().empty()) GTEST_SKIP() << disk.Err();
  // The command fills the disk only once its line is stored (the test then makes ~/go): had it
  // started at once, it could fill the disk before the server stores the line, and be refused.
  const std::string cmd = "until [ -e ~/go ]; do sleep 0.1; done; head -c 40000000 /dev/zero > ~/big; echo rc=$?";
  auto srv = startServing();
  Ids ids = defaultIds();
  ASSERT_FALSE(ids.Remote.empty());
  wstest::WsClient ws(120);
  ASSERT_EQ(ws.Open(kDevWSPort, "?clientid=" + uuid::NewV4()), 101);
  ASSERT_EQ(ws.Next().value_or(""), R"({"type":"hello"})");
  ws.Send(boost::json::serialize(boost::json::object{{"type", "watchscreen"},
                                                     {"sessionid", ids.Session},
                                                     {"screenid", ids.Screen},
                                                     {"authkey", srv->AuthKey()},
                                                     {"connect", true}}));
  ASSERT_EQ(nextConnect(ws)["connect"], true) << srv->Log();

  // Types the command and gives its line id and the command as its done update has it.
  auto runToEnd = [&](std::string* lineId) -> boost::json::object {
    ws.Send(R"({"type":"ping"})");  // the channel ends after 15 s without a message from us
    std::filesystem::remove(home_ + "/go");
    apitest::Answer a = post("/api/run-command", typed(ids, cmd));
    EXPECT_EQ(a.Body, R"({"success":true})") << srv->Log();
    testsupport::WriteFile(home_ + "/go", "");
    for (;;) {
      boost::json::object m = nextJson(ws);
      if (m.empty()) {
        ADD_FAILURE() << "the channel ended before the command did\n" << srv->Log();
        return {};
      }
      const boost::json::object* c = m.contains("cmd") ? m["cmd"].if_object() : nullptr;
      if (!c || c->at("cmdstr") != cmd.c_str()) continue;
      // The new line comes with its command; an earlier command's updates may still come too.
      if (lineId->empty() && m.contains("line")) *lineId = boost::json::value_to<std::string>(c->at("lineid"));
      if (c->at("lineid") == lineId->c_str() && c->at("donets").to_number<int64_t>() > 0) return *c;
    }
  };

  std::string first;
  boost::json::object done = runToEnd(&first);
  EXPECT_EQ(done["status"], "done") << boost::json::serialize(done);
  EXPECT_EQ(done["exitcode"], 0) << boost::json::serialize(done);
  EXPECT_EQ(disk.FreeBytes(), 0);
  EXPECT_EQ(rows("SELECT status FROM cmd"), std::vector<std::string>{"running"});
  const std::string refusal = "cannot store the end of command " + ids.Screen + "/" + first;
  EXPECT_TRUE(srv->WaitLog(refusal + ": database or disk is full")) << srv->Log();
  // A command typed now cannot be kept: it is refused, and nothing of it is left running.
  apitest::Answer refused = post("/api/run-command", typed(ids, "echo more"));
  EXPECT_NE(refused.Body.find("No space left on device"), std::string::npos) << refused.Body;
  EXPECT_EQ(rows("SELECT status FROM cmd"), std::vector<std::string>{"running"});
  std::filesystem::remove(home_ + "/big");
  EXPECT_TRUE(testsupport::PollUntil(
      [&] { return rows("SELECT status, exitcode FROM cmd") == std::vector<std::string>{"done,0"}; }, 60s, 50ms))
      << srv->Log();

  // Again, and the server stops before there is room.
  std::string second;
  done = runToEnd(&second);
  EXPECT_EQ(done["status"], "done") << boost::json::serialize(done);
  srv->CloseStdin();
  EXPECT_TRUE(wait(*srv).Success()) << srv->Log();
  EXPECT_NE(srv->Log().find("were not stored before the server stopped"), std::string::npos) << srv->Log();
  std::filesystem::remove(home_ + "/big");
  srv = startServing();
  EXPECT_EQ(rows("SELECT lineid, status FROM cmd ORDER BY status"),
            (std::vector<std::string>{first + ",done", second + ",hangup"}));
  srv->CloseStdin();
  EXPECT_TRUE(wait(*srv).Success()) << srv->Log();
}

// Without the update channel the API still serves; without the API the server ends, in order.
TEST_F(ServerProcessTest, TakenPorts) {
  {
    PortHolder ws(kDevWSPort);
    ASSERT_TRUE(ws.ok());
    auto srv = startServing();
    EXPECT_NE(srv->Log().find("[error] trying to run websocket server: "), std::string::npos) << srv->Log();
    EXPECT_EQ(post("/api/get-client-data", "").Status, 200);
    srv->CloseStdin();
    EXPECT_TRUE(wait(*srv).Success()) << srv->Log();
  }
  PortHolder api(kDevAPIPort);
  ASSERT_TRUE(api.ok());
  auto srv = start();
  proc::ExitStatus st = wait(*srv);
  EXPECT_EQ(st.ExitCode(), 1);
  std::string log = srv->Log();
  EXPECT_NE(log.find("Running websocket server on 127.0.0.1:8091\n"), std::string::npos) << log;
  EXPECT_NE(log.find("ERROR: "), std::string::npos) << log;
  EXPECT_EQ(log.find("Running main server"), std::string::npos) << log;
}

TEST_F(ServerProcessTest, BadDevEndpointStopsTheStart) {
  struct Case {
    std::vector<std::string> env;
  } cases[] = {
      {{"ZIDIRARA_DEV=1"}},
      {{"ZIDIRARA_DEV=1", "TCLOUD_ENDPOINT="}},
      {{"ZIDIRARA_DEV=1", "TCLOUD_ENDPOINT=http://127.0.0.1:1"}},
  };
  for (const auto& c : cases) {
    auto srv = start(c.env);
    proc::ExitStatus st = wait(*srv);
    EXPECT_EQ(st.ExitCode(), 1);
    std::string log = srv->Log();
    EXPECT_NE(log.find("[error] Invalid TCloud dev endpoint, TCLOUD_ENDPOINT not set or invalid\n"),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("TCLOUD_ENDPOINT="), std::string::npos) << log;
    EXPECT_EQ(log.find("Running"), std::string::npos) << log;
  }
}

}  // namespace
