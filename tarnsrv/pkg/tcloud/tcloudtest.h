// The fixture of the cloud client's tests: a migrated store in a temp home, the client record,
// development mode pointed at a loopback HTTPS server, and a log capture.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <boost/json.hpp>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/log/log.h"
#include "tarnsrv/pkg/sstore/client.h"
#include "tarnsrv/pkg/sstore/storetest.h"
#include "tarnsrv/pkg/tcloud/tcloud.h"
#include "tests/fixtures/tlsserver.h"
#include "tests/support/logcapture.h"
#include "tests/support/envvar.h"

namespace tcloud_test {

using testfix::TlsAnswer;
using testsupport::LogCapture;

// Development mode with the cloud endpoint at a loopback HTTPS server whose certificate is
// trusted, while it lives.
class DevCloud {
 public:
  explicit DevCloud(const testfix::TlsServer& srv)
      : dev_("ZIDIRARA_DEV", "1"),
        endpoint_(tcloud::TCloudEndpointVarName, srv.Url() + "/central"),
        caFile_(tcloud::TCloudDevCAFileVarName, srv.CAFile()) {}

 private:
  testsupport::EnvVar dev_, endpoint_, caFile_;
};

class CloudTest : public testfix::WithTlsServer<sstore_test::StoreTest> {
 protected:
  void SetUp() override {
    WithTlsServer::SetUp();
    if (HasFatalFailure()) return;
    cloud_.emplace(*srv_);
    auto cd = sstore::EnsureClientData(c_);
    ASSERT_TRUE(cd) << cd.error().message();
    cdata_ = *cd;
  }
  void TearDown() override {
    cloud_.reset();
    StoreTest::TearDown();
  }
  static sqldb::Row DayRow(const std::string& day) {
    return {{"day", day},          {"uploaded", int64_t(0)}, {"tdata", R"({"numcommands":3,"activeminutes":2})"},
            {"tzname", "UTC"},     {"tzoffset", int64_t(0)}, {"clientversion", "v0.5.1"},
            {"clientarch", "x/y"}, {"buildtime", "-"},       {"osrelease", "-"}};
  }
  std::vector<std::string> PendingDays() {
    auto rows = sstore::GetNonUploadedActivity(c_);
    EXPECT_TRUE(rows);
    std::vector<std::string> out;
    for (const auto& r : *rows) out.push_back(r.Day);
    return out;
  }
  static boost::json::object BodyOf(const testfix::TlsRequest& r) { return boost::json::parse(r.Body).as_object(); }

  ctx::Context c_;
  std::shared_ptr<sstore::ClientData> cdata_;
  std::optional<DevCloud> cloud_;
};

}  // namespace tcloud_test
