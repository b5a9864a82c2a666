#include "tarnsrv/pkg/vnpacket/vnpacket.h"

#include <gtest/gtest.h>

#include "platform/b64/b64.h"
#include "platform/json/json.h"

namespace {

// The front end's message as the WebSocket reader decodes it: keys in any case, unknown keys
// ignored, wrong kinds refused.
TEST(RemoteInputPacket, Decode) {
  struct Case {
    std::string json;
    bool ok;
    std::string remoteId;
    std::string input;
  };
  const std::vector<Case> cases = {
      {R"({"type":"remoteinput","remoteid":"r1","inputdata64":")" + b64::Encode("yes\r") + R"("})", true, "r1",
       "yes\r"},
      {R"({"type":"remoteinput","RemoteId":"r2","InputData64":"","extra":1})", true, "r2", ""},
      {R"({"type":"remoteinput","remoteid":5})", false, "", ""},
  };
  for (const auto& c : cases) {
    auto jv = json::Parse(c.json);
    ASSERT_TRUE(jv.ok()) << c.json;
    vnpacket::RemoteInputPacketType pk;
    auto err = pk.read_json(jv->as_object());
    EXPECT_EQ(!err, c.ok) << c.json << ": " << err.message();
    if (!c.ok) continue;
    EXPECT_EQ(pk.RemoteId, c.remoteId);
    auto data = b64::Decode(pk.InputData64);
    ASSERT_TRUE(data.ok());
    EXPECT_EQ(*data, c.input);
    EXPECT_EQ(pk.GetType(), "remoteinput");
  }
}

}  // namespace
