/*
 * Runs the command functions against a test database and checks their results both through the
 * returned objects and through plain SQL on the cmd and screenupdate tables. The web-share cases
 * first switch the screen to sharemode 'web', then clear the queue, make one call and compare what
 * was queued.
 */
#include "tarnsrv/pkg/sstore/cmds.h"

#include <gtest/gtest.h>

#include "tarnsrv/pkg/sstore/workspacetest.h"

namespace {

// Adds short helpers to the screen fixture, which supplies the context c_, the session sess_ and
// the screen scr_.
class CmdsTest : public sstore_test::ScreenTest {
 protected:
  // Builds the key from scr_, so it fits only lines that were added to that screen.
  base::CommandKey CK(const sstore::LinePtr& l) { return base::MakeCommandKey(scr_, l->LineId); }
  std::string Status(const sstore::LinePtr& l) { return Scalar("SELECT status FROM cmd WHERE lineid = ?", l->LineId); }
  // The inner query sorts by updateid before group_concat joins the types with commas, so the
  // string shows the order of insertion.
  std::string Queue() {
    return Scalar("SELECT group_concat(updatetype) FROM (SELECT updatetype FROM screenupdate ORDER BY updateid)");
  }
};

TEST_F(CmdsTest, DoneInfo) {
  auto l = AddCmd(scr_);
  packet::CmdDonePacketType done;
  done.Ts = 1700000000123;
  done.ExitCode = 2;
  done.DurationMs = 1500;
  auto u = sstore::UpdateCmdDoneInfo(c_, CK(l), &done, "done");
  ASSERT_TRUE(u.ok()) << u.error().message();
  ASSERT_TRUE((*u)->Cmd);
  const auto& cmd = *(*u)->Cmd;
  EXPECT_EQ(cmd.Status, "done");
  EXPECT_EQ(cmd.DoneTs, 1700000000123);
  EXPECT_EQ(cmd.ExitCode, 2);
  EXPECT_EQ(cmd.DurationMs, 1500);
  // Only the command travels.
  EXPECT_EQ(sstore::ToJson(**u), "{\"cmd\":" + sstore::ToJson(cmd) + ",\"interactive\":false}");

  // Each row gives a key, a packet and the exact message. The last two keys are not empty, so they
  // get past the key check and fail only when no row is read back.
  struct Case {
    base::CommandKey ck;
    const packet::CmdDonePacketType* pk;
    std::string want;
  } cases[] = {
      {CK(l), nullptr, "invalid cmddone packet"},
      {base::CommandKey(), &done, "cannot update cmddoneinfo, empty ck"},
      {base::CommandKey(scr_ + "/nope"), &done, "cmd data not found for ck[" + scr_ + "/nope]"},
      {base::CommandKey("noslash"), &done, "cmd data not found for ck[noslash]"},
  };
  for (const auto& tc : cases) {
    auto r = sstore::UpdateCmdDoneInfo(c_, tc.ck, tc.pk, "done");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), tc.want);
  }

  // A shared screen queues exit code, duration and status, in that order.
  Exec("UPDATE screen SET sharemode = 'web'");
  auto l2 = AddCmd(scr_);
  // Clears whatever is queued so far, so that the comparison below sees only the updates of the
  // one call.
  Exec("DELETE FROM screenupdate");
  ASSERT_TRUE(sstore::UpdateCmdDoneInfo(c_, CK(l2), &done, "error").ok());
  EXPECT_EQ(Queue(), "cmd:exitcode,cmd:durationms,cmd:status");
}

TEST_F(CmdsTest, ReturnedStateErrorPacketsAndTermOpts) {
  auto l = AddCmd(scr_);
  // An errs::Error is true when it holds a failure, so ASSERT_FALSE here means the call succeeded.
  ASSERT_FALSE(sstore::UpdateCmdRtnState(c_, CK(l), sstore::ShellStatePtr{"base1", std::nullopt}));
  EXPECT_EQ(Scalar("SELECT rtnbasehash || rtndiffhasharr FROM cmd WHERE lineid = ?", l->LineId), "base1[]");
  ASSERT_FALSE(sstore::UpdateCmdRtnState(c_, CK(l), sstore::ShellStatePtr{"b2", std::vector<std::string>{"d1", "d2"}}));
  auto cmd = *sstore::GetCmdByScreenId(c_, scr_, l->LineId);
  EXPECT_EQ(cmd->RtnStatePtr, (sstore::ShellStatePtr{"b2", std::vector<std::string>{"d1", "d2"}}));
  // Reading the command gives just the pointer to the state; the state itself is not loaded with
  // it.
  EXPECT_FALSE(cmd->RtnState);
  errs::Error e = sstore::UpdateCmdRtnState(c_, base::CommandKey(), {});
  ASSERT_TRUE(e);
  EXPECT_EQ(e.message(), "cannot update cmdrtnstate, empty ck");

  // The quotes and angle brackets in the first message show that JSON escaping survives the trip
  // into the column and back.
  for (const char* msg : {"first \"quoted\" <error>", "second"}) {
    packet::CmdErrorPacketType pk;
    pk.CK = CK(l);
    pk.Error = msg;
    ASSERT_FALSE(sstore::AppendCmdErrorPk(c_, &pk));
  }
  cmd = *sstore::GetCmdByScreenId(c_, scr_, l->LineId);
  ASSERT_EQ(cmd->RunOut.size(), 2u);
  auto first = std::dynamic_pointer_cast<packet::CmdErrorPacketType>(cmd->RunOut[0]);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->Error, "first \"quoted\" <error>");
  EXPECT_EQ(first->CK, CK(l));
  // The path '$[1].error' finds a value only if the packet was stored as a JSON object and
  // appended second, not as quoted text.
  EXPECT_EQ(Scalar("SELECT json_extract(runout, '$[1].error') FROM cmd WHERE lineid = ?", l->LineId), "second");
  packet::CmdErrorPacketType noCk;
  // Covers both halves of the guard: no packet at all, and a packet whose key was never set.
  for (const packet::CmdErrorPacketType* pk : std::vector<const packet::CmdErrorPacketType*>{nullptr, &noCk}) {
    e = sstore::AppendCmdErrorPk(c_, pk);
    ASSERT_TRUE(e);
    EXPECT_EQ(e.message(), "invalid cmderror packet (no ck)");
  }
  packet::CmdErrorPacketType other;
  other.CK = base::CommandKey(scr_ + "/nope");
  // A well-formed key without a row is accepted: the UPDATE matches nothing and no error comes
  // back.
  EXPECT_FALSE(sstore::AppendCmdErrorPk(c_, &other));

  ASSERT_FALSE(sstore::UpdateCmdTermOpts(c_, scr_, l->LineId, sstore::TermOpts{50, 120, true, 0}));
  cmd = *sstore::GetCmdByScreenId(c_, scr_, l->LineId);
  EXPECT_EQ(cmd->TermOpts, (sstore::TermOpts{50, 120, true, 0}));
  // These are the options the command was created with; the update writes a different column and
  // must leave them alone.
  EXPECT_EQ(cmd->OrigTermOpts, (sstore::TermOpts{24, 80, false, 4096}));
}

TEST_F(CmdsTest, HangupAllLeavesEndedAndDetachedCommands) {
  std::map<std::string, std::string> want;
  // Pairs of the status before and the one expected after. Only the two "running" rows change,
  // which is also why the list below has two entries.
  for (auto [status, after] : {std::pair{"running", "hangup"}, {"running", "hangup"}, {"detached", "detached"},
                               {"done", "done"}, {"error", "error"}, {"hangup", "hangup"}}) {
    want[AddCmd(scr_, status)->LineId] = after;
  }
  auto running = sstore::GetRunningScreenCmds(c_, scr_);
  ASSERT_TRUE(running.ok());
  EXPECT_EQ(running->size(), 2u);
  ASSERT_FALSE(sstore::HangupAllRunningCmds(c_));
  for (const auto& [lineId, status] : want) {
    EXPECT_EQ(Scalar("SELECT status FROM cmd WHERE lineid = ?", lineId), status);
  }
  EXPECT_TRUE(sstore::GetRunningScreenCmds(c_, scr_)->empty());
}

TEST_F(CmdsTest, HangupByRemoteReturnsEachScreenOnce) {
  auto l1 = AddCmd(scr_, "running", "r1"), l2 = AddCmd(scr_, "running", "r1");
  auto otherRemote = AddCmd(scr_, "running", "r2");
  std::string scr2 = NewScreen(sess_);
  auto l3 = AddCmd(scr2, "running", "r1");
  // Puts the focus of scr_ on l1. Neither l2 nor l3 is the selected line of a screen focused on
  // its command, so hanging them up should return no screen.
  ASSERT_TRUE(sstore::UpdateScreen(c_, scr_, {{"focustype", std::string("cmd")}, {"selectedline", l1->LineNum}}).ok());
  auto screens = sstore::HangupRunningCmdsByRemoteId(c_, "r1");
  ASSERT_TRUE(screens.ok()) << screens.error().message();
  // Three commands are hung up on two screens, yet one screen comes back: the one whose focus was
  // on l1.
  ASSERT_EQ(screens->size(), 1u);
  EXPECT_EQ((*screens)[0]->ScreenId, scr_);
  EXPECT_EQ((*screens)[0]->FocusType, "input");
  for (const auto& l : {l1, l2}) EXPECT_EQ(Status(l), "hangup");
  EXPECT_EQ(Scalar("SELECT status FROM cmd WHERE lineid = ?", l3->LineId), "hangup");
  EXPECT_EQ(Status(otherRemote), "running");
  // The first call left no running command for r1, so a repeat finds no rows and returns an empty
  // list, not an error.
  auto none = sstore::HangupRunningCmdsByRemoteId(c_, "r1");
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
}

TEST_F(CmdsTest, HangupOneCommand) {
  // Starts from an ended command on purpose: HangupCmd overwrites its status all the same and
  // takes the focus back to the input.
  auto done = AddCmd(scr_, "done");
  ASSERT_TRUE(sstore::UpdateScreen(c_, scr_, {{"focustype", std::string("cmd")}, {"selectedline", done->LineNum}}).ok());
  auto s = sstore::HangupCmd(c_, CK(done));
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(Status(done), "hangup");
  ASSERT_TRUE(*s);
  EXPECT_EQ((*s)->FocusType, "input");
  // Keys that lead to no command are no failure; each gives an ok result with a null screen.
  for (const char* key : {"", "noslash", "/"}) {
    auto r = sstore::HangupCmd(c_, base::CommandKey(key));
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, nullptr);
  }
  Exec("UPDATE screen SET sharemode = 'web'");
  Exec("DELETE FROM screenupdate");
  // The command is hung up already, but the call still queues a status update, because queueing
  // does not depend on whether the value changed.
  ASSERT_TRUE(sstore::HangupCmd(c_, CK(done)).ok());
  EXPECT_EQ(Queue(), "cmd:status");
}

}  // namespace
