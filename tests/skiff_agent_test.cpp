// The built agent driven through the packet library, as the server drives it.
#include <signal.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/support/tempdir.h"

#include <filesystem>
#include <fstream>
#include <random>

#include <boost/json/serialize.hpp>

#include "platform/b64/b64.h"
#include "platform/proc/proc.h"
#include "tarnshell/pkg/packet/parser.h"
#include "tarnshell/pkg/shexec/install.h"
#include "tests/fixtures/agentconn.h"
#include "tests/support/poll.h"
#include "tests/support/procs.h"

namespace {

using namespace std::chrono_literals;
using testfix::AgentConn;

// Fixture for tests that share one agent. The connection is static and lives for the whole suite,
// while the temp folder is new for each test. A test must therefore leave the agent serving and
// end its own commands; tests that kill the agent or close its input are in the AgentProcess group
// below, with a connection of their own.
class AgentTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // release() takes the connection out of its unique_ptr, so the raw static pointer owns it
    // until TearDownTestSuite deletes it.
    conn_ = AgentConn::Local().release();
    ASSERT_FALSE(conn_->startErr()) << conn_->startErr().message();
  }
  static void TearDownTestSuite() {
    delete conn_;
    conn_ = nullptr;
  }

  // Returns the very object held by the greeting, shared by every test of the suite. Change a
  // copy, as stateIn does, never this one.
  std::shared_ptr<packet::ShellState> initState() { return conn_->init()->State; }
  // The state with its folder replaced.
  std::shared_ptr<packet::ShellState> stateIn(const std::string& cwd) {
    auto st = std::make_shared<packet::ShellState>(*initState());
    st->Cwd = cwd;
    // The copy brings along the HashVal of a state with another folder, so it is cleared rather
    // than sent with contents it was not made for.
    st->HashVal.clear();
    return st;
  }

  static AgentConn* conn_;
  // Declared before dir_ because members are initialized in declaration order and dir_ takes its
  // text from tmp_.
  testsupport::TempDir tmp_{"skifftest"};
  std::string dir_ = tmp_.str();
};
AgentConn* AgentTest::conn_ = nullptr;

// Waits until no process of the group pgid is left.
bool groupEnds(int pgid) {
  // Callers pass the pid from the cmdstart packet as pgid, so this relies on each command leading
  // a process group of its own. Background jobs in that group count too, not just the shell.
  return testsupport::PollUntil([&] { return testsupport::GroupMembers(pgid).empty(); }, 60s, 20ms);
}

// Ends whatever a failed check left of the group, so it does not outlive the test.
void killGroup(int pgid) {
  // A negative pid makes kill signal the whole group. pgid must be above 1: 0 would signal the
  // test's own group and -1 every process it may signal, which is why callers first assert that
  // the pid is positive.
  if (!testsupport::GroupMembers(pgid).empty()) ::kill(-pgid, SIGKILL);
}

// Gives 0 for a null answer as well as for one of another type, such as an error response, so a
// single check for a positive pid covers every way a start can fail.
int cmdPid(const packet::PacketPtr& ans) {
  auto cs = std::dynamic_pointer_cast<packet::CmdStartPacketType>(ans);
  return cs ? static_cast<int>(cs->Pid) : 0;
}

std::string unameField(bool machine) {
  struct utsname u;
  uname(&u);
  return machine ? u.machine : u.sysname;
}

// Checks the init packet that the agent sends unasked when it starts. Its RespId is empty for that
// reason, while the answer to a reinit request carries the request's id.
TEST_F(AgentTest, Greeting) {
  auto init = conn_->init();
  ASSERT_TRUE(init);
  EXPECT_EQ(init->Version, shexec::SkiffVersion);
  EXPECT_TRUE(init->RespId.empty());
  EXPECT_FALSE(init->NotFound);
  // The system name comes first and the machine second, for example "Linux|x86_64".
  EXPECT_EQ(init->UName, unameField(false) + "|" + unameField(true));
  EXPECT_FALSE(init->User.empty());
  EXPECT_FALSE(init->HostName.empty());
  EXPECT_EQ(init->HomeDir, getenv("HOME"));
  ASSERT_TRUE(init->State);
  EXPECT_EQ(init->State->Cwd, init->HomeDir);
  EXPECT_TRUE(init->State->Error.empty()) << init->State->Error;
  // A variable is kept as its flags, a bar, its name and its value, so "x|PATH=" also says that
  // PATH is exported.
  EXPECT_NE(init->State->ShellVars.find("x|PATH="), std::string::npos);
  EXPECT_EQ(init->State->Version.rfind("bash v", 0), 0u) << init->State->Version;
  // bash's own variables never travel
  EXPECT_EQ(init->State->ShellVars.find("|BASHPID="), std::string::npos);
  // The leading bar anchors the name: without it, a variable whose name merely ends in PPID would
  // match as well.
  EXPECT_EQ(init->State->ShellVars.find("|PPID="), std::string::npos);
}

TEST_F(AgentTest, OutputExitCodeAndNoLoss) {
  auto rec = conn_->Run("echo hello; echo oops >&2; exit 3", initState());
  ASSERT_TRUE(rec.done) << ::testing::PrintToString(rec.errors);
  // The command runs on a terminal, so both descriptors arrive as one stream and each newline
  // comes out as "\r\n". WithoutTerminal shows the same two descriptors kept apart.
  EXPECT_EQ(rec.output, "hello\r\noops\r\n");
  EXPECT_EQ(rec.done->ExitCode, 3);
  EXPECT_GE(rec.done->DurationMs, 0);
  EXPECT_GT(rec.done->Ts, 0);
  EXPECT_TRUE(rec.done->FinalState);
  EXPECT_FALSE(rec.dataAfterDone);

  // Every byte arrives before cmddone, also when bash ends right after a burst of output.
  rec = conn_->Run("seq 1 60000", initState(), false);
  ASSERT_TRUE(rec.done);
  std::string want;
  for (int i = 1; i <= 60000; i++) want += std::to_string(i) + "\r\n";
  // The sizes are compared first because a short message is enough to show a loss: the numbers
  // have 288894 digits and 120000 line-end bytes, 408894 in all. The contents are then compared
  // inside EXPECT_TRUE, which keeps a failure from printing both strings.
  EXPECT_EQ(rec.output.size(), want.size());
  EXPECT_TRUE(rec.output == want);
  // This run passed false as its last argument and so asked for no state back. The runs around it
  // leave the argument out and do get one.
  EXPECT_FALSE(rec.done->FinalState);
  EXPECT_FALSE(rec.dataAfterDone);

  // A syntax error ends only the command; the state still comes back.
  rec = conn_->Run("if then", initState());
  ASSERT_TRUE(rec.done);
  EXPECT_EQ(rec.done->ExitCode, 2);
  EXPECT_NE(rec.output.find("syntax error"), std::string::npos) << rec.output;
  EXPECT_TRUE(rec.done->FinalState);
}

TEST_F(AgentTest, StateCarriesFromCommandToCommand) {
  // The folder name has a space and characters outside ASCII, so quoting and encoding of Cwd are
  // tested along with the carrying itself.
  std::string sub = dir_ + "/sub dír ✓";
  ASSERT_TRUE(std::filesystem::create_directory(sub));
  auto rec = conn_->Run("cd '" + sub + "' && export FOO='a b' && BAR=$'x\\ty' && declare -a ARR=(1 'two 2') && "
                        "alias ll='echo LL' && myf() { echo \"F:$1\"; } && unset LANGUAGE && echo ok",
                        initState());
  ASSERT_TRUE(rec.done);
  ASSERT_TRUE(rec.done->FinalState) << ::testing::PrintToString(rec.errors);
  auto st = rec.done->FinalState;
  EXPECT_EQ(st->Cwd, sub);
  // The length 12 is given because the entry ends with a NUL byte, which a plain C string would
  // drop. Matching the NUL proves that the value ends right after the closing quote.
  EXPECT_NE(st->ShellVars.find(std::string("x|FOO=\"a b\"\0", 12)), std::string::npos);
  EXPECT_NE(st->Aliases.find("alias ll='echo LL'"), std::string::npos);
  EXPECT_NE(st->Funcs.find("myf ()"), std::string::npos);

  rec = conn_->Run("pwd; echo \"$FOO\"; echo \"$BAR\"; echo \"${ARR[1]}\"; ll; myf x; env | grep -c '^FOO='; "
                   "echo \"${OLDPWD:-none}\"",
                   st);
  ASSERT_TRUE(rec.done);
  // In order: the folder, the exported FOO, BAR with a real tab, the second array element (indexes
  // start at 0), the alias, the function, and one FOO line in the environment. The home folder
  // comes last, as OLDPWD: the first command left it with its cd, and that variable was carried
  // too.
  EXPECT_EQ(rec.output, sub + "\r\na b\r\nx\ty\r\ntwo 2\r\nLL\r\nF:x\r\n1\r\n" + conn_->init()->HomeDir + "\r\n");
  EXPECT_EQ(rec.done->ExitCode, 0);

  // unset and unalias carry too
  rec = conn_->Run("unset FOO; unalias ll; unset -f myf", st);
  ASSERT_TRUE(rec.done && rec.done->FinalState);
  auto st2 = rec.done->FinalState;
  // st2 must differ from st by exactly what the command removed, so a name found here means that
  // the removal was lost on the way back.
  EXPECT_EQ(st2->ShellVars.find("|FOO="), std::string::npos);
  EXPECT_EQ(st2->Aliases.find("ll="), std::string::npos);
  EXPECT_EQ(st2->Funcs.find("myf"), std::string::npos);

  // A folder that is gone: bash says so and the command still runs.
  auto gone = stateIn(dir_ + "/gone");
  rec = conn_->Run("echo ran", gone);
  ASSERT_TRUE(rec.done);
  EXPECT_NE(rec.output.find("No such file or directory"), std::string::npos) << rec.output;
  EXPECT_NE(rec.output.find("ran\r\n"), std::string::npos);
}

TEST_F(AgentTest, InputSignalsAndWindowSize) {
  // "ready" comes from a builtin after stty has been reaped: a SIGINT that reached bash while it
  // still waited for stty would count as handled by stty, and bash would go on to the sleep.
  auto pk = AgentConn::MakeRun("read -r line; echo \"got:$line\"; stty size; read -r x; stty size; echo ready; sleep 60",
                               initState(), false);
  // A size unlike the usual 24 by 80, so that the "30 100" printed by stty can only come from
  // these options.
  pk->TermOpts->Rows = 30;
  pk->TermOpts->Cols = 100;
  auto ans = conn_->Start(pk);
  ASSERT_TRUE(ans);
  auto cs = std::dynamic_pointer_cast<packet::CmdStartPacketType>(ans);
  ASSERT_TRUE(cs) << packet::AsString(ans);
  EXPECT_EQ(cs->RespId, pk->ReqId);
  EXPECT_EQ(cs->CK, pk->CK);
  EXPECT_GT(cs->Pid, 0);
  EXPECT_GT(cs->SkiffPid, 0);
  std::string ck = pk->CK.str();

  auto data = packet::MakeDataPacket();
  data->CK = pk->CK;
  data->FdNum = 0;
  data->Data64 = b64::Encode("abc é\n");
  ASSERT_FALSE(conn_->Send(data));
  // The terminal echoes the typed line as well, so the test waits for the "got:" prefix, which
  // only the command's own echo writes.
  ASSERT_TRUE(conn_->WaitOutput(ck, "got:abc é\r\n"));
  ASSERT_TRUE(conn_->WaitOutput(ck, "30 100\r\n"));

  auto ws = packet::MakeSpecialInputPacket();
  ws->CK = pk->CK;
  ws->WinSize = packet::WinSize{};
  ws->WinSize->Rows = 40;
  ws->WinSize->Cols = 120;
  // The new size has to go out before the newline below. The second stty runs as soon as its read
  // returns, and with the order reversed it could still print the old size.
  ASSERT_FALSE(conn_->Send(ws));
  data = packet::MakeDataPacket();
  data->CK = pk->CK;
  data->Data64 = b64::Encode("\n");
  ASSERT_FALSE(conn_->Send(data));
  ASSERT_TRUE(conn_->WaitOutput(ck, "40 120\r\nready\r\n"));

  auto sig = packet::MakeSpecialInputPacket();
  sig->CK = pk->CK;
  sig->SigName = "SIGINT";
  ASSERT_FALSE(conn_->Send(sig));
  auto rec = conn_->Wait(ck);
  ASSERT_TRUE(rec.done);
  // A shell reports death by a signal as 128 plus the signal's number, here 128 + 2 = 130.
  EXPECT_EQ(rec.done->ExitCode, 128 + SIGINT);
  // The last sleep would take 60 seconds, so a shorter duration shows that the signal ended the
  // command and not the clock.
  EXPECT_LT(rec.done->DurationMs, 50000);
}

TEST_F(AgentTest, HangUpEndsTheCommandAndLeavesNothingOfIt) {
  // A command whose line is purged is hung up: it ends however it takes the hang-up, and no
  // process of its group outlives it. `trap '' HUP` stands in for a hang-up that a program loses
  // while bash starts it; bash itself catches it to run its exit trap (the returned state).
  struct Case {
    const char* name;
    std::string command;
    bool pty;
  };
  // Each case resists a plain SIGHUP in another way. An ignored signal does nothing, a background
  // job can outlive its shell, and a stopped process does not act on SIGHUP until it is continued.
  // The pipes case has no terminal whose closing could help.
  const std::vector<Case> cases = {
      {"dies of it", "echo started; sleep 600", true},
      {"ignores it", "trap '' HUP; echo started; sleep 600", true},
      {"ignores it, on pipes", "trap '' HUP; echo started; sleep 600", false},
      {"leaves a job that ignores it", "(trap '' HUP; exec sleep 600) & echo started; sleep 600", true},
      {"is stopped", "echo started; kill -STOP $$", true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // The state is asked for here (the last argument is left out), so bash has the exit trap
    // described above and the hang-up meets it.
    auto pk = AgentConn::MakeRun(tc.command, initState());
    pk->UsePty = tc.pty;
    int pid = cmdPid(conn_->Start(pk));
    ASSERT_GT(pid, 0);
    std::string ck = pk->CK.str();
    // Waiting for "started" makes sure that the shell's own trap is in place before the hang-up is
    // sent.
    ASSERT_TRUE(conn_->WaitOutput(ck, "started"));
    auto hup = packet::MakeSpecialInputPacket();
    hup->CK = pk->CK;
    hup->SigName = "SIGHUP";
    // This flag alone sets a purge apart from a SIGHUP sent by the user; the second half of the
    // test sends the same signal without it.
    hup->HangUp = true;
    ASSERT_FALSE(conn_->Send(hup));
    auto rec = conn_->Wait(ck);
    // A non-fatal check, so that the group is still looked at and killed when the command does not
    // end.
    EXPECT_TRUE(rec.done);
    EXPECT_TRUE(groupEnds(pid)) << "left: " << ::testing::PrintToString(testsupport::GroupMembers(pid));
    killGroup(pid);
  }

  // A hang-up the user sends stays a signal: the command handles it and runs on past the grace.
  // (the hang-up may come before or while a program runs: the loop sees it either way)
  auto pk = AgentConn::MakeRun(
      "trap 'echo got-hup; hup=1' HUP; echo started; while [ -z \"$hup\" ]; do sleep 0.05; done; sleep 4; echo survived",
      initState());
  int pid = cmdPid(conn_->Start(pk));
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(conn_->WaitOutput(pk->CK.str(), "started"));
  auto hup = packet::MakeSpecialInputPacket();
  hup->CK = pk->CK;
  hup->SigName = "SIGHUP";
  // HangUp stays unset here, so the agent must pass the signal on and do no more. Were it treated
  // as a purge, the command would be ended during its four-second sleep and "survived" would never
  // be printed.
  ASSERT_FALSE(conn_->Send(hup));
  auto rec = conn_->Wait(pk->CK.str());
  ASSERT_TRUE(rec.done);
  EXPECT_EQ(rec.done->ExitCode, 0) << rec.output;
  EXPECT_NE(rec.output.find("got-hup\r\nsurvived\r\n"), std::string::npos) << rec.output;
  killGroup(pid);
}

TEST_F(AgentTest, WithoutTerminal) {
  // Pipes instead of a terminal: output and errors on their own descriptors, the run data on
  // standard input with its end.
  auto pk = AgentConn::MakeRun("cat; echo err >&2; [ -t 0 ] || echo notty", initState(), false);
  pk->UsePty = false;
  packet::RunDataType rd;
  rd.FdNum = 0;
  // The run data is 10001 bytes, 10000 letters and a newline, and DataLen has to state that same
  // count.
  rd.Data = std::string(10000, 'q') + "\n";
  rd.DataLen = static_cast<int64_t>(rd.Data.size());
  pk->RunData = {rd};
  auto ans = conn_->Start(pk);
  ASSERT_TRUE(ans && ans->GetType() == "cmdstart") << packet::AsString(ans);
  auto rec = conn_->Wait(pk->CK.str());
  ASSERT_TRUE(rec.done);
  // cat returns only at the end of its input, so "notty" after the data proves that the end was
  // delivered too. Without a terminal there is no echo and newlines stay plain.
  EXPECT_EQ(rec.byFd[1], rd.Data + "notty\n");
  EXPECT_EQ(rec.byFd[2], "err\n");
  EXPECT_EQ(rec.done->ExitCode, 0);
}

// The first command waits in read and so holds its key for as long as the test needs. The second
// start must be refused without disturbing it, which the input sent afterwards checks.
TEST_F(AgentTest, KeyInUseIsRefused) {
  auto pk = AgentConn::MakeRun("read -r x; echo \"got $x\"", initState(), false);
  auto ans = conn_->Start(pk);
  ASSERT_TRUE(ans && ans->GetType() == "cmdstart") << packet::AsString(ans);
  auto dup = AgentConn::MakeRun("true", initState());
  dup->CK = pk->CK;
  ans = conn_->Start(dup);
  auto resp = std::dynamic_pointer_cast<packet::ResponsePacketType>(ans);
  ASSERT_TRUE(resp) << packet::AsString(ans);
  EXPECT_FALSE(resp->Success);
  EXPECT_EQ(resp->Error, "cmd " + pk->CK.str() + " is already running");
  auto data = packet::MakeDataPacket();
  data->CK = pk->CK;
  data->Data64 = b64::Encode("go\n");
  ASSERT_FALSE(conn_->Send(data));
  auto rec = conn_->Wait(pk->CK.str());
  ASSERT_TRUE(rec.done);
  // The first "go" is the terminal's echo of the input, the second line is the command's own
  // output.
  EXPECT_EQ(rec.output, "go\r\ngot go\r\n");
}

// All four are started before any is waited for, so their output packets can mix on the one
// connection. Each must still come back under its own key with its own exit code, and only numbers
// 0 and 2 asked for a state.
TEST_F(AgentTest, SeveralCommandsAtOnce) {
  std::vector<std::shared_ptr<packet::RunPacketType>> pks;
  for (int n = 0; n < 4; n++) {
    pks.push_back(AgentConn::MakeRun("for i in 1 2 3 4 5; do echo c" + std::to_string(n) + "-$i; sleep 0.05; done; exit " +
                                         std::to_string(n),
                                     initState(), n % 2 == 0));
    auto ans = conn_->Start(pks.back());
    ASSERT_TRUE(ans && ans->GetType() == "cmdstart") << packet::AsString(ans);
  }
  for (int n = 0; n < 4; n++) {
    auto rec = conn_->Wait(pks[n]->CK.str());
    ASSERT_TRUE(rec.done);
    std::string want;
    for (int i = 1; i <= 5; i++) want += errs::sprintf("c%d-%d\r\n", n, i);
    EXPECT_EQ(rec.output, want);
    EXPECT_EQ(rec.done->ExitCode, n);
    EXPECT_EQ(rec.done->FinalState != nullptr, n % 2 == 0);
  }
}

TEST_F(AgentTest, CompGen) {
  for (auto f : {"alpha.txt", "alp é.txt", "beta"}) std::ofstream(dir_ + "/" + f) << "x";
  std::filesystem::create_directory(dir_ + "/alps");
  auto comp = [&](const std::string& type, const std::string& prefix, const std::string& cwd) {
    auto pk = packet::MakeCompGenPacket();
    pk->CompType = type;
    pk->Prefix = prefix;
    pk->Cwd = cwd;
    auto r = std::dynamic_pointer_cast<packet::ResponsePacketType>(conn_->Rpc(pk));
    // A non-fatal check, since gtest's ASSERT macros return nothing and cannot be used in a lambda
    // that returns a value. A wrong answer thus comes back as null, and callers test r before
    // using it.
    EXPECT_TRUE(r);
    return r;
  };
  auto r = comp("file", "al", dir_);
  ASSERT_TRUE(r && r->Success) << (r ? r->Error : "");
  // Sorted by bytes, the space in "alp é.txt" comes before the "h" of "alpha.txt", which comes
  // before the "s" of "alps". The folder gets a slash, and "beta" does not match the prefix.
  EXPECT_EQ(boost::json::serialize(r->Data),
            R"({"comps":["alp é.txt","alpha.txt","alps/"],"hasmore":false})");
  r = comp("directory", "", dir_);
  ASSERT_TRUE(r && r->Success);
  // An empty prefix matches every name, so only the type keeps the three files out of the list.
  EXPECT_EQ(boost::json::serialize(r->Data), R"({"comps":["alps/"],"hasmore":false})");
  r = comp("command", "ech", dir_);
  ASSERT_TRUE(r && r->Success);
  EXPECT_NE(boost::json::serialize(r->Data).find("\"echo\""), std::string::npos);
  r = comp("variable", "HOM", dir_);
  ASSERT_TRUE(r && r->Success);
  EXPECT_EQ(boost::json::serialize(r->Data), R"({"comps":["HOME"],"hasmore":false})");
  // a prefix is a word, never code
  r = comp("file", "$(touch " + dir_ + "/pwned)", dir_);
  ASSERT_TRUE(r && r->Success);
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/pwned"));

  for (int i = 0; i < 150; i++) std::ofstream(dir_ + "/many" + std::to_string(i)) << "";
  r = comp("file", "many", dir_);
  ASSERT_TRUE(r && r->Success);
  // 150 files match, but a list holds 100 entries at most; hasmore tells the caller that the rest
  // was cut off.
  EXPECT_EQ(r->Data.as_object().at("comps").as_array().size(), 100u);
  EXPECT_EQ(r->Data.as_object().at("hasmore").as_bool(), true);

  r = comp("bogus", "x", dir_);
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->Success);
}

TEST_F(AgentTest, FilesStreamedAndWrittenIntact) {
  // 5243003 bytes, on purpose no multiple of the 16384 sent per packet: 320 full pieces and a last
  // one of 123 bytes. The generator's fixed seed gives the same bytes on every run.
  std::string content(5 * 1024 * 1024 + 123, '\0');
  std::mt19937 rng(7);
  for (auto& c : content) c = static_cast<char>(rng());
  std::string path = dir_ + "/dåta ✓.bin";

  for (bool useTemp : {true, false}) {
    std::string target = path + (useTemp ? ".t" : ".n");
    auto wf = packet::MakeWriteFilePacket();
    wf->Path = target;
    wf->UseTemp = useTemp;
    auto [cx, cancel] = ctx::WithTimeout(ctx::Context(), 60s);
    auto& cp = conn_->proc();
    // Registered before the request goes out, so that a quick answer already finds its place. The
    // handle must stay in scope until the last answer, because its end removes the registration.
    auto iter = cp.Output->RegisterRpcSz(wf->ReqId, 2, cx);
    (void)iter;
    ASSERT_FALSE(cp.Input->SendPacket(wf));
    // Data may follow only after this ready packet, which is also where the agent reports a target
    // it cannot write.
    auto ready = cp.Output->GetNextResponse(cx, wf->ReqId);
    ASSERT_TRUE(ready.ok() && *ready);
    ASSERT_EQ((*ready)->GetType(), "writefileready");
    EXPECT_TRUE(std::dynamic_pointer_cast<packet::WriteFileReadyPacketType>(*ready)->Error.empty());
    // The bound includes content.size() itself. For a length that is an exact multiple, say 32768,
    // the pass at 32768 sends an empty piece with Eof set; without it, no packet would carry the
    // end.
    for (size_t off = 0; off <= content.size(); off += 16384) {
      auto fd = packet::MakeFileDataPacket(wf->ReqId);
      fd->Data = content.substr(off, 16384);
      fd->Eof = off + 16384 > content.size();
      ASSERT_FALSE(cp.Input->SendPacket(fd));
      if (useTemp && off == 0) {
        // nothing is at the target until the whole file is there
        EXPECT_FALSE(std::filesystem::exists(target));
      }
    }
    auto done = cp.Output->GetNextResponse(cx, wf->ReqId);
    ASSERT_TRUE(done.ok() && *done);
    auto wd = std::dynamic_pointer_cast<packet::WriteFileDonePacketType>(*done);
    ASSERT_TRUE(wd) << packet::AsString(*done);
    EXPECT_EQ(wd->Error, "");
    std::ifstream in(target, std::ios::binary);
    std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_TRUE(got == content) << "usetemp=" << useTemp << " size " << got.size();
    // a new file gets the agent's file-creation mask (inherited from this process)
    mode_t um = ::umask(022);
    ::umask(um);
    struct stat st;
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    // With the common mask 022 this expects 0644. It holds for both ways of writing, so a temp
    // file's narrower mode must not remain on the finished target.
    EXPECT_EQ(st.st_mode & 0777, 0666 & ~um) << "usetemp=" << useTemp;
  }
  // no temp files left beside it
  int n = 0;
  for (auto& e : std::filesystem::directory_iterator(dir_)) (void)e, n++;
  // The two targets, ".t" and ".n", are all that may be in the folder.
  EXPECT_EQ(n, 2);

  auto sf = packet::MakeStreamFilePacket();
  sf->Path = path + ".t";
  auto [cx, cancel] = ctx::WithTimeout(ctx::Context(), 60s);
  auto& cp = conn_->proc();
  auto reg = cp.Output->RegisterRpcSz(sf->ReqId, 2, cx);
  ASSERT_FALSE(cp.Input->SendPacket(sf));
  auto first = cp.Output->GetNextResponse(cx, sf->ReqId);
  ASSERT_TRUE(first.ok() && *first);
  auto info = std::dynamic_pointer_cast<packet::StreamFileResponseType>(*first);
  ASSERT_TRUE(info && info->Info);
  EXPECT_EQ(info->Info->Size, static_cast<int64_t>(content.size()));
  EXPECT_EQ(info->Info->Name, "dåta ✓.bin.t");
  // Done is false because data packets follow; it is true when the first response is also the
  // last, as for the missing file below.
  EXPECT_FALSE(info->Done);
  std::string got;
  for (;;) {
    auto r = cp.Output->GetNextResponse(cx, sf->ReqId);
    ASSERT_TRUE(r.ok() && *r) << r.error().message();
    auto fd = std::dynamic_pointer_cast<packet::FileDataPacketType>(*r);
    ASSERT_TRUE(fd);
    ASSERT_EQ(fd->Error, "");
    // Data is optional, so a packet may carry only the end mark or an error.
    if (fd->Data) got += *fd->Data;
    if (fd->Eof) break;
  }
  EXPECT_TRUE(got == content) << got.size();

  // a missing file answers with "notfound"
  sf = packet::MakeStreamFilePacket();
  sf->Path = dir_ + "/missing";
  auto r = std::dynamic_pointer_cast<packet::StreamFileResponseType>(conn_->Rpc(sf));
  ASSERT_TRUE(r && r->Info);
  EXPECT_TRUE(r->Info->NotFound);
  EXPECT_TRUE(r->Done);
}

// The answers to one "streamfile": its first response, the bytes of its data packets and how many
// there were; fails the test on a broken stream.
struct FileStream {
  std::shared_ptr<packet::StreamFileResponseType> first;
  std::string data;
  // Counts every data packet, including an empty one that only marks the end.
  int packets = 0;
};

// Returns a value, so it reports trouble with ADD_FAILURE and hands back what it has so far.
// Callers must check first, which stays null when no usable response came. One 60-second limit
// covers the whole stream.
FileStream streamFile(AgentConn& conn, const std::shared_ptr<packet::StreamFilePacketType>& sf) {
  FileStream out;
  auto [cx, cancel] = ctx::WithTimeout(ctx::Context(), 60s);
  auto& cp = conn.proc();
  auto reg = cp.Output->RegisterRpcSz(sf->ReqId, 2, cx);
  EXPECT_FALSE(cp.Input->SendPacket(sf));
  auto first = reg.Next(cx);
  if (!first.ok() || !*first) {
    ADD_FAILURE() << "no first response";
    return out;
  }
  out.first = std::dynamic_pointer_cast<packet::StreamFileResponseType>(*first);
  if (!out.first) {
    ADD_FAILURE() << packet::AsString(*first);
    return out;
  }
  // A first response that is already done has no data after it, and waiting for a packet would
  // only run into the time limit.
  bool done = out.first->Done;
  while (!done) {
    auto r = reg.Next(cx);
    if (!r.ok() || !*r) {
      ADD_FAILURE() << "stream ended early";
      return out;
    }
    auto fd = std::dynamic_pointer_cast<packet::FileDataPacketType>(*r);
    if (!fd || !fd->Error.empty()) {
      ADD_FAILURE() << packet::AsString(*r);
      return out;
    }
    out.packets++;
    if (fd->Data) out.data += *fd->Data;
    done = fd->Eof;
  }
  return out;
}

TEST_F(AgentTest, StreamFileRangesAndStatOnly) {
  const int64_t size = 200000;
  std::string content(size, '\0');
  std::mt19937 gen(11);
  for (auto& ch : content) ch = static_cast<char>(gen() & 0xff);
  std::string path = dir_ + "/ranged";
  std::ofstream(path, std::ios::binary) << content;

  // A range runs from start up to, but not including, end. maxPackets is an upper bound, so an
  // agent that sent more of the file than was asked for, or cut it into tiny pieces, is noticed.
  struct Case {
    int64_t start, end;
    int maxPackets;
  };
  // The cases cover an empty range, ranges within the file, the whole of it, one that runs past
  // the end and two that begin at or after the end. {5, 70000} asks for 69995 bytes in at most two
  // packets; {199990, 300000} yields just the last 10.
  const std::vector<Case> cases = {
      {0, 0, 1},          {0, 10, 1},           {5, 70000, 2},          {65536, 131072, 2},
      {0, size, 4},       {199990, 300000, 1},  {size, size + 10, 1},   {300000, 300010, 1},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(std::to_string(tc.start) + "," + std::to_string(tc.end));
    auto sf = packet::MakeStreamFilePacket();
    sf->Path = path;
    sf->ByteRange = std::vector<int64_t>{tc.start, tc.end};
    auto got = streamFile(*conn_, sf);
    ASSERT_TRUE(got.first && got.first->Info) << (got.first ? got.first->Error : "");
    // The information is the whole file's.
    EXPECT_EQ(got.first->Info->Size, size);
    EXPECT_FALSE(got.first->Done);
    // Both ends are cut to the file's size, as the agent is expected to do. For {300000, 300010}
    // both become 200000 and substr gives an empty string; an uncut start would make substr throw.
    int64_t from = std::min(tc.start, size), to = std::min(tc.end, size);
    EXPECT_TRUE(got.data == content.substr(from, to - from)) << got.data.size();
    EXPECT_LE(got.packets, tc.maxPackets);
  }

  // A lone bound, an end before its start, a negative start and three numbers. Each must be
  // refused in the first response, with no data after it.
  for (const std::vector<int64_t>& bad : std::vector<std::vector<int64_t>>{{5}, {10, 5}, {-1, 3}, {1, 2, 3}}) {
    SCOPED_TRACE(bad.size());
    auto sf = packet::MakeStreamFilePacket();
    sf->Path = path;
    sf->ByteRange = bad;
    auto r = std::dynamic_pointer_cast<packet::StreamFileResponseType>(conn_->Rpc(sf));
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->Done);
    EXPECT_TRUE(r->Error.starts_with("invalid byterange [")) << r->Error;
  }

  // A huge (sparse) file: the information alone, or a few bytes of it, and nothing more is sent.
  std::string huge = dir_ + "/huge";
  const int64_t hugeSize = int64_t(100) << 30;
  {
    int fd = ::open(huge.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    // Sets the length to 107374182400 bytes without writing any, so the file takes up hardly any
    // disk space where sparse files are supported. Its unwritten parts read as zeros, which the
    // checks below rely on.
    ASSERT_EQ(::ftruncate(fd, hugeSize), 0);
    ::close(fd);
  }
  auto stat = packet::MakeStreamFilePacket();
  stat->Path = huge;
  stat->StatOnly = true;
  auto r = std::dynamic_pointer_cast<packet::StreamFileResponseType>(conn_->Rpc(stat));
  ASSERT_TRUE(r && r->Info);
  EXPECT_TRUE(r->Done);
  EXPECT_EQ(r->Info->Size, hugeSize);
  auto head = packet::MakeStreamFilePacket();
  head->Path = huge;
  head->ByteRange = std::vector<int64_t>{0, 10};
  auto got = streamFile(*conn_, head);
  EXPECT_EQ(got.data, std::string(10, '\0'));
  auto tail = packet::MakeStreamFilePacket();
  tail->Path = huge;
  // The range reaches 100 bytes past the end, so only the last three bytes exist to be sent.
  tail->ByteRange = std::vector<int64_t>{hugeSize - 3, hugeSize + 100};
  got = streamFile(*conn_, tail);
  EXPECT_EQ(got.data, std::string(3, '\0'));
  // A later answer comes after anything the agent still sent for those requests: none of it
  // is a data packet of theirs.
  auto later = packet::MakeStreamFilePacket();
  later->Path = path;
  later->StatOnly = true;
  ASSERT_TRUE(conn_->Rpc(later));
  // The registrations made in streamFile ended when it returned, so a late data packet for head or
  // tail has no taker and is looked for among the others.
  for (const auto& p : conn_->Others()) {
    auto fd = std::dynamic_pointer_cast<packet::FileDataPacketType>(p);
    EXPECT_FALSE(fd && (fd->RespId == stat->ReqId || fd->RespId == head->ReqId || fd->RespId == tail->ReqId));
  }
}

TEST_F(AgentTest, NonAsciiIntact) {
  // Holds characters of two, three and four bytes in UTF-8, so a piece cut or converted inside any
  // of them shows up.
  std::string word = "héllo ✓ 日本 🚀";
  auto rec = conn_->Run("mkdir -p 'ü/ñ' && cd 'ü/ñ' && X='" + word + "' && echo \"$X\"", stateIn(dir_));
  ASSERT_TRUE(rec.done && rec.done->FinalState);
  EXPECT_EQ(rec.output, word + "\r\n");
  EXPECT_EQ(rec.done->FinalState->Cwd, dir_ + "/ü/ñ");
  EXPECT_NE(rec.done->FinalState->ShellVars.find("|X=\"" + word + "\""), std::string::npos);
  // Runs from the returned state, so the word and the folder name have now gone from the agent to
  // the test and back.
  rec = conn_->Run("echo \"$X\"; pwd", rec.done->FinalState);
  ASSERT_TRUE(rec.done);
  EXPECT_EQ(rec.output, word + "\r\n" + dir_ + "/ü/ñ\r\n");
}

TEST_F(AgentTest, ReInit) {
  auto pk = packet::MakeReInitPacket();
  auto ans = std::dynamic_pointer_cast<packet::InitPacketType>(conn_->Rpc(pk));
  ASSERT_TRUE(ans);
  EXPECT_EQ(ans->RespId, pk->ReqId);
  ASSERT_TRUE(ans->State);
  EXPECT_EQ(ans->State->Cwd, conn_->init()->HomeDir);
  EXPECT_EQ(ans->Version, shexec::SkiffVersion);
}

TEST_F(AgentTest, InstallScriptInstallsTheAgent) {
  // The install script run by bash for a user whose home is a temp folder, with the agent binary
  // of this build.
  auto cmd = shexec::MakeSSHExecCmd(shexec::SSHOpts{}, shexec::MakeInstallCommandStr());
  (*cmd)->Env = std::vector<std::string>{"HOME=" + dir_, "PATH=/usr/bin:/bin"};
  auto [cx, cancel] = ctx::WithTimeout(ctx::Context(), 120s);
  std::vector<std::string> msgs;
  errs::Error err = shexec::RunInstallFromCmd(
      cx, *cmd, true, nullptr,
      [&](const std::string&, const std::string& os, const std::string& arch) -> errs::Result<proc::FilePtr> {
        int fd = ::open(testfix::SkiffBinary().c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0 || os != "linux") return errs::New("no binary");
        (void)arch;
        // The File takes over the descriptor and closes it when its last owner lets go.
        return std::make_shared<proc::File>(fd::Fd(fd));
      },
      [&](const std::string& m) { msgs.push_back(m); });
  ASSERT_FALSE(err) << err.message();
  (void)(*cmd)->Wait();
  struct stat st;
  ASSERT_EQ(::stat((dir_ + "/.skiff/skiff-v0.3").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0111, 0111u);
  // The same size as the built binary shows that the whole of it went through the script's input;
  // the missing skiff.temp shows that the upload was moved into place and not copied.
  EXPECT_EQ(static_cast<size_t>(st.st_size), std::filesystem::file_size(testfix::SkiffBinary()));
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/.skiff/skiff.temp"));
}

TEST(AgentProcess, SingleVersion) {
  proc::Cmd c(testfix::SkiffBinary(), {"skiff", "--single", "--version"});
  auto [out, err] = c.CombinedOutput(ctx::Context());
  ASSERT_FALSE(err) << err.message();
  size_t brace = out.find('{');
  ASSERT_EQ(out.rfind("\n##", 0), 0u) << out;
  // Cuts the JSON out of a line made of a newline, "##", the length, the JSON and a newline. For
  // "\n##2{}\n" the size is 7 and the brace is at 4, so 7 - 4 - 1 = 2 characters are taken and the
  // last newline is left off.
  auto pk = packet::ParseJsonPacket(std::string_view(out).substr(brace, out.size() - brace - 1));
  ASSERT_TRUE(pk.ok());
  auto init = std::dynamic_pointer_cast<packet::InitPacketType>(*pk);
  ASSERT_TRUE(init);
  EXPECT_EQ(init->Version, "v0.3.0");
}

// Signal 0 sends nothing and only asks whether the pid exists. A zombie still exists for this
// call, so the wait lasts until the process has been reaped as well.
bool waitGone(int pid) { return testsupport::PollUntil([&] { return kill(pid, 0) != 0; }, 60s, 100ms); }

TEST(AgentProcess, KilledAgentEndsItsCommandsAndAllTheyStarted) {
  // A killed agent runs no code of its own: its commands still end, including those that ignore
  // a hang-up and the jobs they left.
  auto conn = AgentConn::Local();
  ASSERT_FALSE(conn->startErr());
  // A command that would die of a hang-up, one that ignores it, and one whose background job
  // ignores it.
  const std::vector<std::string> commands = {
      "echo started; sleep 1000",
      "trap '' HUP; echo started; sleep 1000",
      "(trap '' HUP; exec sleep 1000) & echo started; sleep 1000",
  };
  std::vector<int> pids;
  for (const auto& command : commands) {
    auto pk = AgentConn::MakeRun(command, conn->init()->State);
    int pid = cmdPid(conn->Start(pk));
    ASSERT_GT(pid, 0) << command;
    pids.push_back(pid);
    ASSERT_TRUE(conn->WaitOutput(pk->CK.str(), "started")) << command;
  }
  int agentPid = conn->proc().Cmd->Pid();
  // SIGKILL cannot be caught, so whatever ends the commands has to work without the agent's help.
  ASSERT_EQ(kill(agentPid, SIGKILL), 0);
  for (size_t i = 0; i < pids.size(); i++) {
    EXPECT_TRUE(groupEnds(pids[i])) << commands[i] << " left "
                                    << ::testing::PrintToString(testsupport::GroupMembers(pids[i]));
    killGroup(pids[i]);
  }
  // the killed agent's command folder (the next agent would sweep it)
  for (auto& e : std::filesystem::directory_iterator("/tmp"))
    if (e.path().filename().string().rfind("skiff-" + std::to_string(agentPid) + "-", 0) == 0)
      std::filesystem::remove_all(e.path());
}

TEST(AgentProcess, EndsWithItsInputAndEndsItsCommands) {
  // Folders left by an agent that was killed go when the next agent starts; a live agent's stay.
  // no process ever has the number pid_max
  std::string pidMax;
  // Pids stay below this number, so a folder named after it can only look like that of a dead
  // agent.
  std::ifstream("/proc/sys/kernel/pid_max") >> pidMax;
  // (the name is this test's own: other programs on the machine run the same test meanwhile)
  std::string stale = "/tmp/skiff-" + pidMax + "-test" + std::to_string(getpid());
  // Named after the test process itself, which is alive while the agent starts, so the sweep must
  // leave it.
  std::string live = "/tmp/skiff-" + std::to_string(getpid()) + "-test";
  for (auto& d : {stale, live}) {
    std::filesystem::create_directory(d);
    std::ofstream(d + "/cmd.sh") << "x";
  }
  auto conn = AgentConn::Local();
  // Checked as soon as Local returns, so the sweep has to be over by the time the agent has
  // greeted.
  EXPECT_FALSE(std::filesystem::exists(stale));
  EXPECT_TRUE(std::filesystem::exists(live + "/cmd.sh"));
  std::filesystem::remove_all(live);
  ASSERT_FALSE(conn->startErr());
  auto pk = AgentConn::MakeRun("echo pid=$$; sleep 1000", conn->init()->State, false);
  auto ans = conn->Start(pk);
  ASSERT_TRUE(ans && ans->GetType() == "cmdstart");
  ASSERT_TRUE(conn->WaitOutput(pk->CK.str(), "pid="));
  int bashPid = static_cast<int>(std::dynamic_pointer_cast<packet::CmdStartPacketType>(ans)->Pid);
  // The agent keeps its commands' files in one folder of its own for its life.
  const int agentPid = conn->proc().Cmd->Pid();
  // The dash after the pid belongs to the match: without it, agent 12 would also claim the folders
  // of agent 123.
  auto ownFolders = [agentPid] {
    std::vector<std::string> found;
    for (auto& e : std::filesystem::directory_iterator("/tmp"))
      if (e.path().filename().string().rfind("skiff-" + std::to_string(agentPid) + "-", 0) == 0)
        found.push_back(e.path());
    return found;
  };
  // A fatal check, because the next line takes the first element.
  ASSERT_EQ(ownFolders().size(), 1u);
  EXPECT_FALSE(std::filesystem::is_empty(ownFolders()[0]));  // the running command's script
  // the agent's standard input ends
  conn->proc().Input->Close();
  (void)conn->proc().StdinWriter->Close();
  auto [cx, cancel] = ctx::WithTimeout(ctx::Context(), 60s);
  // The command would sleep for 1000 seconds, so an agent that waited for it to finish would run
  // into the 60-second limit.
  auto st = conn->proc().Cmd->Wait(cx);
  ASSERT_TRUE(st.ok());
  // An agent whose input ends must leave with 0 even though it has a command to end first.
  if (st->ExitCode() != 0) {
    // what the agent wrote besides packets (its standard error) says why
    conn->Wait("", 10s);
    std::string said;
    for (const auto& p : conn->Others()) said += packet::AsString(p) + "\n";
    ADD_FAILURE() << "agent exit code " << st->ExitCode() << ", it wrote:\n" << said;
  }
  // its command is gone (reaped by the agent, or at least dead), and so is its folder
  EXPECT_TRUE(waitGone(bashPid));
  EXPECT_TRUE(ownFolders().empty());
}

}  // namespace
