// Shell commands typed on a screen, run through the real agent on the local remote with a real
// store in a temporary home; and the pure pieces (return-state decision, terminal sizing).
#include "tarnsrv/pkg/cmdrunner/runcmd.h"

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <condition_variable>
#include <filesystem>
#include <thread>

#include "platform/b64/b64.h"
#include "platform/uuid/uuid.h"
#include "tarnsrv/pkg/dbutil/dbutil.h"
#include "tarnsrv/pkg/sstore/cmds.h"
#include "tarnsrv/pkg/sstore/fileops.h"
#include "tarnsrv/pkg/sstore/history.h"
#include "tarnsrv/pkg/sstore/lines.h"
#include "tarnsrv/pkg/sstore/sessions.h"
#include "tarnsrv/pkg/sstore/updatebus.h"
#include "tarnsrv/pkg/cmdrunner/familytest.h"
#include "tarnsrv/pkg/vnbase/vnbase.h"
#include "tests/fixtures/agenttest.h"
#include "tests/support/logcapture.h"
#include "tests/support/poll.h"
#include "tests/support/procs.h"

namespace cmdrunner {
namespace {

using namespace std::chrono_literals;

// The pure decision, with no agent or store. Many false rows do change state in some shell sense,
// but the change sits inside a compound command, a function body or a quoted word, and they pin
// down that only plain top-level statements count.
TEST(IsReturnStateCommandTest, Table) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"cd /tmp", true},
      {"x=1", true},
      {"export A=1", true},
      {"declare -x B=2", true},
      {". ./env.sh", true},
      {"source ./env.sh", true},
      {"git checkout main", true},
      {"git switch dev", true},
      {"nvm use 18", true},
      {"cd /tmp; ls", true},
      {"ls\ncd /tmp", true},
      {"ls", false},
      {"x=1 ls", false},
      {"cd /tmp && ls", false},
      {"(cd /tmp)", false},
      {"{ cd /tmp; }", false},
      {"\"cd\" /tmp", false},
      {"'cd' /tmp", false},
      {"$CD /tmp", false},
      {"git status", false},
      {"git \"checkout\" main", false},
      {"cd /tmp |", false},  // does not parse
      {"if true; then cd /tmp; fi", false},
      {"f() { cd /tmp; }", false},
      {"", false},
  };
  // The text is printed with a mismatch, since the loop's line number would not tell which row
  // failed.
  for (const auto& [text, want] : cases) EXPECT_EQ(IsReturnStateCommand(text), want) << text;
}

TEST(TermOptsTest, FromWindowAndPterm) {
  packet::WinSize win;
  win.Rows = 40;
  win.Cols = 120;
  struct Case {
    std::string pterm;
    const packet::WinSize* win;
    int64_t rows, cols;
  };
  // Both sides are zero, so it must act exactly like having no window.
  packet::WinSize zero;
  // The window of 40x120 differs from the default 24x80, so each row shows where its numbers came
  // from. "1x5000" and "0x0" reach the limits on either end, and the overlong digits must give the
  // default, not the window.
  const std::vector<Case> cases = {
      {"MxM", &win, 40, 120},  {"30x100", &win, 30, 100}, {"1x5000", &win, 2, 1024},
      {"Mx", &win, 40, 120},   {"50!xM!", &win, 50, 120}, {" 30x100 ", &win, 30, 100},
      {"MxM", nullptr, 24, 80}, {"MxM", &zero, 24, 80},   {"0x0", &win, 2, 10},
      {"99999999999999999999999x99999999999999999999", &win, 24, 80},
  };
  for (const auto& tc : cases) {
    auto t = GetUITermOpts(tc.win, tc.pterm);
    // Stops before the result is read, as a failed one holds no options.
    ASSERT_TRUE(t.ok()) << tc.pterm << ": " << t.error().message();
    EXPECT_EQ(t->Rows, tc.rows) << tc.pterm;
    EXPECT_EQ(t->Cols, tc.cols) << tc.pterm;
    EXPECT_EQ(t->Term, "xterm-256color");
    EXPECT_EQ(t->MaxPtySize, 1048576);
  }
  // The flexible flags do not appear in what GetUITermOpts returns, so they are checked on the
  // parsed value.
  auto p = parseSingleTermStr("50!xM");
  ASSERT_TRUE(p.ok());
  EXPECT_FALSE(p->RowsFlex);
  EXPECT_TRUE(p->ColsFlex);
  EXPECT_EQ(p->Cols, "M");

  // The upper-case "X" is no separator. "Mx1x2" fails in its second part because the split is at
  // the first "x", and "M!!xM" because only one "!" is taken off.
  const std::vector<std::pair<std::string, std::string>> bad = {
      {"40", "invalid PTERM, must include 'x' to separate width and height (e.g. WxH)"},
      {"40X20", "invalid PTERM, must include 'x' to separate width and height (e.g. WxH)"},
      {"axM", "invalid PTERM rows: must be 'M' or [number]"},
      {"Mx-3", "invalid PTERM cols: must be 'M' or [number]"},
      {"Mx1x2", "invalid PTERM cols: must be 'M' or [number]"},
      {"M!!xM", "invalid PTERM rows: must be 'M' or [number]"},
  };
  for (const auto& [pterm, msg] : bad) EXPECT_EQ(GetUITermOpts(&win, pterm).error().message(), msg) << pterm;
}

TEST(TermOptsTest, Format) {
  // 1048576 is 1024 times 1024, hence "1M". The other rows show that zero columns hide everything
  // else and that a zero buffer limit is left out.
  EXPECT_EQ(formatTermOpts(sstore::TermOpts{24, 80, true, 1048576}), "24x80 flexrows maxbuf=1M");
  EXPECT_EQ(formatTermOpts(sstore::TermOpts{24, 0, true, 1048576}), "???");
  EXPECT_EQ(formatTermOpts(sstore::TermOpts{30, 100, false, 0}), "30x100");
}

// Index of the first update that mentions lineId (its line, a command or output); -1 if none.
int firstIndexFor(const testfix::BusRecorder::Updates& ups, const std::string& lineId) {
  for (size_t i = 0; i < ups.size(); i++) {
    if (auto m = std::dynamic_pointer_cast<sstore::ModelUpdate>(ups[i])) {
      // A model update may lack a line or a command, so each pointer is tested before its id is
      // compared.
      if ((m->Line && m->Line->LineId == lineId) || (m->Cmd && m->Cmd->LineId == lineId)) return static_cast<int>(i);
    }
    if (auto p = std::dynamic_pointer_cast<sstore::PtyDataUpdate>(ups[i]); p && p->LineId == lineId) {
      return static_cast<int>(i);
    }
  }
  // Callers must check for -1 before using the result as an index.
  return -1;
}

// The line id of the first output that contains text; waits for it.
std::string waitPtyContaining(testfix::BusRecorder& watch, const std::string& text) {
  // Filled in by the predicate. It stays empty if the wait ends without a match, which is how the
  // caller sees the failure.
  std::string lineId;
  watch.WaitUntil([&](const testfix::BusRecorder::Updates& ups) {
    // One command's output may arrive in several updates. The pieces are joined by line before the
    // search, so text split between two of them is still found. The map starts empty at each
    // check, so nothing is added twice.
    std::map<std::string, std::string> byLine;
    for (const auto& u : ups) {
      auto p = std::dynamic_pointer_cast<sstore::PtyDataUpdate>(u);
      if (!p) continue;
      auto d = b64::Decode(p->PtyData64);
      if (d.ok()) byLine[p->LineId] += *d;
    }
    for (const auto& [id, data] : byLine) {
      if (data.find(text) != std::string::npos) {
        lineId = id;
        return true;
      }
    }
    return false;
  });
  return lineId;
}

// The tests go through HandleCommand as a typed line does. typed() builds the packet and
// runTyped() carries a command through to its end; tests that expect an error or a meta command
// use typed() alone.
class RunCommandTest : public testfix::WatchedAgentTest {
 protected:
  // The line is both the argument of "eval" and the raw text. The window is 40x120, which cannot
  // be confused with the default 24x80.
  FeCommandPacketType typed(const std::string& line, std::map<std::string, std::string> kwargs = {}) {
    auto pk = Packet("eval", {line}, std::move(kwargs));
    pk.RawStr = line;
    pk.Interactive = true;
    pk.UIContext->WinSize = std::make_shared<packet::WinSize>();
    pk.UIContext->WinSize->Rows = 40;
    pk.UIContext->WinSize->Cols = 120;
    return pk;
  }

  std::vector<sstore::LinePtr> lines() {
    auto r = sstore::GetScreenLinesById(c_, ss_.ScreenId);
    // A gtest ASSERT cannot be used in a function that returns a value, so a failure is recorded
    // here and the guard below keeps a missing result from being read.
    EXPECT_TRUE(r.ok() && *r);
    if (!r.ok() || !*r || !(*r)->Lines) return {};
    return *(*r)->Lines;
  }
  // Gives null after a failure, so a test must check the pointer before using it.
  std::shared_ptr<sstore::CmdType> cmdOf(const std::string& lineId) {
    auto r = sstore::GetCmdByScreenId(c_, ss_.ScreenId, lineId);
    EXPECT_TRUE(r.ok()) << r.error().message();
    return r.ok() ? *r : nullptr;
  }
  sstore::HistoryItemList history() { return cmdrunner_test::History(c_); }

  // Types a line that must start a command; waits for it to end and for the screen to be free;
  // gives its output.
  std::string runTyped(const std::string& line, std::shared_ptr<sstore::CmdType>* cmdOut = nullptr,
                       std::map<std::string, std::string> kwargs = {}) {
    // Counted first, so that exactly one more line proves this command made it and the last line
    // can be taken as its own.
    size_t before = lines().size();
    CmdResult r = HandleCommand(c_, typed(line, std::move(kwargs)));
    EXPECT_FALSE(r.Err) << line << ": " << r.Err.message();
    // The run handler sends its update over the bus, so a started command answers with no update.
    EXPECT_FALSE(r.Update) << line;
    auto ls = lines();
    EXPECT_EQ(ls.size(), before + 1) << line;
    // Without this return, the last line could belong to an earlier command, and the waits below
    // would watch the wrong one.
    if (ls.size() != before + 1) return "";
    const std::string lineId = ls.back()->LineId;
    EXPECT_TRUE(watch_->WaitCmd(lineId, sstore::CmdStatusDone)) << line;
    auto ck = base::MakeCommandKey(ss_.ScreenId, lineId);
    // The done status can be seen before the remote has dropped the command. Waiting for both
    // keeps the next typed command from meeting this one.
    testsupport::PollUntil([&] { return !p_->IsCmdRunning(ck); });
    // Read from the store after the end, so the exit code and status are the final ones.
    if (cmdOut) *cmdOut = cmdOf(lineId);
    auto file = sstore::ReadFullPtyOutFile(c_, ss_.ScreenId, lineId);
    EXPECT_TRUE(file.ok());
    return file.ok() ? file->Data : "";
  }
};

TEST_F(RunCommandTest, TypedCommandMakesLineAndOutput) {
  std::shared_ptr<sstore::CmdType> cmd;
  std::string out = runTyped("echo hi", &cmd, {});
  // The command runs on a pty, whose line discipline turns the newline into "\r\n".
  EXPECT_EQ(out, "hi\r\n");
  ASSERT_TRUE(cmd);
  EXPECT_EQ(cmd->CmdStr, "echo hi");
  EXPECT_EQ(cmd->RawCmdStr, "echo hi");
  // No "wterm" was given, so the size is that of the window in the packet.
  EXPECT_EQ(cmd->TermOpts.Rows, 40);
  EXPECT_EQ(cmd->TermOpts.Cols, 120);
  EXPECT_FALSE(cmd->RtnState);
  EXPECT_EQ(cmd->Remote.RemoteId, p_->GetRemoteId());
  EXPECT_EQ(cmd->ExitCode, 0);

  auto ls = lines();
  ASSERT_EQ(ls.size(), 1u);
  EXPECT_EQ(ls[0]->LineType, "cmd");
  EXPECT_EQ(ls[0]->LineNum, 1);
  // The line reached the bus before anything of its command's output or end.
  auto all = watch_->All();
  int first = firstIndexFor(all, ls[0]->LineId);
  ASSERT_GE(first, 0);
  // If output or a status had come first, the update at this index would not be a model update
  // with a line, and the check below would fail.
  auto upd = std::dynamic_pointer_cast<sstore::ModelUpdate>(all.at(first));
  ASSERT_TRUE(upd && upd->Line);
  EXPECT_EQ(upd->Line->LineId, ls[0]->LineId);
  EXPECT_TRUE(upd->Interactive == false);  // the evaluated packet is not interactive
  // One update carries both the line and the screen that already selects it.
  ASSERT_EQ(upd->Screens.size(), 1u);
  EXPECT_EQ(upd->Screens[0]->SelectedLine, 1);
  EXPECT_EQ(upd->Screens[0]->FocusType, "cmd");

  auto items = history();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0]->CmdStr, "echo hi");
  EXPECT_FALSE(items[0]->IsMetaCmd);
  // The history item is tied to the line and the remote, which later expansion by line number
  // depends on.
  EXPECT_EQ(items[0]->LineId, ls[0]->LineId);
  EXPECT_EQ(items[0]->LineNum, 1);
  EXPECT_EQ(items[0]->Remote.RemoteId, p_->GetRemoteId());
}

// With no argument the text is empty: it is not expanded, does not count as state-changing, and
// still makes a line and finishes.
TEST_F(RunCommandTest, EmptyRunStartsEmptyCommand) {
  std::shared_ptr<sstore::CmdType> cmd;
  EXPECT_EQ(runTyped("/run", &cmd), "");
  ASSERT_TRUE(cmd);
  EXPECT_EQ(cmd->CmdStr, "");
  EXPECT_EQ(cmd->Status, "done");
}

TEST_F(RunCommandTest, LineStateAndRenderer) {
  std::shared_ptr<sstore::CmdType> cmd;
  runTyped("[view=markdown template=t1 lang=go] echo x", &cmd);
  // 51 bytes is one over the limit, so the value is dropped while the command itself runs.
  runTyped("[lang=" + std::string(51, 'a') + "] echo y");
  auto ls = lines();
  ASSERT_EQ(ls.size(), 2u);
  EXPECT_EQ(ls[0]->Renderer, "markdown");
  ASSERT_TRUE(ls[0]->LineState);
  EXPECT_EQ(ls[0]->LineState->at("template"), boost::json::value("t1"));
  EXPECT_EQ(ls[0]->LineState->at("lang"), boost::json::value("go"));
  // Either form is accepted: no line state at all, or one without the key.
  EXPECT_TRUE(!ls[1]->LineState || ls[1]->LineState->count("lang") == 0);

  // This packet and the next are refused while their arguments are read, before a command is
  // started, so the count at the end is still two.
  CmdResult r = HandleCommand(c_, typed("[renderer=9x] echo z"));
  EXPECT_EQ(r.Err.message(), "/run error, invalid view/renderer: invalid renderer format");
  r = HandleCommand(c_, typed("[wterm=40] echo z"));
  EXPECT_EQ(r.Err.message(),
            "/run error, invalid 'pterm' value \"40\": invalid PTERM, must include 'x' to separate width and height "
            "(e.g. WxH)");
  EXPECT_EQ(lines().size(), 2u);
}

// Each command continues from the state last returned, so the order of the steps matters: the
// later checks rely on the directory set by the first.
TEST_F(RunCommandTest, StateCarriesToNextCommand) {
  std::shared_ptr<sstore::CmdType> cmd;
  runTyped("cd /tmp", &cmd);
  ASSERT_TRUE(cmd);
  EXPECT_TRUE(cmd->RtnState);
  // "pwd" returns no state of its own; it only shows what the command before it handed on.
  EXPECT_NE(runTyped("pwd").find("/tmp"), std::string::npos);
  runTyped("export RUN17_V=carried", &cmd);
  EXPECT_TRUE(cmd->RtnState);
  // The brackets make a lost variable visible, as the output would then be "[]".
  EXPECT_EQ(runTyped("echo \"[$RUN17_V]\""), "[carried]\r\n");
  // Without the returned state the change is lost.
  runTyped("[rtnstate=0] cd /", &cmd);
  EXPECT_FALSE(cmd->RtnState);
  // The shell did change to "/", but that state was not returned, so the next command still starts
  // in "/tmp".
  EXPECT_NE(runTyped("pwd").find("/tmp"), std::string::npos);
  // "echo" alone would not return state, so a true flag here can only come from the argument.
  runTyped("[rtnstate=1] echo forced", &cmd);
  EXPECT_TRUE(cmd->RtnState);
}

TEST_F(RunCommandTest, SyncRunsNoOpReturningState) {
  CmdResult r = HandleCommand(c_, [&] {
    auto pk = typed("");
    // The packet names the meta command directly and so skips eval. Its arguments are cleared
    // because typed() put the empty line there.
    pk.MetaCmd = "sync";
    pk.Args.clear();
    return pk;
  }());
  ASSERT_FALSE(r.Err) << r.Err.message();
  auto ls = lines();
  ASSERT_EQ(ls.size(), 1u);
  EXPECT_EQ(ls[0]->Renderer, "terminal");
  // HandleCommand answers once the command has started, so its end has to be waited for before the
  // record is read.
  ASSERT_TRUE(watch_->WaitCmd(ls[0]->LineId, sstore::CmdStatusDone));
  auto cmd = cmdOf(ls[0]->LineId);
  ASSERT_TRUE(cmd);
  EXPECT_EQ(cmd->CmdStr, ":");
  EXPECT_TRUE(cmd->RtnState);

  auto pk = typed("");
  pk.MetaCmd = "sync";
  pk.Args.clear();
  // Splits into the rows "z" and the columns "M", so the complaint is about the rows.
  pk.Kwargs["wterm"] = "zxM";
  EXPECT_EQ(HandleCommand(c_, pk).Err.message(),
            "/sync error, invalid 'wterm' value \"zxM\": invalid PTERM rows: must be 'M' or [number]");
}

TEST_F(RunCommandTest, HistoryExpansion) {
  // Nothing in the history yet.
  EXPECT_EQ(HandleCommand(c_, typed("!!")).Err.message(), "cannot expand history, no last history item");
  // These two commands take line numbers 1 and 2, which the expansions below refer to.
  EXPECT_EQ(runTyped("echo one"), "one\r\n");
  EXPECT_EQ(runTyped("echo two"), "two\r\n");
  size_t nHist = history().size();

  // !1 re-runs line 1, and leaves two items: the expanded text with its line, and the typed !1.
  EXPECT_EQ(runTyped("!1"), "one\r\n");
  auto items = history();
  ASSERT_EQ(items.size(), nHist + 2);
  // The two are written in one millisecond as often as not, and items of one millisecond have no
  // order between them.
  if (items[0]->CmdStr != "!1") std::swap(items[0], items[1]);
  EXPECT_EQ(items[0]->CmdStr, "!1");
  // The typed "!1" has no line of its own. The line belongs to the item of the expanded text.
  EXPECT_EQ(items[0]->LineId, "");
  EXPECT_TRUE(items[0]->Remote.RemoteId.empty());
  EXPECT_FALSE(items[0]->IsMetaCmd);
  EXPECT_EQ(items[1]->CmdStr, "echo one");
  EXPECT_EQ(items[1]->LineNum, 3);
  EXPECT_EQ(items[1]->Remote.RemoteId, p_->GetRemoteId());

  // !! takes the item with the highest line number.
  EXPECT_EQ(runTyped("!!"), "one\r\n");
  // [nohist] suppresses only the re-evaluated item.
  nHist = history().size();
  // The argument is handed on with the expanded text, so the re-run leaves no item while the typed
  // text still leaves one.
  EXPECT_EQ(runTyped("[nohist] !2"), "two\r\n");
  items = history();
  ASSERT_EQ(items.size(), nHist + 1);
  EXPECT_EQ(items[0]->CmdStr, "[nohist] !2");

  // A meta command stays one.
  ASSERT_FALSE(HandleCommand(c_, typed("/comment note")).Err);
  // The comment now has the highest line number, so "!!" takes it. The text goes back through eval
  // and is therefore handled as a meta command, not sent to the shell.
  CmdResult r = HandleCommand(c_, typed("!!"));
  ASSERT_FALSE(r.Err) << r.Err.message();
  // Unlike a started command, this one gives its update back in the result.
  auto upd = std::dynamic_pointer_cast<sstore::ModelUpdate>(r.Update);
  ASSERT_TRUE(upd && upd->Line);
  EXPECT_EQ(upd->Line->LineType, "text");
  EXPECT_EQ(upd->Line->Text, "note");

  // "! cmd" is the shell's negation, run unchanged; a leading space is not expanded either.
  std::shared_ptr<sstore::CmdType> cmd;
  runTyped("! false", &cmd);
  EXPECT_EQ(cmd->CmdStr, "! false");
  runTyped(" !!", &cmd);
  // The leading space stops the expansion, and the trimming that comes later leaves "!!" as the
  // command.
  EXPECT_EQ(cmd->CmdStr, "!!");

  const std::vector<std::pair<std::string, std::string>> refusals = {
      {"!0", "invalid history expansion, cannot expand line number '0'"},
      {"!-1", "tarn does not support negative history offsets, use a stable positive history offset instead: "
              "'![linenum]'"},
      {"!", "unsupported history substitution, can use '!!' or '![linenum]'"},
      {"!! ", "unsupported history substitution, can use '!!' or '![linenum]'"},
      {"!!x", "unsupported history substitution, can use '!!' or '![linenum]'"},
      {"!ls", "unsupported history substitution, can use '!!' or '![linenum]'"},
      {"!99999999999999999999", "invalid history expansion"},
      {"!999", "cannot expand history, history item '999' not found"},
  };
  // Taken before the refusals, none of which may add a line.
  size_t nLines = lines().size();
  for (const auto& [text, msg] : refusals) {
    auto pk = typed("");
    // Sent straight to "run", so the text reaches the expansion exactly as written, including the
    // trailing space of "!! ".
    pk.MetaCmd = "run";
    pk.Args = {text};
    EXPECT_EQ(HandleCommand(c_, pk).Err.message(), msg) << text;
  }
  EXPECT_EQ(lines().size(), nLines);
}

TEST_F(RunCommandTest, ExpansionDepthIsBounded) {
  // An item that expands to itself stops at the depth limit instead of looping.
  sstore::HistoryItemType item;
  // Put into the store directly, with a line number equal to the one its own text asks for, so
  // that looking up 7 gives "!7" again each time.
  item.HistoryId = uuid::NewV4();
  item.UserId = "user";
  item.SessionId = ss_.SessionId;
  item.ScreenId = ss_.ScreenId;
  item.LineNum = 7;
  item.CmdStr = "!7";
  ASSERT_FALSE(sstore::InsertHistoryItem(c_, &item));
  EXPECT_EQ(HandleCommand(c_, typed("!7")).Err.message(), "alias/history expansion max-depth exceeded");
}

TEST_F(RunCommandTest, Refusals) {
  // A remote that is not connected.
  agent_->Kill();
  // The kill is noticed with some delay. A command sent too early could still find the remote
  // marked as connected.
  testsupport::PollUntil([&] { return !p_->IsConnected(); });
  CmdResult r = HandleCommand(c_, typed("echo hi"));
  ASSERT_TRUE(r.Err);
  // Only the prefix is checked, which shows that the refusal came from resolving the ids and not
  // from a later step.
  EXPECT_TRUE(r.Err.message().starts_with("/run error: ")) << r.Err.message();
  EXPECT_TRUE(lines().empty());
}

TEST_F(RunCommandTest, CommandsForMissingScreensStartNothing) {
  // A screen purged a moment before (its folder made and remembered by an earlier command) and a
  // screen that never was: both refused before the agent starts anything, and no folder made.
  auto gone = testfix::MakeSessionScreen("gone");
  ASSERT_TRUE(gone.ok()) << gone.error().message();
  // Sends a line for the other session and a chosen screen, in place of the fixture's own.
  auto on = [&](const std::string& screenId, const std::string& line) {
    auto pk = typed(line);
    pk.UIContext->SessionId = gone->SessionId;
    pk.UIContext->ScreenId = screenId;
    return HandleCommand(c_, pk);
  };
  ASSERT_FALSE(on(gone->ScreenId, "echo primer").Err);
  // The purge must wait for the primer to finish, as a running command could still touch the
  // screen's folder.
  ASSERT_TRUE(testsupport::PollUntil([&] { return p_->GetNumRunningCommands() == 0; }, 60s));
  ASSERT_TRUE(sstore::PurgeSession(c_, gone->SessionId).ok());

  const std::string never = uuid::NewV4();
  std::vector<std::string> markers, sleeps;
  // Each screen gets its own marker file and its own sleep argument, so a command that did start
  // can be told from the other one.
  for (const std::string& screen : {gone->ScreenId, never}) {
    markers.push_back(home_->path() + "/started-" + screen);
    sleeps.push_back(testsupport::UniqueSleepArg());
    CmdResult r = on(screen, "touch " + markers.back() + "; sleep " + sleeps.back());
    ASSERT_TRUE(r.Err) << screen;
    // This is the text of the check made before the start. A refusal by the store when adding the
    // line would come too late for this test.
    EXPECT_EQ(r.Err.message(), "screen not found, cannot insert line[" + screen + "]");
    EXPECT_FALSE(std::filesystem::exists(*vnbase::ScreenDirPath(screen))) << screen;
  }
  // Had either started, its marker would appear and its sleep run on.
  EXPECT_FALSE(testsupport::PollUntil(
      [&] { return std::filesystem::exists(markers[0]) || std::filesystem::exists(markers[1]); }, 2s));
  for (const auto& secs : sleeps) EXPECT_EQ(testsupport::FindProcess({"sleep", secs}), 0);
  EXPECT_EQ(p_->GetNumRunningCommands(), 0);
}

// No command output file is left in the screen's folder, no output of a command reached the bus,
// and the command update queue lets go of everything.
void expectNoOutputLeft(const std::string& screenId, testfix::BusRecorder& watch) {
  // With an error code, a folder that does not exist gives an empty iteration instead of an
  // exception, and that counts as no file left.
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(*vnbase::ScreenDirPath(screenId), ec)) {
    EXPECT_FALSE(e.path().string().ends_with(".ptyout.cf")) << e.path();
  }
  for (const auto& u : watch.All()) {
    auto p = std::dynamic_pointer_cast<sstore::PtyDataUpdate>(u);
    // Output with no screen id does not belong to a screen's command and is allowed. The decoded
    // data is printed to help find where a stray piece came from.
    if (p) { EXPECT_TRUE(p->ScreenId.empty()) << p->LineId << ": " << b64::Decode(p->PtyData64).value_or("?"); }
  }
  // Updates held for a command that never got its line must be let go as well, or they would stay
  // queued with nobody to release them.
  EXPECT_TRUE(testsupport::PollUntil([] { return remote::CmdWaitEmptyForTests(); }, 60s));
}

TEST_F(RunCommandTest, LineRefusedAfterStartEndsTheCommand) {
  // The store refuses the line after the agent has started the command: the command is ended
  // before the error is answered, and a state-returning one frees its screen.
  ASSERT_FALSE(dbutil::WithTx(c_, [&](txgate::TxGate* tx) {
    // The trigger fails inserts into the line table and leaves reads alone. The screen check
    // therefore passes, the agent starts the command, and only then is the line refused.
    tx->Exec("CREATE TRIGGER refuse_lines BEFORE INSERT ON line BEGIN SELECT RAISE(ABORT, 'lines refused'); END");
    return errs::Error();
  }));
  const std::string marker = home_->path() + "/started";
  const std::string secs = testsupport::UniqueSleepArg();
  // Starts before the command, so that the message about the line is caught.
  testsupport::LogCapture log;
  // The leading "cd" makes this a state-returning command, the kind that holds its screen until it
  // ends. The marker shows whether the rest ran, and the sleep would keep a surviving command
  // visible.
  CmdResult r = HandleCommand(c_, typed("cd /tmp; touch " + marker + "; sleep " + secs));
  ASSERT_TRUE(r.Err);
  // Searched for and not compared, since the error is wrapped and may have a failure of the end
  // added to it.
  EXPECT_NE(r.Err.message().find("lines refused"), std::string::npos) << r.Err.message();
  EXPECT_TRUE(log.Contains("cannot store the line of command")) << log.Text();
  // Had it been left running, its marker would appear and its sleep run on.
  testsupport::PollUntil([&] { return std::filesystem::exists(marker); }, 2s);
  EXPECT_EQ(testsupport::FindProcess({"sleep", secs}), 0);
  EXPECT_TRUE(lines().empty());
  EXPECT_EQ(p_->GetNumRunningCommands(), 0);
  expectNoOutputLeft(ss_.ScreenId, *watch_);

  // The trigger must go before the next command, which needs its line stored.
  ASSERT_FALSE(dbutil::WithTx(c_, [&](txgate::TxGate* tx) {
    tx->Exec("DROP TRIGGER refuse_lines");
    return errs::Error();
  }));
  // Works only if the ended command has let go of the screen.
  EXPECT_EQ(runTyped("cd /tmp && echo free"), "free\r\n");
}

TEST_F(RunCommandTest, DatabaseLockedAfterStartEndsTheCommand) {
  // Another process holds the database's write lock: the command starts (its reads still work),
  // its line cannot be written, and it is ended before the error is answered.
  ASSERT_FALSE(dbutil::WithTx(c_, [&](txgate::TxGate* tx) {
    // Waits at most 1.5 seconds for the lock, so that the write fails within the test's time.
    tx->Exec("PRAGMA busy_timeout = 1500");
    return errs::Error();
  }));
  // A second connection stands in for the other process. BEGIN IMMEDIATE takes the write lock at
  // once, where a plain BEGIN would wait for the first write.
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(dbutil::GetDBName().c_str(), &other), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  const std::string marker = home_->path() + "/started";
  const std::string secs = testsupport::UniqueSleepArg();
  CmdResult r = HandleCommand(c_, typed("touch " + marker + "; sleep " + secs));
  // Only the line's write fails, and it comes after the start.
  ASSERT_TRUE(r.Err);
  EXPECT_NE(r.Err.message().find("database is locked"), std::string::npos) << r.Err.message();
  // Had it been left running, its marker would appear and its sleep run on.
  testsupport::PollUntil([&] { return std::filesystem::exists(marker); }, 2s);
  EXPECT_EQ(testsupport::FindProcess({"sleep", secs}), 0);
  EXPECT_EQ(p_->GetNumRunningCommands(), 0);
  expectNoOutputLeft(ss_.ScreenId, *watch_);

  // Gives the lock back with nothing changed. The last command below needs to write again.
  sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(other);
  EXPECT_TRUE(lines().empty());
  EXPECT_EQ(runTyped("echo unlocked"), "unlocked\r\n");
}

TEST_F(RunCommandTest, StaticAndDynamicCmds) {
  // Asks for a remote but not for a connected one, as these records are made without the agent.
  auto ids = resolveUiIds(c_, typed("x"), R_Session | R_Screen | R_Remote);
  ASSERT_TRUE(ids.ok()) << ids.error().message();
  auto st = makeStaticCmd(c_, "/test", *ids, "/test arg", "fixed output\n");
  ASSERT_TRUE(st.ok()) << st.error().message();
  EXPECT_EQ((*st)->Status, "done");
  // Fixed output gets the default 24x80 although the packet's window is 40x120.
  EXPECT_EQ((*st)->TermOpts, (sstore::TermOpts{24, 80, true, 1048576}));
  EXPECT_EQ((*st)->Remote.RemoteId, p_->GetRemoteId());
  auto file = sstore::ReadFullPtyOutFile(c_, ss_.ScreenId, (*st)->LineId);
  ASSERT_TRUE(file.ok());
  EXPECT_EQ(file->Data, "fixed output\n");
  // Called without focus: the checks below expect the selection to move to the new line while the
  // focus stays off the command.
  auto upd = addLineForCmd(c_, "/test", false, *ids, *st, "", std::nullopt);
  ASSERT_TRUE(upd.ok()) << upd.error().message();
  EXPECT_EQ((*upd)->Cmd, *st);
  ASSERT_EQ((*upd)->Screens.size(), 1u);
  EXPECT_EQ((*upd)->Screens[0]->SelectedLine, (*upd)->Line->LineNum);
  EXPECT_NE((*upd)->Screens[0]->FocusType, "cmd");

  auto dyn = makeDynCmd(c_, "/test", *ids, "dyn", sstore::TermOpts{10, 40, false, 16384});
  ASSERT_TRUE(dyn.ok());
  EXPECT_EQ((*dyn)->Status, "running");
  auto stat = sstore::StatCmdPtyFile(c_, ss_.ScreenId, (*dyn)->LineId);
  ASSERT_TRUE(stat.ok());
  // The limit in the options must reach the output file itself, not just the record.
  EXPECT_EQ(stat->MaxSize, 16384);

  // Ids without a remote, as a meta command may have them. The record must still be made, here
  // with empty output, and carry no remote and no state.
  resolvedIds noRemote{ids->SessionId, ids->ScreenId, nullptr};
  auto bare = makeStaticCmd(c_, "/test", noRemote, "x", "");
  ASSERT_TRUE(bare.ok());
  EXPECT_TRUE((*bare)->Remote.RemoteId.empty());
  EXPECT_FALSE((*bare)->FeState);
}

// A stored remote that is not connected, for the commands that must connect it first.
class AutoConnectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // No agent is asked for, so the remote exists but is not connected when a test begins. A
    // failed ASSERT here also keeps the test body from running.
    auto err = testfix::SetUpLocalAgent(home_, p_, nullptr);
    ASSERT_FALSE(err) << err.message();
    auto ss = testfix::MakeSessionScreen("s");
    ASSERT_TRUE(ss.ok()) << ss.error().message();
    ss_ = *ss;
    watch_ = std::make_unique<testfix::BusRecorder>(ss_.ScreenId);
  }
  void TearDown() override {
    // The order matters: disconnect, wait for the background tasks, drop the recorder, and only
    // then remove the home that the others may still use. The null check covers a set-up that
    // failed early.
    if (p_ && p_->IsConnected()) p_->Disconnect(true);
    remote::GlobalStore().Tasks.Join();
    watch_.reset();
    testfix::TearDownLocalAgent(home_, agent_);
  }
  void setMode(const std::string& mode) {
    // The remote's record is copied, changed and put back whole, so the other settings stay as
    // they were.
    sstore::RemoteType r = p_->GetRemoteCopy();
    r.ConnectMode = mode;
    remote::SkiffProcTestPeer::SetRemote(*p_, std::move(r));
  }
  CmdResult typed(const std::string& line) {
    auto pk = testfix::FeCommand("eval", {line});
    // The remote is named as well, so the line goes to the fixture's stored remote.
    testfix::SetUI(pk, ss_.SessionId, ss_.ScreenId, p_->GetRemoteId());
    return HandleCommand(c_, pk);
  }

  ctx::Context c_;
  std::unique_ptr<testfix::TempHome> home_;
  remote::SkiffProcPtr p_;
  std::unique_ptr<testfix::LocalAgent> agent_;
  testfix::SessionScreen ss_;
  std::unique_ptr<testfix::BusRecorder> watch_;
};

TEST_F(AutoConnectTest, CommandConnectsAnAutoRemoteFirst) {
  // A "manual" remote stays down and the command is refused.
  setMode(sstore::ConnectModeManual);
  // The shell works out 6*7, so "auto-42" can come only from a command that ran; the typed text
  // does not contain it.
  CmdResult r = typed("echo auto-$((6*7))");
  ASSERT_TRUE(r.Err);
  EXPECT_NE(r.Err.message().find("is not connected"), std::string::npos) << r.Err.message();
  // The refusal must not have started a connection.
  EXPECT_FALSE(p_->IsConnected());

  // An "auto" remote is connected by the command that needs it, which then runs there.
  setMode(sstore::ConnectModeAuto);
  r = typed("echo auto-$((6*7))");
  ASSERT_FALSE(r.Err) << r.Err.message();
  EXPECT_TRUE(p_->IsConnected());
  // The typed call returns once the command has started, so the output is waited for on the bus.
  EXPECT_FALSE(waitPtyContaining(*watch_, "auto-42").empty());
  // One attempt in all: the refused manual command made none, and the automatic one connected at
  // the first try.
  EXPECT_EQ(remote::SkiffProcTestPeer::NumTryConnect(*p_), 1);
}

}  // namespace
}  // namespace cmdrunner
