// File views, the file test commands, "signal" and "_killserver", run against the real local agent
// with the user's home folder pointed at a test folder.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "tarnsrv/pkg/stopreq/stopreq.h"
#include "tarnsrv/pkg/cmdrunner/signalcmd.h"
#include "tarnsrv/pkg/cmdrunner/viewcmds.h"
#include "tarnsrv/pkg/dbutil/dbutil.h"
#include "tarnsrv/pkg/sstore/cmds.h"
#include "tarnsrv/pkg/sstore/fileops.h"
#include "tarnsrv/pkg/sstore/lines.h"
#include "tarnsrv/pkg/sstore/screens.h"
#include "tarnsrv/pkg/vnbase/vnbase.h"
#include "tests/fixtures/agenttest.h"
#include "tests/support/envvar.h"
#include "tests/support/files.h"
#include "tests/support/poll.h"
#include "tests/support/tempdir.h"

namespace cmdrunner {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

bool waitUntil(const std::function<bool()>& cond) { return testsupport::PollUntil(cond); }

class ViewCmdsTest : public testfix::LocalAgentTest {
 protected:
  // The order matters: the temporary folder must exist before HOME points into it, and HOME must
  // be set before the base SetUp, so that whatever the base starts already sees the test folder as
  // its home.
  void SetUp() override {
    tmp_.emplace("tarn-view-test");
    dir_ = tmp_->str();
    // The agent reports this as the remote's home folder, the target of "~".
    fs::create_directories(dir_ + "/home/sub");
    homeVar_.emplace("HOME", dir_ + "/home");
    LocalAgentTest::SetUp();
  }
  // Undoes SetUp in reverse. The base goes first, so that HOME and the folder outlive whatever it
  // shuts down.
  void TearDown() override {
    LocalAgentTest::TearDown();
    homeVar_.reset();
    tmp_.reset();
  }

  // Builds a packet as if typed by a user. RawStr holds just the slash and the command name,
  // without the arguments, which is why the stored command text is later expected to be
  // "/codeview" and not "/codeview notes.txt".
  FeCommandPacketType packet(const std::string& cmd, std::vector<std::string> args,
                             std::map<std::string, std::string> kwargs = {}) {
    auto pk = Packet(cmd, std::move(args), std::move(kwargs));
    pk.Interactive = true;
    pk.RawStr = "/" + cmd;
    return pk;
  }
  CmdResult run(const std::string& cmd, std::vector<std::string> args = {},
                std::map<std::string, std::string> kwargs = {}) {
    return HandleCommand(c_, packet(cmd, std::move(args), std::move(kwargs)));
  }
  // A failed lookup, a null result and a screen without a line list all give an empty vector
  // instead of a test failure, so a caller that needs a line has to check for it.
  std::vector<sstore::LinePtr> lines() {
    auto r = sstore::GetScreenLinesById(c_, ss_.ScreenId);
    if (!r.ok() || !*r || !(*r)->Lines) return {};
    return *(*r)->Lines;
  }
  // Starts a shell command on the screen; its line id.
  std::string start(const std::string& text) {
    // packet() would set RawStr to "/eval"; it is replaced by the text itself, as if the user had
    // typed the shell command directly.
    auto pk = packet("eval", {text});
    pk.RawStr = text;
    CmdResult r = HandleCommand(c_, pk);
    // EXPECT and not ASSERT, because ASSERT cannot be used in a function that returns a value.
    // After a failure the id may be empty or belong to an earlier line.
    EXPECT_FALSE(r.Err) << text << ": " << r.Err.message();
    auto ls = lines();
    // Takes the last line of the screen as the one just added, so nothing else may add lines to
    // this screen at the same time.
    return ls.empty() ? "" : ls.back()->LineId;
  }
  // Runs a shell command to its end.
  void runToEnd(const std::string& text) {
    std::string lineId = start(text);
    ASSERT_FALSE(lineId.empty());
    auto ck = base::MakeCommandKey(ss_.ScreenId, lineId);
    // Waits for two things: the stored record says done, and the remote no longer counts the
    // command as running. A test that goes on after just one of them could still meet the other in
    // its old state. A failed ASSERT here leaves this helper but not the calling test.
    ASSERT_TRUE(waitUntil([&] {
      auto cmd = sstore::GetCmdByScreenId(c_, ss_.ScreenId, lineId);
      return cmd.ok() && *cmd && (*cmd)->Status == sstore::CmdStatusDone && !p_->IsCmdRunning(ck);
    })) << text;
  }
  // Null when the update is missing or is of another type, so tests check the result before they
  // look inside.
  static std::shared_ptr<sstore::ModelUpdate> MU(const CmdResult& r) {
    return std::dynamic_pointer_cast<sstore::ModelUpdate>(r.Update);
  }

  std::optional<testsupport::TempDir> tmp_;
  std::string dir_;
  std::optional<testsupport::EnvVar> homeVar_;
};

TEST_F(ViewCmdsTest, FileViewsAddTheirLines) {
  struct Case {
    std::string cmd;
    std::string file;
    std::map<std::string, std::string> kwargs;
    std::string renderer;
    bool focus;
    std::string state;  // the line state's JSON
  };
  const std::string lang50(50, 'l');
  // The two "codeedit" rows bracket the length limit of "lang": 50 characters are kept in the
  // state, 51 are dropped without an error. "imageview" leaves a given "lang" out altogether. File
  // names are stored as typed, with "~" unexpanded, and the states are compared as text, so the
  // order of the keys counts.
  const std::vector<Case> cases = {
      {"codeview", "notes.txt", {}, "code", true, R"({"mode":"view","pindle:file":"notes.txt","pindle:source":"file"})"},
      {"codeedit", "a b\"c", {{"lang", std::string(51, 'l')}}, "code", true,
       R"({"mode":"edit","pindle:file":"a b\"c","pindle:source":"file"})"},
      {"codeedit", "x.py", {{"lang", lang50}}, "code", true,
       R"({"lang":")" + lang50 + R"(","mode":"edit","pindle:file":"x.py","pindle:source":"file"})"},
      {"csvview", "~/t.csv", {}, "csv", true, R"({"pindle:file":"~/t.csv","pindle:source":"file"})"},
      {"imageview", "i.png", {{"lang", "x"}}, "image", false, R"({"pindle:file":"i.png","pindle:source":"file"})"},
      {"mdview", "r.md", {}, "markdown", false, R"({"pindle:file":"r.md","pindle:source":"file"})"},
      {"markdownview", "r.md", {}, "markdown", false, R"({"pindle:file":"r.md","pindle:source":"file"})"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.cmd + " " + tc.file);
    // A focus kind the views must either replace with "cmd" or leave alone.
    sstore::EditMap edit;
    edit[sstore::ScreenField_Focus] = sqldb::Value(std::string("input"));
    // Done anew for each case, since a view that takes the focus leaves "cmd" behind and the next
    // case could then not tell a change from no change.
    ASSERT_TRUE(sstore::UpdateScreen(c_, ss_.ScreenId, edit).ok());
    CmdResult r = run(tc.cmd, {tc.file}, tc.kwargs);
    ASSERT_FALSE(r.Err) << r.Err.message();
    auto upd = MU(r);
    ASSERT_TRUE(upd && upd->Line && upd->Cmd);
    EXPECT_TRUE(upd->Interactive);
    EXPECT_EQ(upd->Line->Renderer, tc.renderer);
    ASSERT_TRUE(upd->Line->LineState);
    EXPECT_EQ(dbutil::QuickJson(*upd->Line->LineState), tc.state);
    EXPECT_EQ(upd->Cmd->Status, "done");
    EXPECT_EQ(upd->Cmd->CmdStr, "/" + tc.cmd);
    EXPECT_EQ(upd->Cmd->Remote.RemoteId, p_->GetRemoteId());
    ASSERT_EQ(upd->Screens.size(), 1u);
    // The new line becomes the selected one, also for the views that leave the focus alone.
    EXPECT_EQ(upd->Screens[0]->SelectedLine, upd->Line->LineNum);
    EXPECT_EQ(upd->Screens[0]->FocusType, tc.focus ? "cmd" : "input");
    auto out = sstore::ReadFullPtyOutFile(c_, ss_.ScreenId, upd->Line->LineId);
    ASSERT_TRUE(out.ok());
    // The line's output is the command with its file name quoted: for the file a b"c it reads
    // codeedit "a b\"c".
    EXPECT_EQ(out->Data, errs::sprintf("%s %q", tc.cmd, tc.file));
  }
}

TEST_F(ViewCmdsTest, FileViewRefusals) {
  // A missing argument and an empty one are told apart by their messages.
  EXPECT_EQ(run("codeedit").Err.message(), "codeedit requires an argument (file name)");
  EXPECT_EQ(run("codeedit", {""}).Err.message(), "codeedit argument cannot be empty");
  EXPECT_EQ(run("imageview", {""}).Err.message(), "imageview argument cannot be empty");
  EXPECT_TRUE(lines().empty());

  // A line that cannot be stored leaves no output file behind.
  auto [v, err] = dbutil::WithTxRtn(c_, [&](txgate::TxGate* tx) {
    // The trigger makes the database refuse each insert into the line table with a known text. The
    // command thus gets past its argument checks and fails at the storing step, and the text shows
    // that this was the cause.
    tx->Exec("CREATE TRIGGER nolines BEFORE INSERT ON line BEGIN SELECT RAISE(FAIL, 'no lines here'); END");
    return std::pair(0, errs::Error());
  });
  ASSERT_FALSE(err) << err.message();
  CmdResult r = run("codeview", {"x.txt"});
  ASSERT_TRUE(r.Err);
  EXPECT_NE(r.Err.message().find("no lines here"), std::string::npos) << r.Err.message();
  auto folder = vnbase::EnsureScreenDir(ss_.ScreenId);
  ASSERT_TRUE(folder.ok());
  // Each entry of the screen's folder counts, whatever its name, so the check does not depend on
  // how output files are named.
  size_t files = 0;
  for (const auto& e : fs::directory_iterator(*folder)) {
    (void)e;
    files++;
  }
  EXPECT_EQ(files, 0u);
}

TEST_F(ViewCmdsTest, ViewStatResolvesPathsLikeTheRoutes) {
  testsupport::WriteFile(dir_ + "/home/sub/x", "12345");
  // Set explicitly, because the mode of a newly created file depends on the umask. 0640 is what
  // the last info line shows as rw-r-----.
  chmod((dir_ + "/home/sub/x").c_str(), 0640);
  // Has to finish before the cases run: the relative paths are resolved against the folder this
  // command leaves the screen in.
  runToEnd("cd " + dir_ + "/home/sub");
  struct Case {
    std::string arg, full;
  };
  // Four spellings of one file. "./../sub/x" goes from home/sub up to home and down again, and
  // "~/sub/x" starts at the HOME set by the fixture.
  const std::vector<Case> cases = {
      {"x", dir_ + "/home/sub/x"},
      {"./../sub/x", dir_ + "/home/sub/x"},
      {dir_ + "/home/sub/x", dir_ + "/home/sub/x"},
      {"~/sub/x", dir_ + "/home/sub/x"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.arg);
    CmdResult r = run("view:stat", {tc.arg});
    ASSERT_FALSE(r.Err) << r.Err.message();
    auto upd = MU(r);
    ASSERT_TRUE(upd && upd->Info);
    // The title carries the full resolved path, while the "path" line below shows just the last
    // part, "x".
    EXPECT_EQ(upd->Info->InfoTitle, errs::sprintf("view stat %q", tc.full));
    ASSERT_EQ(upd->Info->InfoLines.size(), 5u);
    EXPECT_EQ(upd->Info->InfoLines[0], "  path            x");
    EXPECT_EQ(upd->Info->InfoLines[1], "  size            5");
    // The time differs from run to run, so the check stops after the first two digits of the year.
    EXPECT_TRUE(upd->Info->InfoLines[2].starts_with("  modts           20")) << upd->Info->InfoLines[2];
    EXPECT_EQ(upd->Info->InfoLines[3], "  isdir           false");
    EXPECT_EQ(upd->Info->InfoLines[4], "  perms           rw-r-----");
  }
  EXPECT_EQ(run("view:stat").Err.message(), "/view:stat requires an argument (file name)");
  EXPECT_EQ(run("view:stat", {""}).Err.message(), "/view:stat file argument must be set (cannot be empty)");
  // Nothing of these commands is stored.
  EXPECT_EQ(lines().size(), 1u);
}

TEST_F(ViewCmdsTest, ViewTestAndEditTestThroughTheAgent) {
  // The content spans several data packets of the agent.
  std::string content;
  // The size is tested before each append, so the text ends with a whole line just past the limit:
  // 14647 lines, 150007 bytes.
  for (int i = 0; content.size() < 150000; i++) content += "line " + std::to_string(i) + "\n";
  CmdResult r = run("edit:test", {dir_ + "/f.txt"}, {{"content", content}});
  ASSERT_FALSE(r.Err) << r.Err.message();
  ASSERT_TRUE(MU(r) && MU(r)->Info);
  EXPECT_EQ(MU(r)->Info->InfoTitle, errs::sprintf("edit test, wrote %q", dir_ + "/f.txt"));
  EXPECT_EQ(testsupport::ReadFile(dir_ + "/f.txt"), content);

  r = run("view:test", {dir_ + "/f.txt"});
  ASSERT_FALSE(r.Err) << r.Err.message();
  ASSERT_TRUE(MU(r) && MU(r)->Info);
  EXPECT_EQ(MU(r)->Info->InfoTitle, errs::sprintf("view file %q", dir_ + "/f.txt"));
  // The view appends a blank line and the packet count to the file's text. The 3 belongs to a
  // content of about 150000 bytes; another size may need another count.
  auto want = splitLinesForInfo(content + "\n\ntotal packets: 3\n");
  ASSERT_EQ(MU(r)->Info->InfoLines.size(), want.size());
  EXPECT_EQ(MU(r)->Info->InfoLines.back(), want.back());
  // Compared inside EXPECT_TRUE, so that a mismatch does not print both lists of more than 14000
  // lines. The size and the last line are checked first to give a readable hint.
  EXPECT_TRUE(MU(r)->Info->InfoLines == want);

  // An empty content writes an empty file; none at all is refused.
  r = run("edit:test", {dir_ + "/f.txt"}, {{"content", ""}});
  ASSERT_FALSE(r.Err) << r.Err.message();
  EXPECT_EQ(testsupport::ReadFile(dir_ + "/f.txt"), "");
  EXPECT_EQ(run("edit:test", {dir_ + "/f.txt"}).Err.message(), "/edit:test no content for file specified");
  EXPECT_EQ(run("edit:test", {""}, {{"content", "x"}}).Err.message(),
            "/edit:test file argument must be set (cannot be empty)");
  EXPECT_EQ(run("view:test", {""}).Err.message(), "/view:test file argument must be set (cannot be empty)");

  // Paths that are no regular file fail at once, without blocking anyone.
  ASSERT_EQ(mkfifo((dir_ + "/fifo").c_str(), 0600), 0);
  // A link whose target does not exist stands for the missing path.
  fs::create_symlink(dir_ + "/missing", dir_ + "/dangling");
  // One limit covers the fifo, folder and link calls together.
  auto t0 = std::chrono::steady_clock::now();
  r = run("view:test", {dir_ + "/fifo"});
  EXPECT_TRUE(r.Err.message().starts_with("/view:test error: cannot stream")) << r.Err.message();
  r = run("edit:test", {dir_ + "/fifo"}, {{"content", "x"}});
  EXPECT_TRUE(r.Err.message().starts_with("/edit:test cannot write")) << r.Err.message();
  r = run("edit:test", {dir_}, {{"content", "x"}});
  EXPECT_TRUE(r.Err.message().starts_with("/edit:test cannot write")) << r.Err.message();
  // A missing path or a folder is reported by its information: no bytes, no packets.
  for (const std::string& path : {dir_ + "/dangling", dir_}) {
    SCOPED_TRACE(path);
    r = run("view:test", {path});
    ASSERT_FALSE(r.Err) << r.Err.message();
    ASSERT_TRUE(MU(r) && MU(r)->Info);
    // The usual trailer with an empty text in front of it.
    EXPECT_TRUE(MU(r)->Info->InfoLines == splitLinesForInfo("\n\ntotal packets: 0\n"));
  }
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
}

TEST_F(ViewCmdsTest, ViewTestRefusesAHugeFileAtOnce) {
  std::string huge = dir_ + "/huge";
  // 100 GiB, or 107374182400 bytes. The operand is widened before the shift because the result
  // does not fit a 32-bit int.
  const int64_t hugeSize = int64_t(100) << 30;
  testsupport::WriteFile(huge, "");
  // Growing the file by its size alone writes no data, so on file systems with sparse files it
  // takes hardly any disk space.
  fs::resize_file(huge, static_cast<uintmax_t>(hugeSize));
  // Bounded, so that a read that would wait for the whole stream fails instead of hanging.
  auto [c, cancel] = ctx::WithTimeout(c_, 15s);
  auto t0 = std::chrono::steady_clock::now();
  // Calls HandleCommand directly, because run() would use the fixture's context, which lacks this
  // time limit.
  CmdResult r = HandleCommand(c, packet("view:test", {huge}, {}));
  EXPECT_EQ(r.Err.message(), errs::sprintf("/view:test error, file is too large (%d bytes, at most %d)", hugeSize,
                                           MaxReadFileSize));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  // The agent answers the next read at once: no stream of the huge file is in its way.
  testsupport::WriteFile(dir_ + "/small", "small\n");
  t0 = std::chrono::steady_clock::now();
  r = HandleCommand(c, packet("view:test", {dir_ + "/small"}, {}));
  ASSERT_FALSE(r.Err) << r.Err.message();
  EXPECT_TRUE(MU(r)->Info->InfoLines == splitLinesForInfo("small\n\n\ntotal packets: 1\n"));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
}

TEST(NormalizeSignal, Cases) {
  struct Case {
    std::string in, out, err;
  };
  // Digits are taken as a number from 1 to 64. 18446744073709551617 is 2^64 + 1 and would wrap to
  // 1 in unchecked 64-bit arithmetic. Anything else is a name: it is put in upper case and given
  // "SIG" if that is missing, and the errors show this changed form, so "-9" is reported as
  // "SIG-9". "SIGABCDEFGHI" passes, so names are judged by their form and length, not looked up in
  // a list of signals.
  const std::vector<Case> cases = {
      {"9", "9", ""},
      {"64", "64", ""},
      {"0", "", "signal number is out of bounds: \"0\""},
      {"65", "", "signal number is out of bounds: \"65\""},
      {"18446744073709551617", "", "signal number is out of bounds: \"18446744073709551617\""},
      {"hup", "SIGHUP", ""},
      {"sigterm", "SIGTERM", ""},
      {"INT", "SIGINT", ""},
      {"SIGRTMIN1", "SIGRTMIN1", ""},
      {"RTMIN+1", "", "invalid signal name/number: \"SIGRTMIN+1\""},
      {"sigrtmin+1", "", "invalid signal name/number: \"SIGRTMIN+1\""},
      {"", "", "invalid signal name/number: \"SIG\""},
      {"-9", "", "invalid signal name/number: \"SIG-9\""},
      {"abcdefghijkl", "", "invalid signal (too long): \"SIGABCDEFGHIJKL\""},
      {"abcdefghi", "SIGABCDEFGHI", ""},
  };
  for (const auto& tc : cases) {
    auto r = normalizeSignal(tc.in);
    if (tc.err.empty()) {
      ASSERT_TRUE(r.ok()) << tc.in << ": " << r.error().message();
      EXPECT_EQ(*r, tc.out) << tc.in;
    } else {
      ASSERT_FALSE(r.ok()) << tc.in;
      EXPECT_EQ(r.error().message(), tc.err) << tc.in;
    }
  }
}

TEST_F(ViewCmdsTest, SignalEndsARunningCommand) {
  // Sleeps far longer than the test takes, so that its end can be put down to the signal.
  std::string lineId = start("sleep 600");
  ASSERT_FALSE(lineId.empty());
  auto ck = base::MakeCommandKey(ss_.ScreenId, lineId);
  // The command must really be running first, because "signal" refuses a line whose command is
  // not.
  ASSERT_TRUE(waitUntil([&] { return p_->IsCmdRunning(ck); }));
  EXPECT_EQ(run("signal").Err.message(), "/signal requires a first argument (line number or id)");
  EXPECT_EQ(run("signal", {"1"}).Err.message(), "/signal requires a second argument (signal name)");
  // Each refusal has one fault: here the line exists and the number is bad, in the next call the
  // signal is good and the line is missing. The command runs on through all four.
  EXPECT_EQ(run("signal", {"1", "65"}).Err.message(), "signal number is out of bounds: \"65\"");
  EXPECT_EQ(run("signal", {"7", "term"}).Err.message(), "line \"7\" not found");

  CmdResult r = run("signal", {"1", "term"});
  ASSERT_FALSE(r.Err) << r.Err.message();
  ASSERT_TRUE(MU(r) && MU(r)->Info);
  EXPECT_EQ(MU(r)->Info->InfoMsg, "sent line 1 signal SIGTERM");
  ASSERT_TRUE(waitUntil([&] {
    auto cmd = sstore::GetCmdByScreenId(c_, ss_.ScreenId, lineId);
    // Asks for any status other than running, since a command ended by a signal need not be
    // recorded as done.
    return cmd.ok() && *cmd && (*cmd)->Status != sstore::CmdStatusRunning && !p_->IsCmdRunning(ck);
  }));
  auto cmd = sstore::GetCmdByScreenId(c_, ss_.ScreenId, lineId);
  ASSERT_TRUE(cmd.ok() && *cmd);
  EXPECT_NE((*cmd)->ExitCode, 0);
  // The same call that worked before is refused once the command has ended.
  EXPECT_EQ(run("signal", {"1", "term"}).Err.message(), "line \"1\" command is not running, cannot send signal");
}

TEST(RemoteFilePath, HomeAbsoluteAndRelative) {
  remote::RemoteRuntimeState withHome;
  withHome.RemoteVars["home"] = "/h";
  remote::RemoteRuntimeState noHome;
  struct Case {
    const remote::RemoteRuntimeState* rs;
    std::string cwd, path, want, err;
  };
  // An empty err marks a case that must succeed. Relative and "~" paths are joined and then
  // tidied: "~/a/../b" becomes /h/a/../b and then /h/b. A state without a home fails just for
  // paths that need one; a plain "x" still resolves.
  const std::vector<Case> cases = {
      {&withHome, "/c", "~", "/h", ""},
      {&withHome, "/c", "~/a/../b", "/h/b", ""},
      {&withHome, "/c", "/abs/./x", "/abs/./x", ""},  // absolute paths go as typed
      {&withHome, "/c/d", "../x", "/c/x", ""},
      {&withHome, "/c", "~user/x", "/c/~user/x", ""},  // only the own home is expanded
      {&noHome, "/c", "x", "/c/x", ""},
      {&noHome, "/c", "~/x", "", "remote does not have HOME set, cannot do ~ expansion"},
  };
  for (const auto& tc : cases) {
    auto r = remoteFilePath(*tc.rs, tc.cwd, tc.path);
    if (tc.err.empty()) {
      ASSERT_TRUE(r.ok()) << tc.path << ": " << r.error().message();
      EXPECT_EQ(*r, tc.want) << tc.path;
    } else {
      ASSERT_FALSE(r.ok()) << tc.path;
      EXPECT_EQ(r.error().message(), tc.err);
    }
  }
}

TEST(KillServer, AsksForTheOrderlyShutdownAfterItAnswers) {
  FeCommandPacketType pk;
  pk.MetaCmd = "_killserver";
  auto t0 = std::chrono::steady_clock::now();
  // An empty context is enough, as the command needs neither a screen nor a remote.
  CmdResult r = HandleCommand(ctx::Context(), pk);
  EXPECT_FALSE(r.Err);
  EXPECT_EQ(r.Update, nullptr);
  // The shutdown request is state of the whole process, so this holds only if nothing in the same
  // test program asked for a shutdown earlier. It also has to run before the delayed request is
  // made.
  EXPECT_FALSE(stopreq::ShutdownReason());  // answered before the stop
  EXPECT_EQ(stopreq::WaitShutdownRequest(), "received /killserver");
  // The clock started before the command, so the measured time covers its handling and the delay
  // after it; the delay leaves time for the answer to go out.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 900ms);
}

}  // namespace
}  // namespace cmdrunner
