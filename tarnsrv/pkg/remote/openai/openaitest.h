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

// A streamed answer made of the events, sent in chunks.
inline testfix::TlsAnswer Sse(std::vector<std::string> chunks) {
  testfix::TlsAnswer a;
  a.Headers = {{"Content-Type", "text/event-stream"}};
  a.Chunked = true;
  a.Chunks = std::move(chunks);
  return a;
}

}  // namespace openaitest
