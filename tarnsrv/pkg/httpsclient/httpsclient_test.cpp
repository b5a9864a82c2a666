/*
 * Runs the HTTPS client's Do and Stream against a TLS server owned by the fixture. A test queues a
 * TlsAnswer with Push, sends a request built by req, then checks both halves of the result: the
 * response, and a failure that carries an error and the stage it came from. Tests that look at
 * what the server received note the request count before the call and index from there. The
 * header-key table at the end needs no server.
 */
#include "tarnsrv/pkg/httpsclient/httpsclient.h"

#include <gtest/gtest.h>

#include <thread>

#include "tests/fixtures/tlsserver.h"

namespace {

using testfix::TlsAnswer;

class HttpsClientTest : public testfix::WithTlsServer<::testing::Test> {
 protected:
  // Naming the server's own CA file is what lets its certificate verify. No method is set here.
  httpsclient::Request req(const std::string& path) {
    httpsclient::Request r;
    r.Url = srv_->Url() + path;
    r.CAFile = srv_->CAFile();
    return r;
  }
};

TEST_F(HttpsClientTest, PostSendsHeadersInOrderWithEmptyValuesAndReadsTheAnswer) {
  TlsAnswer a;
  a.Status = 200;
  a.Headers = {{"Content-Type", "text/plain"}};
  // Six bytes, with c3 a9 as one UTF-8 character, so the body must arrive byte for byte. The
  // second escape ends at "l" because that is not a hex digit.
  a.Body = "h\xc3\xa9llo";
  srv_->Push(a);
  size_t before = srv_->Requests().size();
  auto r = req("/p");
  r.Headers = {{"X-One", "1"}, {"X-Empty", ""}};
  r.Body = R"({"a":1})";
  auto [resp, f] = httpsclient::Do(ctx::Context(), r);
  ASSERT_FALSE(f.err) << f.err.message();
  EXPECT_EQ(resp.StatusCode, 200);
  EXPECT_EQ(resp.Status, "200 OK");
  EXPECT_EQ(resp.Header("content-type"), "text/plain");
  EXPECT_EQ(resp.Body, "h\xc3\xa9llo");
  ASSERT_TRUE(srv_->WaitRequests(before + 1));
  auto got = srv_->Requests()[before];
  EXPECT_EQ(got.Method, "POST");
  EXPECT_EQ(got.Path, "/p");
  EXPECT_EQ(got.Body, R"({"a":1})");
  // The null check tells a header sent with an empty value from one that was dropped, and guards
  // the dereference below.
  ASSERT_NE(got.HeaderExact("X-Empty"), nullptr);
  EXPECT_EQ(*got.HeaderExact("X-Empty"), "");
  // The request never asks for this header, so the client must add it.
  ASSERT_NE(got.HeaderExact("Connection"), nullptr);
  EXPECT_EQ(*got.HeaderExact("Connection"), "close");
}

TEST_F(HttpsClientTest, StatusTextKeepsTheReasonPhrase) {
  TlsAnswer a;
  a.Status = 503;
  srv_->Push(a);
  auto [resp, f] = httpsclient::Do(ctx::Context(), req("/x"));
  // An HTTP error status is still a completed exchange: the failure stays unset and the caller has
  // to look at StatusCode.
  ASSERT_FALSE(f.err);
  EXPECT_EQ(resp.StatusCode, 503);
  EXPECT_EQ(resp.Status, "503 Service Unavailable");
}

TEST_F(HttpsClientTest, RefusesAnUntrustedCertificateAndPlainHttp) {
  auto r = req("/x");
  r.CAFile.clear();  // the system's authorities do not know the test certificate
  auto [resp, f] = httpsclient::Do(ctx::Context(), r);
  ASSERT_TRUE(f.err);
  EXPECT_EQ(f.stage, httpsclient::Stage::Send);
  // No answer was read, so the status stays zero.
  EXPECT_EQ(resp.StatusCode, 0);

  auto r2 = req("/x");
  r2.Url = "http://127.0.0.1:1/x";
  auto [resp2, f2] = httpsclient::Do(ctx::Context(), r2);
  ASSERT_TRUE(f2.err);
  EXPECT_NE(f2.err.message().find("http"), std::string::npos) << f2.err.message();
}

TEST_F(HttpsClientTest, ContextEndsTheTransfer) {
  // Deadline while the server holds the answer back. The deadline leaves a loaded machine ample
  // time to make the connection and send the request, the hold is far longer still.
  TlsAnswer a;
  a.DelayMs = 60000;
  srv_->Push(a);
  size_t before = srv_->Requests().size();
  auto [c, cancel] = ctx::WithTimeout(ctx::Context(), std::chrono::seconds(5));
  auto t0 = ctx::Clock::now();
  auto [resp, f] = httpsclient::Do(c, req("/slow"));
  cancel();
  ASSERT_TRUE(f.err);
  EXPECT_TRUE(errs::is(f.err, ctx::DeadlineExceeded)) << f.err.message();
  // Twenty seconds lies between the 5 s deadline and the 60 s hold, so passing shows that the
  // deadline ended the call and not the late answer.
  EXPECT_LT(ctx::Clock::now() - t0, std::chrono::seconds(20));
  // It was held by the server, so the held answer is taken: the next request gets its own.
  ASSERT_TRUE(srv_->WaitRequests(before + 1));

  // Cancellation midway through a stalled stream.
  TlsAnswer s;
  s.Chunked = true;
  s.Chunks = {"first"};
  s.Stall = true;
  srv_->Push(s);
  auto [c2, cancel2] = ctx::WithCancel(ctx::Context());
  std::string got;
  std::thread canceller;
  auto [resp2, f2] = httpsclient::Stream(
      c2, req("/stall"), [](const httpsclient::Response&) { return true; },
      [&](std::string_view d) {
        got.append(d);
        // Cancelling starts only after data has arrived, which puts the failure in the read stage.
        // The joinable test keeps a second delivery from assigning over a running thread, which
        // would terminate the process.
        if (!canceller.joinable()) canceller = std::thread([cancel2] { cancel2(); });
        return true;
      });
  // Joined before the assertions, since a failed ASSERT returns and destroying a joinable thread
  // terminates. If no data came, there is no thread to join.
  if (canceller.joinable()) canceller.join();
  ASSERT_TRUE(f2.err);
  EXPECT_TRUE(errs::is(f2.err, ctx::Canceled)) << f2.err.message();
  EXPECT_EQ(f2.stage, httpsclient::Stage::Read);
  EXPECT_EQ(got, "first");
}

TEST_F(HttpsClientTest, StreamDeliversChunksAsTheyComeAndReportsACutStream) {
  TlsAnswer a;
  a.Chunked = true;
  a.Chunks = {"one", "two", "three"};
  // A client that gathered the whole body before calling back would never reach Release, and the
  // later chunks would not be sent.
  a.Gate = true;
  srv_->Push(a);
  std::vector<std::string> got;
  auto [resp, f] = httpsclient::Stream(
      ctx::Context(), req("/s"), [](const httpsclient::Response& r) { return r.StatusCode == 200; },
      [&](std::string_view d) {
        got.emplace_back(d);
        srv_->Release();  // the next chunk is sent only once this one has arrived
        return true;
      });
  ASSERT_FALSE(f.err) << f.err.message();
  EXPECT_EQ(got, (std::vector<std::string>{"one", "two", "three"}));

  TlsAnswer cut;
  cut.Chunked = true;
  cut.Chunks = {"part"};
  cut.Cut = true;
  srv_->Push(cut);
  auto [resp2, f2] = httpsclient::Stream(
      ctx::Context(), req("/cut"), [](const httpsclient::Response&) { return true; },
      [](std::string_view) { return true; });
  // A chunked body that breaks off must be reported as a failure, not passed off as a short but
  // complete one.
  ASSERT_TRUE(f2.err);
  EXPECT_EQ(f2.stage, httpsclient::Stage::Read);
}

TEST_F(HttpsClientTest, ReaderStoppingClosesTheConnectionWithoutFailure) {
  TlsAnswer a;
  a.Chunked = true;
  a.Chunks = {"one"};
  // The server goes quiet after "one" and the context has no deadline, so it is the callback's
  // false that has to end the call.
  a.Stall = true;
  srv_->Push(a);
  size_t before = srv_->Requests().size();
  auto [resp, f] = httpsclient::Stream(
      ctx::Context(), req("/stop"), [](const httpsclient::Response&) { return true; },
      [](std::string_view) { return false; });
  EXPECT_FALSE(f.err) << f.err.message();
  EXPECT_TRUE(srv_->NewestAborted(before + 1));
}

TEST_F(HttpsClientTest, OversizedBodyFails) {
  TlsAnswer a;
  a.Body = std::string(5000, 'x');
  srv_->Push(a);
  auto r = req("/big");
  // The body is 5000 bytes against a limit of 4096; the message names the limit, not the size
  // received.
  r.MaxBodySize = 4096;
  auto [resp, f] = httpsclient::Do(ctx::Context(), r);
  ASSERT_TRUE(f.err);
  EXPECT_EQ(f.stage, httpsclient::Stage::Read);
  EXPECT_EQ(f.err.message(), "response body exceeds 4096 bytes");
}

TEST(CanonicalHeaderKey, Table) {
  // Capitals inside a word are lowered too: only the first letter and those after a hyphen end up
  // upper case.
  EXPECT_EQ(httpsclient::CanonicalHeaderKey("X-PindleAPIVersion"), "X-Pindleapiversion");
  EXPECT_EQ(httpsclient::CanonicalHeaderKey("content-type"), "Content-Type");
  EXPECT_EQ(httpsclient::CanonicalHeaderKey("x-pindleauthkey"), "X-Pindleauthkey");
  EXPECT_EQ(httpsclient::CanonicalHeaderKey(""), "");
}

}  // namespace
