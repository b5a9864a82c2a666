// The API listener as the tests of this folder run it: the routes on a free loopback port over
// the store (and agent) a fixture sets up. These tests drive the routes; the server's whole
// start-up (mainserver::Run) is tested on the built binary, in tests/.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "tarnsrv/pkg/authkey/authkey.h"
#include "tarnsrv/pkg/httpapi/api.h"

namespace apitest {

// Makes key the one every request must carry and starts the listener on a free loopback port
// into srv; a failure fails the test (check HasFatalFailure).
inline void StartServer(const std::string& key, std::unique_ptr<httpapi::Server>& srv) {
  authkey::SetGlobalAuthKey(key);
  auto s = httpapi::StartAPIServer(0);
  ASSERT_TRUE(s.ok()) << s.error().message();
  srv = std::move(*s);
}

// A fixture: Base's set-up (a store, a connected agent), then the listener, every request
// checked against kKey; the listener stops before Base tears down.
template <class Base>
class ServerTest : public Base {
 protected:
  static inline const std::string kKey = "6a1d4f3e-2b7c-4d9a-8e5f-0c1b2a3d4e5f";

  void SetUp() override {
    Base::SetUp();
    if (this->HasFatalFailure()) return;
    StartServer(kKey, srv_);
  }
  void TearDown() override {
    if (srv_) srv_->Stop();
    Base::TearDown();
  }

  std::unique_ptr<httpapi::Server> srv_;
};

}  // namespace apitest
