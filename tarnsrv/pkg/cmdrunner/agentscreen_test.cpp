// Screen and line commands acting on commands that really run on the local agent: purging a
// running command ends it and frees the screen; resetting a screen drops its remote state.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <functional>
#include <thread>

#include "tarnsrv/pkg/cmdrunner/screencmds.h"
#include "tarnsrv/pkg/dbutil/dbutil.h"
#include "tarnsrv/pkg/sstore/cmds.h"
#include "tarnsrv/pkg/sstore/fileops.h"
#include "tarnsrv/pkg/sstore/lines.h"
#include "tarnsrv/pkg/sstore/screens.h"
#include "tarnsrv/pkg/vnbase/vnbase.h"
#include "tests/fixtures/agenttest.h"
#include "tests/support/poll.h"
#include "tests/support/procs.h"

namespace cmdrunner {
namespace {

using namespace std::chrono_literals;

// Polls a condition the agent's packets settle, with a limit generous for a loaded machine.
bool waitUntil(const std::function<bool()>& cond) { return testsupport::PollUntil(cond); }

class AgentScreenTest : public testfix::LocalAgentTest {
 protected:
  FeCommandPacketType packet(const std::string& screenId, const std::string& metaCmd, const std::string& subCmd,
                             std::vector<std::string> args, std::map<std::string, std::string> kwargs = {}) {
    auto pk = Packet(subCmd.empty() ? metaCmd : metaCmd + ":" + subCmd, std::move(args), std::move(kwargs));
    pk.Interactive = true;
    pk.UIContext->ScreenId = screenId;
    // the screen's own session, which need not be the fixture's
    if (auto scr = sstore::GetScreenById(c_, screenId); scr.ok() && *scr) pk.UIContext->SessionId = (*scr)->SessionId;
    return pk;
  }
  CmdResult typed(const std::string& screenId, const std::string& line) {
    auto pk = packet(screenId, "eval", "", {line});
    pk.RawStr = line;
    return HandleCommand(c_, pk);
  }
  std::vector<sstore::LinePtr> lines(const std::string& screenId) {
    auto r = sstore::GetScreenLinesById(c_, screenId);
    if (!r.ok() || !*r || !(*r)->Lines) return {};
    return *(*r)->Lines;
  }
  std::shared_ptr<sstore::CmdType> cmdOf(const std::string& screenId, const std::string& lineId) {
    auto r = sstore::GetCmdByScreenId(c_, screenId, lineId);
    EXPECT_TRUE(r.ok()) << r.error().message();
    return r.ok() ? *r : nullptr;
  }
  int64_t count(const std::string& sql, const std::string& arg) {
    auto [v, err] = dbutil::WithTxRtn(c_, [&](txgate::TxGate* tx) { return std::pair(tx->GetInt64(sql, arg), errs::Error()); });
    EXPECT_FALSE(err) << err.message();
    return v;
  }
  std::string text(const std::string& sql, const std::string& arg) {
    auto [v, err] = dbutil::WithTxRtn(c_, [&](txgate::TxGate* tx) { return std::pair(tx->GetString(sql, arg), errs::Error()); });
    EXPECT_FALSE(err) << err.message();
    return v;
  }
  // Types a line on the screen that must start a command; its line id.
  std::string start(const std::string& screenId, const std::string& line) {
    size_t before = lines(screenId).size();
    CmdResult r = typed(screenId, line);
    EXPECT_FALSE(r.Err) << line << ": " << r.Err.message();
    auto ls = lines(screenId);
    EXPECT_EQ(ls.size(), before + 1) << line;
    return ls.size() == before + 1 ? ls.back()->LineId : "";
  }
  // Starts a command and waits for it to finish; its output.
  std::string runToEnd(const std::string& screenId, const std::string& line) {
    std::string lineId = start(screenId, line);
    if (lineId.empty()) return "";
    auto ck = base::MakeCommandKey(screenId, lineId);
    EXPECT_TRUE(waitUntil([&] {
      auto cmd = cmdOf(screenId, lineId);
      return cmd && cmd->Status == sstore::CmdStatusDone && !p_->IsCmdRunning(ck);
    })) << line;
    auto file = sstore::ReadFullPtyOutFile(c_, screenId, lineId);
    EXPECT_TRUE(file.ok());
    return file.ok() ? file->Data : "";
  }
  std::string outFile(const std::string& screenId, const std::string& lineId) {
    auto p = vnbase::PtyOutFile(screenId, lineId);
    return p.ok() ? *p : "";
  }
};

TEST_F(AgentScreenTest, PurgingRunningCommandEndsItAndFreesScreen) {
  // A stateful command holds the remote's stateful lock while it runs; purging it must end it,
  // leave no process of it, and let the next stateful command start. Its bash catches the
  // hang-up to run its exit trap, and `trap '' HUP` stands in for a hang-up the program loses
  // while bash starts it: one hang-up alone must not be relied on.
  struct Purge {
    std::string name;
    std::function<CmdResult(const std::string& screenId, const std::string& lineId)> purge;
    bool purgesScreen;
    bool ownSession = false;  // the command runs in a session of its own (which goes)
  };
  const std::vector<Purge> purges = {
      {"line:purge",
       [&](const std::string& scr, const std::string&) { return HandleCommand(c_, packet(scr, "line", "purge", {"1"})); },
       false},
      {"clear purge=1",
       [&](const std::string& scr, const std::string&) {
         return HandleCommand(c_, packet(scr, "clear", "", {}, {{"purge", "1"}}));
       },
       false},
      {"screen:purge",
       [&](const std::string& scr, const std::string&) { return HandleCommand(c_, packet(scr, "screen", "purge", {})); },
       true},
      {"history:purge",
       [&](const std::string& scr, const std::string& lineId) {
         std::string historyId = text("SELECT historyid FROM history WHERE lineid = ?", lineId);
         EXPECT_FALSE(historyId.empty());
         return HandleCommand(c_, packet(scr, "history", "purge", {historyId}));
       },
       false},
      {"session:purge",
       [&](const std::string& scr, const std::string&) {
         std::string session = text("SELECT sessionid FROM screen WHERE screenid = ?", scr);
         return HandleCommand(c_, packet(scr, "session", "purge", {session}));
       },
       true, true},
  };
  const std::vector<std::string> commands = {"cd /tmp; echo started; sleep 600",
                                             "cd /tmp; trap '' HUP; echo started; sleep 600"};
  for (const auto& tc : purges) {
    for (const auto& command : commands) {
      SCOPED_TRACE(tc.name + ": " + command);
      // Each case gets a fresh screen; the session keeps another one so its screen can be purged.
      std::string scr;
      if (tc.ownSession) {
        auto ss = testfix::MakeSessionScreen("p");
        ASSERT_TRUE(ss.ok()) << ss.error().message();
        scr = ss->ScreenId;
      } else {
        auto u = sstore::InsertScreen(c_, ss_.SessionId, "", sstore::ScreenCreateOpts{}, true);
        ASSERT_TRUE(u.ok()) << u.error().message();
        scr = (*u)->Screens[0]->ScreenId;
      }

      std::string lineId = start(scr, command);
      ASSERT_FALSE(lineId.empty());
      auto ck = base::MakeCommandKey(scr, lineId);
      auto cmd = cmdOf(scr, lineId);
      ASSERT_TRUE(cmd);
      EXPECT_TRUE(cmd->RtnState);
      const int pgid = static_cast<int>(cmd->CmdPid);  // bash leads the command's process group
      ASSERT_GT(pgid, 0);
      std::string file = outFile(scr, lineId);
      ASSERT_TRUE(waitUntil([&] {
        auto d = sstore::ReadFullPtyOutFile(c_, scr, lineId);
        return d.ok() && d->Data.find("started") != std::string::npos;
      }));
      ASSERT_TRUE(p_->IsCmdRunning(ck));

      CmdResult r = tc.purge(scr, lineId);
      ASSERT_FALSE(r.Err) << r.Err.message();
      // The agent ends the command and all of its group, whatever ignores the hang-up.
      EXPECT_TRUE(testsupport::PollUntil([&] { return !p_->IsCmdRunning(ck); }, 60s));
      EXPECT_TRUE(testsupport::PollUntil([&] { return testsupport::GroupMembers(pgid).empty(); }, 60s))
          << "left: " << ::testing::PrintToString(testsupport::GroupMembers(pgid));
      if (!testsupport::GroupMembers(pgid).empty()) ::kill(-pgid, SIGKILL);
      sstore::WaitStoreTasks();
      EXPECT_EQ(count("SELECT count(*) FROM line WHERE lineid = ?", lineId), 0);
      EXPECT_EQ(count("SELECT count(*) FROM cmd WHERE lineid = ?", lineId), 0);
      EXPECT_FALSE(std::filesystem::exists(file)) << file;

      // The screen (or, when it went, the session's other screen) takes the next stateful command.
      std::string next = tc.purgesScreen ? ss_.ScreenId : scr;
      EXPECT_EQ(runToEnd(next, "cd /; echo after"), "after\r\n");
      // What the agent sent for the ended command after the purge brought nothing back.
      sstore::WaitStoreTasks();
      EXPECT_EQ(count("SELECT count(*) FROM cmd WHERE lineid = ?", lineId), 0);
      EXPECT_FALSE(std::filesystem::exists(file)) << file;
    }
  }
}

TEST_F(AgentScreenTest, ResetDropsScreenStateAndAddsLine) {
  EXPECT_EQ(runToEnd(ss_.ScreenId, "cd /tmp"), "");
  const std::string riSql = "SELECT count(*) FROM remote_instance WHERE screenid = ?";
  int64_t instances = count(riSql, ss_.ScreenId);
  ASSERT_GE(instances, 1);

  auto before = sstore::GetScreenById(c_, ss_.ScreenId);
  ASSERT_TRUE(before.ok() && *before);
  const std::string focusBefore = (*before)->FocusType;

  auto pk = packet(ss_.ScreenId, "screen", "reset", {});
  pk.RawStr = "/screen:reset";
  CmdResult r = HandleCommand(c_, pk);
  ASSERT_FALSE(r.Err) << r.Err.message();
  auto upd = std::dynamic_pointer_cast<sstore::ModelUpdate>(r.Update);
  ASSERT_TRUE(upd);
  EXPECT_TRUE(upd->Interactive);
  ASSERT_TRUE(upd->Line && upd->Cmd);
  EXPECT_EQ(upd->Line->LineNum, 2);
  EXPECT_EQ(upd->Cmd->Status, "done");
  EXPECT_EQ(upd->Cmd->CmdStr, "/screen:reset");
  EXPECT_EQ(upd->Cmd->Remote.RemoteId, p_->GetRemoteId());
  ASSERT_EQ(upd->Screens.size(), 1u);
  EXPECT_EQ(upd->Screens[0]->SelectedLine, 2);
  // The new line is selected without taking the focus.
  EXPECT_EQ(upd->Screens[0]->FocusType, focusBefore);
  ASSERT_EQ(upd->Sessions.size(), 1u);
  EXPECT_EQ(upd->Sessions[0]->SessionId, ss_.SessionId);
  ASSERT_TRUE(upd->Sessions[0]->Remotes);
  EXPECT_EQ(static_cast<int64_t>(upd->Sessions[0]->Remotes->size()), instances);
  for (const auto& m : *upd->Sessions[0]->Remotes) {
    EXPECT_TRUE(m->Remove);
    EXPECT_EQ(m->ScreenId, ss_.ScreenId);
  }
  EXPECT_EQ(count(riSql, ss_.ScreenId), 0);
  auto file = sstore::ReadFullPtyOutFile(c_, ss_.ScreenId, upd->Line->LineId);
  ASSERT_TRUE(file.ok());
  EXPECT_EQ(file->Data, "reset screen state (all remote state reset)");
  EXPECT_EQ(count("SELECT count(*) FROM screen WHERE screenid = ? AND curremoteid = '" + p_->GetRemoteId() + "'",
                  ss_.ScreenId),
            1);

  // The screen starts again from the remote's own state: the next command runs in the home folder.
  std::string home = runToEnd(ss_.ScreenId, "pwd");
  EXPECT_NE(home, "/tmp\r\n");

  // A screen that is gone cannot be reset.
  auto gone = packet(vnbase::GenTarnUUID(), "screen", "reset", {});
  r = HandleCommand(c_, gone);
  ASSERT_TRUE(r.Err);
  EXPECT_TRUE(r.Err.message().starts_with("error resetting screen: ")) << r.Err.message();
}

}  // namespace
}  // namespace cmdrunner
