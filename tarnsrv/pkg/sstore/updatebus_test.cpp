#include "tarnsrv/pkg/sstore/updatebus.h"

#include <gtest/gtest.h>

#include <mutex>

#include "platform/log/log.h"
#include "tests/support/logcapture.h"

namespace {

std::string JsonOf(const sstore::UpdatePacket& u) {
  json::Writer w;
  u.write_json(w);
  EXPECT_FALSE(w.error());
  return w.take();
}

using testsupport::LogCapture;

// The updates waiting in a queue, taken without waiting.
std::vector<sstore::UpdatePtr> Drain(sstore::UpdateChan& ch) {
  std::vector<sstore::UpdatePtr> out;
  while (auto u = ch.try_recv()) out.push_back(*u);
  return out;
}

std::shared_ptr<sstore::PtyDataUpdate> Pty(const std::string& screen) {
  auto u = std::make_shared<sstore::PtyDataUpdate>();
  u->ScreenId = screen;
  return u;
}

TEST(UpdateBus, RoutesByWatchedScreen) {
  auto bus = sstore::MakeUpdateBus();
  auto a = bus->RegisterChannel("A", "S");
  auto b = bus->RegisterChannel("B", "T");

  bus->SendScreenUpdate("S", Pty("S"));
  EXPECT_EQ(Drain(*a).size(), 1u);
  EXPECT_EQ(Drain(*b).size(), 0u);

  bus->SendScreenUpdate("", Pty(""));
  bus->SendUpdate(Pty("T"));
  EXPECT_EQ(Drain(*a).size(), 2u);
  EXPECT_EQ(Drain(*b).size(), 2u);

  // A client that stops watching has no queue and receives nothing.
  bus->UnregisterChannel("B");
  EXPECT_TRUE(b->closed());
  bus->SendUpdate(Pty(""));
  EXPECT_EQ(Drain(*b).size(), 0u);
  EXPECT_EQ(Drain(*a).size(), 1u);
  EXPECT_EQ(bus->Channels.size(), 1u);
  bus->UnregisterChannel("nobody");

  // Registering again replaces the queue; the old one ends and gets nothing later.
  auto a2 = bus->RegisterChannel("A", "T");
  bool over = false;
  EXPECT_FALSE(a->try_recv(&over).has_value());
  EXPECT_TRUE(over);
  bus->SendScreenUpdate("T", Pty("T"));
  EXPECT_EQ(Drain(*a2).size(), 1u);
  EXPECT_EQ(Drain(*a).size(), 0u);
}

TEST(UpdateBus, FullQueueDropsWithALogLineAndRecovers) {
  auto bus = sstore::MakeUpdateBus();
  auto a = bus->RegisterChannel("A", "S");
  auto b = bus->RegisterChannel("B", "S");
  LogCapture logs;
  for (size_t i = 0; i < sstore::UpdateChSize; i++) bus->SendUpdate(Pty("S"));
  EXPECT_TRUE(logs.Lines().empty());
  ASSERT_EQ(Drain(*b).size(), sstore::UpdateChSize);  // B keeps up, A does not

  bus->SendUpdate(Pty("S"));
  auto lines = logs.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].ends_with("[error] dropped update on updatebus uch clientid=A\n")) << lines[0];
  EXPECT_EQ(Drain(*b).size(), 1u);  // the other client still got it

  ASSERT_TRUE(a->try_recv().has_value());
  bus->SendUpdate(Pty("S"));
  EXPECT_EQ(logs.Lines().size(), 1u);
  EXPECT_EQ(Drain(*a).size(), sstore::UpdateChSize);

  // No update: nothing sent, nothing logged.
  bus->SendUpdate(nullptr);
  bus->SendScreenUpdate("S", nullptr);
  EXPECT_EQ(Drain(*a).size(), 0u);
  EXPECT_EQ(logs.Lines().size(), 1u);
}

TEST(UpdateBus, SendingCleansTheClientRecordOfTheUpdate) {
  auto stored = std::make_shared<sstore::ClientData>();
  stored->ClientId = "c1";
  stored->OpenAIOpts = std::make_shared<sstore::OpenAIOptsType>(sstore::OpenAIOptsType{"gpt", "sk-live", 0, 0});
  auto u = std::make_shared<sstore::ModelUpdate>();
  u->ClientData = stored;

  auto bus = sstore::MakeUpdateBus();
  auto a = bus->RegisterChannel("A", "S");
  bus->SendUpdate(u);
  auto got = Drain(*a);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], u);  // the same object, now masked
  EXPECT_EQ(u->ClientData->OpenAIOpts->APIToken, "--apitoken--");
  EXPECT_EQ(stored->OpenAIOpts->APIToken, "sk-live");
  EXPECT_EQ(JsonOf(*u).find("sk-live"), std::string::npos);
  EXPECT_EQ(&sstore::MainBus(), &sstore::MainBus());
}

TEST(UpdateJson, GoldenTexts) {
  sstore::ModelUpdate empty;
  EXPECT_EQ(JsonOf(empty), R"({"interactive":false})");
  EXPECT_EQ(empty.UpdateType(), "model");

  auto info = sstore::InfoMsgUpdate("screen %q has %d lines", "main", 3);
  EXPECT_EQ(JsonOf(*info), R"({"info":{"infotitle":"","infomsg":"screen \"main\" has 3 lines"},"interactive":false})");

  sstore::ModelUpdate m;
  m.ActiveSessionId = "s1";
  m.Sessions = sstore::MakeSessionsUpdateForRemote("s1", std::make_shared<sstore::RemoteInstance>());
  m.Info = std::make_shared<sstore::InfoMsgType>();
  m.Info->InfoTitle = "t";
  m.Info->InfoCompsMore = true;
  m.Info->InfoComps = {"a"};
  m.Info->TimeoutMs = 2000;
  m.CmdLine = std::make_shared<sstore::CmdLineType>(sstore::CmdLineType{"ls", 2});
  m.History = std::make_shared<sstore::HistoryInfoType>();
  m.History->HistoryType = "screen";
  m.Interactive = true;
  m.HistoryViewData = std::make_shared<sstore::HistoryViewData>();
  m.RemoteView = std::make_shared<sstore::RemoteViewType>();
  m.RemoteView->RemoteEdit = std::make_shared<sstore::RemoteEditType>();
  struct View {
    std::string Status = "connected";
    static constexpr auto Fields() { return std::make_tuple(fields::Field("status", &View::Status)); }
    void write_json(json::Writer& w) const { fields::WriteFields(w, *this); }
  };
  m.Remotes.emplace_back(std::make_shared<View>());
  EXPECT_TRUE(m.Remotes[0].As<View>());
  EXPECT_FALSE(m.Remotes[0].As<sstore::RemoteType>());
  EXPECT_EQ(JsonOf(m),
            R"({"sessions":[{"sessionid":"s1","name":"","sessionidx":0,"activescreenid":"","sharemode":"","notifynum":0,)"
            R"("remotes":[{"riid":"","name":"","sessionid":"","screenid":"","remoteownerid":"","remoteid":"",)"
            R"("festate":null}]}],"activesessionid":"s1","cmdline":{"cmdline":"ls","cursorpos":2},)"
            R"("info":{"infotitle":"t","infocomps":["a"],"infocompssmore":true,"timeoutms":2000},)"
            R"("remotes":[{"status":"connected"}],"history":{"historytype":"screen","items":null,"show":false},)"
            R"("interactive":true,"historyviewdata":{"items":null,"offset":0,"rawoffset":0,"nextrawoffset":0,)"
            R"("hasmore":false,"lines":null,"cmds":null},"remoteview":{"remoteedit":{"remoteedit":false}}})");

  sstore::PtyDataUpdate pty;
  pty.RemoteId = "r1";
  pty.PtyPos = 10;
  pty.PtyData64 = "aGk=";
  pty.PtyDataLen = 2;
  EXPECT_EQ(JsonOf(pty), R"({"remoteid":"r1","ptypos":10,"ptydata64":"aGk=","ptydatalen":2})");
  EXPECT_EQ(pty.UpdateType(), "pty");
}

}  // namespace
