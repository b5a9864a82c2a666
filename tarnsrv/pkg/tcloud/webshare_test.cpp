/*
 * Follows queued screenupdate rows from the database to the requests a local test service
 * receives. The conversion and duplicate tests call the tcloud functions directly on rows, while
 * the writer tests fill the queue, start the writer and then wait for requests and log lines,
 * because the writer runs on its own. Such a test notes the request count and begins its log
 * capture before StartUpdateWriter, so that nothing the writer does early is missed. The last test
 * checks the backoff table without a database.
 */
#include "tarnsrv/pkg/tcloud/webshare.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <functional>
#include <thread>

#include "platform/b64/b64.h"
#include "platform/uuid/uuid.h"
#include "tarnsrv/pkg/remote/remote.h"
#include "tarnsrv/pkg/sstore/fileops.h"
#include "tarnsrv/pkg/sstore/lines.h"
#include "tarnsrv/pkg/sstore/screenupdate.h"
#include "tarnsrv/pkg/sstore/states.h"
#include "tarnsrv/pkg/tcloud/tcloudtest.h"
#include "tests/support/poll.h"

namespace {

using tcloud_test::CloudTest;
using tcloud_test::LogCapture;
using testfix::TlsAnswer;

// Gives each test one web-shared screen, one local screen and one remote, plus helpers to fill the
// queue, read it back and watch the service. The helpers work on the shared screen; the local one
// is there for the rejection case.
class WebShareTest : public CloudTest {
 protected:
  void SetUp() override {
    CloudTest::SetUp();
    screenId_ = uuid::NewV4();
    localScreenId_ = uuid::NewV4();
    for (const auto& [id, web] : {std::pair{screenId_, true}, std::pair{localScreenId_, false}}) {
      sstore::ScreenType sc;
      sc.SessionId = uuid::NewV4();
      sc.ScreenId = id;
      sc.Name = web ? "s1" : "local1";
      sc.ShareMode = web ? "web" : "local";
      // Only the shared screen gets options; the second value comes back as viewkey in the
      // screen:new update.
      if (web) sc.WebShareOpts = std::make_shared<sstore::ScreenWebShareOpts>(sstore::ScreenWebShareOpts{"", "vk1"});
      sc.NextLineNum = 1;
      sc.SelectedLine = 7;
      sc.FocusType = "input";
      ASSERT_FALSE(Insert("screen", sc.ToMap()));
    }
    sstore::RemoteType r;
    r.RemoteId = uuid::NewV4();
    r.RemoteType = "ssh";
    r.RemoteAlias = "myhost";
    r.RemoteCanonicalName = "u@host";
    // The line:new update derives its remote view from these: home becomes homedir, and the
    // remoteuser root makes isroot true.
    r.StateVars = std::map<std::string, std::string>{{"home", "/home/u"}, {"remoteuser", "root"}};
    remote::putSkiff(remote::MakeSkiff(r));
    remoteId_ = r.RemoteId;
  }
  void TearDown() override {
    // Stopped before the base fixture is torn down, so no writer is still at work by then. This
    // also runs after tests that never started a writer or whose writer has already ended.
    tcloud::StopUpdateWriter();
    CloudTest::TearDown();
  }

  // A command line on the shared screen, with an output file.
  std::string AddCmd(const std::string& status = "running", const std::function<void(sstore::CmdType&)>& edit = {}) {
    sstore::CmdType cmd;
    cmd.ScreenId = screenId_;
    cmd.LineId = uuid::NewV4();
    cmd.Remote.RemoteId = remoteId_;
    cmd.Remote.Name = "main";
    cmd.CmdStr = "ls -l";
    cmd.RawCmdStr = "ls -l";
    cmd.Status = status;
    cmd.TermOpts.Rows = 24;
    cmd.TermOpts.Cols = 80;
    // Runs before the insert, so what the test changes here is what gets stored.
    if (edit) edit(cmd);
    // Adding the line and its output file also queues a line:new and a pty:pos row. Tests either
    // count on these or remove them with ClearQueue.
    auto line = sstore::AddCmdLine(c_, screenId_, cdata_->UserId, &cmd, "", std::nullopt);
    // EXPECT rather than ASSERT: a fatal gtest assertion can only be used in a function returning
    // void.
    EXPECT_TRUE(line) << line.error().message();
    EXPECT_FALSE(sstore::CreateCmdPtyFile(c_, screenId_, cmd.LineId, 1 << 20));
    return cmd.LineId;
  }
  // Adds one row for the shared screen: a screen-wide one when lineId is empty, otherwise one for
  // that line.
  void Queue(const std::string& lineId, const char* kind) {
    ASSERT_FALSE(dbutil::WithTx(c_, [&](txgate::TxGate* tx) {
      if (lineId.empty())
        sstore::insertScreenUpdate(tx, screenId_, kind);
      else
        sstore::insertScreenLineUpdate(tx, screenId_, lineId, kind);
      return errs::Error();
    }));
  }
  void ClearQueue() {
    ASSERT_FALSE(dbutil::WithTx(c_, [](txgate::TxGate* tx) {
      tx->Exec("DELETE FROM screenupdate");
      return errs::Error();
    }));
  }
  std::vector<std::string> QueueKinds() {
    // The limit is far above what the tests queue (about 600 rows at most), so the list is the
    // whole queue.
    auto q = sstore::GetScreenUpdates(c_, 10000);
    EXPECT_TRUE(q);
    std::vector<std::string> out;
    for (const auto& u : *q) out.push_back(u->UpdateType);
    return out;
  }
  // Builds a row in memory without queuing it. The fixed id 99 and time 1234 let the expected JSON
  // be written out in full.
  std::shared_ptr<sstore::ScreenUpdateType> Row(const std::string& lineId, const std::string& kind) {
    auto r = std::make_shared<sstore::ScreenUpdateType>();
    r->UpdateId = 99;
    r->ScreenId = screenId_;
    r->LineId = lineId;
    r->UpdateType = kind;
    r->UpdateTs = 1234;
    return r;
  }
  // The update's JSON text, or "error: ..." / "none".
  std::string Convert(const sstore::ScreenUpdateType& row) {
    // The result has two layers: an error, or a success that may still hold a null pointer when
    // there is nothing to send.
    auto u = tcloud::makeWebShareUpdate(c_, row);
    if (!u) return "error: " + u.error().message();
    if (!*u) return "none";
    json::Writer w;
    w.val(**u);
    return w.take();
  }
  // The batches the service received since request number from, parsed.
  std::vector<boost::json::array> Batches(size_t from) {
    std::vector<boost::json::array> out;
    // A snapshot of the requests so far, so callers wait for the ones they need first. Each body
    // is one JSON array, and element 0 of the result is request number from.
    auto reqs = srv_->Requests();
    for (size_t i = from; i < reqs.size(); i++) {
      EXPECT_EQ(reqs[i].Path, "/central/auth/web-share-update");
      out.push_back(boost::json::parse(reqs[i].Body).as_array());
    }
    return out;
  }
  // Waits until at least n captured lines contain s. Lines logged before the call count too, so n
  // is a total for the capture and not a number of new lines.
  bool WaitLog(LogCapture& logs, const std::string& s, int n = 1) {
    return testsupport::PollUntil(
        [&] {
          int got = 0;
          for (const auto& l : logs.Lines()) got += l.find(s) != std::string::npos;
          return got >= n;
        },
        std::chrono::seconds(60), std::chrono::milliseconds(100));
  }

  std::string screenId_, localScreenId_, remoteId_;
};

TEST_F(WebShareTest, ConversionByKind) {
  std::string line = AddCmd();
  std::string sid = screenId_, lid = line;
  // The fields that every update starts with, left without the closing brace so that each case can
  // add its own fields and close the object.
  auto pre = [&](const std::string& kind, const std::string& l) {
    return R"({"screenid":")" + sid + R"(","lineid":")" + l + R"(","updateid":99,"updatetype":")" + kind +
           R"(","updatets":1234)";
  };
  // want is the complete result of Convert, so a field that should be left out fails the
  // comparison if it appears. A zero exit code has no ival, for instance, while a content height
  // of -1 keeps its own.
  struct Case {
    std::string lineId, kind, want;
  } cases[] = {
      {"", "screen:new", pre("screen:new", "") + R"(,"screen":{"screenid":")" + sid +
                             R"(","sharename":"s1","viewkey":"vk1","selectedline":7}})"},
      {"", "screen:selectedline", pre("screen:selectedline", "") + R"(,"ival":7})"},
      {"", "screen:del", pre("screen:del", "") + "}"},
      {lid, "cmd:status", pre("cmd:status", lid) + R"(,"sval":"running"})"},
      {lid, "cmd:exitcode", pre("cmd:exitcode", lid) + "}"},  // exit code 0: no ival
      {lid, "cmd:termopts", pre("cmd:termopts", lid) + R"(,"termopts":{"rows":24,"cols":80}})"},
      {lid, "cmd:rtnstate", pre("cmd:rtnstate", lid) + "}"},
      {lid, "line:contentheight", pre("line:contentheight", lid) + R"(,"ival":-1})"},
      {lid, "pty:pos", "none"},  // no output yet
      {lid, "foo:bar", "error: unsupported update type (tcloud/makeWebScreenUpdate): foo:bar\n"},
      {"nosuchline", "line:new", "error: error getting line/cmd: not found"},
      {"nosuchline", "cmd:status", "error: error getting cmd: not found"},
  };
  for (const auto& tc : cases) EXPECT_EQ(Convert(*Row(tc.lineId, tc.kind)), tc.want) << tc.kind;

  // A new line carries the line and its command with the remote's view.
  auto u = tcloud::makeWebShareUpdate(c_, *Row(lid, "line:new"));
  ASSERT_TRUE(u) << u.error().message();
  // Both parts are checked before they are dereferenced below.
  ASSERT_TRUE((*u)->Line && (*u)->Cmd);
  json::Writer w;
  w.val(*(*u)->Cmd);
  EXPECT_EQ(w.str(), R"({"lineid":")" + lid + R"(","cmdstr":"ls -l","rawcmdstr":"ls -l","remote":{"remoteid":")" +
                         remoteId_ + R"(","alias":"myhost","canonicalname":"u@host","name":"main","homedir":"/home/u",)"
                         R"("isroot":true},"festate":{},"termopts":{"rows":24,"cols":80},"status":"running",)"
                         R"("cmdpid":0,"remotepid":0})");
  EXPECT_EQ((*u)->Line->ContentHeight, -1);

  // Screen-wide kinds of a screen that is not shared.
  auto local = Row("", "screen:sharename");
  // Row fills in the shared screen, so the id is replaced to reach the check on the share mode.
  local->ScreenId = localScreenId_;
  EXPECT_EQ(Convert(*local), "error: invalid screen, not webshared (makeWebScreenUpdate)");
}

TEST_F(WebShareTest, ReturnedStateTravelsAsItsDiffText) {
  packet::ShellState before, after;
  // The two states differ only in their directory, so the diff text is the single line "cwd
  // /tmp\n".
  before.Version = after.Version = "bash v5.2.15";
  before.Cwd = "/home/u";
  after.Cwd = "/tmp";
  // Both states are stored before the command that refers to them by hash, so the conversion can
  // look them up.
  ASSERT_FALSE(sstore::StoreStateBase(c_, before));
  ASSERT_FALSE(sstore::StoreStateBase(c_, after));
  std::string line = AddCmd("done", [&](sstore::CmdType& cmd) {
    cmd.StatePtr.BaseHash = before.GetHashVal(false);
    cmd.RtnState = true;
    cmd.RtnStatePtr.BaseHash = after.GetHashVal(false);
  });
  EXPECT_EQ(Convert(*Row(line, "cmd:rtnstate")),
            R"({"screenid":")" + screenId_ + R"(","lineid":")" + line +
                R"(","updateid":99,"updatetype":"cmd:rtnstate","updatets":1234,"sval":"cwd /tmp\n"})");
  auto u = tcloud::makeWebShareUpdate(c_, *Row(line, "line:new"));
  ASSERT_TRUE(u) << u.error().message();
  EXPECT_TRUE((*u)->Cmd->RtnState);
  EXPECT_EQ((*u)->Cmd->RtnStateStr, "cwd /tmp\n");
}

TEST_F(WebShareTest, DuplicatesCollapseToTheOldestRow) {
  std::string line = AddCmd();
  // Removes the rows AddCmd queued, which leaves exactly the four added next.
  ClearQueue();
  for (int i = 0; i < 3; i++) Queue(line, "cmd:status");
  Queue(line, "cmd:exitcode");
  auto rows = sstore::GetScreenUpdates(c_, 100);
  ASSERT_TRUE(rows);
  auto kept = tcloud::DeDupUpdates(c_, *rows);
  ASSERT_TRUE(kept) << kept.error().message();
  // Three cmd:status rows become one and the cmd:exitcode row stays: 4 rows in, 2 out.
  ASSERT_EQ(kept->size(), 2u);
  EXPECT_EQ((*kept)[0]->UpdateId, (*rows)[0]->UpdateId);
  // Reads the table again: the duplicates are gone from the queue itself, not just from the
  // returned list.
  EXPECT_EQ(QueueKinds(), (std::vector<std::string>{"cmd:status", "cmd:exitcode"}));
}

TEST_F(WebShareTest, WriterSendsBatchesAndOutputSlicesAtTheirPositions) {
  LogCapture logs;
  std::string line = AddCmd();
  std::string out;
  // A repeating alphabet makes a wrong offset visible: 131072 % 26 is 6, so the second slice
  // starts with 'g' and cannot be mistaken for the first.
  for (int i = 0; i < 300000; i++) out.push_back(static_cast<char>('a' + i % 26));
  ASSERT_TRUE(sstore::AppendToCmdPtyBlob(c_, screenId_, line, out, 0));
  // One pty:pos comes from AddCmd and one from the append. They collapse into one, which is why
  // the first batch holds 2 updates and not 3.
  EXPECT_EQ(QueueKinds(), (std::vector<std::string>{"line:new", "pty:pos", "pty:pos"}));
  size_t before = srv_->Requests().size();
  tcloud::StartUpdateWriter();
  ASSERT_TRUE(srv_->WaitRequests(before + 1));
  // The request's arrival does not show that the writer has dealt with the answer, so the queue
  // and the position are read only after this line is logged.
  ASSERT_TRUE(WaitLog(logs, "[tcloud] sent 2 web-updates"));
  auto req = srv_->Requests()[before];
  ASSERT_NE(req.HeaderExact("X-Pindleuserid"), nullptr);
  EXPECT_EQ(*req.HeaderExact("X-Pindleuserid"), cdata_->UserId);
  EXPECT_EQ(*req.HeaderExact("X-Pindleclientid"), cdata_->ClientId);
  ASSERT_NE(req.HeaderExact("X-Pindleauthkey"), nullptr);
  EXPECT_EQ(*req.HeaderExact("X-Pindleauthkey"), "");
  auto b1 = Batches(before)[0];
  ASSERT_EQ(b1.size(), 2u);
  EXPECT_EQ(b1[0].as_object().at("updatetype").as_string(), "line:new");
  const auto& pd = b1[1].as_object().at("ptydata").as_object();
  EXPECT_EQ(pd.at("ptypos").as_int64(), 0);
  // One update carries at most 131072 bytes of output, here the first part of the 300000.
  EXPECT_EQ(b64::Decode(std::string(pd.at("data").as_string())).value(), out.substr(0, 131072));
  // Nothing is queued although 300000 - 131072 = 168928 bytes are still unsent; the append below
  // queues the row that sends the next slice.
  EXPECT_TRUE(QueueKinds().empty());
  auto pos = sstore::GetWebPtyPos(c_, screenId_, line);
  ASSERT_TRUE(pos);
  EXPECT_EQ(*pos, 131072);
  EXPECT_TRUE(WaitLog(logs, "[tcloud] updates: line:new[" + screenId_.substr(0, 8) + ":" + line.substr(0, 8) +
                                "] ptydata[" + screenId_.substr(0, 8) + ":" + line.substr(0, 8) + "][0:131072]"));

  // More output queues the next slice, which starts where the last one ended.
  ASSERT_TRUE(sstore::AppendToCmdPtyBlob(c_, screenId_, line, "XYZ", 300000));
  ASSERT_TRUE(srv_->WaitRequests(before + 2));
  auto b2 = Batches(before + 1)[0];
  ASSERT_EQ(b2.size(), 1u);
  const auto& pd2 = b2[0].as_object().at("ptydata").as_object();
  EXPECT_EQ(pd2.at("ptypos").as_int64(), 131072);
  // This slice ends at 262144, short of 300000, so the appended "XYZ" is not in it yet.
  EXPECT_EQ(b64::Decode(std::string(pd2.at("data").as_string())).value(), out.substr(131072, 131072));
  ASSERT_TRUE(WaitLog(logs, "[tcloud] sent 1 web-updates"));
  // The service answered without per-update results: each update is logged and removed.
  EXPECT_TRUE(WaitLog(logs, "err:resp not found", 3));
}

TEST_F(WebShareTest, BatchesStayWithinTheSizeBound) {
  LogCapture logs;
  // 600 new comment lines of about 2000 bytes each.
  for (int i = 0; i < 600; i++) {
    auto l = sstore::AddCommentLine(c_, screenId_, cdata_->UserId, std::string(1800, 'x'));
    ASSERT_TRUE(l) << l.error().message();
  }
  size_t before = srv_->Requests().size();
  tcloud::StartUpdateWriter();
  ASSERT_TRUE(srv_->WaitRequests(before + 2));
  auto batches = Batches(before);
  ASSERT_GE(batches.size(), 2u);
  int64_t total = 0, last = 0;
  for (const auto& u : batches[0]) {
    // Measures each update as its JSON text plus the fixed padding, and keeps the last size so it
    // can be taken off again below.
    last = static_cast<int64_t>(boost::json::serialize(u).size()) + tcloud::EstimatedSizePadding;
    total += last;
  }
  // The update that crosses the bound still goes into the batch and closes it: the total is over
  // the limit with it and within the limit without it.
  EXPECT_GT(total, tcloud::MaxUpdatePayloadSize);
  EXPECT_LE(total - last, tcloud::MaxUpdatePayloadSize);
  // The rest fits in the second batch, and no line is lost or sent twice between the two.
  EXPECT_EQ(batches[0].size() + batches[1].size(), 600u);
}

TEST_F(WebShareTest, FailedSendsBackOffAndResetEndsTheWait) {
  LogCapture logs;
  std::string line = AddCmd();
  // Three failures give the waits of 1, 2 and 5 seconds; the fourth answer is for the attempt
  // after the reset.
  for (int i = 0; i < 4; i++) {
    TlsAnswer a;
    a.Status = 503;
    srv_->Push(a);
  }
  tcloud::StartUpdateWriter();
  ASSERT_TRUE(WaitLog(logs, "(backoff=1s): error contacting tcloud \"/auth/web-share-update\" service: 503"));
  ASSERT_TRUE(WaitLog(logs, "(backoff=2s)"));
  ASSERT_TRUE(WaitLog(logs, "(backoff=5s)"));
  // Read during the 5 second wait, before a fourth attempt can raise the count.
  EXPECT_EQ(tcloud::GetUpdateWriterNumFailures(), 3);
  EXPECT_EQ(QueueKinds(), (std::vector<std::string>{"line:new"}));  // pty:pos had no output: dropped
  tcloud::ResetUpdateWriterNumFailures();
  // Without the reset this failure would wait 60 seconds.
  ASSERT_TRUE(WaitLog(logs, "(backoff=1s)", 2));
  // The service recovers: the batch goes, the count is back at 0.
  TlsAnswer ok;
  ok.Headers = {{"Content-Type", "application/json"}};
  // The request succeeds while the update inside it is refused. That counts as sent: the row
  // leaves the queue and the failure count is cleared.
  ok.Body = R"({"success":true,"data":[{"updateid":1,"success":false,"error":"refused"}]})";
  srv_->Push(ok);
  ASSERT_TRUE(WaitLog(logs, "[tcloud] sent 1 web-updates"));
  EXPECT_EQ(tcloud::GetUpdateWriterNumFailures(), 0);
  EXPECT_TRUE(QueueKinds().empty());
  for (const auto& l : logs.Lines()) EXPECT_EQ(l.find("(backoff=1m0s)"), std::string::npos) << l;
}

TEST_F(WebShareTest, StopEndsAWaitingWriterAndQueueFailuresEndIt) {
  tcloud::StartUpdateWriter();
  // The result is not used; the check on the next line reports a timeout.
  testsupport::PollUntil([] { return tcloud::IsUpdateWriterRunning(); });
  EXPECT_TRUE(tcloud::IsUpdateWriterRunning());
  tcloud::StopUpdateWriter();  // returns once the task has ended
  EXPECT_FALSE(tcloud::IsUpdateWriterRunning());

  LogCapture logs;
  ASSERT_FALSE(dbutil::WithTx(c_, [](txgate::TxGate* tx) {
    // With the table renamed, each read of the queue fails, which drives the writer to its error
    // limit.
    tx->Exec("ALTER TABLE screenupdate RENAME TO screenupdate_gone");
    return errs::Error();
  }));
  tcloud::StartUpdateWriter();
  ASSERT_TRUE(WaitLog(logs, "[tcloud] update-writer, too many errors, exiting"));
  EXPECT_TRUE(WaitLog(logs, "[tcloud] error retrieving updates: ", 4));
  // The exit line may be logged shortly before the running flag drops, so the flag is polled.
  testsupport::PollUntil([] { return !tcloud::IsUpdateWriterRunning(); });
  EXPECT_FALSE(tcloud::IsUpdateWriterRunning());
}

TEST(WebShareBackoff, Table) {
  // Indexed by the number of failures in a row, in seconds: none means no wait, four mean 60, and
  // from six on the wait stays at 3600.
  int64_t want[] = {0, 1, 2, 5, 60, 300, 3600, 3600};
  for (int64_t n = 0; n < 8; n++) EXPECT_EQ(tcloud::computeUpdateWriterBackoff(n).count(), want[n]) << n;
}

}  // namespace
