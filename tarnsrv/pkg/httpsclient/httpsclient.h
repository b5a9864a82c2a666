// One HTTPS request over libcurl, as the cloud and AI clients send them: HTTP/1.1 on a
// connection of its own (never reused), certificate and host name verification always on, and
// the caller's context bounding the whole exchange (its deadline and its cancellation end the
// transfer while it runs). Nothing here logs: request and answer bodies may hold user data.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/ctx/ctx.h"
#include "platform/errs/errs.h"

namespace httpsclient {

// Answers larger than this fail rather than grow memory without bound.
inline constexpr int64_t DefaultMaxBodySize = 16 << 20;

struct Request {
  std::string Method = "POST";
  std::string Url;  // must be https://
  // Sent in this order, names as given; an empty value is sent as an empty header.
  std::vector<std::pair<std::string, std::string>> Headers;
  std::string Body;
  // A PEM file of certificate authorities to trust instead of the system's; empty: the system's.
  std::string CAFile;
  int64_t MaxBodySize = DefaultMaxBodySize;
};

struct Response {
  int64_t StatusCode = 0;
  std::string Status;  // "503 Service Unavailable": the code and the reason phrase
  std::vector<std::pair<std::string, std::string>> Headers;
  std::string Body;  // empty for a streamed answer
  // The first value of the header (name compared without regard to case); "" when absent.
  std::string Header(std::string_view name) const;
};

// Where a failure happened: before the answer's status line was complete (connecting, TLS,
// sending, waiting), or while its body was being read.
enum class Stage { Send, Read };

struct Failure {
  Stage stage = Stage::Send;
  errs::Error err;
};

// Sends the request and reads the whole answer. A cancelled or expired context fails with the
// context's own error (ctx::Canceled / ctx::DeadlineExceeded as the cause).
std::pair<Response, Failure> Do(const ctx::Context& c, const Request& req);

// Sends the request and hands the answer's body to onData piece by piece as it arrives, after
// onHead has seen the status and headers. Either callback returning false ends the transfer and
// closes the connection (no failure is reported for that). The Response has no Body.
using HeadFn = std::function<bool(const Response&)>;
using DataFn = std::function<bool(std::string_view)>;
std::pair<Response, Failure> Stream(const ctx::Context& c, const Request& req, const HeadFn& onHead,
                                    const DataFn& onData);

// The canonical form of a header name: the first letter and every letter after a hyphen upper
// case, the rest lower case ("x-pindleapiversion" -> "X-Pindleapiversion").
std::string CanonicalHeaderKey(std::string_view name);

}  // namespace httpsclient
