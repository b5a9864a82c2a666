/*
 * Runs the client, telemetry and set commands through the command dispatch and checks both sides
 * of each: the answer handed back and what stays in the store, the log and the cloud server's
 * request list. The cloud service is a loopback HTTPS server, so a test can queue a failing answer
 * with Push or count what arrived since an earlier point. Telemetry switches report from
 * background tasks, so a test waits for those tasks before it counts requests or reads the log.
 * Commands in one test share one client record, so later steps build on what earlier ones stored.
 * The last test needs no fixture and checks only how a "set" name is resolved.
 */
#include "tarnsrv/pkg/cmdrunner/clientcmds.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <boost/json.hpp>
#include <thread>

#include "platform/log/log.h"
#include "tarnsrv/pkg/cmdrunner/familytest.h"
#include "tarnsrv/pkg/remote/remote.h"
#include "tarnsrv/pkg/sstore/client.h"
#include "tarnsrv/pkg/sstore/history.h"
#include "tarnsrv/pkg/sstore/remotes.h"
#include "tarnsrv/pkg/tcloud/tcloud.h"
#include "tarnsrv/pkg/tcloud/tcloudtest.h"
#include "tests/fixtures/tlsserver.h"
#include "tests/support/logcapture.h"

namespace cmdrunner {
namespace {

using cmdrunner_test::Kw;
using testsupport::LogCapture;

// At 82 printable bytes it passes the token checks (limit 512), so the secrecy test really stores
// it. The history query looks for the prefix "sk-proj", so a changed value must keep that prefix
// or the query proves nothing.
constexpr const char* kToken = "sk-proj-Zq0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";

// The family fixture with the cloud endpoint (development mode) pointed at a loopback HTTPS
// server; every background task the commands start is waited for before the home goes.
class ClientCmdTest : public testfix::WithTlsServer<cmdrunner_test::FamilyTest> {
 protected:
  // The early return matters because a fatal assertion in the base SetUp leaves only that
  // function. Without it this one would go on and dereference srv_ when no server may exist.
  void SetUp() override {
    WithTlsServer::SetUp();
    if (HasFatalFailure()) return;
    cloud_.emplace(*srv_);
  }
  // The order counts: tasks still running may use the store and the cloud endpoint, so they are
  // joined first, then the endpoint setting is dropped, and the home goes last.
  void TearDown() override {
    WaitTasks();
    cloud_.reset();
    FamilyTest::TearDown();
  }
  // Uses a context of its own, so the wait is bounded by 60 seconds and nothing else. A task that
  // hangs then shows up as a failed expectation here instead of blocking the test run.
  static void WaitTasks() {
    auto [c, cancel] = ctx::WithTimeout(ctx::Context(), std::chrono::seconds(60));
    EXPECT_FALSE(waitCmdTasks(c));
    cancel();
  }
  // Asks sstore for the record again at each call, so expectations compare what a command left
  // behind and not the copy in its answer. A failed read is recorded as a test failure and gives
  // null.
  std::shared_ptr<sstore::ClientData> Client() {
    auto cd = sstore::EnsureClientData(c_);
    EXPECT_TRUE(cd.ok());
    return cd.ok() ? *cd : nullptr;
  }
  // The requests the server got since the given count, by path.
  std::vector<testfix::TlsRequest> RequestsSince(size_t n) {
    // The start is clamped to the list's size, so a count past the end gives an empty list, not an
    // iterator out of range. With 3 requests, n = 1 gives the last two and n = 5 gives none.
    auto all = srv_->Requests();
    return std::vector<testfix::TlsRequest>(all.begin() + static_cast<long>(std::min(n, all.size())), all.end());
  }
  // Cleans the update before writing it, as the secrecy test needs to see the form with the mask.
  // Clean works on the update itself, so the result's own object is changed, and a second call on
  // the same result cleans it again. No update gives an empty string.
  static std::string UpdateJson(const CmdResult& r) {
    if (!r.Update) return "";
    r.Update->Clean();
    json::Writer w;
    r.Update->write_json(w);
    return w.take();
  }

  // Optional because it can be built only from the running server, which exists after the base
  // SetUp, and because TearDown must end it at a chosen point.
  std::optional<tcloud_test::DevCloud> cloud_;
};

// The cases run in table order against one record, and the checks after the loop depend on that
// order. Moving or adding a successful case can change the expected final values.
TEST_F(ClientCmdTest, ClientSetChecksEachOption) {
  struct Case {
    Kw kw;
    std::string want;  // the error, or with "ok:" the info message
  };
  // Complete for values out of range or empty; parse failures append their own reason after a
  // colon. The numbers repeat TermFontSizeMin and TermFontSizeMax, so changing those constants
  // means changing this text.
  const std::string range = "invalid termfontsize, must be a number between 8-24";
  // Also the answer when only unknown keywords are given: "fontsize" and "model" in the last case
  // count as nothing to set.
  const std::string none =
      "/client:set requires a value to set: termfontsize, openaiapitoken, openaimodel, openaimaxtokens, or "
      "openaimaxchoices";
  // Limits are tried on both sides: 24 and 25, 8 and 7, 512 and 513 bytes. The bytes e2 80 8b are
  // the UTF-8 form of U+200B, an invisible character that the error must spell out, at index 3
  // because "sk-" takes 0 to 2. The "x" after them also ends the hex escape; a hex digit there
  // would become part of it.
  const std::vector<Case> cases = {
      {{{"termfontsize", "24"}}, "ok:client updated termfontsize"},
      {{{"termfontsize", "8"}}, "ok:client updated termfontsize"},
      {{{"termfontsize", "25"}}, range},
      {{{"termfontsize", "7"}}, range},
      {{{"termfontsize", ""}}, range},
      {{{"termfontsize", "12px"}}, range + ": invalid number \"12px\""},
      {{{"termfontsize", "-3"}}, range + ": cannot be negative"},
      {{{"openaiapitoken", ""}}, "invalid openai token, zero length"},
      {{{"openaiapitoken", std::string(513, 'k')}}, "invalid openai token, too long"},
      {{{"openaiapitoken", std::string(512, 'k')}}, "ok:client updated openaiapitoken"},
      {{{"openaiapitoken", "sk-\tx"}}, "invalid openai token, char at idx:3 is invalid \"\\t\""},
      {{{"openaiapitoken", "sk-\xe2\x80\x8bx"}}, "invalid openai token, char at idx:3 is invalid \"\\u200b\""},
      {{{"openaiapitoken", "--apitoken--"}},
       "invalid openai token, \"--apitoken--\" stands for the stored token, type the token itself"},
      {{{"openaimodel", ""}}, "ok:client updated openaimodel"},
      {{{"openaimodel", std::string(101, 'm')}}, "invalid openai model, too long"},
      {{{"openaimodel", "gpt\n4"}}, "invalid openai model, char at idx:3 is invalid \"\\n\""},
      {{{"openaimaxtokens", "-1"}}, "error updating client openai maxtokens, out of range: -1"},
      {{{"openaimaxtokens", "1000001"}}, "error updating client openai maxtokens, out of range: 1000001"},
      {{{"openaimaxtokens", "many"}}, "error updating client openai maxtokens, invalid number: invalid number \"many\""},
      {{{"openaimaxchoices", "11"}}, "error updating client openai maxchoices, out of range: 11"},
      {{{"openaimaxchoices", "10"}}, "ok:client updated openaimaxchoices"},
      {{{"termfontsize", "12"}, {"openaimodel", "x"}, {"openaimaxchoices", "2"}},
       "ok:client updated termfontsize, openaimodel, and openaimaxchoices"},
      {{{"openaimodel", "y"}, {"openaimaxtokens", "5"}}, "ok:client updated openaimodel and openaimaxtokens"},
      {{}, none},
      {{{"fontsize", "12"}, {"model", "x"}}, none},
  };
  for (const auto& tc : cases) {
    auto r = Run("client:set", {}, tc.kw);
    std::string label = tc.kw.empty() ? "(none)" : tc.kw.begin()->first + "=" + tc.kw.begin()->second;
    // The "ok:" prefix picks the branch and substr(3) cuts it off again. A success must carry both
    // the message and the client record, while a refusal must carry no update at all.
    if (tc.want.starts_with("ok:")) {
      ASSERT_FALSE(r.Err) << label << ": " << r.Err.message();
      auto u = MU(r);
      ASSERT_TRUE(u && u->Info && u->ClientData) << label;
      EXPECT_EQ(u->Info->InfoMsg, tc.want.substr(3)) << label;
      EXPECT_EQ(u->Info->TimeoutMs, 2000) << label;
    } else {
      EXPECT_EQ(ErrOf(r), tc.want) << label;
      EXPECT_EQ(r.Update, nullptr) << label;
    }
  }
  // What the successes left: the last of each.
  auto cd = Client();
  // The font size went 24, 8, 12 and the choices 10, 2. The token is still the 512-byte one from
  // much earlier: the refused mask after it stored nothing, and no later success named a token.
  EXPECT_EQ(cd->FeOpts.TermFontSize, 12);
  ASSERT_TRUE(cd->OpenAIOpts);
  EXPECT_EQ(cd->OpenAIOpts->APIToken, std::string(512, 'k'));
  EXPECT_EQ(cd->OpenAIOpts->Model, "y");
  EXPECT_EQ(cd->OpenAIOpts->MaxTokens, 5);
  EXPECT_EQ(cd->OpenAIOpts->MaxChoices, 2);
}

TEST_F(ClientCmdTest, ClientSetStopsAtTheFirstBadOptionKeepingEarlierOnes) {
  // Options take effect one after another with no rollback, so font size 14 and the model stay
  // although the command as a whole fails. MaxTokens was never stored and keeps its 0.
  auto r = Run("client:set", {}, {{"termfontsize", "14"}, {"openaimodel", "gpt-z"}, {"openaimaxtokens", "x"}});
  EXPECT_EQ(ErrOf(r), "error updating client openai maxtokens, invalid number: invalid number \"x\"");
  auto cd = Client();
  EXPECT_EQ(cd->FeOpts.TermFontSize, 14);
  ASSERT_TRUE(cd->OpenAIOpts);
  EXPECT_EQ(cd->OpenAIOpts->Model, "gpt-z");
  EXPECT_EQ(cd->OpenAIOpts->MaxTokens, 0);
}

// The client record says whether AI options were ever set, and every way it leaves the server
// (a command's answer, the record as the API sends it) agrees: none on a new client, whatever
// else changes; the whole record once any AI option was set, even to its empty value.
TEST_F(ClientCmdTest, ClientRecordHoldsAIOptionsOnlyOnceOneIsSet) {
  // Reads the record at each call, so every use shows the state after the latest command.
  auto sentRecord = [&] { return sstore::ToJson(*sstore::Clean(Client())); };
  struct Step {
    std::string cmd;
    Kw kw;
  };
  // telemetry:off must come before telemetry:on. On a new client telemetry is already on, and
  // switching it on then answers without a client record, which would fail the "clientdata" search
  // below.
  const std::vector<Step> unrelated = {
      {"client:set", {{"termfontsize", "13"}}}, {"client:accepttos", {}}, {"telemetry:off", {}}, {"telemetry:on", {}}};
  for (const auto& st : unrelated) {
    auto r = Run(st.cmd, {}, st.kw);
    ASSERT_FALSE(r.Err) << st.cmd << ": " << r.Err.message();
    std::string answer = UpdateJson(r);
    EXPECT_NE(answer.find("\"clientdata\""), std::string::npos) << st.cmd << ": " << answer;
    EXPECT_EQ(answer.find("openaiopts"), std::string::npos) << st.cmd << ": " << answer;
    EXPECT_EQ(sentRecord().find("openaiopts"), std::string::npos) << st.cmd << ": " << sentRecord();
    EXPECT_FALSE(Client()->OpenAIOpts) << st.cmd;
  }

  // Setting the one option whose value leaves nothing in the stored object still sets them.
  auto r = Run("client:set", {}, {{"openaimaxtokens", "0"}});
  ASSERT_FALSE(r.Err) << r.Err.message();
  // Zero numbers are left out of the JSON while the two empty strings are written. The closing
  // brace is part of the search, so any extra field after apitoken would fail it.
  const std::string whole = "\"openaiopts\":{\"model\":\"\",\"apitoken\":\"\"}";
  EXPECT_NE(UpdateJson(r).find(whole), std::string::npos) << UpdateJson(r);
  EXPECT_NE(sentRecord().find(whole), std::string::npos) << sentRecord();
  // Changing an unrelated option must not drop the AI options just because they are all empty.
  r = Run("client:set", {}, {{"termfontsize", "14"}});
  EXPECT_NE(UpdateJson(r).find(whole), std::string::npos) << UpdateJson(r);
  ASSERT_TRUE(Client()->OpenAIOpts);
  // Present but equal to a default object: this is what tells "set to empty" from "never set",
  // which the loop above checked as absent.
  EXPECT_EQ(*Client()->OpenAIOpts, sstore::OpenAIOptsType{});
}

// Two commands changing different options at the same time keep each other's settings.
TEST_F(ClientCmdTest, ConcurrentClientSetsKeepEachOthersOptions) {
  // Each of the three writers owns one option and writes it in rising order, so the final value of
  // each is known however they interleave. A command that wrote back a whole record read earlier
  // could undo another writer's change.
  constexpr int kRounds = 40;
  std::thread a([&] {
    for (int i = 0; i < kRounds; i++) EXPECT_FALSE(Run("client:set", {}, {{"openaimodel", "m" + std::to_string(i)}}).Err);
  });
  std::thread b([&] {
    for (int i = 1; i <= kRounds; i++) EXPECT_FALSE(Run("client:set", {}, {{"openaimaxtokens", std::to_string(i)}}).Err);
  });
  // The sum stays between 8 and 23, inside the accepted range. The last round, i = 40, gives 8 +
  // 40 % 16 = 16, the value expected at the end.
  for (int i = 1; i <= kRounds; i++) EXPECT_FALSE(Run("client:set", {}, {{"termfontsize", std::to_string(8 + i % 16)}}).Err);
  a.join();
  b.join();
  auto cd = Client();
  ASSERT_TRUE(cd->OpenAIOpts);
  EXPECT_EQ(cd->OpenAIOpts->Model, "m" + std::to_string(kRounds - 1));
  EXPECT_EQ(cd->OpenAIOpts->MaxTokens, kRounds);
  EXPECT_EQ(cd->FeOpts.TermFontSize, 8 + kRounds % 16);
}

// The token leaves the server only as the mask: not in the answer, the stored row, the history
// or the log; and the mask replayed from history is refused, keeping the token.
TEST_F(ClientCmdTest, TokenStaysSecret) {
  // Starts before the first command so that the check at the end covers the log of the whole test.
  LogCapture logs;
  auto local = sstore::GetLocalRemote(c_);
  ASSERT_TRUE(local.ok() && *local);
  remote::putSkiff(remote::MakeSkiff(**local));
  // Sends the line through "eval", as typed by a user, so that turning it into a command and
  // recording it in the history are tested too. A packet for client:set built directly would not
  // cover the typed text, where the token stands in plain view.
  auto typed = [&](const std::string& line) {
    auto pk = testfix::FeCommand("eval", {line});
    pk.RawStr = line;
    testfix::SetUI(pk, session_, screen_, (*local)->RemoteId);
    return HandleCommand(c_, pk);
  };
  auto r = typed(std::string("/client:set openaiapitoken=") + kToken + " openaimodel=gpt-4");
  ASSERT_FALSE(r.Err) << r.Err.message();
  std::string out = UpdateJson(r);
  EXPECT_EQ(out.find(kToken), std::string::npos) << out;
  EXPECT_NE(out.find("\"apitoken\":\"--apitoken--\""), std::string::npos) << out;
  // Looks for the plain token inside the stored column; the token has no % or _, which LIKE would
  // take as wildcards. The row must not show it, yet the record read below must still give it back
  // whole.
  EXPECT_EQ(Count("SELECT count(*) FROM client WHERE openaiopts LIKE '%' || ? || '%'", std::string(kToken)), 0);
  EXPECT_EQ(Count("SELECT count(*) FROM history WHERE cmdstr LIKE '%sk-proj%'"), 0);
  EXPECT_EQ(Client()->OpenAIOpts->APIToken, kToken);

  // The history line, evaluated again as "!!" would, brings only the mask back.
  sstore::HistoryQueryOpts q;
  q.MaxItems = 10;
  auto items = sstore::GetHistoryItems(c_, q);
  ASSERT_TRUE(items.ok() && !items->Items.empty());
  std::string replay = items->Items[0]->CmdStr;
  // Only the token's value is replaced; the rest of the line, such as the model, stays as typed.
  EXPECT_EQ(replay, "/client:set openaiapitoken=--apitoken-- openaimodel=gpt-4");
  r = typed(replay);
  // The mask would pass the length and character rules, so it needs a refusal of its own. Without
  // that, replaying the line would overwrite the real token with the mask.
  EXPECT_EQ(ErrOf(r), "invalid openai token, \"--apitoken--\" stands for the stored token, type the token itself");
  EXPECT_EQ(Client()->OpenAIOpts->APIToken, kToken);

  // A bad token's error names only the offending character.
  r = Run("client:set", {}, {{"openaiapitoken", std::string(kToken) + "\x01"}});
  // The token plus one control byte is 83 bytes, well under the limit, so it is the character
  // check that refuses it, and its message must not quote the value.
  EXPECT_EQ(ErrOf(r).find(kToken), std::string::npos);
  EXPECT_EQ(logs.Text().find(kToken), std::string::npos) << logs.Text();
}

TEST_F(ClientCmdTest, SubcommandlessAndSmallCommands) {
  EXPECT_EQ(ErrOf(Run("client")), "/client requires a subcommand: show or set");
  EXPECT_EQ(ErrOf(Run("telemetry")), "/telemetry requires a subcommand: show, on, off, or send");

  auto r = Run("client:notifyupdatewriter");
  ASSERT_FALSE(r.Err);
  EXPECT_EQ(MU(r)->Info->InfoMsg, "notified update writer");

  // Switched off first so that the record holds something other than the default. Otherwise the
  // NoTelemetry check below would pass even if accepting the terms had reset the options.
  ASSERT_FALSE(Run("telemetry:off").Err);
  // Milliseconds since the epoch, the unit of AcceptedTos. The comparison allows equality because
  // the command can finish within the same millisecond.
  auto before = std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
  r = Run("client:accepttos");
  ASSERT_FALSE(r.Err) << r.Err.message();
  auto u = MU(r);
  ASSERT_TRUE(u && u->ClientData);
  EXPECT_EQ(u->Info, nullptr);
  EXPECT_GE(u->ClientData->ClientOpts.AcceptedTos, before);
  EXPECT_TRUE(u->ClientData->ClientOpts.NoTelemetry);  // kept
  EXPECT_EQ(Client()->ClientOpts.AcceptedTos, u->ClientData->ClientOpts.AcceptedTos);
}

TEST_F(ClientCmdTest, ClientShow) {
  auto cd = Client();
  auto r = Run("client:show", {}, {}, false);
  ASSERT_FALSE(r.Err) << r.Err.message();
  auto u = MU(r);
  ASSERT_TRUE(u && u->Info);
  EXPECT_EQ(u->Info->InfoTitle, "client info");
  auto dbv = sstore::GetDBVersion(c_);
  ASSERT_TRUE(dbv.ok());
  // Values that depend on the machine or the build come from the same functions the program
  // offers, so the list holds anywhere. The dash is what client-version shows when the UI's build
  // is unknown.
  const std::vector<std::string> want = {
      "  userid          " + cd->UserId,
      "  clientid        " + cd->ClientId,
      "  telemetry       on",
      "  db-version      " + std::to_string(*dbv),
      "  client-version  -",
      "  server-version  v0.5.1 " + vnbase::GetBuildTime(),
      "  arch            " + vnbase::ClientArch() + " (" + vnbase::MacOSRelease() + ")",
  };
  EXPECT_EQ(u->Info->InfoLines, want);

  // Built by hand with a UI context holding nothing but a build, which must now replace the dash
  // in the fifth line.
  FeCommandPacketType pk;
  pk.MetaCmd = "client";
  pk.MetaSubCmd = "show";
  pk.UIContext = std::make_shared<vnpacket::UIContextType>();
  pk.UIContext->Build = "v0.5.1-fe";
  r = HandleCommand(c_, pk);
  ASSERT_FALSE(r.Err);
  EXPECT_EQ(MU(r)->Info->InfoLines[4], "  client-version  v0.5.1-fe");
}

TEST_F(ClientCmdTest, TelemetrySwitchesAndReports) {
  // Already on: nothing stored, nothing sent.
  size_t n0 = srv_->Requests().size();
  auto r = Run("telemetry:on");
  ASSERT_FALSE(r.Err);
  EXPECT_EQ(MU(r)->Info->InfoMsg, "telemetry is already on");
  EXPECT_EQ(MU(r)->ClientData, nullptr);
  r = Run("telemetry:show");
  EXPECT_EQ(MU(r)->Info->InfoTitle, "telemetry info");
  EXPECT_EQ(MU(r)->Info->InfoLines, std::vector<std::string>{"  telemetry       on"});
  // An unchanged request count proves something only once no task is left that could still send.
  WaitTasks();
  EXPECT_EQ(srv_->Requests().size(), n0);

  // Off: stored, and the service hears of it.
  r = Run("telemetry:off");
  ASSERT_FALSE(r.Err) << r.Err.message();
  EXPECT_EQ(MU(r)->Info->InfoMsg, "telemetry is now off");
  ASSERT_TRUE(MU(r)->ClientData);
  EXPECT_TRUE(MU(r)->ClientData->ClientOpts.NoTelemetry);
  // Two waits for two things: the request reaching the server, then the task ending. After both,
  // the list of requests can no longer grow.
  ASSERT_TRUE(srv_->WaitRequests(n0 + 1));
  WaitTasks();
  auto reqs = RequestsSince(n0);
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].Path, "/central/no-telemetry");
  auto body = boost::json::parse(reqs[0].Body).as_object();
  // The value is the no-telemetry flag, so true means telemetry is off.
  EXPECT_EQ(body.at("value").as_bool(), true);
  EXPECT_EQ(body.at("clientid").as_string(), Client()->ClientId);
  EXPECT_EQ(MU(Run("telemetry:off"))->Info->InfoMsg, "telemetry is already off");
  EXPECT_EQ(MU(Run("telemetry:show"))->Info->InfoLines, std::vector<std::string>{"  telemetry       off"});

  // Send while off: refused unless forced; forced, the rows go and telemetry stays off.
  ASSERT_FALSE(sstore::UpdateCurrentActivity(c_, sstore::ActivityUpdate{0, 0, 0, 3}));
  const std::string offMsg =
      "cannot send telemetry, telemetry is off.  pass force=1 to force the send, or turn on telemetry with "
      "/telemetry:on";
  EXPECT_EQ(ErrOf(Run("telemetry:send")), offMsg);
  // An explicit force=0 counts as no force, while "yes" and "1" below both force the send.
  EXPECT_EQ(ErrOf(Run("telemetry:send", {}, {{"force", "0"}})), offMsg);
  size_t n1 = srv_->Requests().size();
  r = Run("telemetry:send", {}, {{"force", "yes"}});
  ASSERT_FALSE(r.Err) << r.Err.message();
  EXPECT_EQ(MU(r)->Info->InfoMsg, "telemetry sent");
  ASSERT_TRUE(srv_->WaitRequests(n1 + 1));
  reqs = RequestsSince(n1);
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].Path, "/central/telemetry");
  EXPECT_EQ(boost::json::parse(reqs[0].Body).as_object().at("activity").as_array().size(), 1u);
  EXPECT_TRUE(Client()->ClientOpts.NoTelemetry);

  // A failed send is the command's error.
  testfix::TlsAnswer fail;
  fail.Status = 503;
  // Queued for the next request, which is the send right below. Unlike the switch reports, a
  // send's failure comes back as the command's own error.
  srv_->Push(fail);
  r = Run("telemetry:send", {}, {{"force", "1"}});
  EXPECT_EQ(ErrOf(r), "failed to send telemetry: error contacting tcloud \"/telemetry\" service: 503 Service Unavailable");

  // On again: stored, the switch reported with false, and the pending rows sent.
  size_t n2 = srv_->Requests().size();
  r = Run("telemetry:on");
  ASSERT_FALSE(r.Err) << r.Err.message();
  EXPECT_EQ(MU(r)->Info->InfoMsg, "telemetry is now on");
  EXPECT_FALSE(MU(r)->ClientData->ClientOpts.NoTelemetry);
  // Switching on causes two requests, the switch and the activity. Collecting them by path below
  // makes the order in which they arrive irrelevant.
  ASSERT_TRUE(srv_->WaitRequests(n2 + 2));
  WaitTasks();
  reqs = RequestsSince(n2);
  // The HTTPS client may send a request again on a fresh connection when the server closed the
  // one it reused, so the server can see one twice; what counts is that both reports went.
  std::map<std::string, boost::json::object> byPath;
  for (const auto& q : reqs) byPath[q.Path] = boost::json::parse(q.Body).as_object();
  EXPECT_EQ(byPath.size(), 2u);
  ASSERT_TRUE(byPath.count("/central/no-telemetry"));
  EXPECT_EQ(byPath["/central/no-telemetry"].at("value").as_bool(), false);
  ASSERT_TRUE(byPath.count("/central/telemetry"));
  EXPECT_FALSE(Client()->ClientOpts.NoTelemetry);
}

// A report that fails reaches only the log; the switch stays.
TEST_F(ClientCmdTest, FailedNoTelemetryReportIsOnlyLogged) {
  LogCapture logs;
  testfix::TlsAnswer fail;
  fail.Status = 500;
  // The first request after this is the report from telemetry:off, so that report gets the 500.
  srv_->Push(fail);
  auto r = Run("telemetry:off");
  ASSERT_FALSE(r.Err) << r.Err.message();
  // The error lines are written by the background task after the command has answered, so the log
  // is complete only when the task has ended.
  WaitTasks();
  EXPECT_TRUE(Client()->ClientOpts.NoTelemetry);
  std::string text = logs.Text();
  EXPECT_NE(text.find("client no-telemetry setting updated to true\n"), std::string::npos) << text;
  EXPECT_NE(text.find("[error] sending no-telemetry update: error contacting tcloud \"/no-telemetry\" service: 500"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("note that telemetry update has still taken effect locally"), std::string::npos) << text;
}

TEST_F(ClientCmdTest, SetChecksAssignmentsAndChangesNothing) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // The first "=" ends the name, so "a=b" is a valid value, and so is an empty one. Scope names
  // are case-sensitive, and the argument number in an error counts from 0: "pterm" is argument 1
  // because "tabcolor=red" before it passed.
  const std::vector<Case> cases = {
      {{"tabcolor=red", "screen.name=x", "client.telemetry=0"}, ""},
      {{"connection.password=a=b", "session.pos=", "line=3"}, ""},
      {{}, ""},
      {{"screen.color=red"}, "/set invalid setvar \"screen.color\""},
      {{"global.x=1"}, "/set invalid setvar \"global.x\""},
      {{"name=x"}, "/set invalid setvar \"name\""},
      {{"Screen.name=x"}, "/set invalid setvar \"Screen.name\""},
      {{"nosuch.name=x"}, "/set invalid setvar \"nosuch.name\""},
      {{"tabcolor"}, "/set invalid argument 0, does not contain an '='"},
      {{"tabcolor=red", "pterm"}, "/set invalid argument 1, does not contain an '='"},
  };
  // One string with every screen's name and options, to compare after the loop. The accepted cases
  // name tabcolor and screen.name, so a command that applied them would alter it.
  std::string screensBefore = Scalar("SELECT json_group_array(json_array(name, screenopts)) FROM screen");
  for (const auto& tc : cases) {
    auto r = Run("set", tc.args);
    EXPECT_EQ(ErrOf(r), tc.err) << (tc.args.empty() ? "" : tc.args[0]);
    EXPECT_EQ(r.Update, nullptr);
  }
  EXPECT_EQ(Scalar("SELECT json_group_array(json_array(name, screenopts)) FROM screen"), screensBefore);
  // The first case accepted client.telemetry=0, and even that left the stored switch alone.
  EXPECT_FALSE(Client()->ClientOpts.NoTelemetry);

  // A bad session keyword fails the command before any argument is looked at.
  auto r = Run("set", {"tabcolor=red"}, {{"session", "nosuchsession"}});
  EXPECT_NE(ErrOf(r), "");
}

TEST(ResolveSetArg, Table) {
  struct Case {
    std::string name;
    bool found;
    std::string scope, var;
  };
  // A name without a scope is accepted for some screen variables only: "tabcolor" and "line" work,
  // but "name" needs its scope. An empty scope, an empty variable and a second dot are all
  // refused, not trimmed.
  const std::vector<Case> cases = {
      {"tabcolor", true, "screen", "tabcolor"}, {"line", true, "screen", "line"},
      {"screen.pos", true, "screen", "pos"},     {"connection.color", true, "connection", "color"},
      {"client.telemetry", true, "client", "telemetry"},
      {"name", false, "", ""},                  {"remote.alias", false, "", ""},
      {"screen.", false, "", ""},               {".name", false, "", ""},
      {"screen.name.x", false, "", ""},         {"", false, "", ""},
  };
  for (const auto& c : cases) {
    // A name that isn't found must also leave scope and variable empty, so no half-resolved name
    // gets out.
    auto [found, scope, var] = resolveSetArg(c.name);
    EXPECT_EQ(found, c.found) << c.name;
    EXPECT_EQ(scope, c.scope) << c.name;
    EXPECT_EQ(var, c.var) << c.name;
  }
}

}  // namespace
}  // namespace cmdrunner
