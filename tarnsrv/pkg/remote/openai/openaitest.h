// The completion service of the tests that talk to it: a loopback HTTPS server the client is
// pointed at, and the answers such a service gives.
#pragma once

#include <boost/json.hpp>
#include <string>
#include <tuple>
#include <vector>

#include "tarnsrv/pkg/remote/openai/openai.h"
#include "tests/fixtures/tlsserver.h"

namespace openaitest {

// The server, with the client's base URL and trusted certificate pointed at it while it lives.
class CompletionService : public testfix::TlsServer {
 public:
  CompletionService() {
    openai::SetBaseURL(Url() + "/v1");
    openai::SetCAFile(CAFile());
  }
  ~CompletionService() {
    openai::SetBaseURL("");
    openai::SetCAFile("");
  }
};

// A whole answer in JSON.
inline testfix::TlsAnswer Json(const std::string& body, int status = 200) {
  testfix::TlsAnswer a;
  a.Status = status;
  a.Headers = {{"Content-Type", "application/json"}};
  a.Body = body;
  return a;
}

// One event of a streamed answer: a chunk of the model (none when empty) with the choices
// (index, text, finish reason; no reason when empty).
inline std::string Chunk(const std::string& model, const std::vector<std::tuple<int, std::string, std::string>>& cs) {
  boost::json::object o{{"id", "c1"}, {"object", "chat.completion.chunk"}, {"created", 1700000000}};
  if (!model.empty()) o["model"] = model;
  boost::json::array arr;
  for (const auto& [idx, text, fin] : cs) {
    boost::json::object co{{"index", idx}, {"delta", boost::json::object{{"content", text}}}};
    co["finish_reason"] = fin.empty() ? boost::json::value(nullptr) : boost::json::value(fin);
    arr.push_back(co);
  }
  o["choices"] = arr;
  return "data: " + boost::json::serialize(o) + "\n\n";
}

// The last event of a streamed answer.
inline const std::string kDone = "data: [DONE]\n\n";

// A streamed answer made of the events, sent in chunks.
inline testfix::TlsAnswer Sse(std::vector<std::string> chunks) {
  testfix::TlsAnswer a;
  a.Headers = {{"Content-Type", "text/event-stream"}};
  a.Chunked = true;
  a.Chunks = std::move(chunks);
  return a;
}

// A streamed answer whose connection ends before its final chunk.
inline testfix::TlsAnswer CutSse(std::vector<std::string> chunks) {
  auto a = Sse(std::move(chunks));
  a.Cut = true;
  return a;
}

// A streamed answer the service holds open after its events, until the client leaves.
inline testfix::TlsAnswer StalledSse(std::vector<std::string> chunks) {
  auto a = Sse(std::move(chunks));
  a.Stall = true;
  return a;
}

// Three choices of the model streamed interleaved, each ending with "stop": 0 says "a0" "a1",
// 1 says "b0" "b1", 2 says c0 then "c1".
inline testfix::TlsAnswer ThreeChoicesInterleaved(const std::string& model, const std::string& c0) {
  return Sse({Chunk(model, {{0, "a0", ""}, {1, "b0", ""}}), Chunk(model, {{2, c0, ""}}),
              Chunk(model, {{1, "b1", "stop"}, {0, "a1", "stop"}}), Chunk(model, {{2, "c1", "stop"}}), kDone});
}

// The refusal of a wrong key: its message quotes the key it was given.
inline testfix::TlsAnswer KeyRefused(int status, const std::string& token) {
  return Json(R"({"error":{"message":"Incorrect API key provided: )" + token + R"(","type":"invalid_request_error"}})",
              status);
}

}  // namespace openaitest
