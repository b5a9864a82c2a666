#include "tarnsrv/pkg/sstore/updatebus.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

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
  {
    tsa::Lock lk(bus->Lock);
    EXPECT_EQ(bus->Channels.size(), 1u);
  }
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

std::shared_ptr<sstore::ModelUpdate> Model(const std::string& text) { return sstore::InfoMsgUpdate("%s", text); }

std::string InfoOf(const sstore::UpdatePtr& u) {
  auto m = std::dynamic_pointer_cast<sstore::ModelUpdate>(u);
  return m && m->Info ? m->Info->InfoMsg : "";
}

TEST(UpdateBus, FullQueueDropsOutputWithOneLogLinePerBurst) {
  auto bus = sstore::MakeUpdateBus();
  auto a = bus->RegisterChannel("A", "S");
  auto b = bus->RegisterChannel("B", "S");
  LogCapture logs;
  for (size_t i = 0; i < sstore::UpdateChSize; i++) bus->SendUpdate(Pty("S"));
  EXPECT_TRUE(logs.Lines().empty());
  ASSERT_EQ(Drain(*b).size(), sstore::UpdateChSize);  // B keeps up, A does not

  // A burst of drops is one line, written when the queue takes an update again.
  size_t toB = 0;
  for (int i = 0; i < 500; i++) {
    bus->SendUpdate(Pty("S"));
    toB += Drain(*b).size();
  }
  EXPECT_TRUE(logs.Lines().empty());
  EXPECT_EQ(toB, 500u);  // the other client still got them
  ASSERT_TRUE(a->try_recv().has_value());
  bus->SendUpdate(Pty("S"));  // taken, but the client is still behind
  bus->SendUpdate(Pty("S"));
  EXPECT_TRUE(logs.Lines().empty());
  EXPECT_EQ(Drain(*a).size(), sstore::UpdateChSize);
  bus->SendUpdate(Pty("S"));
  auto lines = logs.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].ends_with("[error] dropped update on updatebus uch clientid=A (501 dropped)\n")) << lines[0];
  EXPECT_EQ(Drain(*a).size(), 1u);

  // A burst still open when the client goes is reported then.
  for (size_t i = 0; i < sstore::UpdateChSize + 3; i++) {
    bus->SendUpdate(Pty("S"));
    toB += Drain(*b).size();
  }
  bus->UnregisterChannel("A");
  lines = logs.Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[1].ends_with("clientid=A (3 dropped)\n")) << lines[1];

  // No update: nothing sent, nothing logged.
  bus->SendUpdate(nullptr);
  bus->SendScreenUpdate("S", nullptr);
  EXPECT_EQ(toB, 503u + sstore::UpdateChSize + 3);
  EXPECT_EQ(logs.Lines().size(), 2u);
}

TEST(UpdateBus, ModelUpdatesAreNeverDroppedForOutput) {
  auto bus = sstore::MakeUpdateBus();
  auto a = bus->RegisterChannel("A", "S");
  LogCapture logs;
  // A full queue of output: each model update takes the place of the oldest piece, in order.
  for (size_t i = 0; i < sstore::UpdateChSize; i++) bus->SendUpdate(Pty("S"));
  bus->SendUpdate(Model("line"));
  for (int i = 0; i < 50; i++) bus->SendUpdate(Pty("S"));
  bus->SendUpdate(Model("done"));
  auto got = Drain(*a);
  ASSERT_EQ(got.size(), sstore::UpdateChSize);
  std::vector<std::string> models;
  for (const auto& u : got) {
    if (u->UpdateType() == "model") models.push_back(InfoOf(u));
  }
  EXPECT_EQ(models, (std::vector<std::string>{"line", "done"}));
  EXPECT_EQ(got.back()->UpdateType(), "model");

  // With no output left to drop the queue grows for model updates, up to its hard bound...
  for (size_t i = 0; i < sstore::UpdateChMaxModel; i++) bus->SendUpdate(Model(std::to_string(i)));
  for (int i = 0; i < 5; i++) bus->SendUpdate(Pty("S"));  // output still finds no room
  EXPECT_EQ(a->size(), sstore::UpdateChMaxModel);
  EXPECT_FALSE(a->closed());
  // ...past which the client is told to read its state again: its queue ends as overflowed.
  bus->SendUpdate(Model("one too many"));
  EXPECT_TRUE(a->closed());
  EXPECT_TRUE(a->Overflowed());
  {
    tsa::Lock lk(bus->Lock);
    EXPECT_EQ(bus->Channels.count("A"), 0u);
  }
  EXPECT_TRUE(logs.Contains("clientid=A overflowed, the client must read its state again"));
}

// Many clients of one screen behind a heavy output stream, each reading at its own pace: every one
// gets every model update, in order with the output it kept.
TEST(UpdateBus, EveryWatcherOfAHeavyCommandGetsItsDoneUpdate) {
  auto bus = sstore::MakeUpdateBus();
  constexpr int kClients = 100;
  std::vector<std::shared_ptr<sstore::UpdateChan>> chans;
  for (int i = 0; i < kClients; i++) chans.push_back(bus->RegisterChannel("c" + std::to_string(i), "S"));
  LogCapture logs;
  std::vector<std::vector<std::string>> seen(kClients);
  std::vector<size_t> received(kClients);
  std::vector<std::thread> readers;
  for (int i = 0; i < kClients; i++) {
    readers.emplace_back([&, i] {
      for (;;) {
        auto u = chans[i]->recv(ctx::Context());
        if (!u.ok() || !*u) return;
        received[i]++;
        if ((**u)->UpdateType() == "model") seen[i].push_back(InfoOf(**u));
        // Some readers are slow, as clients behind a slow connection are.
        if (i % 3 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    });
  }
  bus->SendScreenUpdate("S", Model("line"));
  for (int n = 0; n < 5000; n++) {
    auto p = Pty("S");
    p->PtyPos = n;
    bus->SendScreenUpdate("S", p);
    if (n % 1000 == 999) bus->SendScreenUpdate("S", Model("status " + std::to_string(n)));
  }
  bus->SendScreenUpdate("S", Model("done"));
  for (int i = 0; i < kClients; i++) bus->UnregisterChannel("c" + std::to_string(i));
  for (auto& t : readers) t.join();
  const std::vector<std::string> want = {"line",        "status 999",  "status 1999", "status 2999",
                                         "status 3999", "status 4999", "done"};
  for (int i = 0; i < kClients; i++) EXPECT_EQ(seen[i], want) << "client " << i;
  // Drops are reported by the burst, not one line each. How many bursts a client has depends on
  // how the machine runs its reader, but a burst ends only once the client has caught up to half
  // its queue from full: between two of its lines it took at least that many updates. Beyond
  // those, a client's last line and one every 10 s while a burst goes on.
  for (int i = 0; i < kClients; i++) {
    const std::string who = "clientid=c" + std::to_string(i) + " ";
    size_t lines = 0;
    for (const auto& l : logs.Lines()) lines += l.find(who) != std::string::npos;
    EXPECT_LE(lines, 3 + received[i] / (sstore::UpdateChSize / 2)) << "client " << i << " took " << received[i];
  }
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
