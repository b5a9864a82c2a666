// The remote commands on registered connections that are not connected: views, archiving, the
// screen's current remote ("cr") and its listing, and the refusals of "reset".
#include <gtest/gtest.h>

#include "tarnsrv/pkg/cmdrunner/remotecmds.h"
#include "tarnsrv/pkg/cmdrunner/remotetest.h"
#include "tarnsrv/pkg/sstore/cmds.h"
#include "tarnsrv/pkg/sstore/fileops.h"
#include "tarnsrv/pkg/sstore/lines.h"
#include "tarnsrv/pkg/sstore/screens.h"
#include "tarnsrv/pkg/sstore/states.h"

namespace cmdrunner_test {
namespace {

// Successful answers are compared as whole JSON, so an extra field in the update fails the test as
// well as a missing one. Refusals must match the exact error text and carry no update.
TEST_F(RemoteCmdTest, ViewsAndResolution) {
  auto r = RunOn(boxId_, "remote:show");
  ASSERT_EQ(ErrOf(r), "");
  EXPECT_EQ(JsonOf(*MU(r)), R"({"interactive":false,"remoteview":{"ptyremoteid":")" + boxId_ + R"("}})");
  // The keyword names another remote than the current one.
  r = RunOn(boxId_, "remote:show", {}, {{"remote", "local"}});
  ASSERT_EQ(ErrOf(r), "");
  EXPECT_EQ(MU(r)->RemoteView->PtyRemoteId, localId_);
  // This request names no remote, which "remote:show" refuses in the table below with "no remote".
  // With the last argument false, "cr" answers "no session" in a later test, so the show-all view
  // must work without a session too.
  r = Run("remote:showall", {}, {}, false);
  ASSERT_EQ(ErrOf(r), "");
  EXPECT_EQ(JsonOf(*MU(r)), R"({"interactive":false,"remoteview":{"remoteshowall":true}})");

  struct Case {
    std::string cmd;
    Kw kw;
    bool withRemote;
    std::string err;
  };
  // Rows with withRemote false stop at the missing remote. Rows with it true get past that point,
  // so they reach the later checks: the missing subcommand, the unknown remote keyword, the bad
  // session id and, for plain "reset", the connection itself.
  const std::vector<Case> cases = {
      {"remote", {}, true, "/remote requires a subcommand: show"},
      {"remote:show", {}, false, "no remote"},
      {"remote:show", {{"remote", "nope"}}, true, "invalid remote argument \"nope\" passed, remote not found"},
      {"remote:archive", {}, false, "no remote"},
      {"remote:reset", {}, false, "no remote"},
      {"reset", {}, false, "no remote"},
      {"remote:connect", {}, false, "no remote"},
      {"remote:disconnect", {}, false, "no remote"},
      {"remote:install", {}, false, "no remote"},
      {"remote:installcancel", {}, false, "no remote"},
      {"remote:set", {}, false, "no remote"},
      {"remote:reset", {{"session", "x"}}, true, "invalid session arg specified (must be sessionid) 'x'"},
      {"reset", {}, true, "remote is not connected"},
  };
  for (const auto& c : cases) {
    auto res = c.withRemote ? RunOn(boxId_, c.cmd, {}, c.kw) : Run(c.cmd, {}, c.kw);
    // EXPECT instead of ASSERT lets the remaining rows run after a mismatch, and the command text
    // tells which row failed.
    EXPECT_EQ(ErrOf(res), c.err) << c.cmd;
    EXPECT_EQ(res.Update, nullptr) << c.cmd;
  }
  // A failed reset adds no line.
  EXPECT_EQ(Count("SELECT count(*) FROM line"), 0);
}

// The alias is preferred inside the brackets, and the canonical name then follows in parentheses.
// Without an alias the canonical name takes its place in the brackets and is not repeated. An
// instance name is joined with a colon in both cases, and a null pointer gives a fixed text
// instead of being dereferenced.
TEST_F(RemoteCmdTest, FullRemoteDisplayName) {
  remote::RemoteRuntimeState withAlias;
  withAlias.RemoteAlias = "box";
  withAlias.RemoteCanonicalName = "mike@h";
  remote::RemoteRuntimeState bare;
  bare.RemoteCanonicalName = "mike@h";
  // In this type the second field is the remote id and the third the instance name; an empty third
  // field means no instance is named.
  sstore::RemotePtrType plain{"", boxId_, ""};
  sstore::RemotePtrType named{"", boxId_, "dev"};
  EXPECT_EQ(cmdrunner::GetFullRemoteDisplayName(nullptr, withAlias), "(invalid)");
  EXPECT_EQ(cmdrunner::GetFullRemoteDisplayName(&plain, withAlias), "[box] (mike@h)");
  EXPECT_EQ(cmdrunner::GetFullRemoteDisplayName(&named, withAlias), "[box:dev] (mike@h)");
  EXPECT_EQ(cmdrunner::GetFullRemoteDisplayName(&named, bare), "[mike@h:dev]");
  EXPECT_EQ(cmdrunner::GetFullRemoteDisplayName(&plain, bare), "[mike@h]");
}

// The steps build on one stored screen: first a switch to box, then to local:dev, which the
// refused rows must leave in place, and at last back to box. Reordering them changes what the
// checks compare with.
TEST_F(RemoteCmdTest, CrSwitchesAndAddsLine) {
  auto r = RunOn(localId_, "cr", {"box"});
  ASSERT_EQ(ErrOf(r), "");
  auto upd = MU(r);
  EXPECT_TRUE(upd->Interactive);
  ASSERT_TRUE(upd->Line && upd->Cmd);
  ASSERT_EQ(upd->Screens.size(), 1u);
  EXPECT_EQ(upd->Screens[0]->CurRemote, (sstore::RemotePtrType{"", boxId_, ""}));
  // The screen in the update must already select the new line, so the line and the selection reach
  // the front end together.
  EXPECT_EQ(upd->Screens[0]->SelectedLine, upd->Line->LineNum);
  EXPECT_EQ(Screen(screen_)->CurRemote.RemoteId, boxId_);
  // The line names the new remote; its command carries the remote that was current before.
  auto out = sstore::ReadFullPtyOutFile(c_, screen_, upd->Line->LineId);
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(out->Data, "connected to [box] (mike@127.0.0.1)");
  EXPECT_EQ(upd->Cmd->Remote.RemoteId, localId_);
  EXPECT_EQ(upd->Cmd->CmdStr, "/cr box");

  // "connect" with an instance name, and "nohist": the screen alone, no line.
  size_t lines = Count("SELECT count(*) FROM line");
  r = RunOn(boxId_, "connect", {"local:dev"}, {{"nohist", "1"}});
  ASSERT_EQ(ErrOf(r), "");
  EXPECT_FALSE(MU(r)->Line);
  ASSERT_EQ(MU(r)->Screens.size(), 1u);
  EXPECT_EQ(MU(r)->Screens[0]->CurRemote, (sstore::RemotePtrType{"", localId_, "dev"}));
  // The count is compared with the one taken just before the command, because the first "cr" has
  // already added a line of its own. The cast gives both sides the same type.
  EXPECT_EQ(static_cast<size_t>(Count("SELECT count(*) FROM line")), lines);

  struct Case {
    std::string cmd;
    Args args;
    bool withUi;
    std::string err;
  };
  // "cr" and "connect" run the same switch but report errors under the name that was typed. The
  // row "local:" has an empty instance name and is accepted, so it stands last: after it the
  // screen may no longer be on local:dev, which the refused rows compare with.
  const std::vector<Case> cases = {
      {"cr", {"box"}, false, "/cr error: no session"},
      {"connect", {"box"}, false, "/connect error: no session"},
      {"cr", {"nosuch"}, true, "cannot resolve remote 'nosuch': not found"},
      {"cr", {"@me:box"}, true, "invalid remote '@me:box', cannot resolve remote userid '@me'"},
      {"cr", {"a:b:c:d"}, true, "invalid remote format 'a:b:c:d'"},
      // The instance name is checked before the screen keeps it.
      {"cr", {"local:a.b"}, true, "/cr error: invalid remote name"},
      {"cr", {"local:"}, true, ""},
  };
  for (const auto& c : cases) {
    auto res = c.withUi ? RunOn(boxId_, c.cmd, c.args) : Run(c.cmd, c.args, {}, false);
    EXPECT_EQ(ErrOf(res), c.err) << c.cmd << " " << c.args[0];
    if (!c.err.empty()) {
      // The request claims box as its current remote while the stored screen is on local:dev.
      // Reading the screen back from the store shows that a refusal wrote neither the refused
      // remote nor the one the request claimed.
      EXPECT_EQ(Screen(screen_)->CurRemote, (sstore::RemotePtrType{"", localId_, "dev"})) << c.args[0];
    }
  }
  // The screen still works after a refused name.
  ASSERT_EQ(ErrOf(RunOn(localId_, "cr", {"box"})), "");
}

// The listing is read twice on the same screen, before and after remote states are stored. The
// empty case must still answer with an info message, not with an error or a missing Info.
TEST_F(RemoteCmdTest, CrListing) {
  // Nothing known yet: an info message with no lines.
  auto r = RunOn(localId_, "cr");
  ASSERT_EQ(ErrOf(r), "");
  ASSERT_TRUE(MU(r)->Info);
  EXPECT_EQ(MU(r)->Info->InfoTitle, "");
  EXPECT_TRUE(MU(r)->Info->InfoLines.empty());

  // Instances of the screen and session-wide ones; one of a remote that is not registered.
  packet::ShellState st;
  st.Version = "bash v5.2.15";
  st.Cwd = "/srv/app";
  auto put = [&](const sstore::RemotePtrType& ptr, const std::string& cwd) {
    // Each call works on a copy of st, so the entries differ only in the folder, which goes into
    // both the front end's state map and the shell state. ASSERT inside a lambda leaves only the
    // lambda: a failed put marks the test as failed, yet the code after the call still runs.
    packet::ShellState s = st;
    s.Cwd = cwd;
    auto [ri, err] = sstore::UpdateRemoteState(c_, session_, screen_, ptr, sstore::FeStateType{{"cwd", cwd}}, &s, nullptr);
    ASSERT_FALSE(err) << err.message();
  };
  put({"", boxId_, ""}, "/srv/app");
  put({"", boxId_, "*shared"}, "/tmp");
  // A fresh id belongs to no registered remote, so this state has no name to show. It is missing
  // from the expected lines below, and the comparison of the whole list proves that it is left
  // out.
  put({"", uuid::NewV4(), ""}, "/gone");
  r = RunOn(localId_, "connect");
  ASSERT_EQ(ErrOf(r), "");
  std::vector<std::string> want = {
      errs::sprintf("%-30s %-50s", "box:*shared", "/tmp"),
      errs::sprintf("%-30s %-50s", "box", "/srv/app"),
  };
  // Both lists are sorted because the order of the listing is not part of this test. Padding is:
  // "box" is filled to 30 columns, then comes a space, then "/srv/app" filled to 50, which makes
  // 81 characters with the trailing blanks.
  auto got = MU(r)->Info->InfoLines;
  std::sort(got.begin(), got.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(got, want);
}

TEST_F(RemoteCmdTest, CrRefusesArchivedRemote) {
  ASSERT_EQ(ErrOf(RunOn(boxId_, "remote:archive")), "");
  auto before = Screen(screen_)->CurRemote;
  EXPECT_NE(before.RemoteId, boxId_);
  // The remote is named by its canonical name because archiving clears the alias, as the next test
  // checks; "box" would no longer lead to it.
  auto r = RunOn(localId_, "cr", {"mike@127.0.0.1"});
  EXPECT_EQ(ErrOf(r), "/cr error: remote \"mike@127.0.0.1\" cannot switch to archived remote");
  EXPECT_EQ(Screen(screen_)->CurRemote, before);
}

// The three screens are spread over two sessions, so that the move is shown to follow the remote
// and not the session of the request. The refusals come first, while all screens are still in
// place, and the one archive that succeeds comes last.
TEST_F(RemoteCmdTest, ArchiveMovesExactlyTheScreensOnIt) {
  // Screen 1 and a screen of another session are on box; screen 2 stays on the sudo remote.
  std::string sudoId = Scalar("SELECT remoteid FROM remote WHERE remotealias = 'sudo'");
  std::string other = NewScreen(session_, "other");
  std::string elsewhere = NewScreen(NewSession("w9"), "far");
  ASSERT_FALSE(sstore::UpdateCurRemote(c_, screen_, {"", boxId_, "dev"}));
  ASSERT_FALSE(sstore::UpdateCurRemote(c_, elsewhere, {"", boxId_, ""}));
  ASSERT_FALSE(sstore::UpdateCurRemote(c_, other, {"", sudoId, ""}));

  // The request comes from the screen on sudo and names box by keyword.
  auto pk = [&](Kw kw) {
    auto p = testfix::FeCommand("remote:archive", {}, std::move(kw));
    // The current remote of the request is the sudo one, so only the keyword can select the remote
    // to archive. If the keyword were ignored, the wrong remote would be archived and the checks
    // on box would fail.
    testfix::SetUI(p, session_, other, sudoId);
    return p;
  };

  // Still connecting: refused, nothing changes, the connection object stays registered.
  auto proc = remote::GetRemoteById(boxId_);
  // The status is set directly through the test peer, so no ssh connection is needed to reach the
  // connecting and connected states.
  remote::SkiffProcTestPeer::SetStatus(*proc, remote::StatusConnecting);
  auto r = cmdrunner::HandleCommand(c_, pk({{"remote", "box"}}));
  EXPECT_EQ(ErrOf(r), "archiving remote: cannot archive connecting remote");
  EXPECT_FALSE(Stored(boxId_).Archived);
  // This compares the pointers, not the contents: a refusal that replaced the connection with an
  // equal new one would fail here.
  EXPECT_EQ(remote::GetRemoteById(boxId_), proc);
  remote::SkiffProcTestPeer::SetStatus(*proc, remote::StatusConnected);
  r = cmdrunner::HandleCommand(c_, pk({{"remote", "box"}}));
  EXPECT_EQ(ErrOf(r), "archiving remote: cannot archive connected remote");
  EXPECT_FALSE(Stored(boxId_).Archived);
  // The status must go back to disconnected, or the archive of box further down would be refused
  // like the two before it.
  remote::SkiffProcTestPeer::SetStatus(*proc, remote::StatusDisconnected);

  EXPECT_EQ(ErrOf(cmdrunner::HandleCommand(c_, pk({{"remote", "local"}}))),
            "archiving remote: cannot archive local remote");

  r = cmdrunner::HandleCommand(c_, pk({{"remote", "box"}}));
  ASSERT_EQ(ErrOf(r), "");
  ASSERT_TRUE(MU(r)->Info);
  EXPECT_EQ(MU(r)->Info->InfoMsg, "remote [box] archived");
  // A set makes the order of the screens in the update irrelevant, while the exact comparison
  // after the loop still fails if a screen is missing or the one on sudo is included.
  std::set<std::string> moved;
  for (const auto& s : MU(r)->Screens) {
    moved.insert(s->ScreenId);
    // The instance name is dropped with the remote: the first screen was on box:dev and must end
    // on local with an empty name, not on local:dev.
    EXPECT_EQ(s->CurRemote, (sstore::RemotePtrType{"", localId_, ""}));
  }
  EXPECT_EQ(moved, (std::set<std::string>{screen_, elsewhere}));
  EXPECT_EQ(Screen(screen_)->CurRemote, (sstore::RemotePtrType{"", localId_, ""}));
  EXPECT_EQ(Screen(elsewhere)->CurRemote, (sstore::RemotePtrType{"", localId_, ""}));
  EXPECT_EQ(Screen(other)->CurRemote, (sstore::RemotePtrType{"", sudoId, ""}));
  auto stored = Stored(boxId_);
  EXPECT_TRUE(stored.Archived);
  EXPECT_EQ(stored.RemoteAlias, "");
  EXPECT_EQ(stored.ConnectMode, "manual");
  // The registered connection keeps its own runtime state, so it is checked apart from the stored
  // row. The object is still found by its id after archiving.
  EXPECT_TRUE(remote::GetRemoteById(boxId_)->GetRemoteRuntimeState().Archived);
}

}  // namespace
}  // namespace cmdrunner_test
