/*
 * Runs the chat-completion client against a loopback HTTPS server and checks both sides of each
 * call: the packets or error it returns and the requests the server recorded. A test queues its
 * answers with Push before the call that consumes them, then reads a whole result or drains the
 * stream's channel. Recorded requests are looked up from start_, the count taken at set-up, so
 * earlier ones do not disturb the index. The last test needs no server, as it builds packets
 * straight from values.
 */
#include "tarnsrv/pkg/remote/openai/openai.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "tarnsrv/pkg/remote/openai/openaitest.h"

namespace {

using openaitest::Chunk;
using openaitest::Json;
using openaitest::Sse;

constexpr const char* kToken = "sk-test-0123456789abcdef";

class OpenAITest : public testfix::WithTlsServer<::testing::Test, openaitest::CompletionService> {
 protected:
  void SetUp() override {
    WithTlsServer::SetUp();
    // A fatal assertion in the base SetUp returns from that function only, so without this check
    // srv_ would be used after a failed start.
    if (HasFatalFailure()) return;
    start_ = srv_->Requests().size();
  }

  // With both arguments left at 0 the request carries neither "max_tokens" nor "n"; "n" is written
  // only from 2 choices up.
  static sstore::OpenAIOptsType opts(int64_t maxTokens = 0, int64_t maxChoices = 0) {
    sstore::OpenAIOptsType o;
    o.Model = "gpt-test";
    o.APIToken = kToken;
    o.MaxTokens = maxTokens;
    o.MaxChoices = maxChoices;
    return o;
  }
  static std::vector<sstore::OpenAIPromptMessageType> prompt(const std::string& q) {
    return {sstore::OpenAIPromptMessageType{"user", q, ""}};
  }
  // The body of this test's first request, parsed. The fixture records a request from its own
  // reader, which may come after the client already has the answer: wait for it.
  boost::json::object lastBody() {
    // EXPECT rather than ASSERT, since ASSERT cannot be used in a function that returns a value;
    // the size check below then keeps a failed wait from indexing past the end.
    EXPECT_TRUE(srv_->WaitRequests(start_ + 1));
    auto reqs = srv_->Requests();
    if (reqs.size() <= start_) return {};
    return boost::json::parse(reqs[start_].Body).as_object();
  }
  // Reads until the channel is closed and empty. The 60 seconds bound the whole drain, not one
  // receive: a task that never closes its channel makes the caller's count or content checks run
  // on what had arrived, instead of hanging the test.
  static std::vector<openai::PacketPtr> drain(const std::shared_ptr<openai::PacketChan>& ch) {
    std::vector<openai::PacketPtr> out;
    auto [c, cancel] = ctx::WithTimeout(ctx::Context(), std::chrono::seconds(60));
    while (true) {
      auto r = ch->recv(c);
      if (!r || !*r) break;
      out.push_back(**r);
    }
    cancel();
    return out;
  }
  // Index in srv_->Requests() of the first request this test makes.
  size_t start_ = 0;
};

TEST_F(OpenAITest, OptionChecksComeFirstAndSendNothing) {
  size_t before = srv_->Requests().size();
  // Lacks a token as well as a model, so the expected text also fixes the order of the checks: the
  // model is looked at before the token.
  sstore::OpenAIOptsType noModel;
  sstore::OpenAIOptsType noToken = opts();
  noToken.APIToken.clear();
  sstore::OpenAIOptsType badToken = opts();
  // The carriage return (0x0d) is below 0x20, which checkOpts refuses; otherwise the rest of the
  // text would become a header line of its own.
  badToken.APIToken = "sk-x\r\nX-Injected: 1";
  struct Case {
    const sstore::OpenAIOptsType* o;
    const char* want;
  } cases[] = {{nullptr, "no openai opts found"},
               {&noModel, "no openai model specified"},
               {&noToken, "no api token"},
               {&badToken, "invalid api token"}};
  for (const auto& tc : cases) {
    auto r = openai::RunCompletion(ctx::Context(), tc.o, prompt("q"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), tc.want);
    auto s = openai::RunCompletionStream(ctx::Context(), tc.o, prompt("q"));
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), tc.want);
  }
  // No wait is needed here: both entry points return from checkOpts before they build a request.
  EXPECT_EQ(srv_->Requests().size(), before);
}

TEST_F(OpenAITest, SingleAnswerBecomesHeaderAndChoicePackets) {
  srv_->Push(Json(R"({"id":"x","object":"chat.completion","created":1700000001,"model":"gpt-test-0613",
    "usage":{"prompt_tokens":5,"completion_tokens":7,"total_tokens":12},
    "choices":[{"index":0,"message":{"role":"assistant","content":"caf\u00e9 \ud83d\ude00 ok"},"finish_reason":"stop"},
               {"index":1,"message":{"role":"assistant","content":"two"},"finish_reason":"length"},
               {"index":2,"message":{"role":"assistant","content":"three"},"finish_reason":"stop"}]})"));
  auto o = opts(1000, 3);
  auto r = openai::RunCompletion(ctx::Context(), &o, prompt("qu\xc3\xa9stion"));
  ASSERT_TRUE(r) << r.error().message();
  // One header and three choices. Fatal on mismatch, because the lines below index into the
  // vector.
  ASSERT_EQ(r->size(), 4u);
  const auto& h = *(*r)[0];
  EXPECT_EQ(h.Model, "gpt-test-0613");
  EXPECT_EQ(h.Created, 1700000001);
  ASSERT_TRUE(h.Usage);
  EXPECT_EQ(h.Usage->TotalTokens, 12);
  EXPECT_EQ((*r)[1]->Text, "caf\xc3\xa9 \xf0\x9f\x98\x80 ok");
  EXPECT_EQ((*r)[1]->FinishReason, "stop");
  EXPECT_EQ((*r)[2]->Index, 1);
  EXPECT_EQ((*r)[3]->Text, "three");

  ASSERT_TRUE(srv_->WaitRequests(start_ + 1));
  auto req = srv_->Requests()[start_];
  EXPECT_EQ(req.Path, "/v1/chat/completions");
  ASSERT_NE(req.HeaderExact("Authorization"), nullptr);
  EXPECT_EQ(*req.HeaderExact("Authorization"), std::string("Bearer ") + kToken);
  auto body = lastBody();
  EXPECT_EQ(body.at("model").as_string(), "gpt-test");
  EXPECT_EQ(body.at("max_tokens").as_int64(), 1000);
  EXPECT_EQ(body.at("n").as_int64(), 3);
  EXPECT_FALSE(body.contains("stream"));
  EXPECT_EQ(body.at("messages").as_array()[0].as_object().at("content").as_string(), "qu\xc3\xa9stion");
  EXPECT_FALSE(body.at("messages").as_array()[0].as_object().contains("name"));
}

TEST_F(OpenAITest, DefaultsLeaveFieldsOutAndZeroUsageGivesNoUsage) {
  srv_->Push(Json(R"({"model":"m","created":1,"usage":{"total_tokens":0},
    "choices":[{"index":0,"message":{"content":"hi"},"finish_reason":"stop"}]})"));
  // One choice is the boundary case: buildRequest writes "n" only when MaxChoices > 1.
  auto o = opts(0, 1);
  auto r = openai::RunCompletion(ctx::Context(), &o, prompt("q"));
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->size(), 2u);
  EXPECT_FALSE((*r)[0]->Usage);
  auto body = lastBody();
  EXPECT_FALSE(body.contains("max_tokens"));
  EXPECT_FALSE(body.contains("n"));

  // A 200 answer that parses well but has no choices is still an error, not a lone header packet.
  srv_->Push(Json(R"({"model":"m","choices":[]})"));
  auto r2 = openai::RunCompletion(ctx::Context(), &o, prompt("q"));
  ASSERT_FALSE(r2);
  EXPECT_EQ(r2.error().message(), "no response received");
}

TEST_F(OpenAITest, ErrorAnswersFailWithoutTheToken) {
  for (int status : {401, 429, 500}) {
    for (bool stream : {false, true}) {
      srv_->Push(openaitest::KeyRefused(status, kToken));
      auto o = opts();
      errs::Error err;
      if (stream) {
        auto s = openai::RunCompletionStream(ctx::Context(), &o, prompt("q"));
        // A refused stream fails in the opener itself: the task reports the status through its
        // promise, so the caller gets no channel to read.
        ASSERT_FALSE(s) << status;
        err = s.error();
      } else {
        auto r = openai::RunCompletion(ctx::Context(), &o, prompt("q"));
        ASSERT_FALSE(r) << status;
        err = r.error();
      }
      EXPECT_TRUE(err.message().starts_with("error calling openai API: status code: " + std::to_string(status)))
          << err.message();
      EXPECT_EQ(err.message().find(kToken), std::string::npos) << err.message();
      // The placeholder proves that the service's own message came through with the token
      // replaced; a bare status text would pass the check above too.
      EXPECT_NE(err.message().find("--apitoken--"), std::string::npos) << err.message();
    }
  }
}

// The service's error text is read by the same rules as its answers: half an emoji is U+FFFD.
TEST_F(OpenAITest, ErrorTextWithALoneSurrogate) {
  srv_->Push(openaitest::Json(R"({"error":{"message":"half \ud83d emoji","type":"invalid_request_error"}})", 400));
  auto o = opts();
  auto r = openai::RunCompletion(ctx::Context(), &o, prompt("q"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "error calling openai API: status code: 400, message: half \xEF\xBF\xBD emoji");
}

TEST_F(OpenAITest, StreamHandsOverEachChunkAsItArrives) {
  // The second chunk names the model again (no second header) and splits a line, and a
  // character, across two pieces.
  std::string second = Chunk("gpt-test", {{0, "d\xc3\xa9j\xc3\xa0 vu", ""}});
  // The cut falls between the bytes c3 and a9 of one character. StreamReader must hold the first
  // part until the line's newline arrives, and parse only then.
  size_t cut = second.find("\xc3\xa9") + 1;
  auto a = Sse({Chunk("gpt-test", {{0, "Hel", ""}}), second.substr(0, cut), second.substr(cut),
                Chunk("", {{0, "", "stop"}}), openaitest::kDone});
  a.Gate = true;
  srv_->Push(a);
  auto o = opts();
  auto s = openai::RunCompletionStream(ctx::Context(), &o, prompt("q"));
  ASSERT_TRUE(s) << s.error().message();
  auto ch = *s;
  auto [c, cancel] = ctx::WithTimeout(ctx::Context(), std::chrono::seconds(60));
  // The header and the first choice come before the server sends anything more.
  auto p1 = ch->recv(c);
  ASSERT_TRUE(p1 && *p1);
  EXPECT_EQ((**p1)->Model, "gpt-test");
  auto p2 = ch->recv(c);
  ASSERT_TRUE(p2 && *p2);
  EXPECT_EQ((**p2)->Text, "Hel");
  // One release for each of the four pieces after the first: the two halves, the "stop" chunk and
  // the end marker.
  for (int i = 0; i < 4; i++) srv_->Release();
  auto rest = drain(ch);
  cancel();
  // The two halves make one packet and "stop" the other; the end marker makes none.
  ASSERT_EQ(rest.size(), 2u);
  EXPECT_EQ(rest[0]->Text, "d\xc3\xa9j\xc3\xa0 vu");
  EXPECT_EQ(rest[0]->Model, "");
  EXPECT_EQ(rest[1]->FinishReason, "stop");
  for (const auto& p : rest) EXPECT_EQ(p->Error, "");
  auto body = lastBody();
  EXPECT_TRUE(body.at("stream").as_bool());
}

TEST_F(OpenAITest, StreamOfThreeChoicesInterleaved) {
  srv_->Push(openaitest::ThreeChoicesInterleaved("gpt-test", "c0"));
  auto o = opts(0, 3);
  auto s = openai::RunCompletionStream(ctx::Context(), &o, prompt("q"));
  ASSERT_TRUE(s) << s.error().message();
  auto ps = drain(*s);
  // One header plus six choice packets. Order follows arrival, and the order inside a chunk's
  // array: the third chunk lists choice 1 before choice 0, so "b1" precedes "a1".
  ASSERT_EQ(ps.size(), 7u);
  std::vector<std::pair<int64_t, std::string>> got;
  for (size_t i = 1; i < ps.size(); i++) got.emplace_back(ps[i]->Index, ps[i]->Text);
  EXPECT_EQ(got, (std::vector<std::pair<int64_t, std::string>>{
                     {0, "a0"}, {1, "b0"}, {2, "c0"}, {1, "b1"}, {0, "a1"}, {2, "c1"}}));
  EXPECT_EQ(lastBody().at("n").as_int64(), 3);
}

TEST_F(OpenAITest, CutStreamAndDeadlineEachGiveOneErrorPacket) {
  srv_->Push(openaitest::CutSse({Chunk("gpt-test", {{0, "partial", ""}})}));
  auto o = opts();
  auto s = openai::RunCompletionStream(ctx::Context(), &o, prompt("q"));
  ASSERT_TRUE(s) << s.error().message();
  auto ps = drain(*s);
  // Header, "partial", then the error that StreamReader::finish makes of the broken transfer.
  ASSERT_EQ(ps.size(), 3u);
  EXPECT_EQ(ps[1]->Text, "partial");
  EXPECT_EQ(ps[2]->FinishReason, "error");
  EXPECT_TRUE(ps[2]->Error.starts_with("error in recv of streaming data: ")) << ps[2]->Error;

  // The deadline passes while the service holds the stream; it leaves a loaded machine ample time
  // to connect and have the header first.
  srv_->Push(openaitest::StalledSse({Chunk("gpt-test", {{0, "slow", ""}})}));
  auto [c, cancel] = ctx::WithTimeout(ctx::Context(), std::chrono::seconds(5));
  auto s2 = openai::RunCompletionStream(c, &o, prompt("q"));
  ASSERT_TRUE(s2) << s2.error().message();
  auto ps2 = drain(*s2);
  cancel();
  ASSERT_EQ(ps2.size(), 3u);
  // The error packet arrives although c has ended, because fail() first tries to send without a
  // context, and two earlier packets leave room in a channel of ten.
  EXPECT_EQ(ps2[2]->Error, "error in recv of streaming data: context deadline exceeded");
  int errors = 0;
  for (const auto& p : ps2) errors += p->FinishReason == "error";
  EXPECT_EQ(errors, 1);
}

TEST_F(OpenAITest, CancelledOrAbandonedStreamFreesItsTaskAndConnection) {
  auto o = opts();
  // Cancelled by the caller while the service holds the stream open.
  {
    srv_->Push(openaitest::StalledSse({Chunk("gpt-test", {{0, "x", ""}})}));
    size_t before = srv_->Requests().size();
    auto [c, cancel] = ctx::WithCancel(ctx::Context());
    auto s = openai::RunCompletionStream(c, &o, prompt("q"));
    ASSERT_TRUE(s) << s.error().message();
    // A context apart from c, so that cancelling the call does not also cut short the reading.
    auto [rc, rcancel] = ctx::WithTimeout(ctx::Context(), std::chrono::seconds(60));
    ASSERT_TRUE((*s)->recv(rc).value());  // the header
    cancel();
    auto rest = drain(*s);  // ends: the task closed the channel
    ASSERT_FALSE(rest.empty());
    // Only the last packet is checked, since the choice "x" may come before it.
    EXPECT_EQ(rest.back()->Error, "error in recv of streaming data: context canceled");
    EXPECT_TRUE(srv_->NewestAborted(before + 1));
    rcancel();
  }
  // The reader stops and closes the channel while the task waits on a full channel.
  {
    std::vector<std::string> many;
    // Forty chunks give 41 packets with the header. The test takes one and the channel holds ten,
    // so the task must block in send.
    for (int i = 0; i < 40; i++) many.push_back(Chunk("gpt-test", {{0, "w" + std::to_string(i), ""}}));
    srv_->Push(openaitest::StalledSse(many));
    size_t before = srv_->Requests().size();
    // This context never ends, which leaves closing the channel as the reader's only way to stop
    // the task: send reports the closed channel, feed returns false and the transfer ends.
    auto s = openai::RunCompletionStream(ctx::Context(), &o, prompt("q"));
    ASSERT_TRUE(s) << s.error().message();
    auto [rc, rcancel] = ctx::WithTimeout(ctx::Context(), std::chrono::seconds(60));
    ASSERT_TRUE((*s)->recv(rc).value());
    (*s)->close();
    EXPECT_TRUE(srv_->NewestAborted(before + 1));
    rcancel();
  }
}

TEST(OpenAIPackets, ErrorPacketAndMarshal) {
  auto e = openai::CreateErrorPacket("boom");
  EXPECT_EQ(e->Type, "openai");
  EXPECT_EQ(e->FinishReason, "error");
  EXPECT_EQ(e->Error, "boom");
  openai::ChatCompletionResponse r;
  r.Model = "m";
  r.Choices = {{0, "a", "stop"}};
  auto ps = openai::marshalResponse(r);
  ASSERT_EQ(ps.size(), 2u);
  EXPECT_EQ(ps[1]->Text, "a");
}

}  // namespace
