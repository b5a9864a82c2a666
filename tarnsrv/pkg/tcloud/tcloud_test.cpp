/*
 * Runs the cloud client against a local TLS server and checks both ends: the requests the server
 * received and the result or error the caller got. The server keeps a growing list of requests, so
 * tests note its length first and index from there. An answer queued with Push serves the next
 * request; with none queued the request succeeds. The telemetry tests also check which activity
 * days are still pending in the store, since that decides what the next upload carries.
 */
#include "tarnsrv/pkg/tcloud/tcloud.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <boost/json.hpp>
#include <mutex>
#include <thread>

#include "platform/log/log.h"
#include "tarnsrv/pkg/sstore/client.h"
#include "tarnsrv/pkg/sstore/storetest.h"
#include "tarnsrv/pkg/tcloud/tcloudtest.h"
#include "tests/fixtures/tlsserver.h"
#include "tests/support/envvar.h"

namespace {

using tcloud_test::CloudTest;
using tcloud_test::LogCapture;
using testfix::TlsAnswer;

// Each row sets the two variables, with nullptr meaning unset, and names the expected endpoint.
// Failures share the same column through the "error: " prefix. Outside development mode the
// environment's endpoint is ignored even when it is valid; inside it, a wrong scheme, an unset
// variable and an empty one all give the same message.
TEST_F(CloudTest, EndpointComesFromTheBuildOrInDevelopmentFromTheEnvironment) {
  struct Case {
    const char* dev;
    const char* endpoint;
    std::string want;
  } cases[] = {
      {"", "https://ignored.example/x", "https://tcloud.invalid/central"},
      {nullptr, nullptr, "https://tcloud.invalid/central"},
      {"1", "https://127.0.0.1:9/central", "https://127.0.0.1:9/central"},
      {"1", "http://127.0.0.1:9/central", "error: " + std::string(tcloud::InvalidDevEndpointMsg)},
      {"1", nullptr, "error: " + std::string(tcloud::InvalidDevEndpointMsg)},
      {"1", "", "error: " + std::string(tcloud::InvalidDevEndpointMsg)},
  };
  for (const auto& tc : cases) {
    // Both overrides live for one pass of the loop, so a row does not see the values of the row
    // before it.
    testsupport::EnvVar dev("ZIDIRARA_DEV", tc.dev);
    testsupport::EnvVar endpoint(tcloud::TCloudEndpointVarName, tc.endpoint);
    auto ep = tcloud::GetEndpoint();
    EXPECT_EQ(ep ? *ep : "error: " + ep.error().message(), tc.want) << (tc.endpoint ? tc.endpoint : "(unset)");
  }
  // The test authority is trusted only in development mode.
  {
    testsupport::EnvVar dev("ZIDIRARA_DEV", "");
    EXPECT_EQ(tcloud::GetEndpointCAFile(), "");
  }
  // The override above has gone out of scope, so the fixture's development mode applies again and
  // the file is the test server's.
  EXPECT_EQ(tcloud::GetEndpointCAFile(), srv_->CAFile());
}

// Sends the same body once without and once with AuthInfo, then compares what arrived. The shared
// headers must be on both requests, and the three identity headers only on the second.
TEST_F(CloudTest, RequestHeadersAnonymousAndAuthenticated) {
  // Requests already received stay in the list, so the two sent here are found at before and
  // before + 1.
  size_t before = srv_->Requests().size();
  tcloud::NoTelemetryInputType body;
  auto anon = tcloud::makeAnonPostReq(c_, "/telemetry", body);
  ASSERT_TRUE(anon);
  ASSERT_TRUE(tcloud::doRequest(*anon));
  tcloud::AuthInfo auth{"user-1", "client-1", ""};
  auto authReq = tcloud::makeAuthPostReq(c_, "/auth/web-share-update", body, auth);
  ASSERT_TRUE(authReq);
  ASSERT_TRUE(tcloud::doRequest(*authReq));
  ASSERT_TRUE(srv_->WaitRequests(before + 2));
  auto reqs = srv_->Requests();
  const auto& a = reqs[before];
  const auto& b = reqs[before + 1];
  EXPECT_EQ(a.Path, "/central/telemetry");
  EXPECT_EQ(b.Path, "/central/auth/web-share-update");
  // HeaderExact looks for one exact spelling. The client sets "X-PindleAPIVersion", but the
  // canonical form that goes out is "X-Pindleapiversion".
  for (const auto* r : {&a, &b}) {
    ASSERT_NE(r->HeaderExact("Content-Type"), nullptr);
    EXPECT_EQ(*r->HeaderExact("Content-Type"), "application/json");
    ASSERT_NE(r->HeaderExact("X-Pindleapiversion"), nullptr);
    EXPECT_EQ(*r->HeaderExact("X-Pindleapiversion"), "1");
    ASSERT_NE(r->HeaderExact("Connection"), nullptr);
    EXPECT_EQ(*r->HeaderExact("Connection"), "close");
  }
  EXPECT_EQ(*a.HeaderExact("X-Pindleapiurl"), "/telemetry");
  EXPECT_EQ(*b.HeaderExact("X-Pindleapiurl"), "/auth/web-share-update");
  // Searched without regard to case, so an identity header in another spelling would also fail the
  // test.
  for (const char* h : {"X-Pindleuserid", "X-Pindleclientid", "X-Pindleauthkey"})
    EXPECT_FALSE(a.HasHeaderAnyCase(h)) << h;
  ASSERT_NE(b.HeaderExact("X-Pindleuserid"), nullptr);
  EXPECT_EQ(*b.HeaderExact("X-Pindleuserid"), "user-1");
  EXPECT_EQ(*b.HeaderExact("X-Pindleclientid"), "client-1");
  // The null check separates a header sent with an empty value, which is expected here, from one
  // not sent at all.
  ASSERT_NE(b.HeaderExact("X-Pindleauthkey"), nullptr);
  EXPECT_EQ(*b.HeaderExact("X-Pindleauthkey"), "");
}

// Shows when the body is decoded. The same broken JSON fails with a fill function and succeeds
// without one, because the body is then never parsed. Status 201 fails although it is a success
// code in HTTP, and a content type with a charset succeeds but leaves fill uncalled.
TEST_F(CloudTest, AnswersAndTheirDecoding) {
  struct Case {
    int status;
    std::string contentType;
    std::string body;
    bool fill;
    std::string wantErr;  // "" for success
    bool wantFilled;
  } cases[] = {
      {200, "application/json", R"({"x":1})", true, "", true},
      {200, "application/json; charset=utf-8", R"({"x":1})", true, "", false},
      {200, "text/plain", "not json", true, "", false},
      {200, "application/json", "{not json", true, "error decoding json: ", false},
      {200, "application/json", "{not json", false, "", false},
      {201, "application/json", "{}", true, "error contacting tcloud \"/telemetry\" service: 201 Created", false},
      {503, "application/json", "{}", false, "error contacting tcloud \"/telemetry\" service: 503 Service Unavailable",
       false},
  };
  for (const auto& tc : cases) {
    TlsAnswer a;
    a.Status = tc.status;
    a.Headers = {{"Content-Type", tc.contentType}};
    a.Body = tc.body;
    // Queued before the request is sent; one answer for one request keeps the rows in step with
    // the server.
    srv_->Push(a);
    auto req = tcloud::makeAnonPostReq(c_, "/telemetry", tcloud::NoTelemetryInputType{});
    ASSERT_TRUE(req);
    bool filled = false;
    tcloud::FillFn fill = [&](const boost::json::value&) {
      filled = true;
      return errs::Error();
    };
    // nullptr becomes an empty FillFn, which doRequest treats as no fill function.
    auto r = tcloud::doRequest(*req, tc.fill ? fill : nullptr);
    std::string got = r ? "" : r.error().message();
    // Errors are compared by their beginning only, because the JSON parser's own text follows
    // "error decoding json: ".
    if (tc.wantErr.empty())
      EXPECT_EQ(got, "") << tc.status << " " << tc.contentType;
    else
      EXPECT_TRUE(got.starts_with(tc.wantErr)) << got;
    EXPECT_EQ(filled, tc.wantFilled) << tc.status << " " << tc.contentType;
  }
}

TEST_F(CloudTest, TelemetrySendsPendingRowsAndKeepsTodayOpen) {
  LogCapture logs;
  size_t before = srv_->Requests().size();
  // Nothing pending: no request, no log line.
  ASSERT_FALSE(tcloud::SendTelemetry(c_, false));
  // SendTelemetry has returned by now, so an unchanged count means that it sent nothing.
  EXPECT_EQ(srv_->Requests().size(), before);
  EXPECT_FALSE(logs.Contains("[tcloud]"));

  ASSERT_FALSE(Insert("activity", DayRow("2020-01-02")));
  // Creates today's row with 4 commands, beside the old day inserted above.
  ASSERT_FALSE(sstore::UpdateCurrentActivity(c_, sstore::ActivityUpdate{.NumCommands = 4}));
  std::string today = sstore::GetCurDayStr();
  ASSERT_FALSE(tcloud::SendTelemetry(c_, false));
  ASSERT_TRUE(srv_->WaitRequests(before + 1));
  auto req = srv_->Requests()[before];
  EXPECT_EQ(req.Path, "/central/telemetry");
  auto body = BodyOf(req);
  EXPECT_EQ(body.at("userid").as_string(), cdata_->UserId);
  EXPECT_EQ(body.at("clientid").as_string(), cdata_->ClientId);
  EXPECT_EQ(body.at("curday").as_string(), today);
  const auto& act = body.at("activity").as_array();
  ASSERT_EQ(act.size(), 2u);
  // The rows arrive with the newest day first, so today is at index 0 and 2020-01-02 at index 1.
  EXPECT_EQ(act[0].as_object().at("day").as_string(), today);
  EXPECT_EQ(act[0].as_object().at("tdata").as_object().at("numcommands").as_int64(), 4);
  // The update did not set clickshared, so it is missing from the JSON rather than sent as zero.
  // The row's uploaded mark is not sent either.
  EXPECT_FALSE(act[0].as_object().at("tdata").as_object().contains("clickshared"));
  EXPECT_FALSE(act[0].as_object().contains("uploaded"));
  EXPECT_EQ(act[1].as_object().at("day").as_string(), "2020-01-02");
  EXPECT_TRUE(logs.Contains("[tcloud] sending telemetry data"));
  // Only today's row stays pending, and goes again with its grown count.
  EXPECT_EQ(PendingDays(), std::vector<std::string>{today});
  ASSERT_FALSE(sstore::UpdateCurrentActivity(c_, sstore::ActivityUpdate{.NumCommands = 1}));
  ASSERT_FALSE(tcloud::SendTelemetry(c_, false));
  ASSERT_TRUE(srv_->WaitRequests(before + 2));
  const auto act2 = BodyOf(srv_->Requests()[before + 1]).at("activity").as_array();
  ASSERT_EQ(act2.size(), 1u);
  // The count is the day's running total, 4 + 1 = 5, not the change since the last upload.
  EXPECT_EQ(act2[0].as_object().at("tdata").as_object().at("numcommands").as_int64(), 5);
  // No log line carries the body.
  for (const auto& l : logs.Lines()) {
    // Sending does log the method and URL, so this checks for the user id and a key of the body
    // instead of expecting silence.
    EXPECT_EQ(l.find(cdata_->UserId), std::string::npos) << l;
    EXPECT_EQ(l.find("numcommands"), std::string::npos) << l;
  }
}

TEST_F(CloudTest, TelemetryOffAndFailedSends) {
  ASSERT_FALSE(Insert("activity", DayRow("2020-01-02")));
  ASSERT_FALSE(sstore::SetClientOpts(c_, sstore::ClientOptsType{.NoTelemetry = true}));
  // Taken after telemetry is switched off; the unforced call must succeed without reaching the
  // server.
  size_t before = srv_->Requests().size();
  ASSERT_FALSE(tcloud::SendTelemetry(c_, false));
  EXPECT_EQ(srv_->Requests().size(), before);

  // Failures keep every row pending: a 503, a 201, a cancelled context.
  TlsAnswer unavailable;
  unavailable.Status = 503;
  srv_->Push(unavailable);
  // Force is needed from here on: with telemetry off, an unforced call would return success before
  // any answer was used.
  errs::Error e = tcloud::SendTelemetry(c_, true);
  ASSERT_TRUE(e);
  EXPECT_EQ(e.message(), "error contacting tcloud \"/telemetry\" service: 503 Service Unavailable");
  TlsAnswer created;
  created.Status = 201;
  srv_->Push(created);
  e = tcloud::SendTelemetry(c_, true);
  ASSERT_TRUE(e);
  EXPECT_EQ(e.message(), "error contacting tcloud \"/telemetry\" service: 201 Created");
  // Cancelled while the service holds its answer back.
  TlsAnswer slow;
  // Long enough for the cancellation to come while the answer is still held back; a short delay
  // could let the send succeed.
  slow.DelayMs = 5000;
  srv_->Push(slow);
  // Counted before the send, so n + 1 requests means that this one has reached the server.
  // Cancelling then interrupts the wait for the answer, not the connecting.
  size_t n = srv_->Requests().size();
  // Not a structured binding: clang before 16 cannot capture one in a lambda.
  auto cancellable = ctx::WithCancel(c_);
  const ctx::Context& cc = cancellable.first;
  auto& cancel = cancellable.second;
  std::thread canceller([&] {
    srv_->WaitRequests(n + 1);
    cancel();
  });
  // Blocks this thread until the other one cancels, which is why the cancelling needs a thread of
  // its own. The join that follows keeps n and cancel alive while the lambda uses them.
  e = tcloud::SendTelemetry(cc, true);
  canceller.join();
  ASSERT_TRUE(e);
  // The text says "contacting" because the failure came before the stage of reading the body.
  EXPECT_EQ(e.message(), "error contacting tcloud \"/telemetry\" service: context canceled");
  EXPECT_EQ(PendingDays(), std::vector<std::string>{"2020-01-02"});

  // Forced, it goes even while telemetry is off; then nothing is pending.
  ASSERT_FALSE(tcloud::SendTelemetry(c_, true));
  // No row exists for today in this test, so nothing stays open as it does in the test above.
  EXPECT_TRUE(PendingDays().empty());
}

TEST_F(CloudTest, NoTelemetryReportSendsTheGivenValue) {
  size_t before = srv_->Requests().size();
  ASSERT_FALSE(tcloud::SendNoTelemetryUpdate(c_, true));
  ASSERT_FALSE(tcloud::SendNoTelemetryUpdate(c_, false));
  ASSERT_TRUE(srv_->WaitRequests(before + 2));
  auto reqs = srv_->Requests();
  EXPECT_EQ(reqs[before].Path, "/central/no-telemetry");
  // Compared as whole text, so the order of the keys is checked too, and false must be written out
  // rather than omitted.
  EXPECT_EQ(reqs[before].Body, R"({"clientid":")" + cdata_->ClientId + R"(","value":true})");
  EXPECT_EQ(reqs[before + 1].Body, R"({"clientid":")" + cdata_->ClientId + R"(","value":false})");

  // A bad development endpoint fails the request, it does not end the process.
  testsupport::EnvVar endpoint(tcloud::TCloudEndpointVarName, "http://127.0.0.1:1");
  errs::Error e = tcloud::SendNoTelemetryUpdate(c_, true);
  ASSERT_TRUE(e);
  EXPECT_EQ(e.message(), "error creating /no-telemetry request: " + std::string(tcloud::InvalidDevEndpointMsg));
}

}  // namespace
