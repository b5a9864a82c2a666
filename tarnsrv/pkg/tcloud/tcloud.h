// The client of the system's cloud service: the one request form every call uses (JSON POST to
// the base URL plus a path, with the API headers), sending one request, the daily telemetry
// upload and the no-telemetry report. The web-share writer (webshare.h) sends its batches with
// the same request form.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <utility>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <boost/json/value.hpp>

#include "platform/ctx/ctx.h"
#include "platform/errs/errs.h"
#include "platform/fields/fields.h"
#include "platform/json/json.h"
#include "tarnsrv/pkg/httpsclient/httpsclient.h"
#include "tarnsrv/pkg/sstore/records.h"

namespace tcloud {

inline constexpr int APIVersion = 1;
// The limit on every telemetry or no-telemetry send made in the background.
inline constexpr auto TCloudDefaultTimeout = std::chrono::seconds(5);

inline constexpr const char* TCloudEndpointVarName = "TCLOUD_ENDPOINT";
// In development mode only: a PEM file of certificate authorities trusted for the endpoint
// (a local test service with its own certificate). Ignored otherwise.
inline constexpr const char* TCloudDevCAFileVarName = "TCLOUD_DEV_CA_FILE";
inline constexpr const char* InvalidDevEndpointMsg = "Invalid TCloud dev endpoint, TCLOUD_ENDPOINT not set or invalid";

inline constexpr const char* TelemetryUrl = "/telemetry";
inline constexpr const char* NoTelemetryUrl = "/no-telemetry";
inline constexpr const char* WebShareUpdateUrl = "/auth/web-share-update";

// The base URL, read from the environment on every call: the built-in production endpoint, or
// in development mode TCLOUD_ENDPOINT, which must begin with "https://" (else the error
// InvalidDevEndpointMsg; the server stops at start-up on it).
errs::Result<std::string> GetEndpoint();
// The trusted authorities for the endpoint: TCLOUD_DEV_CA_FILE in development mode, else "" (the
// system's).
std::string GetEndpointCAFile();

struct AuthInfo {
  std::string UserId;
  std::string ClientId;
  std::string AuthKey;  // nothing fills it: the header goes out empty
};

struct TelemetryInputType : fields::Record<TelemetryInputType> {
  std::string UserId;
  std::string ClientId;
  std::string CurDay;
  std::vector<sstore::ActivityType> Activity;
  static constexpr auto Fields() {
    using R = TelemetryInputType;
    return std::make_tuple(fields::Field("userid", &R::UserId), fields::Field("clientid", &R::ClientId),
                           fields::Field("curday", &R::CurDay), fields::Field("activity", &R::Activity));
  }
};

struct NoTelemetryInputType : fields::Record<NoTelemetryInputType> {
  std::string ClientId;
  bool Value = false;
  static constexpr auto Fields() {
    using R = NoTelemetryInputType;
    return std::make_tuple(fields::Field("clientid", &R::ClientId), fields::Field("value", &R::Value));
  }
};

// One cloud API request, bound to the context it was made with.
struct CloudRequest {
  ctx::Context Ctx;
  httpsclient::Request Req;
  // The header's value (name compared without regard to case); "" when absent.
  std::string Header(std::string_view name) const;
};

// Builds a request from the JSON text of its body (nullptr: no body).
errs::Result<CloudRequest> makePostReqJson(const ctx::Context& c, std::string_view path, const std::string* bodyJson,
                                           const AuthInfo* auth);

template <class T>
errs::Result<std::string> marshalBody(std::string_view path, const T& body) {
  json::Writer w;
  w.val(body);
  if (w.error()) return errs::errorf("error marshaling json for %s request: %v", path, w.error());
  return w.take();
}

template <class T>
errs::Result<CloudRequest> makeAnonPostReq(const ctx::Context& c, std::string_view path, const T& body) {
  auto text = marshalBody(path, body);
  if (!text) return text.error();
  return makePostReqJson(c, path, &*text, nullptr);
}

template <class T>
errs::Result<CloudRequest> makeAuthPostReq(const ctx::Context& c, std::string_view path, const T& body,
                                           const AuthInfo& auth) {
  auto text = marshalBody(path, body);
  if (!text) return text.error();
  return makePostReqJson(c, path, &*text, &auth);
}

std::pair<AuthInfo, errs::Error> getAuthInfo(const ctx::Context& c);

// Sends the request. On status 200, when fill is given and the answer's Content-Type is exactly
// "application/json", the body is handed to fill (its failure gives "error decoding json: %v");
// otherwise the body is dropped. Any other status is a failure.
using FillFn = std::function<errs::Error(const boost::json::value&)>;
errs::Result<httpsclient::Response> doRequest(const CloudRequest& req, const FillFn& fill = nullptr);

// Uploads the activity rows not yet uploaded (nothing while telemetry is off, unless force).
errs::Error SendTelemetry(const ctx::Context& c, bool force);
// Tells the service the no-telemetry setting (the given value, whatever is stored).
errs::Error SendNoTelemetryUpdate(const ctx::Context& c, bool noTelemetryVal);

}  // namespace tcloud
