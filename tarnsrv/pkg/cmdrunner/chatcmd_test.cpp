#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <filesystem>
#include <thread>

#include "platform/b64/b64.h"
#include "platform/log/log.h"
#include "tarnsrv/pkg/cmdrunner/chatcmd.h"
#include "tarnsrv/pkg/cmdrunner/clientcmds.h"
#include "tarnsrv/pkg/cmdrunner/familytest.h"
#include "tarnsrv/pkg/remote/remote.h"
#include "tarnsrv/pkg/cmdrunner/runcmd.h"
#include "tarnsrv/pkg/remote/openai/openai.h"
#include "tarnsrv/pkg/sstore/client.h"
#include "tarnsrv/pkg/sstore/cmds.h"
#include "tarnsrv/pkg/sstore/fileops.h"
#include "tarnsrv/pkg/sstore/history.h"
#include "tarnsrv/pkg/sstore/remotes.h"
#include "tarnsrv/pkg/remote/openai/openaitest.h"
#include "tests/support/poll.h"

namespace cmdrunner {
namespace {

using cmdrunner_test::Kw;
using testfix::TlsAnswer;

constexpr const char* kToken = "sk-test-chat-0123456789abcdefghijklmnopqrstuvwxyz";

// What one chat left: the output updates of its line in order, and its command once ended.
struct ChatRun {
  std::vector<std::shared_ptr<sstore::PtyDataUpdate>> Pty;
  std::shared_ptr<sstore::CmdType> Done;
};

// One packet line of an output file, read back strictly.
struct PacketLine {
  int64_t Pos = 0;
  std::string Raw;
  boost::json::object Obj;
};

// Splits an output file into its packet lines; fails the test on anything else.
std::vector<PacketLine> parsePacketLines(const std::string& data) {
  std::vector<PacketLine> out;
  size_t i = 0;
  while (i < data.size()) {
    PacketLine pl;
    pl.Pos = static_cast<int64_t>(i);
    EXPECT_EQ(data.compare(i, 3, "\n##"), 0) << "at " << i;
    if (data.compare(i, 3, "\n##") != 0) return out;
    size_t j = i + 3;
    size_t len = 0;
    while (j < data.size() && data[j] >= '0' && data[j] <= '9') len = len * 10 + static_cast<size_t>(data[j++] - '0');
    EXPECT_LE(j + len + 1, data.size()) << "at " << i;
    if (j + len + 1 > data.size()) return out;
    std::string js = data.substr(j, len);
    EXPECT_EQ(data[j + len], '\n') << "at " << i;
    boost::system::error_code ec;
    auto v = boost::json::parse(js, ec);
    EXPECT_FALSE(ec) << js;
    if (ec || !v.is_object()) return out;
    pl.Raw = data.substr(i, j + len + 1 - i);
    pl.Obj = v.as_object();
    out.push_back(std::move(pl));
    i = j + len + 1;
  }
  return out;
}

std::string str(const boost::json::object& o, const char* k) {
  const auto* v = o.if_contains(k);
  return v && v->is_string() ? std::string(v->as_string()) : std::string();
}

class ChatTest : public testfix::WithTlsServer<cmdrunner_test::FamilyTest, openaitest::CompletionService> {
 protected:
  void SetUp() override {
    WithTlsServer::SetUp();
    if (HasFatalFailure()) return;
    auto local = sstore::GetLocalRemote(c_);
    ASSERT_TRUE(local.ok() && *local);
    remote::putSkiff(remote::MakeSkiff(**local));
    localId_ = (*local)->RemoteId;
    sstore::OpenAIOptsType o;
    o.APIToken = kToken;
    ASSERT_FALSE(sstore::UpdateClientOpenAIOpts(c_, o));
    bus_ = sstore::MainBus().RegisterChannel("chat-test", screen_);
  }
  void TearDown() override {
    auto [c, cancel] = ctx::WithTimeout(ctx::Context(), std::chrono::seconds(90));
    EXPECT_FALSE(waitCmdTasks(c));
    cancel();
    sstore::MainBus().UnregisterChannel("chat-test");
    FamilyTest::TearDown();
  }

  FeCommandPacketType ChatPacket(const std::string& prompt, Kw kw = {}) {
    auto pk = testfix::FeCommand("chat", {prompt}, std::move(kw));
    pk.RawStr = "/chat " + prompt;
    testfix::SetUI(pk, session_, screen_, localId_);
    return pk;
  }
  CmdResult Chat(const std::string& prompt, Kw kw = {}) { return HandleCommand(c_, ChatPacket(prompt, std::move(kw))); }
  // Chats and waits for the command to end: its run, and its line in lineId. A chat that fails
  // fails the test and gives no end.
  ChatRun ChatToEnd(const std::string& prompt, Kw kw, std::string& lineId) {
    auto r = Chat(prompt, std::move(kw));
    EXPECT_FALSE(r.Err) << r.Err.message();
    if (r.Err) return {};
    lineId = MU(r)->Line->LineId;
    return WaitDone(lineId);
  }

  // The bus updates of the line until its command has ended.
  ChatRun WaitDone(const std::string& lineId) {
    ChatRun run;
    auto [c, cancel] = ctx::WithTimeout(ctx::Context(), std::chrono::seconds(90));
    while (!run.Done) {
      auto r = bus_->recv(c);
      EXPECT_TRUE(r.ok() && *r) << "no end of the chat command";
      if (!r.ok() || !*r) break;
      const sstore::UpdatePtr& u = **r;
      if (auto p = std::dynamic_pointer_cast<sstore::PtyDataUpdate>(u); p && p->LineId == lineId) {
        run.Pty.push_back(p);
      } else if (auto m = std::dynamic_pointer_cast<sstore::ModelUpdate>(u);
                 m && m->Cmd && m->Cmd->LineId == lineId && m->Cmd->Status != sstore::CmdStatusRunning) {
        run.Done = m->Cmd;
      }
    }
    cancel();
    return run;
  }
  std::string Output(const std::string& lineId) {
    auto r = sstore::ReadFullPtyOutFile(c_, screen_, lineId);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message());
    if (!r.ok()) return "";
    EXPECT_EQ(r->RealOffset, 0);
    return r->Data;
  }
  // Every update's bytes, in order, must be the file.
  static void ExpectUpdatesAreTheFile(const ChatRun& run, const std::string& file) {
    std::string joined;
    for (const auto& p : run.Pty) {
      EXPECT_EQ(p->PtyPos, static_cast<int64_t>(joined.size()));
      auto d = b64::Decode(p->PtyData64);
      ASSERT_TRUE(d.ok());
      joined += *d;
    }
    EXPECT_EQ(joined, file);
  }
  // A command and AI line made as the handler makes them, for driving the answer task directly.
  std::shared_ptr<sstore::CmdType> MakeChatLine() {
    auto ids = resolveUiIds(c_, ChatPacket("x"), R_Session | R_Screen | R_Remote);
    EXPECT_TRUE(ids.ok());
    sstore::TermOpts t{24, 80, true, OpenAIMaxPtySize};
    auto cmd = makeDynCmd(c_, "chat", *ids, "/chat x", t);
    EXPECT_TRUE(cmd.ok());
    auto line = sstore::AddOpenAILine(c_, screen_, "user", cmd->get());
    EXPECT_TRUE(line.ok());
    return *cmd;
  }
  static sstore::OpenAIOptsType Opts(int64_t maxChoices = 0) {
    return sstore::OpenAIOptsType{"gpt-test", kToken, 1000, maxChoices};
  }
  static PromptList Prompt() { return {sstore::OpenAIPromptMessageType{"user", "q", ""}}; }
  static TlsAnswer Json(const std::string& body, int status = 200) { return openaitest::Json(body, status); }
  static std::string Chunk(const std::vector<std::tuple<int, std::string, std::string>>& cs, bool model = true) {
    return openaitest::Chunk(model ? "gpt-test" : "", cs);
  }
  static int ErrorPackets(const std::vector<PacketLine>& pls) {
    int n = 0;
    for (const auto& pl : pls) n += str(pl.Obj, "finish_reason") == "error";
    return n;
  }

  std::string localId_;
  std::shared_ptr<sstore::UpdateChan> bus_;
};

// A typed "/chat" with stream=0: the line answers at once, the answer lands as a header and a
// choice packet, non-ASCII text kept as \u escapes, the history item names the line.
TEST_F(ChatTest, SingleAnswerLandsAsPacketLines) {
  srv_->Push(Json(R"({"id":"x","object":"chat.completion","created":1700000001,"model":"gpt-3.5-turbo-0613",
    "usage":{"prompt_tokens":5,"completion_tokens":7,"total_tokens":12},
    "choices":[{"index":0,"message":{"role":"assistant","content":"caf\u00e9 \ud83d\ude00 ok"},"finish_reason":"stop"}]})"));
  size_t before = srv_->Requests().size();
  FeCommandPacketType pk;
  pk.MetaCmd = "eval";
  pk.Args = {"[stream=0] /chat what is caf\xc3\xa9?"};
  pk.RawStr = pk.Args[0];
  pk.UIContext = ChatPacket("").UIContext;
  auto r = HandleCommand(c_, pk);
  ASSERT_FALSE(r.Err) << r.Err.message();
  auto u = MU(r);
  ASSERT_TRUE(u && u->Line && u->Cmd);
  EXPECT_EQ(u->Line->LineType, "openai");
  EXPECT_EQ(u->Line->Renderer, "openai");
  EXPECT_EQ(u->Cmd->Status, "running");
  EXPECT_EQ(u->Cmd->TermOpts.MaxPtySize, 1048576);
  EXPECT_TRUE(u->Cmd->TermOpts.FlexRows);
  EXPECT_EQ(u->Cmd->Remote.RemoteId, localId_);
  ASSERT_EQ(u->Screens.size(), 1u);
  EXPECT_EQ(u->Screens[0]->SelectedLine, u->Line->LineNum);
  EXPECT_EQ(u->Screens[0]->FocusType, "input");

  ChatRun run = WaitDone(u->Line->LineId);
  ASSERT_TRUE(run.Done);
  EXPECT_EQ(run.Done->Status, "done");
  EXPECT_EQ(run.Done->ExitCode, 0);
  std::string file = Output(u->Line->LineId);
  for (unsigned char ch : file) ASSERT_TRUE(ch == '\n' || (ch >= 0x20 && ch < 0x7f)) << file;
  EXPECT_EQ(file.find('?'), std::string::npos) << file;
  EXPECT_NE(file.find("caf\\u00e9 \\ud83d\\ude00 ok"), std::string::npos) << file;
  auto pls = parsePacketLines(file);
  ASSERT_EQ(pls.size(), 2u);
  EXPECT_EQ(str(pls[0].Obj, "type"), "openai");
  EXPECT_EQ(str(pls[0].Obj, "model"), "gpt-3.5-turbo-0613");
  EXPECT_EQ(pls[0].Obj.at("usage").as_object().at("total_tokens").as_int64(), 12);
  EXPECT_EQ(str(pls[1].Obj, "text"), "caf\xc3\xa9 \xf0\x9f\x98\x80 ok");
  EXPECT_FALSE(pls[1].Obj.contains("index"));
  ASSERT_EQ(run.Pty.size(), 2u);
  EXPECT_EQ(run.Pty[1]->PtyPos, static_cast<int64_t>(pls[0].Raw.size()));
  ExpectUpdatesAreTheFile(run, file);

  // The service was asked with the defaults; the stored options stay as they were.
  ASSERT_TRUE(srv_->WaitRequests(before + 1));
  auto reqs = srv_->Requests();
  ASSERT_EQ(reqs.size(), before + 1);
  auto body = boost::json::parse(reqs.back().Body).as_object();
  EXPECT_EQ(body.at("model").as_string(), "gpt-3.5-turbo");
  EXPECT_EQ(body.at("max_tokens").as_int64(), 1000);
  EXPECT_FALSE(body.contains("stream"));
  EXPECT_EQ(body.at("messages").as_array()[0].as_object().at("content").as_string(), "what is caf\xc3\xa9?");
  auto cd = sstore::EnsureClientData(c_);
  EXPECT_EQ((*cd)->OpenAIOpts->Model, "");
  EXPECT_EQ((*cd)->OpenAIOpts->MaxTokens, 0);

  sstore::HistoryQueryOpts q;
  q.MaxItems = 5;
  auto items = sstore::GetHistoryItems(c_, q);
  ASSERT_TRUE(items.ok() && !items->Items.empty());
  EXPECT_EQ(items->Items[0]->LineId, u->Line->LineId);
  EXPECT_EQ(items->Items[0]->LineNum, u->Line->LineNum);
}

// Streamed (the default), with three choices interleaved: each packet is written as it comes.
TEST_F(ChatTest, StreamedAnswerWithThreeChoicesInterleaved) {
  ASSERT_FALSE(sstore::UpdateClientOpenAIOpts(c_, sstore::OpenAIOptsType{"gpt-test", kToken, 0, 3}));
  srv_->Push(openaitest::ThreeChoicesInterleaved("gpt-test", "c\xc3\xa9"));
  size_t before = srv_->Requests().size();
  std::string lineId;
  ChatRun run = ChatToEnd("three please", {}, lineId);
  ASSERT_TRUE(run.Done);
  EXPECT_EQ(run.Done->Status, "done");
  EXPECT_GE(run.Done->DurationMs, 0);
  std::string file = Output(lineId);
  auto pls = parsePacketLines(file);
  ASSERT_EQ(pls.size(), 7u);
  EXPECT_EQ(str(pls[0].Obj, "model"), "gpt-test");
  std::vector<std::pair<int64_t, std::string>> got;
  for (size_t i = 1; i < pls.size(); i++) {
    const auto* idx = pls[i].Obj.if_contains("index");
    got.emplace_back(idx ? idx->as_int64() : 0, str(pls[i].Obj, "text"));
  }
  EXPECT_EQ(got, (std::vector<std::pair<int64_t, std::string>>{
                     {0, "a0"}, {1, "b0"}, {2, "c\xc3\xa9"}, {1, "b1"}, {0, "a1"}, {2, "c1"}}));
  EXPECT_EQ(ErrorPackets(pls), 0);
  EXPECT_EQ(run.Pty.size(), 7u);
  ExpectUpdatesAreTheFile(run, file);
  ASSERT_TRUE(srv_->WaitRequests(before + 1));
  auto body = boost::json::parse(srv_->Requests().back().Body).as_object();
  EXPECT_TRUE(body.at("stream").as_bool());
  EXPECT_EQ(body.at("n").as_int64(), 3);
}

// Refused, throttled and failing service: one error packet, the command still ends "done".
TEST_F(ChatTest, ErrorAnswersGiveOneErrorPacketEach) {
  for (int status : {401, 429, 500}) {
    for (const char* stream : {"0", "1"}) {
      srv_->Push(openaitest::KeyRefused(status, kToken));
      std::string lineId;
      ChatRun run = ChatToEnd("q", {{"stream", stream}}, lineId);
      ASSERT_TRUE(run.Done);
      EXPECT_EQ(run.Done->Status, "done");
      EXPECT_EQ(run.Done->ExitCode, 0);
      std::string file = Output(lineId);
      EXPECT_EQ(file.find(kToken), std::string::npos) << file;
      auto pls = parsePacketLines(file);
      ASSERT_EQ(pls.size(), 1u) << status << " stream=" << stream;
      EXPECT_EQ(str(pls[0].Obj, "finish_reason"), "error");
      EXPECT_TRUE(str(pls[0].Obj, "error").starts_with("error calling OpenAI API: error calling openai API: status code: " +
                                                         std::to_string(status)))
          << str(pls[0].Obj, "error");
      EXPECT_EQ(pls[0].Obj.size(), 3u);  // type, finish_reason, error
      ExpectUpdatesAreTheFile(run, file);
    }
  }
}

TEST_F(ChatTest, CutStreamGivesOneErrorPacket) {
  srv_->Push(openaitest::CutSse({Chunk({{0, "partial", ""}})}));
  std::string lineId;
  ChatRun run = ChatToEnd("q", {}, lineId);
  ASSERT_TRUE(run.Done);
  EXPECT_EQ(run.Done->Status, "done");
  auto pls = parsePacketLines(Output(lineId));
  ASSERT_EQ(pls.size(), 3u);
  EXPECT_EQ(str(pls[1].Obj, "text"), "partial");
  EXPECT_EQ(ErrorPackets(pls), 1);
  EXPECT_TRUE(str(pls[2].Obj, "error").starts_with("error in recv of streaming data: ")) << str(pls[2].Obj, "error");
}

// The answer's limit passing, streamed or not: one error packet, the command "done". The limit
// leaves a loaded machine ample time to connect and send the request (the answer is held far
// longer), and the server must have read it: an answer no request took would go to the next.
TEST_F(ChatTest, DeadlineGivesOneErrorPacket) {
  for (bool stream : {true, false}) {
    TlsAnswer a;
    if (stream) {
      a = openaitest::StalledSse({Chunk({{0, "slow", ""}})});
    } else {
      a = Json(R"({"model":"m","choices":[{"index":0,"message":{"content":"late"}}]})");
      a.DelayMs = 60000;
    }
    srv_->Push(a);
    size_t before = srv_->Requests().size();
    auto cmd = MakeChatLine();
    runOpenAITask({ctx::Context(), ctx::Context()}, std::chrono::seconds(5), stream, cmd, Opts(), Prompt());
    ASSERT_TRUE(srv_->WaitRequests(before + 1)) << stream;
    ChatRun run = WaitDone(cmd->LineId);
    ASSERT_TRUE(run.Done);
    EXPECT_EQ(run.Done->Status, "done");
    EXPECT_EQ(run.Done->ExitCode, 0);
    auto pls = parsePacketLines(Output(cmd->LineId));
    ASSERT_EQ(ErrorPackets(pls), 1) << stream;
    std::string err = str(pls.back().Obj, "error");
    EXPECT_NE(err.find("context deadline exceeded"), std::string::npos) << err;
    if (stream) {
      EXPECT_EQ(err, "error in recv of streaming data: context deadline exceeded");
      EXPECT_EQ(pls.size(), 3u);
    } else {
      EXPECT_TRUE(err.starts_with("error calling OpenAI API: ")) << err;
      EXPECT_EQ(pls.size(), 1u);
    }
  }
}

// Ending the task's context (the process stopping) frees it while the service holds the stream
// open: the HTTP stream is closed and the command ends.
TEST_F(ChatTest, CancelledRequestFreesItsTask) {
  srv_->Push(openaitest::StalledSse({Chunk({{0, "x", ""}})}));
  size_t before = srv_->Requests().size();
  auto cmd = MakeChatLine();
  auto [parent, cancel] = ctx::WithCancel(ctx::Context());
  std::thread task([&, parent = parent] {
    runOpenAITask({parent, ctx::Context()}, std::chrono::seconds(60), true, cmd, Opts(), Prompt());
  });
  // Wait for the first output, so the stream is open.
  auto [c, ccancel] = ctx::WithTimeout(ctx::Context(), std::chrono::seconds(60));
  bool sawOutput = false;
  while (!sawOutput) {
    auto r = bus_->recv(c);
    ASSERT_TRUE(r.ok() && *r);
    auto p = std::dynamic_pointer_cast<sstore::PtyDataUpdate>(**r);
    sawOutput = p && p->LineId == cmd->LineId;
  }
  ccancel();
  cancel();
  task.join();
  EXPECT_TRUE(srv_->NewestAborted(before + 1));
  auto done = sstore::GetCmdByScreenId(c_, screen_, cmd->LineId);
  ASSERT_TRUE(done.ok() && *done);
  EXPECT_EQ((*done)->Status, "done");
  auto pls = parsePacketLines(Output(cmd->LineId));
  EXPECT_EQ(ErrorPackets(pls), 1);
  EXPECT_EQ(str(pls.back().Obj, "error"), "error in recv of streaming data: context canceled");
}

// The shutdown's stop of the command work ends an answer the service still streams, lets it record
// its end, and joins it before it returns: the store could close right after.
TEST_F(ChatTest, StopCmdTasksEndsAndJoinsARunningAnswer) {
  srv_->Push(openaitest::StalledSse({Chunk({{0, "x", ""}})}));
  size_t before = srv_->Requests().size();
  auto r = Chat("q");
  ASSERT_FALSE(r.Err) << r.Err.message();
  std::string lineId = MU(r)->Line->LineId;
  // The first output: the stream is open and the task waits for more.
  auto [c, cancel] = ctx::WithTimeout(ctx::Context(), std::chrono::seconds(60));
  bool sawOutput = false;
  while (!sawOutput) {
    auto u = bus_->recv(c);
    ASSERT_TRUE(u.ok() && *u);
    auto p = std::dynamic_pointer_cast<sstore::PtyDataUpdate>(**u);
    sawOutput = p && p->LineId == lineId;
  }
  cancel();
  EXPECT_FALSE(StopCmdTasks(std::chrono::seconds(60)));
  // Joined: its end is recorded and its file is final.
  auto done = sstore::GetCmdByScreenId(c_, screen_, lineId);
  ASSERT_TRUE(done.ok() && *done);
  EXPECT_EQ((*done)->Status, "done");
  EXPECT_TRUE(srv_->NewestAborted(before + 1));
  auto pls = parsePacketLines(Output(lineId));
  EXPECT_EQ(ErrorPackets(pls), 1);
  EXPECT_EQ(str(pls.back().Obj, "error"), "error in recv of streaming data: context canceled");
}

// A task that does not end within the limit has its last writes cancelled and is joined all
// the same; the next command starts a new group.
TEST_F(ChatTest, StopCmdTasksCancelsLastWritesPastItsLimit) {
  std::atomic<bool> started{false}, lastEnded{false};
  ASSERT_FALSE(goCmdTask("slow-last-write", [&](const CmdTaskContext& tc) {
    started = true;
    tc.Last.wait_done();  // a last write that would never finish by itself
    lastEnded = true;
  }));
  ASSERT_TRUE(testsupport::PollUntil([&] { return started.load(); }));
  errs::Error e = StopCmdTasks(std::chrono::milliseconds(200));
  ASSERT_TRUE(e);
  EXPECT_EQ(e.message(), "command tasks still running after 200ms, their last writes cancelled");
  EXPECT_TRUE(lastEnded.load());

  std::atomic<int> ran{0};  // 1: with its work context live
  ASSERT_FALSE(goCmdTask("next", [&](const CmdTaskContext& tc) { ran = tc.Work.done() ? 2 : 1; }));
  ASSERT_TRUE(testsupport::PollUntil([&] { return ran.load() != 0; }));
  EXPECT_EQ(ran.load(), 1);
  EXPECT_FALSE(StopCmdTasks(std::chrono::seconds(60)));
}

// An answer longer than the output file stops with an error packet before the file wraps; the
// streamed one also lets the service go.
TEST_F(ChatTest, LongAnswerStopsBeforeTheFileWraps) {
  const std::string piece(60000, 'w');
  // Single: one choice too long to fit.
  std::string longText(1100000, 'z');
  srv_->Push(Json(R"({"model":"m","created":1,"choices":[{"index":0,"message":{"content":")" + longText +
                  R"("},"finish_reason":"length"}]})"));
  std::string lineId;
  ChatRun run = ChatToEnd("q", {{"stream", "false"}}, lineId);
  ASSERT_TRUE(run.Done);
  EXPECT_EQ(run.Done->Status, "done");
  auto pls = parsePacketLines(Output(lineId));
  ASSERT_EQ(pls.size(), 2u);
  EXPECT_EQ(str(pls[1].Obj, "error"),
            "error writing response to ptybuffer: answer too long for the output file (max 1048576 bytes)");

  // Streamed: pieces until the file is nearly full; the service holds the stream open after.
  std::vector<std::string> chunks;
  for (int i = 0; i < 24; i++) chunks.push_back(Chunk({{0, piece, ""}}));
  srv_->Push(openaitest::StalledSse(chunks));
  size_t before = srv_->Requests().size();
  run = ChatToEnd("q", {}, lineId);
  ASSERT_TRUE(run.Done);
  EXPECT_EQ(run.Done->Status, "done");
  std::string file = Output(lineId);
  EXPECT_LE(file.size(), 1048576u);
  pls = parsePacketLines(file);
  ASSERT_GE(pls.size(), 3u);
  EXPECT_EQ(ErrorPackets(pls), 1);
  EXPECT_EQ(str(pls.back().Obj, "error"),
            "error writing response to ptybuffer: answer too long for the output file (max 1048576 bytes)");
  EXPECT_TRUE(srv_->NewestAborted(before + 1));
}

TEST_F(ChatTest, HandlerRefusalsMakeNothing) {
  auto lines = [&] { return Count("SELECT count(*) FROM line"); };
  int64_t n0 = lines();
  size_t req0 = srv_->Requests().size();
  EXPECT_EQ(ErrOf(Chat("")), "openai error, prompt string is blank");
  auto bad = Chat("q", {{"wterm", "3y4"}});
  EXPECT_TRUE(ErrOf(bad).starts_with("openai error, invalid 'pterm' value \"3y4\": invalid PTERM")) << ErrOf(bad);
  auto pk = ChatPacket("q");
  pk.UIContext->Remote.reset();
  EXPECT_EQ(ErrOf(HandleCommand(c_, pk)), "/chat error: no remote");
  pk = ChatPacket("q");
  pk.UIContext->ScreenId.clear();
  EXPECT_EQ(ErrOf(HandleCommand(c_, pk)), "/chat error: no screen");

  ASSERT_FALSE(sstore::UpdateClientOpenAIOpts(c_, sstore::OpenAIOptsType{"gpt-4", "", 0, 0}));
  EXPECT_EQ(ErrOf(Chat("q")), "no openai API token found, configure in client settings");
  EXPECT_EQ(lines(), n0);
  EXPECT_EQ(srv_->Requests().size(), req0);

  // A line that cannot be made (its screen is gone) leaves no output file behind.
  ASSERT_FALSE(sstore::UpdateClientOpenAIOpts(c_, Opts()));
  pk = ChatPacket("q");
  std::string gone = vnbase::GenTarnUUID();
  pk.UIContext->ScreenId = gone;
  auto r = HandleCommand(c_, pk);
  EXPECT_TRUE(ErrOf(r).starts_with("cannot add new line: screen not found")) << ErrOf(r);
  auto dir = vnbase::EnsureScreenDir(gone);
  ASSERT_TRUE(dir.ok());
  EXPECT_TRUE(std::filesystem::is_empty(*dir));
  EXPECT_EQ(lines(), n0);
}

}  // namespace
}  // namespace cmdrunner
