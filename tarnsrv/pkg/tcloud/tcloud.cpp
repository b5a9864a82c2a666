/*
 * Builds JSON POST requests to the cloud service, sends them, and turns each kind of failure into
 * an error that names the path or the failed step. The two reports read the stored client record,
 * fill an input struct, have it made into a request, and pass that to doRequest. No state is kept
 * here between calls: the endpoint and the authority file are looked up again for each request.
 * Activity rows are marked as uploaded only after a 200 answer, so a failed send leaves them
 * pending.
 */
#include "tarnsrv/pkg/tcloud/tcloud.h"

#include <stdlib.h>

#include "platform/log/log.h"
#include "tarnsrv/pkg/sstore/client.h"
#include "tarnsrv/pkg/vnbase/vnbase.h"

#ifndef TARN_TCLOUD_ENDPOINT
#error "TARN_TCLOUD_ENDPOINT must be defined by the build"
#endif

namespace tcloud {

namespace {

// An unset variable and an empty one both give "", so callers cannot tell them apart.
std::string envStr(const char* name) {
  const char* v = getenv(name);
  return v ? std::string(v) : std::string();
}

}  // namespace

errs::Result<std::string> GetEndpoint() {
  if (!vnbase::IsDevMode()) return std::string(TARN_TCLOUD_ENDPOINT);
  std::string ep = envStr(TCloudEndpointVarName);
  if (ep.empty() || !ep.starts_with("https://")) return errs::New(InvalidDevEndpointMsg);
  return ep;
}

std::string GetEndpointCAFile() {
  if (!vnbase::IsDevMode()) return {};
  return envStr(TCloudDevCAFileVarName);
}

std::string CloudRequest::Header(std::string_view name) const {
  std::string canon = httpsclient::CanonicalHeaderKey(name);
  // Only the asked name is made canonical here, so the stored keys must already be in that form,
  // as makePostReqJson stores them.
  for (const auto& [k, v] : Req.Headers)
    if (k == canon) return v;
  return {};
}

errs::Result<CloudRequest> makePostReqJson(const ctx::Context& c, std::string_view path, const std::string* bodyJson,
                                           const AuthInfo* auth) {
  auto ep = GetEndpoint();
  if (!ep) return errs::errorf("error creating %s request: %v", path, ep.error());
  CloudRequest r{c, {}};
  r.Req.Method = "POST";
  r.Req.Url = *ep + std::string(path);
  r.Req.CAFile = GetEndpointCAFile();
  if (bodyJson) r.Req.Body = *bodyJson;
  auto set = [&](std::string_view name, std::string value) {
    r.Req.Headers.emplace_back(httpsclient::CanonicalHeaderKey(name), std::move(value));
  };
  set("Content-Type", "application/json");
  set("X-PindleAPIVersion", std::to_string(APIVersion));
  set("X-PindleAPIUrl", std::string(path));
  if (auth) {
    set("X-PindleUserId", auth->UserId);
    set("X-PindleClientId", auth->ClientId);
    set("X-PindleAuthKey", auth->AuthKey);
  }
  // A connection of its own, closed after the answer.
  set("Connection", "close");
  return r;
}

std::pair<AuthInfo, errs::Error> getAuthInfo(const ctx::Context& c) {
  auto cdata = sstore::EnsureClientData(c);
  // The ids beside an error are empty, and makePostReqJson would send them as empty headers, so
  // check the error first.
  if (!cdata) return {AuthInfo{}, errs::errorf("cannot retrieve client data: %v", cdata.error())};
  return {AuthInfo{(*cdata)->UserId, (*cdata)->ClientId, ""}, errs::Error()};
}

errs::Result<httpsclient::Response> doRequest(const CloudRequest& req, const FillFn& fill) {
  // Taken from the header rather than the URL, so error texts name "/telemetry" without the base
  // URL.
  std::string path = req.Header("X-PindleAPIUrl");
  tlog::Printf("[tcloud] sending request %s %v\n", req.Req.Method, req.Req.Url);
  auto [resp, f] = httpsclient::Do(req.Ctx, req.Req);
  if (f.err) {
    if (f.stage == httpsclient::Stage::Read)
      return errs::errorf("error reading %q response body: %v", path, f.err);
    return errs::errorf("error contacting tcloud %q service: %v", path, f.err);
  }
  if (resp.StatusCode != 200) return errs::errorf("error contacting tcloud %q service: %s", path, resp.Status);
  // A type with parameters, such as "application/json; charset=utf-8", skips fill and still
  // returns success.
  if (fill && resp.Header("Content-Type") == "application/json") {
    auto v = json::Parse(resp.Body);
    if (!v) return errs::errorf("error decoding json: %v", v.error());
    if (errs::Error e = fill(*v)) return errs::errorf("error decoding json: %v", e);
  }
  return resp;
}

errs::Error SendTelemetry(const ctx::Context& c, bool force) {
  auto cdata = sstore::EnsureClientData(c);
  if (!cdata) return errs::errorf("cannot retrieve client data: %v", cdata.error());
  if ((*cdata)->ClientOpts.NoTelemetry && !force) return {};
  auto activity = sstore::GetNonUploadedActivity(c);
  if (!activity) return errs::errorf("cannot get activity: %v", activity.error());
  if (activity->empty()) return {};
  tlog::Print("[tcloud] sending telemetry data\n");
  TelemetryInputType input;
  input.UserId = (*cdata)->UserId;
  input.ClientId = (*cdata)->ClientId;
  input.CurDay = sstore::GetCurDayStr();
  input.Activity = *activity;
  auto req = makeAnonPostReq(c, TelemetryUrl, input);
  if (!req) return req.error();
  auto resp = doRequest(*req);
  if (!resp) return resp.error();
  // Marks the same list that was sent. A failure here is returned although the service has already
  // accepted the data.
  if (errs::Error e = sstore::MarkActivityAsUploaded(c, *activity))
    return errs::errorf("error marking activity as uploaded: %v", e);
  return {};
}

// The stored NoTelemetry option is not consulted, so switching telemetry off can itself be
// reported.
errs::Error SendNoTelemetryUpdate(const ctx::Context& c, bool noTelemetryVal) {
  auto cdata = sstore::EnsureClientData(c);
  if (!cdata) return errs::errorf("cannot retrieve client data: %v", cdata.error());
  NoTelemetryInputType input;
  input.ClientId = (*cdata)->ClientId;
  input.Value = noTelemetryVal;
  auto req = makeAnonPostReq(c, NoTelemetryUrl, input);
  if (!req) return req.error();
  auto resp = doRequest(*req);
  if (!resp) return resp.error();
  return {};
}

}  // namespace tcloud
