// Defining and editing remotes: the argument parser, the text and form modes of "remote:set",
// and the form of "remote:new", on a real store with registered (disconnected) connections.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "platform/json/json.h"
#include "platform/uuid/uuid.h"
#include "tarnsrv/pkg/cmdrunner/remotecmds.h"
#include "tarnsrv/pkg/cmdrunner/remotedef.h"
#include "tarnsrv/pkg/cmdrunner/remotetest.h"
#include "tarnsrv/pkg/sstore/history.h"
#include "tarnsrv/pkg/sstore/remotes.h"
#include "tests/support/tempdir.h"

namespace cmdrunner_test {
namespace {

using cmdrunner::FeCommandPacketType;

// Builds the packet for calling the parser directly, without the command dispatcher. The
// subcommand stays "new" in the edit tests as well; which rules apply is decided by the isNew
// argument of the parser, not by the packet.
FeCommandPacketType Packet(Args args, Kw kwargs) {
  FeCommandPacketType pk;
  pk.MetaCmd = "remote";
  pk.MetaSubCmd = "new";
  pk.Args = std::move(args);
  pk.Kwargs = std::move(kwargs);
  return pk;
}

// A folder with a key file, a FIFO and a sub-folder.
class KeyFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // The stream is a temporary, so the file is written and closed at the end of this statement,
    // before a test looks at it.
    std::ofstream(dir_ + "/id_test") << "not really a key\n";
    ASSERT_EQ(::mkfifo((dir_ + "/fifo").c_str(), 0600), 0);
    std::filesystem::create_directory(dir_ + "/sub");
  }
  testsupport::TempDir tmp_{"tarn-keys"};
  // dir_ is initialised from tmp_, and members are built in the order of declaration, so tmp_ has
  // to stay above it.
  std::string dir_ = tmp_.str();
};

using ParseNew = KeyFiles;

// Each row is parsed as a new, non-local remote. A row with an error text must fail with exactly
// that message; the others must succeed and are compared field by field. The parser stores
// nothing, so the rows are independent and can be put in any order.
TEST_F(ParseNew, TargetsAndKeywords) {
  struct Case {
    Args args;
    Kw kw;
    std::string err;  // the whole message, or "" for success
    std::string canonical;
    // The defaults let a row end after the canonical name when it expects no port and no sudo.
    int64_t port = 0;
    bool sudo = false;
  };
  // The port rows sit on the edges: 65535 passes, 65536 fails the limit, and the 20-digit number
  // does not even fit into 64 bits. Zero is accepted in the target, where it means no port, but
  // refused as a keyword. The key rows use the fixture's sub-folder and FIFO, which exist, so it
  // is the file type that fails and not the lookup.
  const std::vector<Case> cases = {
      {{"mike@host.lan"}, {}, "", "mike@host.lan"},
      {{}, {}, "/remote:new must specify user@host argument (set visual=1 to edit in UI)"},
      {{"Mike@host"}, {}, "invalid format of user@host argument"},
      {{"mike@host:22:1"}, {}, "invalid format of user@host argument"},
      {{"mike@host:99999999999999999999"}, {}, "invalid port specified on user@host argument"},
      {{"mike@host:65536"}, {}, "invalid port specified on user@host argument"},
      {{"mike@host:65535"}, {}, "", "mike@host", 65535},
      {{"mike@host:0"}, {}, "", "mike@host", 0},
      {{"mike@host:2222"}, {}, "", "mike@host", 2222},
      {{"sudo@mike@host"}, {}, "", "sudo@mike@host", 0, true},
      {{"sudo@mike@host"}, {{"sudo", "0"}}, "invalid 'sudo' argument, with sudo kw arg set to false"},
      {{"sudo@mike@host"}, {{"sudo", "1"}}, "", "sudo@mike@host", 0, true},
      {{"mike@host"}, {{"sudo", "1"}}, "", "sudo@mike@host", 0, true},
      {{"mike@host"}, {{"sudo", "false"}}, "", "mike@host"},
      {{"mike@host"}, {{"port", "0"}}, "invalid port \"0\": must be greater than 0"},
      {{"mike@host"}, {{"port", "-3"}}, "invalid port \"-3\": must be greater than 0"},
      {{"mike@host"}, {{"port", "x"}}, "invalid port \"x\": invalid number \"x\""},
      {{"mike@host"}, {{"port", "70000"}}, "invalid port \"70000\": must be at most 65535"},
      {{"mike@host:22"}, {{"port", "2222"}},
       "invalid port argument, does not match port specified in 'user@host:port' argument"},
      {{"mike@host:2222"}, {{"port", "2222"}}, "", "mike@host", 2222},
      {{"mike@host"}, {{"port", "2200"}}, "", "mike@host", 2200},
      {{"mike@host"}, {{"alias", std::string(50, 'a')}}, "", "mike@host"},
      {{"mike@host"}, {{"alias", std::string(51, 'a')}}, "alias too long, max length = 50"},
      {{"mike@host"}, {{"alias", "1box"}}, "invalid alias format"},
      {{"mike@host"}, {{"alias", "bo x"}}, "invalid alias format"},
      {{"mike@host"}, {{"connectmode", "sometimes"}},
       "invalid connectmode \"sometimes\": valid modes are startup, auto, or manual"},
      {{"mike@host"}, {{"color", "pink"}},
       "invalid remote color, valid colors are: red, green, yellow, blue, magenta, cyan, white, or orange"},
      {{"mike@host"}, {{"key", "id_test"}}, "invalid ssh keyfile \"id_test\": must be absolute, cannot be a relative path"},
      {{"mike@host"}, {{"key", dir_ + "/sub"}}, "invalid ssh keyfile \"" + dir_ + "/sub\": " + dir_ +
                                                 "/sub is not a regular file"},
      {{"mike@host"}, {{"key", dir_ + "/fifo"}}, "invalid ssh keyfile \"" + dir_ + "/fifo\": " + dir_ +
                                                  "/fifo is not a regular file"},
  };
  for (const auto& c : cases) {
    std::string label = (c.args.empty() ? "" : c.args[0]) + " " + (c.kw.empty() ? "" : c.kw.begin()->first);
    auto r = cmdrunner::parseRemoteEditArgs(true, Packet(c.args, c.kw), false);
    if (!c.err.empty()) {
      // ASSERT is needed before the error is read, because a result that succeeded has none. It
      // ends the whole test, so later rows are not run after such a failure.
      ASSERT_FALSE(r.ok()) << label;
      EXPECT_EQ(r.error().message(), c.err) << label;
      continue;
    }
    ASSERT_TRUE(r.ok()) << label << ": " << r.error().message();
    EXPECT_EQ(r->CanonicalName, c.canonical) << label;
    ASSERT_TRUE(r->SSHOpts) << label;
    EXPECT_EQ(r->SSHOpts->SSHPort, c.port) << label;
    EXPECT_EQ(r->SSHOpts->IsSudo, c.sudo) << label;
    EXPECT_EQ(r->SSHOpts->SSHUser, "mike") << label;
    // The host is what follows the last "@". In "sudo@mike@host" that sign is at index 9, so the
    // text from index 10 on is "host"; searching for the first "@" would leave the user in it.
    EXPECT_EQ(r->SSHOpts->SSHHost, c.canonical.substr(c.canonical.rfind('@') + 1)) << label;
    EXPECT_TRUE(r->AutoInstall) << label;
  }
}

// The same target is parsed with no keywords, with a full set and with the password sentinel. The
// first round fixes the defaults, of which only the connect mode is not empty.
TEST_F(ParseNew, DefaultsKeyAndPassword) {
  auto r = cmdrunner::parseRemoteEditArgs(true, Packet({"mike@host.lan"}, {}), false);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->ConnectMode, "auto");
  EXPECT_EQ(r->Alias, "");
  EXPECT_EQ(r->Color, "");
  EXPECT_EQ(r->SSHOpts->SSHPassword, "");
  EXPECT_EQ(r->SSHOpts->SSHIdentity, "");

  Kw kw = {{"key", dir_ + "/id_test"}, {"password", "s3cret"}, {"alias", "box"}, {"connectmode", "manual"},
           {"color", "blue"}};
  r = cmdrunner::parseRemoteEditArgs(true, Packet({"mike@host.lan"}, kw), false);
  ASSERT_TRUE(r.ok()) << r.error().message();
  // The key and the password have to arrive in SSHOpts, since that is the object "remote:new"
  // hands on to the store; the plain fields beside it would not be enough.
  EXPECT_EQ(r->SSHOpts->SSHIdentity, dir_ + "/id_test");
  EXPECT_EQ(r->SSHOpts->SSHPassword, "s3cret");
  EXPECT_EQ(r->ConnectMode, "manual");
  EXPECT_EQ(r->Color, "blue");
  EXPECT_EQ(r->Alias, "box");

  // What history keeps in place of a typed password is not a password of a new remote.
  r = cmdrunner::parseRemoteEditArgs(true, Packet({"mike@host.lan"}, {{"password", "--unchanged--"}}), false);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->SSHOpts->SSHPassword, "");
  // The field and its copy in SSHOpts are both checked, because the parser clears the sentinel
  // first and copies afterwards. Swapping those steps would leave the sentinel in SSHOpts alone.
  EXPECT_EQ(r->SSHPassword, "");

  // "~" is the user's home folder.
  std::string home = getenv("HOME") ? getenv("HOME") : "";
  // The check runs only when the temporary folder lies under the home folder, as "~" cannot reach
  // it otherwise. The added slash keeps "/home/ab" from counting as a folder below "/home/a".
  if (!home.empty() && dir_.starts_with(home + "/")) {
    // Cutting off the length of the home path leaves the leading slash: with home "/home/u", the
    // folder "/home/u/t" becomes "~/t", followed by the file name.
    r = cmdrunner::parseRemoteEditArgs(true, Packet({"mike@host"}, {{"key", "~" + dir_.substr(home.size()) + "/id_test"}}),
                                       false);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->SSHKeyFile, dir_ + "/id_test");
  }
}

// Opening a FIFO for reading normally blocks until something opens it for writing, and nothing
// does so here. The parser must therefore judge the file by stat alone. The call is made as an
// edit, so that no target is needed.
TEST_F(ParseNew, FifoKeyFailsWithoutWaitingForAWriter) {
  // The steady clock cannot be set back or forward, so a change of the system time does not
  // disturb the measurement.
  auto start = std::chrono::steady_clock::now();
  auto r = cmdrunner::parseRemoteEditArgs(false, Packet({}, {{"key", dir_ + "/fifo"}}), false);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().message().find("is not a regular file"), std::string::npos) << r.error().message();
  // Generous: a blocking open would wait for ever.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
}

using ParseChange = KeyFiles;

// Checks the second half of the parser, where the given keywords become an edit map. The same
// keyword appears with a value, with an empty value and for a local remote, because these take
// different paths.
TEST_F(ParseChange, EditMapAndLocalRefusals) {
  struct Case {
    Kw kw;
    bool local;
    std::string err;
    // The keys are the store's field names, not the keywords: "key" becomes "sshkey" and
    // "password" becomes "sshpassword".
    std::map<std::string, std::string> edits;
  };
  const std::string key = dir_ + "/id_test";
  // An empty alias, colour, key or password is an edit that clears the value, while an empty
  // connect mode is no edit. For the local remote even an empty key is refused, since its presence
  // alone counts, but the password sentinel passes because it asks for no change. With sudo and
  // port together, sudo is reported, as it is checked first.
  const std::vector<Case> cases = {
      {{}, false, "", {}},
      {{{"sudo", "1"}}, false, "cannot update 'sudo' value"},
      {{{"port", "22"}}, false, "cannot update 'port' value"},
      {{{"sudo", "0"}, {"port", "22"}}, false, "cannot update 'sudo' value"},
      {{{"alias", "box"}}, false, "", {{"alias", "box"}}},
      {{{"alias", ""}}, false, "", {{"alias", ""}}},
      {{{"alias", "box"}, {"color", "red"}}, true, "", {{"alias", "box"}, {"color", "red"}}},
      {{{"color", ""}}, false, "", {{"color", ""}}},
      {{{"connectmode", "startup"}}, false, "", {{"connectmode", "startup"}}},
      {{{"connectmode", ""}}, false, "", {}},
      {{{"key", key}}, false, "", {{"sshkey", key}}},
      {{{"key", ""}}, false, "", {{"sshkey", ""}}},
      {{{"password", "pw"}}, false, "", {{"sshpassword", "pw"}}},
      {{{"password", ""}}, false, "", {{"sshpassword", ""}}},
      {{{"password", "--unchanged--"}}, false, "", {}},
      {{{"password", "--unchanged--"}}, true, "", {}},
      {{{"autoinstall", "0"}}, false, "", {}},
      {{{"connectmode", "manual"}}, true, "Cannot edit connect mode for 'local' remote"},
      {{{"key", key}}, true, "Cannot edit ssh key file for 'local' remote"},
      {{{"key", ""}}, true, "Cannot edit ssh key file for 'local' remote"},
      {{{"password", "pw"}}, true, "Cannot edit ssh password for 'local' remote"},
  };
  for (const auto& c : cases) {
    std::string label;
    for (const auto& [k, v] : c.kw) label += k + "=" + v + " ";
    auto r = cmdrunner::parseRemoteEditArgs(false, Packet({}, c.kw), c.local);
    if (!c.err.empty()) {
      ASSERT_FALSE(r.ok()) << label;
      EXPECT_EQ(r.error().message(), c.err) << label;
      continue;
    }
    ASSERT_TRUE(r.ok()) << label << ": " << r.error().message();
    // An edit never parses a target, so the two fields that come from it must stay unset.
    EXPECT_FALSE(r->SSHOpts) << label;
    EXPECT_EQ(r->CanonicalName, "") << label;
    std::map<std::string, std::string> got;
    // The map's values are variants. std::get throws if one holds something other than a string,
    // so a wrong type fails the test too and not only a wrong value.
    for (const auto& [k, v] : r->EditMap) got[k] = std::get<std::string>(v);
    EXPECT_EQ(got, c.edits) << label;
  }
}

using RemoteDefTest = RemoteCmdTest;

// Covers the typed form of the command, where errors come back as the command's own error and
// success as a short info message. The steps share one stored box, whose alias is box2 from the
// first command until it is cleared near the end.
TEST_F(RemoteDefTest, SetTextMode) {
  auto r = Set({{"alias", "box2"}});
  ASSERT_EQ(ErrOf(r), "");
  ASSERT_TRUE(MU(r)->Info);
  // The message still has the old alias, because the name was resolved before the update was
  // applied.
  EXPECT_EQ(MU(r)->Info->InfoMsg, "remote \"box\" updated");
  EXPECT_EQ(MU(r)->Info->TimeoutMs, 2000);
  EXPECT_EQ(Stored(boxId_).RemoteAlias, "box2");
  // The update must reach the registered connection as well as the stored row. If only the store
  // changed, the running server would go on using the old alias.
  EXPECT_EQ(remote::GetRemoteById(boxId_)->GetRemoteCopy().RemoteAlias, "box2");

  struct Case {
    Kw kw;
    std::string err;
  };
  // The rows fail at different stages. The first three parse well but leave nothing to change,
  // sudo, port and the relative key are refused by the parser, and the alias "local" is well
  // formed and only found to be taken during the update, hence the added "error updating remote".
  const std::vector<Case> cases = {
      {{}, "/remote:set no updates, can set alias, connectmode, key, password, autoinstall, or color.  (set visual=1 "
           "to edit in UI)"},
      {{{"password", "--unchanged--"}}, "/remote:set no updates, can set alias, connectmode, key, password, "
                                        "autoinstall, or color.  (set visual=1 to edit in UI)"},
      {{{"autoinstall", "1"}}, "/remote:set no updates, can set alias, connectmode, key, password, autoinstall, or "
                               "color.  (set visual=1 to edit in UI)"},
      {{{"sudo", "1"}}, "/remote:set cannot update 'sudo' value"},
      {{{"port", "22"}}, "/remote:set cannot update 'port' value"},
      {{{"alias", "local"}}, "/remote:set error updating remote: remote has duplicate alias, cannot update"},
      {{{"key", "rel/key"}}, "/remote:set invalid ssh keyfile \"rel/key\": must be absolute, cannot be a relative path"},
  };
  for (const auto& c : cases) {
    std::string label = c.kw.empty() ? "(none)" : c.kw.begin()->first;
    EXPECT_EQ(ErrOf(Set(c.kw)), c.err) << label;
    // No row may touch the alias, so it is read back after each refusal and not just once at the
    // end.
    EXPECT_EQ(Stored(boxId_).RemoteAlias, "box2") << label;
  }

  // An empty alias clears it; the local remote takes alias and colour but none of the ssh settings.
  ASSERT_EQ(ErrOf(Set({{"alias", ""}, {"color", "green"}})), "");
  EXPECT_EQ(Stored(boxId_).RemoteAlias, "");
  ASSERT_TRUE(Stored(boxId_).RemoteOpts);
  EXPECT_EQ(Stored(boxId_).RemoteOpts->Color, "green");
  // The local remote is named by its id. The id goes on working after this command has changed the
  // alias, so the next request can use it again.
  Kw local = {{"remote", localId_}, {"alias", "here"}, {"color", "cyan"}};
  ASSERT_EQ(ErrOf(Run("remote:set", {}, local)), "");
  EXPECT_EQ(Stored(localId_).RemoteAlias, "here");
  EXPECT_EQ(ErrOf(Run("remote:set", {}, {{"remote", localId_}, {"password", "x"}})),
            "/remote:set Cannot edit ssh password for 'local' remote");
  // Without a remote keyword or a current remote there is nothing to edit.
  EXPECT_EQ(ErrOf(Run("remote:set", {}, {{"alias", "x"}})), "no remote");
}

// In form mode a failure is an answer and not an error: the command succeeds and the text is put
// into the form. Success closes the form by answering with the console view.
TEST_F(RemoteDefTest, SetFormMode) {
  struct Case {
    std::string name;
    Kw kw;
    std::string formErr;  // "-" when the answer is the console view (the form closes)
    std::string alias;    // stored afterwards
  };
  // The rows run in order on the same remote, and the last column is the alias stored after each.
  // The two that change it, to b1 and b2, stand last, since the rows before them expect box. "edit
  // without submit applies" and "submit with nothing to change" hold the two halves of the rule:
  // the form opens only when both the submit flag and the edits are missing.
  const std::vector<Case> cases = {
      {"open", {{"visual", "1"}}, "", "box"},
      {"open, only the sentinel", {{"visual", "1"}, {"password", "--unchanged--"}}, "", "box"},
      {"parse error shown in the form", {{"visual", "1"}, {"alias", "9x"}}, "/remote:set invalid alias format", "box"},
      {"parse error on submit", {{"visual", "1"}, {"submit", "1"}, {"port", "1"}},
       "/remote:set cannot update 'port' value", "box"},
      {"store error shown in the form", {{"visual", "1"}, {"submit", "1"}, {"alias", "local"}},
       "/remote:set error updating remote: remote has duplicate alias, cannot update", "box"},
      {"submit with nothing to change", {{"visual", "1"}, {"submit", "1"}}, "-", "box"},
      {"edit without submit applies", {{"visual", "1"}, {"alias", "b1"}}, "-", "b1"},
      {"submit", {{"visual", "1"}, {"submit", "1"}, {"alias", "b2"}}, "-", "b2"},
  };
  for (const auto& c : cases) {
    auto r = Set(c.kw);
    ASSERT_EQ(ErrOf(r), "") << c.name;
    auto upd = MU(r);
    // Both pointers are checked before view is bound to the object behind them; going on with a
    // null one would crash the test program and not just fail the row.
    ASSERT_TRUE(upd && upd->RemoteView) << c.name;
    const auto& view = *upd->RemoteView;
    if (c.formErr == "-") {
      EXPECT_EQ(view.PtyRemoteId, boxId_) << c.name;
      EXPECT_FALSE(view.RemoteEdit) << c.name;
    } else {
      ASSERT_TRUE(view.RemoteEdit) << c.name;
      EXPECT_TRUE(view.RemoteEdit->RemoteEdit) << c.name;
      EXPECT_EQ(view.RemoteEdit->RemoteId, boxId_) << c.name;
      EXPECT_EQ(view.RemoteEdit->ErrorStr, c.formErr) << c.name;
      // The key path comes from the stored options of the remote and not from the request, so it
      // is the same in the rows where an edit was refused.
      EXPECT_EQ(view.RemoteEdit->KeyStr, "/keys/box") << c.name;
      EXPECT_FALSE(view.RemoteEdit->HasPassword) << c.name;
    }
    EXPECT_EQ(Stored(boxId_).RemoteAlias, c.alias) << c.name;
  }
}

// Looks at one password in three places: read through the store, where it comes back as typed, in
// the raw column, where it must not appear, and in the answer to the front end, which may only
// tell that it exists.
TEST_F(RemoteDefTest, PasswordIsStoredProtectedAndNeverSent) {
  const std::string pw = "Zq-secret-8841";
  ASSERT_EQ(ErrOf(Set({{"password", pw}})), "");
  EXPECT_EQ(Stored(boxId_).SSHOpts->SSHPassword, pw);
  // The column is read with plain SQL, past the store's own reading code, because that code
  // returns the password in its original form.
  std::string raw = Scalar("SELECT sshopts FROM remote WHERE remoteid = ?", boxId_);
  EXPECT_EQ(raw.find(pw), std::string::npos) << raw;
  EXPECT_NE(raw.find("tarnsec1:"), std::string::npos) << raw;

  // The form says there is a password, never what it is.
  auto r = Set({{"visual", "1"}});
  ASSERT_EQ(ErrOf(r), "");
  ASSERT_TRUE(MU(r)->RemoteView && MU(r)->RemoteView->RemoteEdit);
  EXPECT_TRUE(MU(r)->RemoteView->RemoteEdit->HasPassword);
  std::string js = JsonOf(*MU(r));
  EXPECT_EQ(js.find(pw), std::string::npos) << js;
  EXPECT_NE(js.find("\"haspassword\":true"), std::string::npos) << js;
  // The comparison of the whole text goes further than the search above: a new field that gave
  // away something else about the password would also fail here.
  EXPECT_EQ(js, R"({"interactive":false,"remoteview":{"remoteedit":{"remoteedit":true,"remoteid":")" + boxId_ +
                    R"(","keystr":"/keys/box","haspassword":true}}})");

  // An empty password clears it.
  ASSERT_EQ(ErrOf(Set({{"password", ""}})), "");
  EXPECT_EQ(Stored(boxId_).SSHOpts->SSHPassword, "");
}

// Sends the password as part of a typed line through "eval", the path on which the line itself is
// recorded. The history must hold the sentinel in its place, while the remote gets the real value.
TEST_F(RemoteDefTest, TypedPasswordIsKeptNowhere) {
  const std::string pw = "Typed-pw-93017";
  auto pk = testfix::FeCommand("eval", {"/remote:set remote=box password=" + pw});
  pk.Interactive = true;
  testfix::SetUI(pk, session_, screen_);
  auto r = cmdrunner::HandleCommand(c_, pk);
  ASSERT_EQ(ErrOf(r), "");
  EXPECT_EQ(JsonOf(*MU(r)).find(pw), std::string::npos);
  // The masking may only affect what is recorded. If it were done before the command ran, the
  // sentinel would be taken as "no change" and the password would not be stored.
  EXPECT_EQ(Stored(boxId_).SSHOpts->SSHPassword, pw);
  sstore::HistoryQueryOpts opts;
  opts.MaxItems = 10;
  auto hist = sstore::GetHistoryItems(c_, opts);
  ASSERT_TRUE(hist.ok()) << hist.error().message();
  // Exactly one entry is expected, so the unmasked line cannot be present as a second one beside
  // the masked one.
  ASSERT_EQ(hist->Items.size(), 1u);
  EXPECT_EQ(hist->Items[0]->CmdStr, "/remote:set remote=box password=--unchanged--");
  // The pattern has a wildcard on both sides, so the password is found wherever it stands in a
  // recorded command.
  EXPECT_EQ(Count("SELECT count(*) FROM history WHERE cmdstr LIKE ?", "%" + pw + "%"), 0);
  // Run again from history, the masked line changes nothing.
  pk.Args = {hist->Items[0]->CmdStr};
  // The sentinel leaves the edit map empty, which in text mode is the "no updates" error. The
  // important part is the check after it: the stored password is still the typed one and not the
  // sentinel.
  r = cmdrunner::HandleCommand(c_, pk);
  EXPECT_EQ(ErrOf(r), "/remote:set no updates, can set alias, connectmode, key, password, autoinstall, or color.  "
                      "(set visual=1 to edit in UI)");
  EXPECT_EQ(Stored(boxId_).SSHOpts->SSHPassword, pw);
}

// The empty form needs only visual=1. All other requests here are refused before a remote is
// added, so the test needs no ssh connection.
TEST_F(RemoteDefTest, NewFormAndRefusals) {
  auto r = Run("remote:new", {}, {{"visual", "1"}});
  ASSERT_EQ(ErrOf(r), "");
  // The form of a new remote has only its flag: no id, no key and no password mark, unlike the
  // form of an existing one.
  EXPECT_EQ(JsonOf(*MU(r)), R"({"interactive":false,"remoteview":{"remoteedit":{"remoteedit":true}}})");
  struct Case {
    Args args;
    Kw kw;
    std::string err;
  };
  // A submit without a target does not open the form again but gets the parser's error. A target
  // with visual=1 is parsed at once, even without submit. In both cases the text is the command's
  // error, whereas "remote:set" would show it in its form.
  const std::vector<Case> cases = {
      {{}, {}, "/remote:new /remote:new must specify user@host argument (set visual=1 to edit in UI)"},
      {{}, {{"visual", "1"}, {"submit", "1"}},
       "/remote:new /remote:new must specify user@host argument (set visual=1 to edit in UI)"},
      {{"bad"}, {{"visual", "1"}}, "/remote:new invalid format of user@host argument"},
      {{"mike@box.lan"}, {{"connectmode", "never"}},
       "/remote:new invalid connectmode \"never\": valid modes are startup, auto, or manual"},
  };
  for (const auto& c : cases) EXPECT_EQ(ErrOf(Run("remote:new", c.args, c.kw)), c.err);
  // The three are the remotes that were there from the start: local, box and sudo. A refused
  // request that had still stored a row would raise the count.
  EXPECT_EQ(Count("SELECT count(*) FROM remote"), 3);
}

}  // namespace
}  // namespace cmdrunner_test
