// The API server as the tests of this folder run it.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "tarnsrv/pkg/httpapi/api.h"
#include "tarnsrv/pkg/vnpacket/vnpacket.h"

namespace apitest {

// Registers the front end's packet types, makes key the one every request must carry, and starts
// the server on a free loopback port into srv; a failure fails the test (check HasFatalFailure).
inline void StartServer(const std::string& key, std::unique_ptr<httpapi::Server>& srv) {
  vnpacket::RegisterFePacketTypes();
  httpapi::SetGlobalAuthKey(key);
  auto s = httpapi::StartAPIServer(0);
  ASSERT_TRUE(s.ok()) << s.error().message();
  srv = std::move(*s);
}

}  // namespace apitest
