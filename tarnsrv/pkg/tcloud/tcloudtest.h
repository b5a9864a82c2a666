// The fixture of the cloud client's tests: a migrated store in a temp home, the client record,
// development mode pointed at a loopback HTTPS server, and a log capture.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <boost/json.hpp>
#include <mutex>
#include <string>
#include <vector>

#include "platform/log/log.h"
#include "tarnsrv/pkg/sstore/client.h"
#include "tarnsrv/pkg/sstore/storetest.h"
#include "tarnsrv/pkg/tcloud/tcloud.h"
#include "tests/fixtures/tlsserver.h"

namespace tcloud_test {

using testfix::TlsAnswer;

// Collects the log lines of one test.
class LogCapture {
 public:
  LogCapture() {
    tlog::SetSink([this](const std::string& l) {
      std::lock_guard<std::mutex> lk(m_);
      lines_.push_back(l);
    });
  }
  ~LogCapture() { tlog::SetSink({}); }
  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> lk(m_);
    return lines_;
  }
  bool Contains(const std::string& s) {
    for (const auto& l : Lines())
      if (l.find(s) != std::string::npos) return true;
    return false;
  }

 private:
  std::mutex m_;
  std::vector<std::string> lines_;
};

class CloudTest : public sstore_test::StoreTest {
 protected:
  static void SetUpTestSuite() { srv_ = new testfix::TlsServer(); }
  static void TearDownTestSuite() {
    delete srv_;
    srv_ = nullptr;
  }
  void SetUp() override {
    ASSERT_EQ(srv_->Error(), "");
    StoreTest::SetUp();
    setenv("ZIDIRARA_DEV", "1", 1);
    setenv(tcloud::TCloudEndpointVarName, (srv_->Url() + "/central").c_str(), 1);
    setenv(tcloud::TCloudDevCAFileVarName, srv_->CAFile().c_str(), 1);
    auto cd = sstore::EnsureClientData(c_);
    ASSERT_TRUE(cd) << cd.error().message();
    cdata_ = *cd;
  }
  void TearDown() override {
    unsetenv("ZIDIRARA_DEV");
    unsetenv(tcloud::TCloudEndpointVarName);
    unsetenv(tcloud::TCloudDevCAFileVarName);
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
  static inline testfix::TlsServer* srv_ = nullptr;
};

}  // namespace tcloud_test
