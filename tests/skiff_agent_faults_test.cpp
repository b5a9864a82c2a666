// The built agent against a hostile or unlucky server: undecodable packets, files that are no
// files, lost pieces of a written file, endless streams, commands that leave children behind or
// never read their input.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/b64/b64.h"
#include "platform/proc/proc.h"
#include "platform/uuid/uuid.h"
#include "tarnshell/pkg/packet/parser.h"
#include "tests/fixtures/agentconn.h"
#include "tests/support/files.h"
#include "tests/support/tempdir.h"
#include "tests/support/poll.h"

namespace {

using namespace std::chrono_literals;
using testfix::AgentConn;

class AgentFaults : public ::testing::Test {
 protected:
  void SetUp() override {
    conn_ = AgentConn::Local();
    ASSERT_FALSE(conn_->startErr()) << conn_->startErr().message();
  }
  void TearDown() override {
    regs_.clear();
    conn_.reset();
  }

  // Writes one packet line as the server's sender would, but with JSON of our own. The line is
  // shorter than a pipe's atomic write, so it never interleaves with the sender's lines.
  void sendLine(const std::string& json) {
    std::string line = "\n##" + std::to_string(json.size()) + json + "\n";
    ASSERT_LT(line.size(), 4096u);
    ASSERT_FALSE(conn_->proc().StdinWriter->WriteAll(line));
  }
  // The next response to reqId (registered before the request was sent).
  packet::RpcResponsePtr next(const std::string& reqId, std::chrono::seconds limit = 30s) {
    auto [cx, cancel] = ctx::WithTimeout(ctx::Context(), limit);
    auto r = conn_->proc().Output->GetNextResponse(cx, reqId);
    return r.ok() ? *r : nullptr;
  }
  // The registration lasts as long as the test: it unregisters when its handle goes.
  void registerId(const std::string& reqId) { regs_.push_back(conn_->proc().Output->RegisterRpcSz(reqId, 4)); }
  // The agent still serves: a command runs to its end.
  void expectServing() {
    auto rec = conn_->Run("echo alive", nullptr, false);
    ASSERT_TRUE(rec.done) << ::testing::PrintToString(rec.errors);
    EXPECT_EQ(rec.output, "alive\r\n");
  }
  // Closes the agent's input and gives its exit status.
  proc::ExitStatus endInput() {
    conn_->proc().Input->Close();
    (void)conn_->proc().StdinWriter->Close();
    auto [cx, cancel] = ctx::WithTimeout(ctx::Context(), 60s);
    auto st = conn_->proc().Cmd->Wait(cx);
    EXPECT_TRUE(st.ok()) << "the agent did not end with its input";
    return st.ok() ? *st : proc::ExitStatus{};
  }
  std::string stderrText() {
    std::string said;
    for (const auto& p : conn_->Others())
      if (p->GetType() == "raw") said += std::dynamic_pointer_cast<packet::RawPacketType>(p)->Data + "\n";
    return said;
  }

  std::unique_ptr<AgentConn> conn_;
  std::vector<packet::RpcResponseIter> regs_;
  testsupport::TempDir tmp_{"skifffault"};
  std::string dir_ = tmp_.str();
};

// A process that has ended stays a zombie until whoever inherited it reaps it: that counts.
bool ended(int pid) {
  if (kill(pid, 0) != 0) return true;
  std::string stat = testsupport::ReadFile("/proc/" + std::to_string(pid) + "/stat");
  size_t paren = stat.rfind(')');
  return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] == 'Z';
}

bool waitGone(int pid) { return testsupport::PollUntil([&] { return ended(pid); }, 60s, 100ms); }

TEST_F(AgentFaults, UndecodableRequestsAreAnsweredWithTheirFault) {
  struct Case {
    const char* name;
    std::string json;  // $ID stands for the request id
    std::string want;  // in the error text
  };
  std::string ck = "\"" + uuid::NewV4() + "/" + uuid::NewV4() + "\"";
  std::vector<Case> cases = {
      {"wrong field type", R"({"type":"run","reqid":"$ID","ck":5,"command":"true"})", "unmarshaling \"run\" packet"},
      {"bad state encoding",
       R"({"type":"run","reqid":"$ID","ck":)" + ck + R"(,"command":"true","state":"%%%not base64"})",
       "unmarshaling \"run\" packet"},
      {"number out of range",
       R"({"type":"run","reqid":"$ID","ck":)" + ck + R"(,"command":"true","termopts":{"rows":99999999999999999999,"cols":80,"term":"x"}})",
       "unmarshaling \"run\" packet"},
      {"unknown type", R"({"type":"bogus","reqid":"$ID"})", "invalid packet type 'bogus'"},
      // read by the common reader's rules, so the request id is still found
      {"lone surrogate", R"({"type":"run","reqid":"$ID","ck":5,"command":"echo \ud83d"})",
       "unmarshaling \"run\" packet"},
      {"nested 40 deep",
       R"({"type":"run","reqid":"$ID","ck":5,"extra":)" + std::string(40, '[') + std::string(40, ']') + "}",
       "unmarshaling \"run\" packet"},
      {"key in other case", R"({"type":"streamfile","ReqId":"$ID","path":"/","byterange":"x"})",
       "unmarshaling \"streamfile\" packet"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string id = uuid::NewV4();
    std::string json = c.json;
    json.replace(json.find("$ID"), 3, id);
    registerId(id);
    sendLine(json);
    auto r = std::dynamic_pointer_cast<packet::ResponsePacketType>(next(id));
    ASSERT_TRUE(r) << "no answer";
    EXPECT_FALSE(r->Success);
    EXPECT_NE(r->Error.find(c.want), std::string::npos) << r->Error;
  }
  // Without a request id nobody waits for an answer: the fault goes to standard error.
  sendLine(R"({"type":"run","ck":5})");
  expectServing();
  testsupport::PollUntil([&] { return stderrText().find("cannot decode packet") != std::string::npos; }, 30s, 50ms);
  EXPECT_NE(stderrText().find("cannot decode packet: unmarshaling \"run\" packet"), std::string::npos) << stderrText();
}

TEST_F(AgentFaults, FifosAndDevicesNeverBlockTheAgent) {
  std::string fifo = dir_ + "/fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  for (const std::string& path : {fifo, std::string("/dev/zero")}) {
    SCOPED_TRACE(path);
    auto sf = packet::MakeStreamFilePacket();
    sf->Path = path;
    auto r = std::dynamic_pointer_cast<packet::StreamFileResponseType>(conn_->Rpc(sf, 30s));
    ASSERT_TRUE(r) << "no answer to streamfile";
    EXPECT_TRUE(r->Done);
    EXPECT_NE(r->Error.find("not a regular file"), std::string::npos) << r->Error;

    // information alone is fine
    sf = packet::MakeStreamFilePacket();
    sf->Path = path;
    sf->StatOnly = true;
    r = std::dynamic_pointer_cast<packet::StreamFileResponseType>(conn_->Rpc(sf, 30s));
    ASSERT_TRUE(r && r->Info);
    EXPECT_TRUE(r->Error.empty()) << r->Error;
    EXPECT_TRUE(r->Done);
  }
  for (bool useTemp : {false, true}) {
    SCOPED_TRACE(useTemp ? "usetemp" : "in place");
    auto wf = packet::MakeWriteFilePacket();
    wf->Path = fifo;
    wf->UseTemp = useTemp;
    auto r = std::dynamic_pointer_cast<packet::WriteFileReadyPacketType>(conn_->Rpc(wf, 30s));
    ASSERT_TRUE(r) << "no answer to writefile";
    EXPECT_NE(r->Error.find("is a named pipe, not a regular file"), std::string::npos) << r->Error;
  }
  struct stat st;
  ASSERT_EQ(::stat(fifo.c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));  // left as it was
  expectServing();
}

TEST_F(AgentFaults, ALostPieceFailsTheWriteAndKeepsTheTarget) {
  for (bool useTemp : {true, false}) {
    SCOPED_TRACE(useTemp ? "usetemp" : "in place");
    std::string target = dir_ + (useTemp ? "/t" : "/n");
    std::ofstream(target) << "old content";
    auto wf = packet::MakeWriteFilePacket();
    wf->Path = target;
    wf->UseTemp = useTemp;
    registerId(wf->ReqId);
    ASSERT_FALSE(conn_->Send(wf));
    auto ready = std::dynamic_pointer_cast<packet::WriteFileReadyPacketType>(next(wf->ReqId));
    ASSERT_TRUE(ready && ready->Error.empty());
    auto part = packet::MakeFileDataPacket(wf->ReqId);
    part->Data = std::string("first part,");
    ASSERT_FALSE(conn_->Send(part));
    // the middle piece cannot be decoded (its data is no byte string)
    sendLine(R"({"type":"filedata","respid":")" + wf->ReqId + R"(","data":12345})");
    part = packet::MakeFileDataPacket(wf->ReqId);
    part->Data = std::string("last part");
    part->Eof = true;
    ASSERT_FALSE(conn_->Send(part));
    auto done = std::dynamic_pointer_cast<packet::WriteFileDonePacketType>(next(wf->ReqId));
    ASSERT_TRUE(done) << "no writefiledone";
    EXPECT_NE(done->Error.find("filedata packet lost"), std::string::npos) << done->Error;
    if (useTemp) {
      std::ifstream in(target);
      std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      EXPECT_EQ(got, "old content");
    }
  }
  // no temp file left beside the targets
  int n = 0;
  for (auto& e : std::filesystem::directory_iterator(dir_)) (void)e, n++;
  EXPECT_EQ(n, 2);
  expectServing();
}

// True once process pid has no descriptor open on path.
bool waitClosed(int pid, const std::string& path) {
  return testsupport::PollUntil([&] {
    bool open = false;
    std::error_code ec;
    for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end; !ec && it != end;
         it.increment(ec)) {
      std::error_code rec;
      if (std::filesystem::read_symlink(it->path(), rec) == path) open = true;
    }
    return !open;
  }, 60s, 100ms);
}

TEST_F(AgentFaults, AnEndlessStreamEndsWhenNobodyReadsIt) {
  // A file far larger than anyone reads.
  std::string big = dir_ + "/endless";
  {
    int fd = ::open(big.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, int64_t(1) << 40), 0);
    ::close(fd);
  }
  auto startStream = [&] {
    auto sf = packet::MakeStreamFilePacket();
    sf->Path = big;
    registerId(sf->ReqId);
    ASSERT_FALSE(conn_->Send(sf));
    auto first = std::dynamic_pointer_cast<packet::StreamFileResponseType>(next(sf->ReqId));
    ASSERT_TRUE(first && first->Info) << "no streamfileresp";
    EXPECT_FALSE(first->Done);
  };

  // The server stops reading: the failed sends end the stream, and the agent lets go of the file.
  auto run = AgentConn::MakeRun("true", nullptr, false);
  auto cs = std::dynamic_pointer_cast<packet::CmdStartPacketType>(conn_->Start(run));
  ASSERT_TRUE(cs);
  int agentPid = static_cast<int>(cs->SkiffPid);
  startStream();
  conn_->proc().Output->Close();
  (void)conn_->proc().StdoutReader->Close();
  EXPECT_TRUE(waitClosed(agentPid, big)) << "the stream outlived its reader";
  auto st = endInput();
  EXPECT_EQ(st.ExitCode(), 0);

  // The input ends while a stream runs that nobody takes: the agent ends it and exits cleanly.
  conn_ = AgentConn::Local();
  ASSERT_FALSE(conn_->startErr());
  startStream();
  st = endInput();
  EXPECT_EQ(st.ExitCode(), 0) << "the agent wrote:\n" << stderrText();
}

TEST_F(AgentFaults, BackgroundJobsEndWithTheirCommand) {
  for (bool pty : {false, true}) {
    SCOPED_TRACE(pty ? "terminal" : "pipes");
    auto pk = AgentConn::MakeRun("sleep 1000 & echo bg=$!", nullptr, false);
    pk->UsePty = pty;
    auto ans = conn_->Start(pk);
    ASSERT_TRUE(ans && ans->GetType() == "cmdstart") << packet::AsString(ans);
    auto rec = conn_->Wait(pk->CK.str());
    ASSERT_TRUE(rec.done);
    size_t at = rec.output.find("bg=");
    ASSERT_NE(at, std::string::npos) << rec.output;
    int pid = std::stoi(rec.output.substr(at + 3));
    EXPECT_TRUE(waitGone(pid)) << "background job " << pid << " outlived its command";
    if (kill(pid, 0) == 0) kill(pid, SIGKILL);
  }
}

TEST_F(AgentFaults, InputPastTheBoundIsRefusedAndNoneAcceptedIsLost) {
  std::string go = dir_ + "/go";
  auto pk = AgentConn::MakeRun("while [ ! -e '" + go + "' ]; do sleep 0.05; done; wc -c", nullptr, false);
  pk->UsePty = false;
  auto ans = conn_->Start(pk);
  ASSERT_TRUE(ans && ans->GetType() == "cmdstart") << packet::AsString(ans);
  const size_t chunk = 65536, count = 200;  // 12.5 MiB, more than the agent keeps
  std::string bytes(chunk, 'x');
  for (size_t i = 0; i < count; i++) {
    auto d = packet::MakeDataPacket();
    d->CK = pk->CK;
    d->FdNum = 0;
    d->Data64 = b64::Encode(bytes);
    ASSERT_FALSE(conn_->Send(d));
  }
  // The answer to a later request comes after every refusal.
  auto sf = packet::MakeStreamFilePacket();
  sf->Path = dir_;
  sf->StatOnly = true;
  ASSERT_TRUE(conn_->Rpc(sf));
  auto refusals = [&] {
    size_t n = 0;
    for (const auto& p : conn_->Others()) {
      auto a = std::dynamic_pointer_cast<packet::DataAckPacketType>(p);
      if (!a || a->CK != pk->CK) continue;
      EXPECT_EQ(a->AckLen, 0);
      EXPECT_NE(a->Error.find("input buffer is full"), std::string::npos) << a->Error;
      n++;
    }
    return n;
  };
  size_t refused = 0;
  testsupport::PollUntil([&] { return (refused = refusals()) > 0; }, 30s, 50ms);
  EXPECT_GT(refused, 0u);
  EXPECT_LT(refused, count);
  std::ofstream(go) << "";
  auto eof = packet::MakeDataPacket();
  eof->CK = pk->CK;
  eof->Eof = true;
  ASSERT_FALSE(conn_->Send(eof));
  auto rec = conn_->Wait(pk->CK.str());
  ASSERT_TRUE(rec.done);
  refused = refusals();
  EXPECT_EQ(rec.byFd[1], std::to_string((count - refused) * chunk) + "\n");
}

}  // namespace
