// Commands on the local remote through the real agent, with a real store in a temporary home:
// output into the output file and onto the bus, the update queue's hold and release, returned
// state, refusals, and what the end of an agent does.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "platform/b64/b64.h"
#include "platform/log/log.h"
#include "platform/shquote/shquote.h"
#include "platform/uuid/uuid.h"
#include "tarnshell/pkg/shexec/decls.h"
#include "tarnshell/pkg/statediff/statediff.h"
#include "tarnsrv/pkg/remote/remote.h"
#include "tarnsrv/pkg/remote/testpeer.h"
#include "tarnsrv/pkg/sstore/cmds.h"
#include "tarnsrv/pkg/sstore/fileops.h"
#include "tarnsrv/pkg/sstore/states.h"
#include "tarnsrv/pkg/sstore/updatebus.h"
#include "tarnsrv/pkg/vnbase/vnbase.h"
#include "tests/fixtures/agenttest.h"
#include "tests/fixtures/runpacket.h"
#include "tests/support/poll.h"
#include "tests/support/procs.h"
#include "tests/support/tasklimit.h"

namespace remote {
namespace {

using namespace std::chrono_literals;

using BusWatch = testfix::BusRecorder;

// Whether the command update queue still holds the key.
bool heldKey(const CommandKey& ck) { return CmdWaitLenForTests(ck).has_value(); }

class RemoteAgentTest : public testfix::WatchedAgentTest {
 protected:
  void TearDown() override {
    agent2_.reset();
    WatchedAgentTest::TearDown();
  }

  sstore::RemotePtrType rptr(const std::string& name = "") const { return {"", p_->GetRemoteId(), name}; }

  std::shared_ptr<packet::RunPacketType> runPacket(const std::string& cmd, bool returnState,
                                                   const std::string& screenId = "") {
    return testfix::PtyRunPacket(screenId.empty() ? ss_.ScreenId : screenId, cmd, 5000, returnState);
  }

  // Starts a command as command processing does: RunCommand, store the line and the command,
  // then release (unless the caller releases itself).
  errs::Result<RunCommandResult> start(const std::shared_ptr<packet::RunPacketType>& pk, bool release = true,
                                       const sstore::RemotePtrType* rp = nullptr,
                                       const testfix::SessionScreen* ss = nullptr) {
    const testfix::SessionScreen& where = ss ? *ss : ss_;
    auto [cx, cancel] = ctx::WithTimeout(ctx::Context(), 60s);
    auto r = RunCommand(cx, where.SessionId, where.ScreenId, rp ? *rp : rptr(), pk);
    if (!r.ok()) return r;
    if (auto err = testfix::StoreCmdLine(*r->Cmd, ++lineNum_)) {
      r->Release();
      return err;
    }
    if (release) r->Release();
    return r;
  }

  // Whether the connection still counts the command as its own.
  bool owned(const CommandKey& ck) { return SkiffProcTestPeer::OwnsCmd(*p_, ck); }

  std::unique_ptr<testfix::LocalAgent> agent2_;
  int64_t lineNum_ = 0;
};

TEST_F(RemoteAgentTest, OutputLandsInFileAndOnBus) {
  auto pk = runPacket("for i in $(seq 1 3000); do echo line$i; done; exit 7", false);
  auto r = start(pk);
  ASSERT_TRUE(r.ok()) << r.error().message();
  const auto& cmd = r->Cmd;
  EXPECT_EQ(cmd->Status, sstore::CmdStatusRunning);
  EXPECT_EQ(cmd->TermOpts.MaxPtySize, DefaultMaxPtySize);  // whatever the packet asked
  EXPECT_TRUE(cmd->TermOpts.FlexRows);
  EXPECT_GT(cmd->CmdPid, 0);
  auto done = watch_->WaitCmd(cmd->LineId, sstore::CmdStatusDone);
  ASSERT_TRUE(done);
  EXPECT_EQ(done->ExitCode, 7);
  EXPECT_GT(done->DoneTs, 0);

  // The file has all of it.
  auto file = sstore::ReadFullPtyOutFile(ctx::Context(), ss_.ScreenId, cmd->LineId);
  ASSERT_TRUE(file.ok()) << file.error().message();
  EXPECT_EQ(file->RealOffset, 0);
  EXPECT_NE(file->Data.find("line1\r\nline2\r\n"), std::string::npos);
  EXPECT_TRUE(file->Data.ends_with("line3000\r\n"))
      << file->Data.substr(file->Data.size() - std::min<size_t>(40, file->Data.size()));
  // The bus carries it in order, each piece at its place in the file. It drops output for a client
  // whose queue is full (a front end then reads the file): on a loaded machine the recorder can
  // fall behind, so a piece may be missing, never misplaced or repeated.
  auto ups = watch_->Pty(cmd->LineId);
  ASSERT_FALSE(ups.empty());
  int64_t pos = 0;
  for (const auto& u : ups) {
    EXPECT_EQ(u->ScreenId, ss_.ScreenId);
    EXPECT_GE(u->PtyPos, pos);  // increasing, no overlap
    auto d = b64::Decode(u->PtyData64);
    ASSERT_TRUE(d.ok());
    EXPECT_EQ(static_cast<int64_t>(d->size()), u->PtyDataLen);
    ASSERT_LE(u->PtyPos + u->PtyDataLen, static_cast<int64_t>(file->Data.size()));
    EXPECT_EQ(file->Data.substr(u->PtyPos, d->size()), *d) << "piece at " << u->PtyPos;
    pos = u->PtyPos + u->PtyDataLen;
  }
  auto st = sstore::StatCmdPtyFile(ctx::Context(), ss_.ScreenId, cmd->LineId);
  ASSERT_TRUE(st.ok());
  EXPECT_EQ(st->MaxSize, DefaultMaxPtySize);
  testsupport::PollUntil([&] { return p_->GetNumRunningCommands() == 0; });
  EXPECT_EQ(p_->GetNumRunningCommands(), 0);
}

// Whoever sees a command done may act on it at once, a disconnect without force say: by then the
// command no longer counts as running.
TEST_F(RemoteAgentTest, DoneCommandNoLongerCountsAsRunning) {
  for (int i = 0; i < 10; i++) {
    auto r = start(runPacket("true", i % 2 == 0));
    ASSERT_TRUE(r.ok()) << r.error().message();
    ASSERT_TRUE(watch_->WaitCmd(r->Cmd->LineId, sstore::CmdStatusDone));
    ASSERT_EQ(p_->GetNumRunningCommands(), 0) << "command " << i;
  }
}

TEST_F(RemoteAgentTest, HoldAndReleaseKeepOrder) {
  auto pk = runPacket("for i in 1 2 3 4 5; do echo n$i; done; exit 3", false);
  auto r = start(pk, /*release=*/false);
  ASSERT_TRUE(r.ok()) << r.error().message();
  const std::string lineId = r->Cmd->LineId;
  // While held, the agent's updates wait: nothing is written or published.
  auto queued = [&] { return CmdWaitLenForTests(pk->CK).value_or(0); };
  testsupport::PollUntil([&] { return queued() >= 2; });
  ASSERT_GE(queued(), 2u);
  auto file = sstore::ReadFullPtyOutFile(ctx::Context(), ss_.ScreenId, lineId);
  ASSERT_TRUE(file.ok());
  EXPECT_EQ(file->Data, "");
  EXPECT_TRUE(watch_->Pty(lineId).empty());

  r->Release();
  r->Release();  // a second call does nothing
  auto done = watch_->WaitCmd(lineId, sstore::CmdStatusDone);
  ASSERT_TRUE(done);
  EXPECT_EQ(done->ExitCode, 3);
  file = sstore::ReadFullPtyOutFile(ctx::Context(), ss_.ScreenId, lineId);
  ASSERT_TRUE(file.ok());
  EXPECT_EQ(file->Data, "n1\r\nn2\r\nn3\r\nn4\r\nn5\r\n");
  EXPECT_EQ(watch_->PtyText(lineId), file->Data);
}

TEST_F(RemoteAgentTest, OutputPastMaxKeepsNewestMiB) {
  const int n = 160000;
  std::string want;
  for (int i = 1; i <= n; i++) want += std::to_string(i) + "\r\n";
  ASSERT_GT(want.size(), static_cast<size_t>(DefaultMaxPtySize) + 50000);
  auto r = start(runPacket("seq 1 " + std::to_string(n), false));
  ASSERT_TRUE(r.ok()) << r.error().message();
  ASSERT_TRUE(watch_->WaitCmd(r->Cmd->LineId, sstore::CmdStatusDone));
  auto file = sstore::ReadFullPtyOutFile(ctx::Context(), ss_.ScreenId, r->Cmd->LineId);
  ASSERT_TRUE(file.ok());
  EXPECT_EQ(file->Data.size(), static_cast<size_t>(DefaultMaxPtySize));
  EXPECT_EQ(file->RealOffset, static_cast<int64_t>(want.size()) - DefaultMaxPtySize);
  EXPECT_TRUE(file->Data == want.substr(want.size() - DefaultMaxPtySize));
}

TEST_F(RemoteAgentTest, ReturnedStateIsStoredAndNextCommandRunsInIt) {
  auto r = start(runPacket("cd /tmp && export FOO_T=bar123 && alias ll_t='ls -l'", true));
  ASSERT_TRUE(r.ok()) << r.error().message();
  auto done = watch_->WaitFor<sstore::ModelUpdate>([&](const sstore::ModelUpdate& m) {
    return m.Cmd && m.Cmd->LineId == r->Cmd->LineId && m.Cmd->Status == sstore::CmdStatusDone;
  });
  ASSERT_TRUE(done);
  // The update carries the screen's remote instance with the new front-end state.
  ASSERT_EQ(done->Sessions.size(), 1u);
  ASSERT_TRUE(done->Sessions[0]->Remotes);
  ASSERT_EQ(done->Sessions[0]->Remotes->size(), 1u);
  EXPECT_EQ((*done->Sessions[0]->Remotes)[0]->FeState->at("cwd"), "/tmp");

  auto ri = sstore::GetRemoteInstance(ctx::Context(), ss_.SessionId, ss_.ScreenId, rptr());
  ASSERT_TRUE(ri.ok() && *ri);
  EXPECT_EQ((*ri)->FeState->at("cwd"), "/tmp");
  auto cmd = sstore::GetCmdByScreenId(ctx::Context(), ss_.ScreenId, r->Cmd->LineId);
  ASSERT_TRUE(cmd.ok() && *cmd);
  EXPECT_FALSE((*cmd)->RtnStatePtr.BaseHash.empty());
  EXPECT_EQ((*cmd)->RtnStatePtr.BaseHash, (*ri)->StateBaseHash);
  auto full = sstore::GetFullState(ctx::Context(), (*cmd)->RtnStatePtr);
  ASSERT_TRUE(full.ok()) << full.error().message();
  auto decls = shexec::DeclMapFromState(full->get());
  ASSERT_TRUE(decls);
  EXPECT_EQ(decls->count(PindleVarName), 0u);  // markers stripped
  EXPECT_EQ(decls->count(PindleVersionVarName), 0u);
  EXPECT_EQ(decls->count("FOO_T"), 1u);

  auto r2 = start(runPacket("echo \"[$FOO_T $PWD $PINDLE $PINDLE_VERSION]\"; ll_t -d / >/dev/null && echo alias-ok", true));
  ASSERT_TRUE(r2.ok()) << r2.error().message();
  EXPECT_EQ(r2->Cmd->FeState->at("cwd"), "/tmp");
  EXPECT_EQ(r2->Cmd->StatePtr, (*cmd)->RtnStatePtr);
  ASSERT_TRUE(watch_->WaitCmd(r2->Cmd->LineId, sstore::CmdStatusDone));
  std::string out = watch_->PtyText(r2->Cmd->LineId);
  EXPECT_NE(out.find("[bar123 /tmp 1 v0.5.1]"), std::string::npos) << out;
  EXPECT_NE(out.find("alias-ok"), std::string::npos) << out;
}

TEST_F(RemoteAgentTest, PendingStateRefusalAndInput) {
  auto r = start(runPacket("read x; echo got:$x", true));
  ASSERT_TRUE(r.ok()) << r.error().message();
  // Any further command on the screen and remote pointer is refused, naming the line.
  for (bool rs : {true, false}) {
    auto r2 = start(runPacket("true", rs));
    ASSERT_FALSE(r2.ok());
    EXPECT_EQ(r2.error().message(), "cannot run command while a stateful command (linenum=1) is still running");
  }
  // Another instance name of the same remote starts.
  auto other = rptr("other");
  auto r3 = start(runPacket("echo side", false), true, &other);
  ASSERT_TRUE(r3.ok()) << r3.error().message();
  ASSERT_TRUE(watch_->WaitCmd(r3->Cmd->LineId, sstore::CmdStatusDone));

  auto d = packet::MakeDataPacket();
  d->CK = base::MakeCommandKey(ss_.ScreenId, r->Cmd->LineId);
  d->FdNum = 0;
  d->Data64 = b64::Encode("hello\n");
  ASSERT_FALSE(p_->SendInput(d));
  ASSERT_TRUE(watch_->WaitCmd(r->Cmd->LineId, sstore::CmdStatusDone));
  EXPECT_NE(watch_->PtyText(r->Cmd->LineId).find("got:hello"), std::string::npos);
  // Finished: input is refused, and the screen is free again. (The end is published just before
  // the command leaves the tables.)
  testsupport::PollUntil([&] { return !p_->IsCmdRunning(d->CK); });
  EXPECT_EQ(p_->SendInput(d).message(), "cannot send input, cmd is not running");
  auto r4 = start(runPacket("true", true));
  ASSERT_TRUE(r4.ok()) << r4.error().message();
  ASSERT_TRUE(watch_->WaitCmd(r4->Cmd->LineId, sstore::CmdStatusDone));
}

TEST_F(RemoteAgentTest, RunCommandRefusals) {
  auto [c, cancel] = ctx::WithTimeout(ctx::Context(), 60s);
  struct Case {
    std::string name;
    sstore::RemotePtrType rp;
    std::string screenId;
    bool setState;
    std::string want;
  };
  auto notConnected = testfix::AddLocalRemote();
  ASSERT_TRUE(notConnected.ok());
  const std::string unknown = uuid::NewV4();
  const std::vector<Case> cases = {
      {"owner", {uuid::NewV4(), p_->GetRemoteId(), ""}, ss_.ScreenId, false, ""},
      {"screen", rptr(), uuid::NewV4(), false, "run commands screenids do not match"},
      {"unknown", {"", unknown, ""}, ss_.ScreenId, false, "no remote id=" + unknown + " found"},
      {"disconnected", {"", (*notConnected)->GetRemoteId(), ""}, ss_.ScreenId, false,
       "remote '" + (*notConnected)->GetRemoteId() + "' is not connected"},
      {"state", rptr(), ss_.ScreenId, true, "runPacket.State should not be set, it is set in RunCommand"},
  };
  for (const auto& cs : cases) {
    auto pk = runPacket("true", true);
    if (cs.setState) pk->State = std::make_shared<packet::ShellState>();
    auto r = RunCommand(c, ss_.SessionId, cs.screenId, cs.rp, pk);
    ASSERT_FALSE(r.ok()) << cs.name;
    std::string want = cs.want.empty() ? "cannot run command against another user's remote '" +
                                             cs.rp.MakeFullRemoteRef() + "'"
                                       : cs.want;
    EXPECT_EQ(r.error().message(), want) << cs.name;
    // Nothing is left behind.
    EXPECT_FALSE(CmdWaitLenForTests(pk->CK)) << cs.name;
  }
  EXPECT_TRUE(p_->testAndSetPendingStateCmd(ss_.ScreenId, rptr(), std::nullopt).first);

  // A context that ends while waiting for the agent's answer (the agent is stopped, and goes on
  // only after that): its error, the key in no state, and the command the agent then starts is
  // ended before the error is answered. Its later packets find no taker.
  const std::string secs = testsupport::UniqueSleepArg();
  auto pk = runPacket("sleep " + secs, true);
  ASSERT_FALSE(agent_->proc()->Cmd->Signal(SIGSTOP));
  auto [shortCx, cancelShort] = ctx::WithTimeout(ctx::Context(), 1500ms);
  std::thread resume([this, cx = shortCx] {
    cx.wait_done();
    std::this_thread::sleep_for(200ms);
    (void)agent_->proc()->Cmd->Signal(SIGCONT);
  });
  auto r = RunCommand(shortCx, ss_.SessionId, ss_.ScreenId, rptr(), pk);
  resume.join();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "context deadline exceeded");
  EXPECT_EQ(testsupport::FindProcess({"sleep", secs}), 0);
  EXPECT_TRUE(p_->testAndSetPendingStateCmd(ss_.ScreenId, rptr(), std::nullopt).first);
  EXPECT_TRUE(testsupport::PollUntil([&] { return !heldKey(pk->CK); }, 60s));
  EXPECT_FALSE(p_->IsCmdRunning(pk->CK));
  // The connection still serves.
  auto after = start(runPacket("echo after", false));
  ASSERT_TRUE(after.ok()) << after.error().message();
  ASSERT_TRUE(watch_->WaitCmd(after->Cmd->LineId, sstore::CmdStatusDone));
  EXPECT_FALSE(std::filesystem::exists(*vnbase::PtyOutFile(ss_.ScreenId, pk->CK.GetCmdId())));
}

TEST_F(RemoteAgentTest, OutputFileFailureEndsTheStartedCommand) {
  // The agent has started the command when its output file cannot be made: RunCommand ends it
  // before it answers, and nothing of it is left.
  const std::string marker = home_->path() + "/started";
  const std::string secs = testsupport::UniqueSleepArg();
  auto pk = runPacket("touch " + shquote::Quote(marker) + "; sleep " + secs, true);
  errs::Result<RunCommandResult> r = errs::New("not run");
  {
    // No file may grow: the output file's header cannot be written. The agent, started before,
    // is not bound by the limit.
    struct rlimit old {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
    auto oldSig = ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit none = {0, old.rlim_max};
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &none), 0);
    auto [cx, cancel] = ctx::WithTimeout(ctx::Context(), 60s);
    r = RunCommand(cx, ss_.SessionId, ss_.ScreenId, rptr(), pk);
    ::setrlimit(RLIMIT_FSIZE, &old);
    ::signal(SIGXFSZ, oldSig);
  }
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().message().starts_with("cannot create local ptyout file for running command: "))
      << r.error().message();
  // Had it been left running, its marker would appear and its sleep would run on.
  testsupport::PollUntil([&] { return std::filesystem::exists(marker); }, 2s);
  EXPECT_EQ(testsupport::FindProcess({"sleep", secs}), 0);
  EXPECT_FALSE(p_->IsCmdRunning(pk->CK));
  // Its held updates are let go (changing nothing), and so is the command once its end is in.
  EXPECT_TRUE(testsupport::PollUntil([&] { return !heldKey(pk->CK) && !owned(pk->CK); }, 60s));
  EXPECT_FALSE(std::filesystem::exists(*vnbase::PtyOutFilePath(ss_.ScreenId, pk->CK.GetCmdId())));
  // The screen is free for the next state-returning command.
  auto next = start(runPacket("echo next", true));
  ASSERT_TRUE(next.ok()) << next.error().message();
  ASSERT_TRUE(watch_->WaitCmd(next->Cmd->LineId, sstore::CmdStatusDone));
}

TEST_F(RemoteAgentTest, EndOfAnUnkeptCommand) {
  // A command started and then not kept by its caller (its line could not be stored): End kills
  // it and waits for its end; its output and end are never applied, Release does nothing after.
  const std::string secs = testsupport::UniqueSleepArg();
  auto pk = runPacket("echo early-output; sleep " + secs, true);
  auto [cx, cancel] = ctx::WithTimeout(ctx::Context(), 60s);
  auto r = RunCommand(cx, ss_.SessionId, ss_.ScreenId, rptr(), pk);
  ASSERT_TRUE(r.ok()) << r.error().message();
  ASSERT_TRUE(testsupport::PollUntil([&] { return testsupport::FindProcess({"sleep", secs}) != 0; }, 60s));
  EXPECT_FALSE(r->End());
  EXPECT_EQ(testsupport::FindProcess({"sleep", secs}), 0);
  r->Release();
  EXPECT_FALSE(r->End());  // once only
  EXPECT_FALSE(p_->IsCmdRunning(pk->CK));
  // Its held updates are let go (changing nothing), and so is the command once its end is in.
  EXPECT_TRUE(testsupport::PollUntil([&] { return !heldKey(pk->CK) && !owned(pk->CK); }, 60s));
  EXPECT_FALSE(std::filesystem::exists(*vnbase::PtyOutFilePath(ss_.ScreenId, pk->CK.GetCmdId())));
  EXPECT_TRUE(watch_->Pty(pk->CK.GetCmdId()).empty());
  auto next = start(runPacket("echo next", true));
  ASSERT_TRUE(next.ok()) << next.error().message();
  ASSERT_TRUE(watch_->WaitCmd(next->Cmd->LineId, sstore::CmdStatusDone));
  EXPECT_TRUE(watch_->Pty(pk->CK.GetCmdId()).empty());
}

TEST_F(RemoteAgentTest, AgentKilledMidCommandHangsItUp) {
  auto finished = start(runPacket("echo first", false));
  ASSERT_TRUE(finished.ok());
  ASSERT_TRUE(watch_->WaitCmd(finished->Cmd->LineId, sstore::CmdStatusDone));

  auto r = start(runPacket("echo started; read x", true));
  ASSERT_TRUE(r.ok()) << r.error().message();
  ASSERT_TRUE(watch_->WaitPtyText(r->Cmd->LineId, "started"));
  agent_->Kill();
  auto hung = watch_->WaitCmd(r->Cmd->LineId, sstore::CmdStatusHangup);
  ASSERT_TRUE(hung);
  GlobalStore().Tasks.Join();
  EXPECT_EQ(p_->GetStatus(), StatusDisconnected);
  EXPECT_EQ(p_->GetNumRunningCommands(), 0);
  EXPECT_TRUE(p_->testAndSetPendingStateCmd(ss_.ScreenId, rptr(), std::nullopt).first);
  // Nothing else is lost: the output so far and the finished command stay as they were.
  auto file = sstore::ReadFullPtyOutFile(ctx::Context(), ss_.ScreenId, r->Cmd->LineId);
  ASSERT_TRUE(file.ok());
  EXPECT_NE(file->Data.find("started"), std::string::npos);
  auto first = sstore::GetCmdByScreenId(ctx::Context(), ss_.ScreenId, finished->Cmd->LineId);
  ASSERT_TRUE(first.ok() && *first);
  EXPECT_EQ((*first)->Status, sstore::CmdStatusDone);
  auto again = start(runPacket("true", false));
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().message(), "remote '" + p_->GetRemoteId() + "' is not connected");
}

TEST_F(RemoteAgentTest, OldAgentEndLeavesNewConnectionAlone) {
  auto r1 = start(runPacket("echo one; read x", false));
  ASSERT_TRUE(r1.ok()) << r1.error().message();
  ASSERT_TRUE(watch_->WaitPtyText(r1->Cmd->LineId, "one"));

  // A new connect while the old agent still runs.
  auto a2 = testfix::LocalAgent::Connect(p_);
  ASSERT_TRUE(a2.ok()) << a2.error().message();
  agent2_ = std::move(*a2);
  auto r2 = start(runPacket("echo two; read y; echo got:$y", true));
  ASSERT_TRUE(r2.ok()) << r2.error().message();
  ASSERT_TRUE(watch_->WaitPtyText(r2->Cmd->LineId, "two"));

  agent_->Kill();
  // The old agent's end has updated the tables before it publishes the hang-up.
  ASSERT_TRUE(watch_->WaitCmd(r1->Cmd->LineId, sstore::CmdStatusHangup));
  EXPECT_EQ(p_->GetStatus(), StatusConnected);
  EXPECT_TRUE(p_->IsCmdRunning(base::MakeCommandKey(ss_.ScreenId, r2->Cmd->LineId)));
  EXPECT_FALSE(p_->IsCmdRunning(base::MakeCommandKey(ss_.ScreenId, r1->Cmd->LineId)));
  auto c2 = sstore::GetCmdByScreenId(ctx::Context(), ss_.ScreenId, r2->Cmd->LineId);
  ASSERT_TRUE(c2.ok() && *c2);
  EXPECT_EQ((*c2)->Status, sstore::CmdStatusRunning);

  auto d = packet::MakeDataPacket();
  d->CK = base::MakeCommandKey(ss_.ScreenId, r2->Cmd->LineId);
  d->Data64 = b64::Encode("ok\n");
  ASSERT_FALSE(p_->SendInput(d));
  auto done = watch_->WaitCmd(r2->Cmd->LineId, sstore::CmdStatusDone);
  ASSERT_TRUE(done);
  EXPECT_NE(watch_->PtyText(r2->Cmd->LineId).find("got:ok"), std::string::npos);
}

TEST_F(RemoteAgentTest, ReInitAndStateVars) {
  auto before = p_->GetRemoteCopy();
  ASSERT_TRUE(before.StateVars);
  EXPECT_EQ(before.StateVars->at("home"), std::string(getenv("HOME")));
  auto st = p_->GetRemoteRuntimeState();
  EXPECT_EQ(st.Status, StatusConnected);
  EXPECT_FALSE(st.SkiffVersion.empty());
  ASSERT_TRUE(st.DefaultFeState);
  EXPECT_EQ(st.RemoteVars["bestname"], st.RemoteVars["remoteuser"] + "@local");

  auto [c, cancel] = ctx::WithTimeout(ctx::Context(), 60s);
  auto ipk = p_->ReInit(c);
  ASSERT_TRUE(ipk.ok()) << ipk.error().message();
  ASSERT_TRUE((*ipk)->State);
  EXPECT_EQ(p_->GetDefaultStatePtr()->BaseHash, (*ipk)->State->GetHashVal(false));
  EXPECT_EQ(p_->GetStateByHash((*ipk)->State->GetHashVal(false)), (*ipk)->State);
  auto stored = sstore::GetFullState(c, *p_->GetDefaultStatePtr());
  ASSERT_TRUE(stored.ok()) << stored.error().message();

  // Requests that are not answered as they should be.
  auto resp = p_->PacketRpc(c, packet::MakeCompGenPacket());
  ASSERT_TRUE(resp.ok()) << resp.error().message();
  auto badInit = p_->PacketRpc(c, packet::MakeReInitPacket());
  ASSERT_FALSE(badInit.ok());
  EXPECT_TRUE(badInit.error().message().starts_with("invalid response packet received: init")) << badInit.error().message();
}

TEST_F(RemoteAgentTest, ArchiveRemote) {
  auto [c, cancel] = ctx::WithTimeout(ctx::Context(), 60s);
  EXPECT_EQ(ArchiveRemote(c, uuid::NewV4()).message(), "remote not found, cannot archive");
  EXPECT_EQ(ArchiveRemote(c, p_->GetRemoteId()).message(), "cannot archive connected remote");
  auto local = testfix::AddLocalRemote();
  ASSERT_TRUE(local.ok());
  EXPECT_EQ(ArchiveRemote(c, (*local)->GetRemoteId()).message(), "cannot archive local remote");

  sstore::RemoteType r;
  r.RemoteId = uuid::NewV4();
  r.RemoteType = sstore::RemoteTypeSsh;
  r.RemoteCanonicalName = "arch@host-" + r.RemoteId.substr(0, 8);
  r.RemoteAlias = "arch-" + r.RemoteId.substr(0, 8);
  r.RemoteUser = "arch";
  r.RemoteHost = "host";
  r.ConnectMode = sstore::ConnectModeStartup;
  r.SSHOpts = std::make_shared<sstore::SSHOpts>();
  r.SSHOpts->SSHHost = "host";
  ASSERT_FALSE(sstore::UpsertRemote(c, &r));
  auto sp = MakeSkiff(r);
  putSkiff(sp);
  // Connecting, or a launch that has not yet said so: its ssh and agent would be left behind a
  // connection object that is no longer registered.
  SkiffProcTestPeer::SetStatus(*sp, StatusConnecting);
  EXPECT_EQ(ArchiveRemote(c, r.RemoteId).message(), "cannot archive connecting remote");
  SkiffProcTestPeer::SetStatus(*sp, StatusError);
  SkiffProcTestPeer::SetLaunchRunning(*sp, true);
  EXPECT_EQ(ArchiveRemote(c, r.RemoteId).message(), "cannot archive connecting remote");
  EXPECT_EQ(GetRemoteById(r.RemoteId), sp);
  SkiffProcTestPeer::SetLaunchRunning(*sp, false);
  ASSERT_FALSE(ArchiveRemote(c, r.RemoteId));
  auto np = GetRemoteById(r.RemoteId);
  ASSERT_TRUE(np);
  EXPECT_NE(np, sp);
  auto st = np->GetRemoteRuntimeState();
  EXPECT_EQ(st.Status, StatusDisconnected);
  EXPECT_EQ(st.ConnectMode, sstore::ConnectModeManual);
  EXPECT_TRUE(st.Archived);
  EXPECT_EQ(st.RemoteAlias, "");
  EXPECT_EQ(st.RemoteCanonicalName, r.RemoteCanonicalName);
  auto stored = sstore::GetRemoteById(c, r.RemoteId);
  ASSERT_TRUE(stored.ok() && *stored);
  EXPECT_TRUE((*stored)->Archived);
  EXPECT_EQ((*stored)->RemoteAlias, "");
}

}  // namespace
}  // namespace remote

namespace remote {
namespace {

// A peer that greets like the agent and then sends what the script says: the packet loop
// against chunks that cannot be decoded, empty chunks, keys that are malformed or not ours,
// and every kind of note, with each acknowledgement it gets written to a file.
class FakeAgentTest : public testfix::LocalAgentTest {
 protected:
  FakeAgentTest() : LocalAgentTest(/*connectAgent=*/false) {}
  void SetUp() override {
    LocalAgentTest::SetUp();
    if (HasFatalFailure()) return;
    tlog::SetSink([this](const std::string& line) {
      std::lock_guard<std::mutex> lk(logM_);
      log_ += line;
    });
  }
  void TearDown() override {
    if (proc_) {
      proc_->Close();
      (void)proc_->Cmd->Wait();
    }
    LocalAgentTest::TearDown();
    tlog::SetSink(nullptr);
  }
  std::string logText() {
    std::lock_guard<std::mutex> lk(logM_);
    return log_;
  }

  void connect(const std::string& afterRun) {
    auto init = std::make_shared<packet::InitPacketType>();
    init->Version = "v0.3.0";
    init->HomeDir = "/home/fake";
    init->User = "fake";
    init->HostName = "fakehost.lan";
    init->UName = "Linux|x86_64";
    init->State = std::make_shared<packet::ShellState>();
    init->State->Version = "bash v5";
    init->State->Cwd = "/tmp";
    auto line = packet::MarshalPacket(init);
    ASSERT_TRUE(line.ok());
    acks_ = home_->path() + "/acks";
    std::string script = "printf '%s' " + shquote::Quote(*line) +
                         "\n"
                         "pk() { printf '\\n##N%s\\n' \"$1\"; }\n"
                         "while IFS= read -r line; do [[ $line == *'\"type\":\"run\"'* ]] && break; done\n"
                         "[[ $line =~ \\\"reqid\\\":\\\"([^\\\"]+)\\\" ]] && reqid=${BASH_REMATCH[1]}\n"
                         "[[ $line =~ \\\"ck\\\":\\\"([^\\\"]+)\\\" ]] && ck=${BASH_REMATCH[1]}\n" +
                         afterRun +
                         "\nwhile IFS= read -r l; do printf '%s\\n' \"$l\" >> " + shquote::Quote(acks_) + "; done\n";
    auto cmd = std::make_shared<proc::Cmd>("bash", std::vector<std::string>{"bash", "-c", script});
    auto [cx, cancel] = ctx::WithTimeout(ctx::Context(), 60s);
    auto res = shexec::MakeClientProc(cx, cmd);
    ASSERT_FALSE(res.Err) << res.Err.message();
    proc_ = res.Proc;
    ASSERT_FALSE(p_->SetConnectedAgent(cx, proc_));
  }

  // The acknowledgements the peer received, once there are n of them.
  std::vector<std::shared_ptr<packet::DataAckPacketType>> acks(size_t n) {
    std::vector<std::shared_ptr<packet::DataAckPacketType>> out;
    testsupport::PollUntil([&] {
      out.clear();
      std::ifstream f(acks_);
      std::string l;
      while (std::getline(f, l)) {
        size_t js;
        if (!packet::IsPacketLine(l, &js)) continue;
        auto pk = packet::ParseJsonPacket(l.substr(js));
        if (auto a = pk.ok() ? std::dynamic_pointer_cast<packet::DataAckPacketType>(*pk) : nullptr) out.push_back(a);
      }
      return out.size() >= n;
    });
    return out;
  }

  std::shared_ptr<shexec::ClientProc> proc_;
  std::string acks_;
  std::mutex logM_;
  std::string log_;
};

TEST_F(FakeAgentTest, HostilePacketsAndNotes) {
  const std::string other = base::MakeCommandKey(ss_.ScreenId, uuid::NewV4()).str();
  connect(R"(pk '{"type":"cmdstart","respid":"'$reqid'","ts":1,"ck":"'$ck'","pid":42,"skiffpid":43}'
pk '{"type":"data","ck":"'$ck'","fdnum":1,"data64":"YQo="}'
pk '{"type":"data","ck":"'$ck'","fdnum":1,"data64":"!!!"}'
pk '{"type":"data","ck":"'$ck'","fdnum":1,"data64":""}'
pk '{"type":"data","ck":"'$ck'","fdnum":2,"data64":"Yg=="}'
pk '{"type":"data","ck":"../../../etc/x","fdnum":1,"data64":"YQo="}'
pk '{"type":"cmddone","ts":9,"ck":")" + other + R"(","exitcode":1,"durationms":1}'
pk '{"type":"data","ck":")" + other + R"(","fdnum":1,"data64":"YQo="}'
pk '{"type":"message","ck":"'$ck'","message":"hi there"}'
echo "raw text line"
pk '{"type":"cd","reqid":"r1","dir":"/x"}'
pk '{"type":"cmddata","respid":"x","ck":"'$ck'","ptydatalen":3,"rundatalen":4}'
pk '{"type":"cmderror","ck":"'$ck'","error":"boom"}'
pk '{"type":"cmddone","ts":5,"ck":"'$ck'","exitcode":5,"durationms":7}'
pk '{"type":"cmdfinal","ts":6,"ck":"'$ck'","error":"late"}')");
  BusWatch watch(ss_.ScreenId);
  auto pk = packet::MakeRunPacket();
  pk->CK = base::MakeCommandKey(ss_.ScreenId, uuid::NewV4());
  pk->Command = "anything";
  pk->TermOpts = packet::TermOpts{};
  pk->TermOpts->Rows = 24;
  pk->TermOpts->Cols = 80;
  auto [cx, cancel] = ctx::WithTimeout(ctx::Context(), 60s);
  auto r = RunCommand(cx, ss_.SessionId, ss_.ScreenId, {"", p_->GetRemoteId(), ""}, pk);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->Cmd->CmdPid, 42);
  EXPECT_EQ(r->Cmd->RemotePid, 43);
  EXPECT_EQ(r->Cmd->FeState->at("cwd"), "/tmp");
  ASSERT_FALSE(testfix::StoreCmdLine(*r->Cmd, 1));
  r->Release();

  auto done = watch.WaitCmd(r->Cmd->LineId, sstore::CmdStatusDone);
  ASSERT_TRUE(done);
  EXPECT_EQ(done->ExitCode, 5);
  // The chunk that could not be decoded was not written and did not move the offset.
  auto file = sstore::ReadFullPtyOutFile(ctx::Context(), ss_.ScreenId, r->Cmd->LineId);
  ASSERT_TRUE(file.ok());
  EXPECT_EQ(file->Data, "a\nb");
  auto a = acks(3);
  ASSERT_EQ(a.size(), 3u);
  EXPECT_EQ(a[0]->AckLen, 2);
  EXPECT_EQ(a[0]->FdNum, 1);
  EXPECT_EQ(a[1]->AckLen, 0);
  EXPECT_EQ(a[1]->Error, "illegal base64 data at input byte 0");
  EXPECT_EQ(a[2]->AckLen, 1);
  EXPECT_EQ(a[2]->FdNum, 2);
  for (const auto& x : a) EXPECT_EQ(x->CK, pk->CK);

  auto cmd = sstore::GetCmdByScreenId(ctx::Context(), ss_.ScreenId, r->Cmd->LineId);
  ASSERT_TRUE(cmd.ok() && *cmd);
  ASSERT_EQ((*cmd)->RunOut.size(), 1u);  // the cmderror
  EXPECT_EQ((*cmd)->Status, sstore::CmdStatusDone);  // the late cmdfinal changed nothing
  // The command leaves the running table right after its done update is published.
  testsupport::PollUntil([&] { return !p_->IsCmdRunning(pk->CK); });
  EXPECT_FALSE(p_->IsCmdRunning(pk->CK));

  auto [pos, console] = ReadRemotePty(ctx::Context(), p_->GetRemoteId());
  const std::string name = p_->GetRemoteName();
  EXPECT_NE(console.find("msg> [remote " + name + "] [" + pk->CK.str() + "] hi there"), std::string::npos) << console;
  EXPECT_NE(console.find("stderr> [remote " + name + "] raw text line"), std::string::npos) << console;
  EXPECT_NE(console.find("SKF> [remote " + name + "] unhandled packet cd[]"), std::string::npos) << console;
  EXPECT_NE(console.find("cmd-data> [remote " + name + "] [" + pk->CK.str() + "] pty=3 run=4"), std::string::npos)
      << console;
  std::string log = logText();
  EXPECT_NE(log.find("dropping data packet: ck has invalid sessionid '..'"), std::string::npos) << log;
  EXPECT_NE(log.find("dropping cmddone packet for a command this connection does not run (ck=" + other + ")"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("dropping data packet for a command this connection does not run (ck=" + other + ")"),
            std::string::npos)
      << log;
  EXPECT_FALSE(std::filesystem::exists(home_->path() + "/etc"));

  // The peer goes: the connection is disconnected.
  proc_->Close();
  (void)proc_->Cmd->Wait();
  testsupport::PollUntil([&] { return p_->GetStatus() != StatusConnected; });
  EXPECT_EQ(p_->GetStatus(), StatusDisconnected);
}

TEST_F(FakeAgentTest, ErrorAnswerAndOddAnswers) {
  connect(R"(pk '{"type":"resp","respid":"'$reqid'","success":false,"error":"cannot run: no pty"}'
while IFS= read -r line; do [[ $line == *'"type":"run"'* ]] && break; done
[[ $line =~ \"reqid\":\"([^\"]+)\" ]] && reqid=${BASH_REMATCH[1]}
pk '{"type":"resp","respid":"'$reqid'","success":true}'
while IFS= read -r line; do [[ $line == *'"type":"reinit"'* ]] && break; done
[[ $line =~ \"reqid\":\"([^\"]+)\" ]] && reqid=${BASH_REMATCH[1]}
pk '{"type":"resp","respid":"'$reqid'","success":true}'
while IFS= read -r line; do [[ $line == *'"type":"reinit"'* ]] && break; done
[[ $line =~ \"reqid\":\"([^\"]+)\" ]] && reqid=${BASH_REMATCH[1]}
pk '{"type":"init","respid":"'$reqid'","version":"v0.3.0"}')");
  auto [cx, cancel] = ctx::WithTimeout(ctx::Context(), 60s);
  auto run = [&, &cx = cx](bool returnState) {
    auto pk = packet::MakeRunPacket();
    pk->CK = base::MakeCommandKey(ss_.ScreenId, uuid::NewV4());
    pk->Command = "x";
    pk->ReturnState = returnState;
    auto r = RunCommand(cx, ss_.SessionId, ss_.ScreenId, {"", p_->GetRemoteId(), ""}, pk);
    // Whatever the failure, the key is left in no state.
    EXPECT_FALSE(CmdWaitLenForTests(pk->CK));
    return r;
  };
  auto r1 = run(true);
  ASSERT_FALSE(r1.ok());
  EXPECT_EQ(r1.error().message(), "cannot run: no pty");
  auto r2 = run(true);
  ASSERT_FALSE(r2.ok());
  EXPECT_EQ(r2.error().message(), "invalid response received from server for run packet: response[success]");
  EXPECT_TRUE(p_->testAndSetPendingStateCmd(ss_.ScreenId, {"", p_->GetRemoteId(), ""}, std::nullopt).first);

  auto ri = p_->ReInit(cx);
  ASSERT_FALSE(ri.ok());
  EXPECT_EQ(ri.error().message(), "invalid reinit response (not an initpacket): *packet.ResponsePacketType");
  auto before = p_->GetRemoteCopy().StateVars;
  ri = p_->ReInit(cx);
  ASSERT_FALSE(ri.ok());
  EXPECT_EQ(ri.error().message(), "invalid reinit response initpk does not contain remote state");
  EXPECT_EQ(p_->GetRemoteCopy().StateVars, before);
  EXPECT_EQ(before->at("home"), "/home/fake");
}

}  // namespace
}  // namespace remote

namespace remote {
namespace {

TEST_F(FakeAgentTest, ReturnedDiffAndFinalWithoutDone) {
  // The greeting's state is the base; the command returns a diff over it with the markers in.
  packet::ShellState base;
  base.Version = "bash v5";
  base.Cwd = "/tmp";
  const std::string baseHash = base.GetHashVal(false);
  statediff::MapDiffType md;
  md.ToAdd = {{"PINDLEVAR_X", "x|PINDLEVAR_X=\"y\""}, {PindleVarName, "x|PINDLE=\"1\""},
              {PindleVersionVarName, "x|PINDLE_VERSION=\"v0.5.1\""}};
  auto diff = std::make_shared<packet::ShellStateDiff>();
  diff->Version = "bash v5";
  diff->BaseHash = baseHash;
  diff->Cwd = "/var";
  diff->VarsDiff = md.Encode();
  const std::string wantDiffHash = stripVnVarsFromStateDiff(diff)->GetHashVal(true);
  connect(R"(pk '{"type":"cmdstart","respid":"'$reqid'","ts":1,"ck":"'$ck'"}'
pk '{"type":"cmddone","ts":5,"ck":"'$ck'","exitcode":0,"durationms":7,"finalstatediff":)" +
          diff->MarshalJSON() + R"(}'
while IFS= read -r line; do [[ $line == *'"type":"run"'* ]] && break; done
[[ $line =~ \"reqid\":\"([^\"]+)\" ]] && reqid=${BASH_REMATCH[1]}
[[ $line =~ \"ck\":\"([^\"]+)\" ]] && ck=${BASH_REMATCH[1]}
pk '{"type":"cmdstart","respid":"'$reqid'","ts":1,"ck":"'$ck'"}'
pk '{"type":"cmdfinal","ts":6,"ck":"'$ck'","error":"lost"}')");
  EXPECT_EQ(p_->GetDefaultStatePtr()->BaseHash, baseHash);
  BusWatch watch(ss_.ScreenId);
  auto [cx, cancel] = ctx::WithTimeout(ctx::Context(), 60s);
  auto pk = packet::MakeRunPacket();
  pk->CK = base::MakeCommandKey(ss_.ScreenId, uuid::NewV4());
  pk->Command = "cd /var";
  pk->ReturnState = true;
  auto r = RunCommand(cx, ss_.SessionId, ss_.ScreenId, {"", p_->GetRemoteId(), ""}, pk);
  ASSERT_TRUE(r.ok()) << r.error().message();
  ASSERT_FALSE(testfix::StoreCmdLine(*r->Cmd, 1));
  r->Release();
  auto done = watch.WaitFor<sstore::ModelUpdate>([&](const sstore::ModelUpdate& m) {
    return m.Cmd && m.Cmd->LineId == r->Cmd->LineId && m.Cmd->Status == sstore::CmdStatusDone;
  });
  ASSERT_TRUE(done);
  ASSERT_EQ(done->Sessions.size(), 1u);
  auto ri = (*done->Sessions[0]->Remotes)[0];
  EXPECT_EQ(ri->FeState->at("cwd"), "/var");
  EXPECT_EQ(ri->FeState->at("PINDLEVAR_X"), "y");
  auto cmd = sstore::GetCmdByScreenId(cx, ss_.ScreenId, r->Cmd->LineId);
  ASSERT_TRUE(cmd.ok() && *cmd);
  EXPECT_EQ((*cmd)->RtnStatePtr.BaseHash, baseHash);
  EXPECT_EQ((*cmd)->RtnStatePtr.DiffHashArr, std::vector<std::string>{wantDiffHash});
  auto full = sstore::GetFullState(cx, (*cmd)->RtnStatePtr);
  ASSERT_TRUE(full.ok()) << full.error().message();
  EXPECT_EQ((*full)->Cwd, "/var");
  auto decls = shexec::DeclMapFromState(full->get());
  EXPECT_EQ(decls->count(PindleVarName), 0u);
  EXPECT_EQ(decls->count("PINDLEVAR_X"), 1u);

  // A detached command that ends with "cmdfinal" and no "cmddone" is hung up.
  testsupport::PollUntil([&] { return !p_->IsCmdRunning(pk->CK); });
  auto pk2 = packet::MakeRunPacket();
  pk2->CK = base::MakeCommandKey(ss_.ScreenId, uuid::NewV4());
  pk2->Command = "sleep 100 &";
  pk2->Detached = true;
  auto r2 = RunCommand(cx, ss_.SessionId, ss_.ScreenId, {"", p_->GetRemoteId(), ""}, pk2);
  ASSERT_TRUE(r2.ok()) << r2.error().message();
  EXPECT_EQ(r2->Cmd->Status, sstore::CmdStatusDetached);
  EXPECT_TRUE(p_->IsCmdRunning(pk2->CK));
  ASSERT_FALSE(testfix::StoreCmdLine(*r2->Cmd, 2));
  r2->Release();
  ASSERT_TRUE(watch.WaitCmd(r2->Cmd->LineId, sstore::CmdStatusHangup));
  EXPECT_NE(logText().find("finalpk " + pk2->CK.str() + " (hangup): lost"), std::string::npos) << logText();
}

// Runs in a child process of its own (the task limit cannot be undone): a command whose output
// and end wait in the update queue is released while no thread can start the queue's drain. It
// is not left "running": once threads are free its output and done status are stored and
// published, without anything else asking. Returns the exit code: 0 when they were.
int releaseAtTheTaskLimit() {
  std::unique_ptr<testfix::TempHome> home;
  SkiffProcPtr p;
  std::unique_ptr<testfix::LocalAgent> agent;
  std::unique_ptr<BusWatch> watch;
  // What the fixtures' tear-down does, on every way out (the child ends with _Exit).
  struct TearDown {
    std::function<void()> fn;
    ~TearDown() { fn(); }
  } tearDown{[&] {
    agent.reset();
    GlobalStore().Tasks.Join();
    watch.reset();
    testfix::TearDownLocalAgent(home, agent);
  }};
  auto ss = testfix::SetUpAgentSession(home, p, agent, "s");
  if (!ss.ok()) return 10;
  watch = std::make_unique<BusWatch>(ss->ScreenId);
  auto pk = testfix::PtyRunPacket(ss->ScreenId, "echo held-out; exit 4", 5000, false);
  auto [cx, cancel] = ctx::WithTimeout(ctx::Context(), 60s);
  auto r = RunCommand(cx, ss->SessionId, ss->ScreenId, {"", p->GetRemoteId(), ""}, pk);
  if (!r.ok()) return 11;
  const std::string lineId = r->Cmd->LineId;
  if (testfix::StoreCmdLine(*r->Cmd, 1)) return 12;
  // The output and the end are held.
  if (!testsupport::PollUntil([&] { return CmdWaitLenForTests(pk->CK).value_or(0) >= 2; })) return 13;

  if (!testsupport::LimitThreads(3, home->path()).empty()) return 14;
  ctx::TaskGroup holders;
  if (!testsupport::FillThreads(holders)) return 15;
  r->Release();
  // Nothing ran on the releasing thread, and nothing could run elsewhere.
  auto cmd = sstore::GetCmdByScreenId(cx, ss->ScreenId, lineId);
  if (!cmd.ok() || !*cmd || (*cmd)->Status != sstore::CmdStatusRunning) return 16;
  if (!heldKey(pk->CK)) return 17;

  holders.Stop();
  holders.Join();
  auto done = watch->WaitCmd(lineId, sstore::CmdStatusDone, 60s);
  if (!done || done->ExitCode != 4) return 18;
  cmd = sstore::GetCmdByScreenId(cx, ss->ScreenId, lineId);
  if (!cmd.ok() || !*cmd || (*cmd)->Status != sstore::CmdStatusDone || (*cmd)->ExitCode != 4) return 19;
  if (!watch->WaitPtyText(lineId, "held-out", 60s)) return 20;
  auto file = sstore::ReadFullPtyOutFile(cx, ss->ScreenId, lineId);
  if (!file.ok() || file->Data != "held-out\r\n") return 21;
  if (!testsupport::PollUntil([&] { return !heldKey(pk->CK) && p->GetNumRunningCommands() == 0; })) return 22;
  return 0;
}

TEST(UpdateQueue, ReleaseWhileNoThreadCanStartStillEndsTheCommand) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::_Exit(releaseAtTheTaskLimit()), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace remote
