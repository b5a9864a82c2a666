/*
 * Feeds JSON through the shared packet registry and checks the typed packets that come out, the
 * refusals, the JSON written back and the command text. The fixture registers the front-end types
 * first, because parsing picks the packet type from the "type" member. The GetRawStr and Decode
 * tests work on packet objects directly and so need no registration.
 */
#include "tarnsrv/pkg/vnpacket/vnpacket.h"

#include <gtest/gtest.h>

#include "platform/b64/b64.h"
#include "platform/json/json.h"

namespace vnpacket {
namespace {

class VnPacketTest : public ::testing::Test {
 protected:
  // Runs before each fixture test, so registration is repeated within one process and has to
  // tolerate that.
  void SetUp() override { RegisterFePacketTypes(); }
};

TEST_F(VnPacketTest, ParsesEachFrontEndType) {
  auto p = packet::ParseJsonPacket(
      R"({"type":"fecmd","metacmd":"screen","metasubcmd":"set","args":["a"],"kwargs":{"name":"x"},)"
      R"("uicontext":{"sessionid":"s1","screenid":"c1","remote":{"ownerid":"","remoteid":"r1","name":"w"},)"
      R"("winsize":{"rows":40,"cols":120},"build":"b"},"interactive":true})");
  ASSERT_TRUE(p.ok()) << p.error().message();
  // The parser returns the common base type; this cast gives null if the registry built some other
  // packet.
  auto fe = std::dynamic_pointer_cast<FeCommandPacketType>(*p);
  ASSERT_TRUE(fe);
  EXPECT_EQ(fe->MetaCmd, "screen");
  EXPECT_EQ(fe->MetaSubCmd, "set");
  EXPECT_EQ(fe->Args, std::vector<std::string>{"a"});
  EXPECT_EQ(fe->Kwargs.at("name"), "x");
  ASSERT_TRUE(fe->UIContext);
  EXPECT_EQ(fe->UIContext->ScreenId, "c1");
  ASSERT_TRUE(fe->UIContext->Remote);
  EXPECT_EQ(fe->UIContext->Remote->RemoteId, "r1");
  ASSERT_TRUE(fe->UIContext->WinSize);
  EXPECT_EQ(fe->UIContext->WinSize->Cols, 120);
  EXPECT_TRUE(fe->Interactive);

  // Only the type is given, yet parsing succeeds: a missing member is no error, even one not
  // marked kOpt. Code using these packets cannot take a parsed packet as a complete one.
  for (const char* t : {"watchscreen", "feinput", "remoteinput"}) {
    auto q = packet::ParseJsonPacket(std::string(R"({"type":")") + t + R"("})");
    ASSERT_TRUE(q.ok()) << t << ": " << q.error().message();
    EXPECT_EQ((*q)->GetType(), t);
  }
  auto fi = packet::ParseJsonPacket(
      R"({"type":"feinput","ck":"a/b","remote":{"remoteid":"r"},"inputdata64":"aGk=","winsize":{"rows":3,"cols":4}})");
  ASSERT_TRUE(fi.ok());
  auto in = std::dynamic_pointer_cast<FeInputPacketType>(*fi);
  EXPECT_EQ(in->CK.str(), "a/b");
  EXPECT_EQ(in->Remote.RemoteId, "r");
  ASSERT_TRUE(in->WinSize);
  EXPECT_EQ(in->WinSize->Rows, 3);
}

TEST_F(VnPacketTest, HostilePacketsFailCleanly) {
  // Wrong kinds at the top level and inside a map, text that is cut off and a top-level array must
  // all come back as errors.
  for (const char* bad : {R"({"type":"fecmd","args":"notalist"})", R"({"type":"fecmd","kwargs":{"a":1}})",
                          R"({"type":"fecmd","uicontext":[]})", R"({"type":"fecmd")", R"([1,2])",
                          R"({"type":"watchscreen","connect":"yes"})"}) {
    auto p = packet::ParseJsonPacket(bad);
    EXPECT_FALSE(p.ok()) << bad;
  }
}

TEST_F(VnPacketTest, JsonLeavesOutEmptyMembers) {
  FeCommandPacketType p;
  p.MetaCmd = "eval";
  auto line = packet::MarshalPacket(&p);
  ASSERT_TRUE(line.ok());
  // The kOpt members are empty and left out, while interactive lacks that mark and is written even
  // when false. A search is used because only the JSON part of the line is fixed here.
  EXPECT_NE(line->find(R"({"type":"fecmd","metacmd":"eval","interactive":false})"), std::string::npos) << *line;
}

TEST(GetRawStr, Table) {
  FeCommandPacketType p;
  p.MetaCmd = "screen";
  p.MetaSubCmd = "set";
  p.Kwargs["name"] = "my tab";
  EXPECT_EQ(p.GetRawStr(), "/screen:set name='my tab'");
  // Differs from the built text in name, spacing and quotes, so the next check proves RawStr is
  // returned untouched.
  p.RawStr = "/s:set   name=\"my tab\"";
  EXPECT_EQ(p.GetRawStr(), p.RawStr);

  FeCommandPacketType c;
  c.MetaCmd = "comment";
  // Without the '' an empty argument would vanish from the text.
  c.Args = {""};
  EXPECT_EQ(c.GetRawStr(), "/comment ''");

  FeCommandPacketType q;
  q.MetaCmd = "x";
  q.Kwargs["k"] = "a=b";
  q.Args = {"it's", "plain/path-1.2"};
  // Keywords come before positional arguments, and an equals sign alone needs no quotes. For the
  // apostrophe the single quotes are closed, a double-quoted ' is added, and they are opened
  // again.
  EXPECT_EQ(q.GetRawStr(), "/x k=a=b 'it'\"'\"'s' plain/path-1.2");
  FeCommandPacketType bare;
  bare.MetaCmd = "clear";
  EXPECT_EQ(bare.GetRawStr(), "/clear");
}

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
    // Reads straight into the packet, bypassing the registry; an error that tests false means
    // success.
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
}  // namespace vnpacket
