// The server process as the desktop front end runs it: the real binary in development mode on a
// temporary home, its standard input held by the test, its log read from standard error.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/proc/proc.h"
#include "platform/sqldb/sqldb.h"
#include "platform/uuid/uuid.h"
#include "tarnsrv/pkg/dbutil/dbutil.h"
#include "tarnsrv/pkg/sstore/records.h"
#include "tests/fixtures/remoteconn.h"
#include "tarnsrv/pkg/httpapi/testclient.h"
#include "tests/support/loopsock.h"
#include "tests/support/tempdir.h"

namespace {

using namespace std::chrono_literals;

constexpr uint16_t kAPIPort = 8090;
constexpr uint16_t kWSPort = 8091;
// Nothing listens there: a telemetry send fails at once, and never leaves the machine.
const std::string kLoopbackEndpoint = "https://127.0.0.1:1";

// One run of the server binary.
class ServerRun {
 public:
  ServerRun(const std::string& home, std::vector<std::string> env) {
    cmd_.Path = TARNSRV_EXE;
    cmd_.Args = {TARNSRV_EXE};
    std::vector<std::string> e = {"PATH=" + std::string(getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin"),
                                  "HOME=" + home, "ZIDIRARA_HOME=" + home, "ZIDIRARA_APP_PATH=" TARN_APP_DIR};
    e.insert(e.end(), env.begin(), env.end());
    cmd_.Env = e;
    auto in = cmd_.StdinPipe();
    auto err = cmd_.StderrPipe();
    if (!in.ok() || !err.ok()) {
      startErr_ = "pipes failed";
      return;
    }
    stdin_ = std::move(*in);
    if (auto e2 = cmd_.Start()) {
      startErr_ = e2.message();
      return;
    }
    reader_ = std::thread([this, fd = std::move(*err)]() mutable {
      char buf[4096];
      for (;;) {
        ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        std::lock_guard<std::mutex> lk(m_);
        if (n <= 0) {
          ended_ = true;
          cv_.notify_all();
          return;
        }
        log_.append(buf, n);
        cv_.notify_all();
      }
    });
  }
  ~ServerRun() {
    if (cmd_.Started() && !cmd_.Status()) {
      (void)cmd_.Kill();
      (void)cmd_.Wait();
    }
    stdin_.reset();
    if (reader_.joinable()) reader_.join();
  }

  const std::string& StartError() const { return startErr_; }
  // Waits until the log holds text (true) or the log ends or the limit passes (false).
  bool WaitLog(const std::string& text, std::chrono::seconds limit = 60s) {
    std::unique_lock<std::mutex> lk(m_);
    cv_.wait_for(lk, limit, [&] { return ended_ || log_.find(text) != std::string::npos; });
    return log_.find(text) != std::string::npos;
  }
  std::string Log() {
    std::lock_guard<std::mutex> lk(m_);
    return log_;
  }
  // Waits for the process to end and for its whole log.
  proc::ExitStatus Wait(std::chrono::seconds limit = 60s) {
    auto [c, cancel] = ctx::WithTimeout(ctx::Context(), limit);
    auto st = cmd_.Wait(c);
    if (!st.ok()) {
      ADD_FAILURE() << "the server did not end: " << Log();
      return {};
    }
    std::unique_lock<std::mutex> lk(m_);
    cv_.wait_for(lk, limit, [&] { return ended_; });
    return *st;
  }
  void CloseStdin() { stdin_.reset(); }
  void Signal(int sig) { (void)cmd_.Signal(sig); }

 private:
  proc::Cmd cmd_;
  proc::Fd stdin_;
  std::string startErr_;
  std::thread reader_;
  std::mutex m_;
  std::condition_variable cv_;
  std::string log_;
  bool ended_ = false;
};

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
    home_ = tmp_.path("home");
  }

  std::unique_ptr<ServerRun> start(std::vector<std::string> env = {}) {
    if (env.empty()) env = {"ZIDIRARA_DEV=1", "TCLOUD_ENDPOINT=" + kLoopbackEndpoint};
    auto r = std::make_unique<ServerRun>(home_, env);
    EXPECT_EQ(r->StartError(), "");
    return r;
  }
  // Starts and waits until both listeners serve.
  std::unique_ptr<ServerRun> startServing() {
    auto r = start();
    EXPECT_TRUE(r->WaitLog("Running main server on 127.0.0.1:8090\n")) << r->Log();
    return r;
  }

  std::string authKey() {
    std::ifstream in(home_ + "/zidirara.authkey");
    std::string k;
    std::getline(in, k);
    return k;
  }
  apitest::Answer post(const std::string& path, const std::string& body, bool withKey = true) {
    std::vector<std::pair<std::string, std::string>> h = {{"Content-Type", "application/json"}};
    if (withKey) h.emplace_back("X-AuthKey", authKey());
    return apitest::Do(kAPIPort, "POST", path, h, body);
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
    (*tx)->Rollback();
    d->Close();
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
                       "userid = ", "TCLOUD_ENDPOINT=" + kLoopbackEndpoint + "\n",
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
  EXPECT_EQ(UpgradeStatusLine(kWSPort), "HTTP/1.1 101 Switching Protocols");

  // A second server on the same home is refused by the lock while the first goes on serving.
  {
    auto second = start();
    proc::ExitStatus st = second->Wait();
    EXPECT_EQ(st.ExitCode(), 1);
    EXPECT_NE(second->Log().find(
                  "[error] cannot acquire tarn lock (another instance of tarnsrv is likely running): "),
              std::string::npos)
        << second->Log();
    EXPECT_EQ(second->Log().find("Running"), std::string::npos);
  }
  EXPECT_EQ(post("/api/get-client-data", "").Status, 200);

  srv->CloseStdin();
  proc::ExitStatus st = srv->Wait();
  EXPECT_TRUE(st.Success()) << st.String();
  EXPECT_TRUE(InOrder(srv->Log(),
                      {"Running main server on", "[tarn] local server stdin closed/error (EOF), start shutdown\n",
                       "[tarn] closing db connection\n", "[tarn] *** shutting down local server\n"},
                      &missing))
      << missing << "\n" << srv->Log();
  EXPECT_FALSE(testsock::Accepts(kAPIPort));
  // Nothing can leave: the telemetry send at shutdown goes to the loopback endpoint.
  EXPECT_EQ(srv->Log().find("[error] in sendTelemetryWrapper"), std::string::npos) << srv->Log();
}

TEST_F(ServerProcessTest, SighupShutsDownOnce) {
  auto srv = startServing();
  srv->Signal(SIGHUP);
  ASSERT_TRUE(srv->WaitLog("start shutdown\n")) << srv->Log();
  srv->Signal(SIGHUP);
  proc::ExitStatus st = srv->Wait();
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
    ASSERT_TRUE(srv->Wait().Success()) << srv->Log();
  }
  auto screens = rows("SELECT screenid FROM screen");
  ASSERT_EQ(screens.size(), 1u);
  // The lines a killed server leaves: one command done, one still running.
  setenv("ZIDIRARA_HOME", home_.c_str(), 1);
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
  srv->Wait();

  // Killed again: the next start finds the same rows.
  srv = startServing();
  EXPECT_EQ(rows("SELECT lineid, status FROM cmd ORDER BY status"),
            (std::vector<std::string>{lineIds[0] + ",done", lineIds[1] + ",hangup"}));
  EXPECT_EQ(rows("SELECT count(*) FROM line"), std::vector<std::string>{"2"});
  srv->CloseStdin();
  EXPECT_TRUE(srv->Wait().Success());
}

// The same through the front end's road: "sleep" typed on the local remote, the server killed
// while it runs, and the next start marks it hung up.
TEST_F(ServerProcessTest, CommandRunningAtAKillIsHungUpAfterRestart) {
  auto srv = startServing();
  auto ids = rows("SELECT sessionid, screenid FROM screen");
  auto rid = rows("SELECT remoteid FROM remote WHERE remotealias = 'local'");
  ASSERT_EQ(ids.size(), 1u);
  ASSERT_EQ(rid.size(), 1u);
  std::string sessionId = ids[0].substr(0, ids[0].find(',')), screenId = ids[0].substr(ids[0].find(',') + 1);
  boost::json::object ui{{"sessionid", sessionId},
                         {"screenid", screenId},
                         {"remote", {{"ownerid", ""}, {"remoteid", rid[0]}, {"name", ""}}},
                         {"winsize", {{"rows", 40}, {"cols", 120}}}};
  boost::json::object pk{{"type", "fecmd"},      {"metacmd", "eval"},     {"args", boost::json::array{"sleep 1000"}},
                         {"rawstr", "sleep 1000"}, {"interactive", true}, {"uicontext", ui}};
  apitest::Answer a = post("/api/run-command", boost::json::serialize(pk));
  ASSERT_EQ(a.Status, 200);
  ASSERT_EQ(a.Body.find("\"error\""), std::string::npos) << a.Body;
  // The command's row is written once the agent reports it started.
  auto deadline = std::chrono::steady_clock::now() + 60s;
  while (rows("SELECT status FROM cmd") != std::vector<std::string>{"running"} &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_EQ(rows("SELECT status FROM cmd"), std::vector<std::string>{"running"});
  srv->Signal(SIGKILL);
  srv->Wait();

  srv = startServing();
  EXPECT_EQ(rows("SELECT cmdstr, status FROM cmd"), std::vector<std::string>{"sleep 1000,hangup"});
  EXPECT_EQ(rows("SELECT count(*) FROM line"), std::vector<std::string>{"1"});
  srv->CloseStdin();
  EXPECT_TRUE(srv->Wait().Success()) << srv->Log();
}

// Without the update channel the API still serves; without the API the server ends, in order.
TEST_F(ServerProcessTest, TakenPorts) {
  {
    PortHolder ws(kWSPort);
    ASSERT_TRUE(ws.ok());
    auto srv = startServing();
    EXPECT_NE(srv->Log().find("[error] trying to run websocket server: "), std::string::npos) << srv->Log();
    EXPECT_EQ(post("/api/get-client-data", "").Status, 200);
    srv->CloseStdin();
    EXPECT_TRUE(srv->Wait().Success()) << srv->Log();
  }
  PortHolder api(kAPIPort);
  ASSERT_TRUE(api.ok());
  auto srv = start();
  proc::ExitStatus st = srv->Wait();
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
    proc::ExitStatus st = srv->Wait();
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
