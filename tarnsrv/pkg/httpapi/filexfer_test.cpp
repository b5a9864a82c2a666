// The file routes over real HTTP on a loopback socket, moving files through the real local agent.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <thread>

#include "platform/b64/b64.h"
#include "tarnshell/pkg/base/base.h"
#include "tarnsrv/pkg/cmdrunner/cmdrunner.h"
#include "tarnsrv/pkg/cmdrunner/viewcmds.h"
#include "tarnsrv/pkg/httpapi/api.h"
#include "tarnsrv/pkg/httpapi/multipart.h"
#include "tarnsrv/pkg/httpapi/testclient.h"
#include "tarnsrv/pkg/httpapi/testserver.h"
#include "tarnsrv/pkg/sstore/cmds.h"
#include "tarnsrv/pkg/sstore/lines.h"
#include "tarnsrv/pkg/vnpacket/vnpacket.h"
#include "tests/fixtures/agenttest.h"
#include "tests/support/envvar.h"
#include "tests/support/files.h"
#include "tests/support/logcapture.h"
#include "tests/support/poll.h"
#include "tests/support/procs.h"
#include "tests/support/tempdir.h"

namespace httpapi {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using apitest::Answer;

const std::string kKey = "5c1d2e3f-4a5b-4c6d-8e7f-9a0b1c2d3e4f";
const std::string kBoundary = "tarnTestBoundary7MA4YWxkTrZu0gW";

bool waitUntil(const std::function<bool()>& cond) { return testsupport::PollUntil(cond); }

std::string randomBytes(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (auto& ch : s) ch = static_cast<char>(gen() & 0xff);
  return s;
}

std::string urlEscape(const std::string& s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char ch : s) {
    if (isalnum(ch) || ch == '/' || ch == '-' || ch == '_' || ch == '.' || ch == '~') {
      out += static_cast<char>(ch);
    } else {
      out += '%';
      out += hex[ch >> 4];
      out += hex[ch & 15];
    }
  }
  return out;
}

// A form as a browser sends it: the params value, then the file part.
std::string uploadBody(const std::string& params, const std::string& data) {
  return "--" + kBoundary + "\r\nContent-Disposition: form-data; name=\"params\"\r\n\r\n" + params + "\r\n--" +
         kBoundary + "\r\nContent-Disposition: form-data; name=\"data\"; filename=\"blob\"\r\n" +
         "Content-Type: application/octet-stream\r\n\r\n" + data + "\r\n--" + kBoundary + "--\r\n";
}

class FileRoutesTest : public testfix::LocalAgentTest {
 protected:
  void SetUp() override {
    tmp_.emplace("tarn-filexfer-test");
    dir_ = tmp_->str();
    fs::create_directories(dir_ + "/files");
    fs::create_directories(dir_ + "/tmp");
    // The agent reports this as the remote's home folder, the target of "~".
    homeVar_.emplace("HOME", dir_ + "/files");
    tmpVar_.emplace("TMPDIR", dir_ + "/tmp");
    LocalAgentTest::SetUp();
    if (HasFatalFailure()) return;
    apitest::StartServer(kKey, srv_);
    if (HasFatalFailure()) return;
    // A file-view line made in the test folder: its command names the remote and the folder.
    runToEnd("cd " + dir_ + "/files");
    auto r = cmdrunner::HandleCommand(c_, packet("codeview", {"x"}));
    ASSERT_FALSE(r.Err) << r.Err.message();
    auto upd = std::dynamic_pointer_cast<sstore::ModelUpdate>(r.Update);
    ASSERT_TRUE(upd && upd->Line);
    lineId_ = upd->Line->LineId;
  }
  void TearDown() override {
    if (srv_) srv_->Stop();
    StopFileWrites();
    LocalAgentTest::TearDown();
    tmpVar_.reset();
    homeVar_.reset();
    tmp_.reset();
  }

  vnpacket::FeCommandPacketType packet(const std::string& cmd, std::vector<std::string> args) {
    auto pk = Packet(cmd, std::move(args));
    pk.RawStr = cmd;
    return pk;
  }
  void runToEnd(const std::string& text) {
    auto pk = packet("eval", {text});
    auto r = cmdrunner::HandleCommand(c_, pk);
    ASSERT_FALSE(r.Err) << r.Err.message();
    auto sl = sstore::GetScreenLinesById(c_, ss_.ScreenId);
    ASSERT_TRUE(sl.ok() && *sl && (*sl)->Lines && !(*sl)->Lines->empty());
    std::string lineId = (*sl)->Lines->back()->LineId;
    auto ck = base::MakeCommandKey(ss_.ScreenId, lineId);
    ASSERT_TRUE(waitUntil([&] {
      auto cmd = sstore::GetCmdByScreenId(c_, ss_.ScreenId, lineId);
      return cmd.ok() && *cmd && (*cmd)->Status == sstore::CmdStatusDone && !p_->IsCmdRunning(ck);
    }));
  }

  Answer read(const std::string& path, const std::string& extra = "") {
    return apitest::Do(srv_->Port(), "GET",
                       "/api/read-file?screenid=" + ss_.ScreenId + "&lineid=" + lineId_ + "&path=" + urlEscape(path) +
                           extra,
                       {{"X-AuthKey", kKey}});
  }
  Answer write(const std::string& path, const std::string& data, bool useTemp, uint16_t port = 0) {
    boost::json::object params{{"screenid", ss_.ScreenId}, {"lineid", lineId_}, {"path", path}, {"usetemp", useTemp}};
    return apitest::Do(port ? port : srv_->Port(), "POST", "/api/write-file",
                       {{"X-AuthKey", kKey}, {"Content-Type", "multipart/form-data; boundary=" + kBoundary}},
                       uploadBody(boost::json::serialize(params), data));
  }
  // The server's leftovers in TMPDIR; the agent keeps a folder of its own there ("skiff-<pid>-…")
  // for its whole life, which is not an upload's.
  size_t tmpFiles() {
    size_t n = 0;
    for (const auto& e : fs::directory_iterator(dir_ + "/tmp")) {
      if (e.is_directory() && e.path().filename().string().starts_with("skiff-")) continue;
      n++;
    }
    return n;
  }

  std::string dir_, lineId_;
  std::optional<testsupport::TempDir> tmp_;
  std::optional<testsupport::EnvVar> homeVar_, tmpVar_;
  std::unique_ptr<Server> srv_;
};

TEST_F(FileRoutesTest, ReadAndWriteAreByteExact) {
  const std::vector<size_t> sizes = {0, 16384, 16385, 5 * 1024 * 1024};
  for (size_t n : sizes) {
    SCOPED_TRACE(n);
    std::string data = randomBytes(n, static_cast<unsigned>(n));
    std::string name = "r" + std::to_string(n);
    testsupport::WriteFile(dir_ + "/files/" + name, data);
    Answer a = read(name);  // relative to the line's folder
    ASSERT_EQ(a.Status, 200) << a.Body.substr(0, 200);
    EXPECT_TRUE(a.Body == data);
    EXPECT_EQ(a.Header["content-type"], "application/octet-stream");
    auto info = b64::Decode(a.Header["x-fileinfo"]);
    ASSERT_TRUE(info.ok());
    auto v = boost::json::parse(*info);
    EXPECT_EQ(v.at("size").as_int64(), static_cast<int64_t>(n));
    EXPECT_EQ(v.at("name").as_string(), name);

    for (bool useTemp : {false, true}) {
      std::string out = dir_ + "/files/w" + std::to_string(n) + (useTemp ? "t" : "");
      testsupport::WriteFile(out, "old content");
      Answer w = write(out, data, useTemp);
      ASSERT_EQ(w.Status, 200);
      EXPECT_EQ(w.Body, R"({"success":true})");
      EXPECT_TRUE(testsupport::ReadFile(out) == data) << out;
    }
  }
  EXPECT_EQ(tmpFiles(), 0u);

  // "~" means the remote's home folder here as in the view commands.
  Answer h = read("~/r16385");
  EXPECT_EQ(h.Status, 200);
  EXPECT_TRUE(h.Body == randomBytes(16385, 16385));
  Answer hw = write("~/sub/../w-home", "via home", true);
  EXPECT_EQ(hw.Body, R"({"success":true})");
  EXPECT_EQ(testsupport::ReadFile(dir_ + "/files/w-home"), "via home");

  Answer a = read(dir_ + "/files/r0", "&mimetype=text/plain");
  EXPECT_EQ(a.Status, 200);
  EXPECT_EQ(a.Header["content-type"], "text/plain");
  a = read(dir_ + "/files/r0", "&mimetype=textplain");
  EXPECT_EQ(a.Status, 500);
  EXPECT_EQ(a.Body, "invalid mimetype specified");
}

TEST_F(FileRoutesTest, PathsThatAreNoFileFailAtOnce) {
  ASSERT_EQ(mkfifo((dir_ + "/files/fifo").c_str(), 0600), 0);
  fs::create_symlink(dir_ + "/files/missing", dir_ + "/files/dangling");
  struct Case {
    std::string path, prefix;
  };
  const std::vector<Case> cases = {
      {"fifo", "error response: cannot stream"},
      {"/dev/zero", "error response: cannot stream"},
      // The agent's own memory reads as a regular file that fails on its first read: an error
      // in the middle of the stream.
      {"/proc/self/mem", "in read-file, data packet error: "},
      // A file whose reads give more than its size says: never answered as if whole.
      {"/proc/self/status", "in read-file, read "},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.path);
    auto t0 = std::chrono::steady_clock::now();
    Answer a = read(tc.path);
    EXPECT_EQ(a.Status, 500);
    EXPECT_TRUE(a.Body.starts_with(tc.prefix)) << a.Body;
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  }
  for (const std::string path : {"fifo", ".", "/dev/null"}) {
    SCOPED_TRACE(path);
    auto t0 = std::chrono::steady_clock::now();
    Answer w = write(path, "data", false);
    EXPECT_EQ(w.Status, 200);
    EXPECT_TRUE(w.Body.starts_with(R"({"error":"ready error: cannot write)")) << w.Body;
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  }
  EXPECT_EQ(tmpFiles(), 0u);
}

TEST_F(FileRoutesTest, MissingPathOrFolderAnswersItsInformation) {
  fs::create_symlink(dir_ + "/files/missing", dir_ + "/files/dangling");
  fs::create_directories(dir_ + "/files/sub");
  struct Case {
    std::string path, name;
    bool notFound, isDir;
  };
  const std::vector<Case> cases = {
      {"new.txt", "new.txt", true, false},
      {"dangling", "dangling", true, false},
      {"sub", "sub", false, true},
      {".", "files", false, true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.path);
    Answer a = read(tc.path, "&mimetype=text/plain");
    ASSERT_EQ(a.Status, 200) << a.Body;
    EXPECT_EQ(a.Body, "");
    EXPECT_EQ(a.Header["content-type"], "text/plain");
    auto info = b64::Decode(a.Header["x-fileinfo"]);
    ASSERT_TRUE(info.ok());
    auto v = boost::json::parse(*info).as_object();
    EXPECT_EQ(v.contains("notfound") && v.at("notfound").as_bool(), tc.notFound) << *info;
    EXPECT_EQ(v.contains("isdir") && v.at("isdir").as_bool(), tc.isDir) << *info;
    EXPECT_EQ(v.at("name").as_string(), tc.name);
  }
}

TEST_F(FileRoutesTest, FileOverTheBoundRefusedAtOnceAndNotStreamed) {
  // The agent's pid, as its command start reported it.
  auto sl = sstore::GetScreenLinesById(c_, ss_.ScreenId);
  ASSERT_TRUE(sl.ok() && *sl && (*sl)->Lines && !(*sl)->Lines->empty());
  auto cmd = sstore::GetCmdByScreenId(c_, ss_.ScreenId, (*sl)->Lines->front()->LineId);
  ASSERT_TRUE(cmd.ok() && *cmd && (*cmd)->RemotePid > 0);
  const int64_t agentPid = (*cmd)->RemotePid;

  std::string huge = dir_ + "/files/huge";
  const int64_t hugeSize = int64_t(100) << 30;
  testsupport::WriteFile(huge, "");
  fs::resize_file(huge, static_cast<uintmax_t>(hugeSize));
  testsupport::WriteFile(dir_ + "/files/small", "small");
  const int64_t before = testsupport::BytesWritten(agentPid);
  ASSERT_GE(before, 0);
  for (int i = 0; i < 3; i++) {
    auto t0 = std::chrono::steady_clock::now();
    Answer a = read("huge");
    EXPECT_EQ(a.Status, 500);
    EXPECT_EQ(a.Body, errs::sprintf("file too large: %d bytes (at most %d)", hugeSize, cmdrunner::MaxReadFileSize));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  }
  // The next read is answered at once, and by then the agent has sent only answers: none of
  // the huge file's bytes.
  auto t0 = std::chrono::steady_clock::now();
  Answer a = read("small");
  EXPECT_EQ(a.Status, 200);
  EXPECT_EQ(a.Body, "small");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  EXPECT_LT(testsupport::BytesWritten(agentPid) - before, 64 * 1024);
}

TEST_F(FileRoutesTest, RequestRefusals) {
  Answer a = apitest::Do(srv_->Port(), "GET", "/api/read-file?screenid=" + ss_.ScreenId);
  EXPECT_EQ(a.Status, 500);
  EXPECT_EQ(a.Body, "no x-authkey header");
  a = apitest::Do(srv_->Port(), "GET", "/api/read-file?screenid=" + ss_.ScreenId, {{"X-AuthKey", kKey}});
  EXPECT_EQ(a.Body, "must specify sessionid, screenid, and lineid");
  a = apitest::Do(srv_->Port(), "GET", "/api/read-file?screenid=" + ss_.ScreenId + "&lineid=" + lineId_,
                  {{"X-AuthKey", kKey}});
  EXPECT_EQ(a.Body, "must specify path");
  // A line of no command: the read and the write say so their own way.
  std::string other = "6e0d3c56-1b7a-4f1e-9b1a-0c7d2f4e5a6b";
  a = apitest::Do(srv_->Port(), "GET", "/api/read-file?screenid=" + ss_.ScreenId + "&lineid=" + other + "&path=x",
                  {{"X-AuthKey", kKey}});
  EXPECT_EQ(a.Status, 500);
  EXPECT_EQ(a.Body, "invalid line, no cmd");
  boost::json::object params{{"screenid", ss_.ScreenId}, {"lineid", other}, {"path", "x"}};
  a = apitest::Do(srv_->Port(), "POST", "/api/write-file",
                  {{"X-AuthKey", kKey}, {"Content-Type", "multipart/form-data; boundary=" + kBoundary}},
                  uploadBody(boost::json::serialize(params), "x"));
  EXPECT_EQ(a.Body, R"({"error":"line not found"})");
  a = apitest::Do(srv_->Port(), "GET", "/api/write-file", {{"X-AuthKey", kKey}});
  EXPECT_EQ(a.Status, 405);

  struct Case {
    std::string contentType, body, err;
  };
  const std::string ct = "multipart/form-data; boundary=" + kBoundary;
  const std::vector<Case> cases = {
      {"text/plain", "x", "cannot parse multipart form data: request Content-Type isn't multipart/form-data"},
      {"multipart/form-data", "x", "cannot parse multipart form data: no multipart boundary param in Content-Type"},
      {ct, "garbage", "cannot parse multipart form data: multipart: NextPart: EOF"},
      {ct, "--" + kBoundary + "\r\nContent-Disposition: form-data; name=\"params\"\r\n\r\n{}",
       "cannot parse multipart form data: multipart: NextPart: unexpected EOF"},
      {ct, "--" + kBoundary + "\r\nContent-Type: text/plain\r\n\r\nx\r\n--" + kBoundary + "--",
       "cannot parse multipart form data: multipart: part without a form-data name"},
      {ct, "--" + kBoundary + "--\r\n", "no params found"},
      {ct, uploadBody("{", "x"), "bad params json: "},
      {ct, uploadBody("[]", "x"), "bad params json: "},
      {ct,
       "--" + kBoundary + "\r\nContent-Disposition: form-data; name=\"params\"\r\n\r\n{}\r\n--" + kBoundary + "--",
       "no data found"},
      {ct, uploadBody("{}", "x"), ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.body.substr(0, 60));
    Answer w = apitest::Do(srv_->Port(), "POST", "/api/write-file",
                           {{"X-AuthKey", kKey}, {"Content-Type", tc.contentType}}, tc.body);
    EXPECT_EQ(w.Status, 200);
    if (tc.err.empty()) {
      EXPECT_EQ(w.Body, R"({"error":"invalid params, must set screenid, lineid, and path"})");
    } else {
      EXPECT_TRUE(w.Body.starts_with(R"({"error":"error parsing multipart form params: )" + tc.err)) << w.Body;
    }
  }
}

TEST_F(FileRoutesTest, LargeUploadPartsSpillToUnlinkedTempFiles) {
  std::string data = randomBytes(100000, 7);
  Request req;
  req.Header.emplace_back("Content-Type", "multipart/form-data; boundary=" + kBoundary);
  req.Body = uploadBody(R"({"screenid":"s","lineid":"l","path":"p","usetemp":true})", data);
  for (size_t limit : {size_t{1000}, MaxWriteFileMemSize}) {
    auto form = parseWriteFileParams(req, limit);
    ASSERT_TRUE(form.ok()) << form.error().message();
    EXPECT_EQ(form->Params.Path, "p");
    EXPECT_TRUE(form->Params.UseTemp);
    // The spilled part's file has no name left while it is read.
    EXPECT_EQ(tmpFiles(), 0u);
    EXPECT_EQ(form->Data->Size(), static_cast<int64_t>(data.size()));
    std::string got;
    char buf[7000];
    for (;;) {
      auto n = form->Data->Read(buf, sizeof buf);
      ASSERT_TRUE(n.ok());
      if (*n == 0) break;
      got.append(buf, *n);
    }
    EXPECT_TRUE(got == data);
  }
  // A reader taken from the request reads the rest from bytes of its own: the request and its
  // form may go, as they do when the handler returns while the write goes on.
  for (size_t limit : {size_t{1000}, MaxWriteFileMemSize}) {
    std::unique_ptr<FormFile> rest;
    std::string got;
    char buf[30000];
    {
      auto own = std::make_unique<Request>(req);
      auto form = parseWriteFileParams(*own, limit);
      ASSERT_TRUE(form.ok()) << form.error().message();
      auto n = form->Data->Read(buf, sizeof buf);
      ASSERT_TRUE(n.ok());
      got.assign(buf, *n);
      rest = form->Data->TakeRest();
    }
    for (;;) {
      auto n = rest->Read(buf, sizeof buf);
      ASSERT_TRUE(n.ok());
      if (*n == 0) break;
      got.append(buf, *n);
    }
    EXPECT_TRUE(got == data);
  }
}

// A listener whose request limit ends an upload while its pieces still go out: at the pace (a
// 16 KiB piece every 10 ms) a 2 MiB upload takes more than a second.
class LateWriteTest : public FileRoutesTest {
 protected:
  void SetUp() override {
    FileRoutesTest::SetUp();
    if (HasFatalFailure()) return;
    ServerOptions opts;
    // The limit must pass while the pieces go out, not before: reading the form, finding the line
    // and the agent's ready answer come first, and take a while under a sanitizer on a loaded
    // machine. The uploads below take well over this at the pace (16 KiB every 10 ms).
    opts.TimeoutDuration = 3s;
    // Reading megabytes of upload may take longer than the standard 5 s under a sanitizer on a
    // loaded machine; the time limit above is what these tests are about.
    opts.ReadTimeout = std::chrono::minutes(1);
    auto s = StartAPIServer(0, opts);
    ASSERT_TRUE(s.ok()) << s.error().message();
    short_ = std::move(*s);
  }
  void TearDown() override {
    if (short_) short_->Stop();
    FileRoutesTest::TearDown();
  }

  // The agent's leftovers beside target (its temporary files while writing with usetemp).
  size_t tempFilesBeside(const std::string& target) {
    std::string prefix = "." + fs::path(target).filename().string();
    size_t n = 0;
    for (const auto& e : fs::directory_iterator(dir_ + "/files")) n += e.path().filename().string().starts_with(prefix);
    return n;
  }
  // Whether a packet of the write reached the connection's main queue (its console shows those).
  bool consoleShowsWritePackets() { return p_->ReadConsole().second.find("writefile") != std::string::npos; }

  std::unique_ptr<Server> short_;
};

TEST_F(LateWriteTest, UploadThatOutlastsItsRequestCompletesTheFile) {
  for (bool useTemp : {false, true}) {
    SCOPED_TRACE(useTemp);
    testsupport::LogCapture log;
    std::string target = dir_ + "/files/late" + (useTemp ? "t" : "");
    testsupport::WriteFile(target, "old content");
    std::string data = randomBytes(8 * 1024 * 1024 + 100, useTemp ? 5 : 6);
    Answer w = write(target, data, useTemp, short_->Port());
    EXPECT_EQ(w.Status, 503);
    EXPECT_EQ(w.Body, "Timeout");
    std::string written = errs::sprintf("write-file %q: %d bytes written after its request ended", target, data.size());
    EXPECT_TRUE(waitUntil([&] { return log.Contains(written); })) << log.Text();
    EXPECT_TRUE(testsupport::ReadFile(target) == data);
    EXPECT_EQ(tempFilesBeside(target), 0u);
    EXPECT_TRUE(log.Contains(errs::sprintf("write-file %q: the request ended after ", target))) << log.Text();
    EXPECT_FALSE(log.Contains("[error]")) << log.Text();
  }
  // The agent's answers were all taken by their writes.
  EXPECT_FALSE(consoleShowsWritePackets()) << p_->ReadConsole().second;
  // The agent still serves later transfers.
  Answer a = read("late");
  EXPECT_EQ(a.Status, 200);
  EXPECT_EQ(a.Body.size(), 8u * 1024 * 1024 + 100);
}

TEST_F(LateWriteTest, ShutdownCutsAWriteThatOutlivedItsRequest) {
  testsupport::LogCapture log;
  std::string target = dir_ + "/files/cut";
  testsupport::WriteFile(target, "old content");
  // More than ten seconds at the pace: the shutdown comes long before the end.
  const size_t size = 16 * 1024 * 1024;
  Answer w = write(target, randomBytes(size, 9), true, short_->Port());
  EXPECT_EQ(w.Status, 503);
  std::string goesOn = errs::sprintf("write-file %q: the request ended after ", target);
  ASSERT_TRUE(waitUntil([&] { return log.Contains(goesOn); })) << log.Text();
  auto t0 = std::chrono::steady_clock::now();
  StopFileWrites();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  std::string cut = errs::sprintf("[error] write-file %q after its request ended: cut by the shutdown after ", target);
  EXPECT_TRUE(log.Contains(cut)) << log.Text();
  EXPECT_TRUE(log.Contains(errs::sprintf(" of %d bytes\n", size))) << log.Text();
  EXPECT_FALSE(log.Contains("bytes written after its request ended")) << log.Text();
  // The agent was told: it dropped its temporary file, and its answer went to the write.
  EXPECT_EQ(testsupport::ReadFile(target), "old content");
  EXPECT_TRUE(waitUntil([&] { return tempFilesBeside(target) == 0; }));
  EXPECT_FALSE(consoleShowsWritePackets()) << p_->ReadConsole().second;
  Answer a = read(target);
  EXPECT_EQ(a.Status, 200);
  EXPECT_EQ(a.Body, "old content");
}

TEST_F(LateWriteTest, RequestEndingBeforeTheAgentIsReadyLeavesNoWrite) {
  // The agent is stopped while the request waits for its ready answer: the limit passes first.
  testsupport::LogCapture log;
  std::string target = dir_ + "/files/unready";
  testsupport::WriteFile(target, "old content");
  ASSERT_FALSE(agent_->proc()->Cmd->Signal(SIGSTOP));
  Answer w = write(target, randomBytes(1024 * 1024, 13), true, short_->Port());
  ASSERT_FALSE(agent_->proc()->Cmd->Signal(SIGCONT));
  EXPECT_EQ(w.Status, 503);
  // The agent handles its packets in order: once it has answered a later read it has begun the
  // write, temporary file and all. It was told to drop it, so none is left beside the target.
  Answer a = read(target);
  EXPECT_EQ(a.Status, 200);
  EXPECT_EQ(a.Body, "old content");
  EXPECT_TRUE(waitUntil([&] { return tempFilesBeside(target) == 0; }));
  EXPECT_EQ(testsupport::ReadFile(target), "old content");
  EXPECT_FALSE(log.Contains("the write goes on")) << log.Text();
}

TEST_F(LateWriteTest, WritesGoingOnAtOnceAreBounded) {
  testsupport::LogCapture log;
  auto count = [&](const std::string& text) {
    int k = 0;
    for (const auto& l : log.Lines()) k += l.find(text) != std::string::npos;
    return k;
  };
  // As many as may go on at once, each outlasting its request by seven seconds at the pace.
  const int n = 4;
  std::string data = randomBytes(16 * 1024 * 1024, 11);
  std::vector<std::string> targets;
  for (int i = 0; i <= n; i++) {
    targets.push_back(dir_ + "/files/many" + std::to_string(i));
    testsupport::WriteFile(targets.back(), "old content");
  }
  std::vector<Answer> answers(n);
  {
    std::vector<std::jthread> posts;
    for (int i = 0; i < n; i++) {
      posts.emplace_back([&, i] { answers[i] = write(targets[i], data, true, short_->Port()); });
    }
  }
  for (const auto& a : answers) EXPECT_EQ(a.Status, 503);
  ASSERT_TRUE(waitUntil([&] { return count("the write goes on") == n; })) << log.Text();
  // One more while they go on: cut where its request ended, its target untouched.
  Answer w = write(targets[n], randomBytes(8 * 1024 * 1024, 12), true, short_->Port());
  EXPECT_EQ(w.Status, 503);
  ASSERT_TRUE(waitUntil([&] { return count("bytes written after its request ended") == n; })) << log.Text();
  std::string cut = errs::sprintf("[error] write-file %q: cut at the end of its request after ", targets[n]);
  EXPECT_TRUE(log.Contains(cut)) << log.Text();
  EXPECT_TRUE(log.Contains(": 4 writes go on after their requests already\n")) << log.Text();
  for (int i = 0; i < n; i++) EXPECT_TRUE(testsupport::ReadFile(targets[i]) == data) << i;
  EXPECT_EQ(testsupport::ReadFile(targets[n]), "old content");
  EXPECT_EQ(tempFilesBeside(targets[n]), 0u);
}

TEST(ListenerBodyBounds, PathsHaveTheirOwnBound) {
  ServerOptions opts;
  opts.MaxBodyBytes = 10;
  opts.PathMaxBodyBytes["/big"] = 100;
  opts.Handle = [](const ctx::Context&, const Request& req, Response& res) { res.Body = std::to_string(req.Body.size()); };
  auto s = Server::Listen("127.0.0.1", 0, opts);
  ASSERT_TRUE(s.ok()) << s.error().message();
  EXPECT_EQ(apitest::Do((*s)->Port(), "POST", "/big?x=1", {}, std::string(100, 'x')).Body, "100");
  EXPECT_EQ(apitest::Do((*s)->Port(), "POST", "/big", {}, std::string(101, 'x')).Status, 413);
  EXPECT_EQ(apitest::Do((*s)->Port(), "POST", "/small", {}, std::string(10, 'x')).Body, "10");
  EXPECT_EQ(apitest::Do((*s)->Port(), "POST", "/small", {}, std::string(11, 'x')).Status, 413);
}

}  // namespace
}  // namespace httpapi
