// Connection objects without an agent: the console ring and its writer, the password rule, the
// runtime view, the look-ups, the marker variables, the pending table and the update queue.
#include "tarnsrv/pkg/remote/remote.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <map>
#include <thread>

#include "platform/b64/b64.h"
#include "platform/uuid/uuid.h"
#include "tarnshell/pkg/shexec/decls.h"
#include "tarnshell/pkg/statediff/statediff.h"
#include "tarnsrv/pkg/sstore/updatebus.h"
#include "tarnsrv/pkg/remote/testpeer.h"
#include "tests/support/envvar.h"
#include "tests/support/tasklimit.h"

namespace remote {
namespace {

// The escape codes are reset, colour (32 green, 31 red), the prompt text, reset again and one
// space. The console tests compare whole byte strings, so any change to the writer's colour codes
// or spacing must be repeated here.
const std::string kGreen = "\x1b[0m\x1b[32mpindle>\x1b[0m ";
const std::string kRed = "\x1b[0m\x1b[31mpindle>\x1b[0m ";

// Fills the record in memory only. No alias and no SSH port are set; the RemoteVars test relies on
// the missing port to see "22" reported.
sstore::RemoteType sshRemote(const std::string& id, const std::string& user, const std::string& host) {
  sstore::RemoteType r;
  r.RemoteId = id;
  r.RemoteType = sstore::RemoteTypeSsh;
  r.RemoteCanonicalName = user + "@" + host;
  r.RemoteUser = user;
  r.RemoteHost = host;
  r.ConnectMode = sstore::ConnectModeManual;
  r.SSHOpts = std::make_shared<sstore::SSHOpts>();
  r.SSHOpts->SSHHost = host;
  r.SSHOpts->SSHUser = user;
  return r;
}

// Collects the console updates of one remote from a bus channel of its own.
class ConsoleWatch {
 public:
  // The fresh client id keeps two watches from sharing a channel. It must be initialised before
  // the body uses it to register.
  explicit ConsoleWatch(std::string remoteId) : remoteId_(std::move(remoteId)), clientId_(uuid::NewV4()) {
    ch_ = sstore::MainBus().RegisterChannel(clientId_, "");
  }
  ~ConsoleWatch() { sstore::MainBus().UnregisterChannel(clientId_); }
  // Drains what is queued without waiting, so it suits updates sent before the writing call
  // returns. Updates of another type or another remote are consumed and dropped, and a second call
  // gives only what arrived since the first.
  std::vector<std::shared_ptr<sstore::PtyDataUpdate>> Take() {
    std::vector<std::shared_ptr<sstore::PtyDataUpdate>> out;
    while (auto u = ch_->try_recv()) {
      auto p = std::dynamic_pointer_cast<sstore::PtyDataUpdate>(*u);
      if (p && p->RemoteId == remoteId_) out.push_back(p);
    }
    return out;
  }

 private:
  std::string remoteId_;
  std::string clientId_;
  std::shared_ptr<sstore::UpdateChan> ch_;
};

TEST(CircBuf, KeepsNewestBytesAndCountsAll) {
  CircBuf b(8);
  EXPECT_EQ(b.Bytes(), "");
  b.Write("abc");
  EXPECT_EQ(b.Bytes(), "abc");
  // Fills the ring exactly, 3 + 5 = 8 bytes, so nothing is dropped yet; the next two bytes push
  // out "a" and "b".
  b.Write("defgh");
  EXPECT_EQ(b.Bytes(), "abcdefgh");
  b.Write("ij");
  EXPECT_EQ(b.Bytes(), "cdefghij");
  EXPECT_EQ(b.LastByte(), 'j');
  // Of these 12 bytes only the last 8 can stay: "0123" is lost along with everything held before.
  b.Write("0123456789XY");  // more than the ring at once
  EXPECT_EQ(b.Bytes(), "456789XY");
  // The total also counts bytes that were dropped. That makes absolute positions possible: 22
  // written less 8 held puts the oldest kept byte at 14.
  EXPECT_EQ(b.TotalWritten(), 3 + 5 + 2 + 12);
  // Single-byte writes carry the ring past its end more than once. The last 8 of 20 letters run
  // from 'a' + 12, "m", to 'a' + 19, "t".
  for (int i = 0; i < 20; i++) b.Write(std::string(1, static_cast<char>('a' + i)));
  EXPECT_EQ(b.Bytes(), "mnopqrst");
}

// A leading "*" picks the red prompt and a leading "~" writes the text raw, with no prompt.
// Otherwise the prompt stands once before the whole text, line ends become "\r\n", and a missing
// last one is added. If the console stops in mid-line, as after "Password: ", a line break goes
// out first.
TEST(Console, WriterFormsLines) {
  struct Case {
    std::string before;  // raw bytes already in the console
    std::string text;
    // Only the bytes the writer adds; the check puts the earlier console content in front.
    std::string want;
  };
  const std::vector<Case> cases = {
      {"", "abc", kGreen + "abc\r\n"},
      {"", "*fail\n", kRed + "fail\r\n"},
      {"", "a\nb", kGreen + "a\r\nb\r\n"},
      {"", "~[sent password]\r\n", "[sent password]\r\n"},
      {"", "", kGreen + "\r\n"},
      {"Password: ", "msg", "\r\n" + kGreen + "msg\r\n"},
      {"done\n", "msg", kGreen + "msg\r\n"},
  };
  for (const auto& c : cases) {
    // Each case needs an empty console. The object is built directly because MakeSkiff would
    // already have written its first line.
    SkiffProc p(sshRemote(uuid::NewV4(), "u", "h"));
    SkiffProcTestPeer::AppendConsole(p, c.before);
    // The format is a bare "%s", so the leading mark has to be recognised in the formatted text,
    // not in the format.
    p.WriteToPtyBuffer("%s", c.text);
    EXPECT_EQ(p.ReadConsole().second, c.before + c.want) << errs::quote(c.text);
  }
}

TEST(Console, MakeSkiffFirstLineAndPositions) {
  std::string id = uuid::NewV4();
  // Must be registered before MakeSkiff, which sends the first console line during the call; a
  // later watch would miss it.
  ConsoleWatch w(id);
  auto p = MakeSkiff(sshRemote(id, "u", "hostx.lan"));
  // ReadRemotePty finds the console by remote id, so the connection has to be registered before it
  // is read.
  putSkiff(p);
  const std::string first = kGreen + "console for connection [u@hostx.lan]\r\n";
  auto ups = w.Take();
  ASSERT_EQ(ups.size(), 1u);
  EXPECT_EQ(ups[0]->PtyPos, 0);
  EXPECT_EQ(ups[0]->PtyDataLen, static_cast<int64_t>(first.size()));
  EXPECT_EQ(*b64::Decode(ups[0]->PtyData64), first);
  auto [pos, data] = ReadRemotePty(ctx::Context(), id);
  EXPECT_EQ(pos, 0);
  EXPECT_EQ(data, first);

  // Past the ring's size: exactly the newest 65536 bytes, at their absolute position.
  std::string big(70000, 'x');
  // The line breaks make the content uneven, so a tail that is off by one byte fails the
  // comparison. They are bare "\n" and must come back unchanged, since the "~" form converts
  // nothing.
  for (size_t i = 0; i < big.size(); i += 97) big[i] = '\n';
  p->WriteToPtyBuffer("~%s", big);
  ups = w.Take();
  ASSERT_EQ(ups.size(), 1u);
  // Positions count from the console's first byte ever, so this update starts where the first line
  // ended.
  EXPECT_EQ(ups[0]->PtyPos, static_cast<int64_t>(first.size()));
  EXPECT_EQ(ups[0]->PtyDataLen, 70000);  // the update carries every byte
  std::tie(pos, data) = ReadRemotePty(ctx::Context(), id);
  EXPECT_EQ(data.size(), CircBufSize);
  // The oldest byte kept: 70000 - 65536 = 4464 bytes of the big text are gone, as is the whole
  // first line.
  EXPECT_EQ(pos, static_cast<int64_t>(first.size() + big.size() - CircBufSize));
  EXPECT_EQ(data, big.substr(big.size() - CircBufSize));

  // An id that is not registered reads as an empty console at position 0, not as an error.
  auto [upos, udata] = ReadRemotePty(ctx::Context(), uuid::NewV4());
  EXPECT_EQ(upos, 0);
  EXPECT_EQ(udata, "");
}

// Only the text after the last line break counts. "Password:\r\nPermission denied\r\n" is
// therefore no longer waiting, while "ok\n[sudo] password for u: " is. Case does not matter for
// the word, and a passphrase prompt does not match.
TEST(Console, PasswordRule) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"", false},
      {"user@host's password: ", true},
      {"Password:", true},
      {"Password:\r\nPermission denied\r\n", false},
      {"ok\nEnter passphrase", false},
      {"ok\n[sudo] password for u: ", true},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(consoleWaitsForPassword(text), want) << errs::quote(text);
}

// Gives a connection the init packet an agent would have sent, without starting a process. The
// runtime view takes user, host, home directory and version from it.
std::shared_ptr<shexec::ClientProc> procWithInit(const std::string& user, const std::string& host,
                                                 const std::string& version, const std::string& build) {
  auto cp = std::make_shared<shexec::ClientProc>();
  cp->InitPk = std::make_shared<packet::InitPacketType>();
  cp->InitPk->User = user;
  cp->InitPk->HostName = host;
  cp->InitPk->HomeDir = "/home/" + user;
  cp->InitPk->Version = version;
  cp->InitPk->BuildTime = build;
  return cp;
}

// A burst of notifications asked for under the connection's lock: none waits for the update it
// asks for, and the connection is queued once however often it asks, so the few updates sent
// (never one per ask) end with its latest state.
TEST(RuntimeState, NotificationsQueueOncePerConnection) {
  const std::string clientId = uuid::NewV4();
  auto ch = sstore::MainBus().RegisterChannel(clientId, "");
  auto a = MakeSkiff(sshRemote(uuid::NewV4(), "ua", "hosta"));
  auto b = MakeSkiff(sshRemote(uuid::NewV4(), "ub", "hostb"));
  constexpr int kAsks = 300;
  SkiffProcTestPeer::NotifyBurstUnderLock(*a, *b, kAsks);
  // One more ask, after the burst: it joins a's waiting entry or comes after it.
  SkiffProcTestPeer::SetStatus(*a, "final");
  a->goNotifyRemoteUpdate();
  std::map<std::string, int> sent;
  std::vector<std::string> aStates;
  // Bounds the wait, so that a lost notification fails the test instead of hanging it.
  auto [c, cancel] = ctx::WithTimeout(ctx::Context(), std::chrono::seconds(60));
  while (aStates.empty() || aStates.back() != "final" || sent[b->GetRemoteId()] == 0) {
    auto u = ch->recv(c);
    ASSERT_TRUE(u.ok() && *u) << "no update with the latest state";
    auto m = std::dynamic_pointer_cast<sstore::ModelUpdate>(**u);
    // Other kinds of update, such as console output, come through the same channel and are
    // skipped.
    if (!m) continue;
    for (const auto& rec : m->Remotes) {
      auto st = rec.As<RemoteRuntimeState>();
      if (!st) continue;
      // Counts by remote id, because an update can carry several remotes and the bus is shared by
      // the whole process.
      sent[st->RemoteId]++;
      if (st->RemoteId == a->GetRemoteId()) aStates.push_back(st->Status);
    }
  }
  cancel();
  // At most: the one being sent when the burst began, the one queued behind it, the last ask.
  EXPECT_LE(aStates.size(), 3u);
  // One lower than for a, since b gets no ask after the burst: the update being sent and the one
  // queued behind it.
  EXPECT_LE(sent[b->GetRemoteId()], 2);
  sstore::MainBus().UnregisterChannel(clientId);
}

// Runs in a child process of its own (the task limit cannot be undone): a connection asks for
// its update (twice) while no thread can start the notifier's task. The update is not lost: it
// reaches the bus, with the state asked for, once threads are free, without any later ask.
// Returns the exit code: 0 when it did.
int notifyAtTheTaskLimit() {
  const std::string clientId = uuid::NewV4();
  auto ch = sstore::MainBus().RegisterChannel(clientId, "");
  auto a = MakeSkiff(sshRemote(uuid::NewV4(), "ua", "hosta"));
  // The timer is started first: the wait below must not need a thread the limit refuses.
  auto [limit, cancel] = ctx::WithTimeout(ctx::Context(), std::chrono::seconds(60));
  if (!testsupport::LimitThreads(3).empty()) return 10;
  ctx::TaskGroup holders;
  if (!testsupport::FillThreads(holders)) return 11;
  // The channel must be empty before the asks, or the check for code 12 would take the old console
  // line for an update sent too early.
  while (ch->try_recv()) {
  }  // the console's first line
  SkiffProcTestPeer::SetStatus(*a, "asked-while-full");
  a->goNotifyRemoteUpdate();
  a->goNotifyRemoteUpdate();
  if (ch->try_recv()) return 12;  // sent without a thread to send it

  // Ending the holders gives their threads back. Nothing asks again after this, so an update that
  // arrives must come from the earlier asks.
  holders.Stop();
  holders.Join();
  for (;;) {
    auto u = ch->recv(limit);
    if (!u.ok() || !*u) return 13;
    auto m = std::dynamic_pointer_cast<sstore::ModelUpdate>(**u);
    if (!m) continue;
    for (const auto& rec : m->Remotes) {
      auto st = rec.As<RemoteRuntimeState>();
      // The first record for this connection decides. It must already show the status set before
      // the asks; an older one gives code 14.
      if (st && st->RemoteId == a->GetRemoteId()) return st->Status == "asked-while-full" ? 0 : 14;
    }
  }
}

TEST(RuntimeState, NotificationAskedWhileNoThreadCanStartIsSentLater) {
  // In this style the child runs the test program afresh up to this statement, instead of
  // continuing a fork of a process in which earlier tests may have left threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // _Exit ends the child with the function's result and skips destructors of static objects and
  // exit handlers, which could block or fail under the thread limit.
  EXPECT_EXIT(std::_Exit(notifyAtTheTaskLimit()), ::testing::ExitedWithCode(0), "");
}

TEST(RuntimeState, RemoteVars) {
  SkiffProc p(sshRemote(uuid::NewV4(), "u", "hostx.lan"));
  auto st = p.GetRemoteRuntimeState();
  EXPECT_EQ(st.RemoteVars["shorthost"], "hostx");
  EXPECT_EQ(st.RemoteVars["port"], "22");
  // The user falls back to the configured one, but the configured host is not used: without an
  // init packet the best host is unknown and the name ends at "@".
  EXPECT_EQ(st.RemoteVars["bestname"], "u@");
  EXPECT_EQ(st.RemoteVars["bestshortname"], "u@");
  // Uses count because operator[] would insert the key. The variables must be absent, not merely
  // empty.
  EXPECT_EQ(st.RemoteVars.count("isroot"), 0u);
  EXPECT_EQ(st.RemoteVars.count("besthost"), 0u);
  EXPECT_EQ(st.AuthType, "none");
  EXPECT_FALSE(st.DefaultFeState.has_value());

  // With an init packet its user and host win over the configured "u" and "hostx.lan". A build
  // time of "0" adds nothing to the version, while "123" below is appended after a plus sign.
  SkiffProcTestPeer::SetAgent(p, procWithInit("root", "srv.lan", "v0.3.0", "0"));
  SkiffProcTestPeer::SetStatus(p, StatusConnected);
  st = p.GetRemoteRuntimeState();
  EXPECT_EQ(st.RemoteVars["bestname"], "root@srv.lan");
  EXPECT_EQ(st.RemoteVars["bestshortname"], "root@srv");
  EXPECT_EQ(st.RemoteVars["isroot"], "1");
  EXPECT_EQ(st.RemoteVars["home"], "/home/root");
  EXPECT_EQ(st.SkiffVersion, "v0.3.0");
  SkiffProcTestPeer::SetAgent(p, procWithInit("root", "srv.lan", "v0.3.0", "123"));
  EXPECT_EQ(p.GetRemoteRuntimeState().SkiffVersion, "v0.3.0+123");

  // A local sudo remote with no user or host set and no agent. It still counts as root and has
  // "sudo" as its best user, and its explicit port replaces the default 22.
  sstore::RemoteType sudo;
  sudo.RemoteId = uuid::NewV4();
  sudo.RemoteCanonicalName = "sudo@local";
  sudo.Local = true;
  sudo.SSHOpts = std::make_shared<sstore::SSHOpts>();
  sudo.SSHOpts->Local = true;
  sudo.SSHOpts->IsSudo = true;
  sudo.SSHOpts->SSHPort = 2222;
  sudo.RemoteOpts = std::make_shared<sstore::RemoteOptsType>();
  sudo.RemoteOpts->Color = "red";
  SkiffProc sp(sudo);
  st = sp.GetRemoteRuntimeState();
  EXPECT_EQ(st.RemoteVars["bestuser"], "sudo");
  EXPECT_EQ(st.RemoteVars["bestname"], "sudo@local");
  EXPECT_EQ(st.RemoteVars["isroot"], "1");
  EXPECT_EQ(st.RemoteVars["sudo"], "1");
  EXPECT_EQ(st.RemoteVars["local"], "1");
  EXPECT_EQ(st.RemoteVars["port"], "2222");
  EXPECT_EQ(st.RemoteVars["color"], "red");
  // The view holds copies: changing them leaves the connection's record alone.
  st.RemoteOpts->Color = "blue";
  EXPECT_EQ(sp.GetRemoteCopy().RemoteOpts->Color, "red");
}

TEST(RuntimeState, ConnectTimeoutAndJson) {
  SkiffProc p(sshRemote(uuid::NewV4(), "u", "h"));
  SkiffProcTestPeer::SetStatus(p, StatusConnecting);
  // The time left is cut to whole seconds, 9700 ms giving 9. The extra 700 ms allow for the time
  // that passes before the view is taken.
  SkiffProcTestPeer::SetConnectDeadline(p, std::chrono::steady_clock::now() + std::chrono::milliseconds(9700));
  SkiffProcTestPeer::AppendConsole(p, "u@h's password: ");
  auto st = p.GetRemoteRuntimeState();
  EXPECT_EQ(st.ConnectTimeout, 9);
  EXPECT_TRUE(st.WaitingForPassword);
  // A deadline already passed gives 0, not -3.
  SkiffProcTestPeer::SetConnectDeadline(p, std::chrono::steady_clock::now() - std::chrono::seconds(3));
  st = p.GetRemoteRuntimeState();
  EXPECT_EQ(st.ConnectTimeout, 0);
  json::Writer w;
  w.val(st);
  std::string js = w.take();
  // A zero timeout is left out of the JSON altogether, whereas an unset default state is still
  // written, as null.
  EXPECT_EQ(js.find("connecttimeout"), std::string::npos) << js;
  EXPECT_NE(js.find("\"defaultfestate\":null"), std::string::npos) << js;
  EXPECT_NE(js.find("\"remotevars\":{"), std::string::npos) << js;
  EXPECT_NE(js.find("\"waitingforpassword\":true"), std::string::npos) << js;
  EXPECT_EQ(js.find("cancomplete"), std::string::npos) << js;
}

// Only "~" alone or before a slash is expanded, so "~x" stays as it is. The joined path is then
// tidied as text: "~/a/../b/" becomes "/home/u/a/../b/" and then "/home/u/b".
TEST(RuntimeState, ExpandHomeDir) {
  RemoteRuntimeState st;
  st.RemoteVars["home"] = "/home/u";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"~", "/home/u"}, {"~/a/../b/", "/home/u/b"}, {"~x", "~x"}, {"/tmp", "/tmp"}, {"~//c/./d", "/home/u/c/d"}};
  for (const auto& [in, want] : cases) {
    auto r = st.ExpandHomeDir(in);
    ASSERT_TRUE(r.ok()) << in;
    EXPECT_EQ(*r, want) << in;
  }
  RemoteRuntimeState none;
  // A missing home directory is an error only where "~" has to be expanded; "/tmp" still passes
  // through.
  auto r = none.ExpandHomeDir("~/a");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "remote does not have HOME set, cannot do ~ expansion");
  EXPECT_EQ(*none.ExpandHomeDir("/tmp"), "/tmp");
}

TEST(Registry, LookUps) {
  // Dropping the first 9 characters, eight digits and a dash, and putting fixed ones in front
  // keeps the length of a UUID while making the prefix known. The random rest keeps the names
  // unique in a registry shared with other tests.
  sstore::RemoteType r = sshRemote("0a1b2c3d-" + uuid::NewV4().substr(9), "lk", "lookup-" + uuid::NewV4() + ".lan");
  r.RemoteAlias = "alias-" + r.RemoteId;
  auto p = MakeSkiff(r);
  putSkiff(p);
  EXPECT_EQ(GetRemoteByArg(r.RemoteAlias), p);
  EXPECT_EQ(GetRemoteByArg(r.RemoteCanonicalName), p);
  EXPECT_EQ(GetRemoteByArg(r.RemoteId), p);
  EXPECT_EQ(GetRemoteByArg("0a1b2c3d")->GetRemoteId().substr(0, 8), "0a1b2c3d");
  // The eight-character prefix is matched with regard to case.
  EXPECT_EQ(GetRemoteByArg("0A1B2C3D"), nullptr);
  EXPECT_EQ(GetRemoteById(r.RemoteId), p);
  EXPECT_EQ(GetRemoteCopyById(r.RemoteId)->RemoteAlias, r.RemoteAlias);
  EXPECT_FALSE(GetRemoteCopyById(uuid::NewV4()).has_value());

  // ResolveRemoteRef is stricter than GetRemoteByArg: it takes a full id or a canonical name, but
  // no id prefix and no upper-case id.
  auto byId = ResolveRemoteRef(r.RemoteId);
  ASSERT_TRUE(byId.has_value());
  EXPECT_EQ(byId->RemoteId, r.RemoteId);
  EXPECT_EQ(ResolveRemoteRef(r.RemoteCanonicalName)->RemoteId, r.RemoteId);
  std::string upper = r.RemoteId;
  for (auto& ch : upper) ch = static_cast<char>(toupper(ch));
  EXPECT_FALSE(ResolveRemoteRef(upper).has_value());
  EXPECT_FALSE(ResolveRemoteRef("0a1b2c3d").has_value());

  // A UUID that is nobody's id gives none, even when it is some remote's alias.
  sstore::RemoteType r2 = sshRemote(uuid::NewV4(), "lk2", "h2.lan");
  r2.RemoteAlias = uuid::NewV4();
  putSkiff(MakeSkiff(r2));
  EXPECT_FALSE(ResolveRemoteRef(r2.RemoteAlias).has_value());
  // GetRemoteByArg does find the same UUID-shaped alias, so the two look-ups must not be swapped
  // for one another.
  EXPECT_EQ(GetRemoteByArg(r2.RemoteAlias)->GetRemoteId(), r2.RemoteId);
  // Only a lower bound, because connections put by other tests of the same process stay
  // registered.
  EXPECT_GE(NumRemotes(), 2);
  EXPECT_EQ(GetRemoteMap().count(r.RemoteId), 1u);
}

packet::ShellState stateWithVars(const shexec::DeclMap& m) {
  packet::ShellState s;
  s.Version = "bash v5";
  s.Cwd = "/tmp";
  s.ShellVars = shexec::SerializeDeclMap(m);
  return s;
}

TEST(MarkerVars, AddAndStrip) {
  shexec::DeclMap m;
  m["A"] = {"x", "A", "\"1\""};
  // An old marker that is not exported. Adding must replace both its flags and its value, not keep
  // the entry it finds.
  m[PindleVarName] = {"", PindleVarName, "\"old\""};
  auto base = std::make_shared<packet::ShellState>(stateWithVars(m));
  const std::string baseVars = base->ShellVars;
  auto added = addVnVarsToState(base);
  EXPECT_EQ(base->ShellVars, baseVars);  // the given state is unchanged
  auto decls = *shexec::DeclMapFromState(added.get());
  EXPECT_EQ(decls[PindleVarName], (shexec::DeclareDeclType{"x", PindleVarName, "\"1\""}));
  EXPECT_EQ(decls[PindleVersionVarName].Value, "\"v0.5.1\"");
  EXPECT_TRUE(decls[PindleVersionVarName].IsExport());
  EXPECT_EQ(addVnVarsToState(nullptr), nullptr);

  // Stripping removes both markers outright and does not bring back the "old" value that adding
  // replaced.
  auto stripped = stripVnVarsFromState(added);
  shexec::DeclMap onlyA;
  onlyA["A"] = m["A"];
  EXPECT_EQ(stripped->ShellVars, shexec::SerializeDeclMap(onlyA));
  EXPECT_EQ(stripped->Cwd, "/tmp");
  EXPECT_EQ(stripVnVarsFromState(nullptr), nullptr);

  // A diff: the markers leave its added entries; its removed names stay.
  statediff::MapDiffType md;
  md.ToAdd = {{"B", "x|B=\"2\""}, {PindleVarName, "x|PINDLE=\"1\""}, {PindleVersionVarName, "x|PINDLE_VERSION=\"v\""}};
  md.ToRemove = {"C"};
  auto diff = std::make_shared<packet::ShellStateDiff>();
  diff->BaseHash = "base";
  diff->VarsDiff = md.Encode();
  // The hash is computed beforehand so that the empty HashVal checked below means something: a
  // hash of the old content must not travel with the changed diff.
  diff->GetHashVal(false);
  auto sd = stripVnVarsFromStateDiff(diff);
  statediff::MapDiffType got;
  ASSERT_FALSE(got.Decode(sd->VarsDiff));
  EXPECT_EQ(got.ToAdd, (statediff::StrMap{{"B", "x|B=\"2\""}}));
  EXPECT_EQ(got.ToRemove, std::vector<std::string>{"C"});
  EXPECT_TRUE(sd->HashVal.empty());
  EXPECT_EQ(sd->BaseHash, "base");

  auto empty = std::make_shared<packet::ShellStateDiff>();
  // Compares pointers: a diff without variable changes is handed back as the same object, not as a
  // copy.
  EXPECT_EQ(stripVnVarsFromStateDiff(empty), empty);
  auto bad = std::make_shared<packet::ShellStateDiff>();
  // Bytes that do not decode as a diff are also handed back as the same object, so the caller
  // keeps its data instead of getting an error.
  bad->VarsDiff = "\x05garbage";
  EXPECT_EQ(stripVnVarsFromStateDiff(bad), bad);
}

// At most one command is pending for each pair of screen and remote instance. The call returns
// true if the slot was free and records the key if one is given; otherwise it returns false with
// the key that holds the slot. Without a key it is a pure query.
TEST(Tables, PendingAndRunning) {
  SkiffProc p(sshRemote(uuid::NewV4(), "u", "h"));
  sstore::RemotePtrType rp{"", p.GetRemoteId(), ""};
  sstore::RemotePtrType rpNamed{"", p.GetRemoteId(), "other"};
  CommandKey k1("s/l1"), k2("s/l2");
  EXPECT_TRUE(p.testAndSetPendingStateCmd("s", rp, std::nullopt).first);  // nothing recorded
  EXPECT_TRUE(p.testAndSetPendingStateCmd("s", rp, k1).first);
  auto [ok, pend] = p.testAndSetPendingStateCmd("s", rp, k2);
  EXPECT_FALSE(ok);
  EXPECT_EQ(*pend, k1);
  EXPECT_FALSE(p.testAndSetPendingStateCmd("s", rp, std::nullopt).first);
  EXPECT_TRUE(p.testAndSetPendingStateCmd("s2", rp, k2).first);       // another screen
  EXPECT_TRUE(p.testAndSetPendingStateCmd("s", rpNamed, k2).first);  // another instance
  // Removal compares keys, so a command that finishes late cannot free a slot that another command
  // holds.
  p.removePendingStateCmd("s", rp, k2);  // not its key: stays
  EXPECT_FALSE(p.testAndSetPendingStateCmd("s", rp, std::nullopt).first);

  auto run = packet::MakeRunPacket();
  run->CK = k1;
  p.AddRunningCmd(RunCmdType{"sess", "s", rp, run});
  EXPECT_TRUE(p.IsCmdRunning(k1));
  EXPECT_EQ(p.GetRunningCmd(k1)->SessionId, "sess");
  EXPECT_EQ(p.GetNumRunningCommands(), 1);
  // The running entry carries the screen and remote instance, which is how the matching pending
  // slot is found and freed.
  p.RemoveRunningCmd(k1);  // also frees its pending entry
  EXPECT_FALSE(p.IsCmdRunning(k1));
  EXPECT_FALSE(p.GetRunningCmd(k1).has_value());
  EXPECT_TRUE(p.testAndSetPendingStateCmd("s", rp, std::nullopt).first);
}

TEST(Input, RefusedWhenNotConnected) {
  SkiffProc p(sshRemote(uuid::NewV4(), "u", "h"));
  auto d = packet::MakeDataPacket();
  d->CK = CommandKey("a/b");
  EXPECT_EQ(p.SendInput(d).message(), "remote is not connected, cannot send input");
  EXPECT_EQ(p.SendSpecialInput(packet::MakeSpecialInputPacket()).message(), "remote is not connected, cannot send input");
  EXPECT_EQ(p.SendFileData(packet::MakeFileDataPacket("r")).message(), "remote is not connected, cannot send input");
  // The connection is checked before the packet is looked at, so even a null packet gives the
  // plain error.
  auto r = p.PacketRpcIter(ctx::Context(), nullptr);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "remote is not connected");
  auto r2 = p.PacketRpc(ctx::Context(), packet::MakeCompGenPacket());
  ASSERT_FALSE(r2.ok());
  EXPECT_EQ(r2.error().message(), "remote is not connected");
}

// Records which update ran, in which order and on which thread.
struct Recorder {
  std::mutex m;
  std::condition_variable cv;
  std::vector<int> order;
  std::vector<std::thread::id> threads;
  // The returned function keeps a pointer to this recorder, which must outlive every queued
  // update. The extra step runs before the lock is taken, so an update blocked in it does not hold
  // the mutex.
  CmdUpdateFn fn(int i, std::function<void()> during = nullptr) {
    return [this, i, during] {
      if (during) during();
      std::lock_guard<std::mutex> lk(m);
      order.push_back(i);
      threads.push_back(std::this_thread::get_id());
      cv.notify_all();
    };
  }
  void waitFor(size_t n) {
    std::unique_lock<std::mutex> lk(m);
    // A failed ASSERT leaves only this helper; the calling test goes on with its own checks.
    ASSERT_TRUE(cv.wait_for(lk, std::chrono::seconds(60), [&] { return order.size() >= n; }));
  }
};

TEST(UpdateQueue, HoldReleaseKeepsOrder) {
  CommandKey ck(uuid::NewV4() + "/" + uuid::NewV4());
  Recorder rec;
  // Never opened: runs at once in the calling task.
  runCmdUpdateFn(ck, rec.fn(0));
  ASSERT_EQ(rec.order.size(), 1u);
  EXPECT_EQ(rec.threads[0], std::this_thread::get_id());

  startCmdWait(ck);
  std::mutex gate;
  // Locked before the update is queued, so the drain is certain to stop at the gate as soon as it
  // reaches the first update.
  std::unique_lock<std::mutex> hold(gate);
  // The first queued update waits at the gate, so the third is offered while the drain runs it.
  runCmdUpdateFn(ck, rec.fn(1, [&] { std::lock_guard<std::mutex> g(gate); }));
  runCmdUpdateFn(ck, rec.fn(2));
  EXPECT_EQ(rec.order.size(), 1u);  // held
  // Starts the drain on another task. Updates offered before it has finished must still join the
  // queue, or 3 would overtake 1 and 2.
  removeCmdWait(ck);
  runCmdUpdateFn(ck, rec.fn(3));
  EXPECT_EQ(rec.order.size(), 1u);  // queued behind the held ones, not run here
  hold.unlock();
  rec.waitFor(4);
  EXPECT_EQ(rec.order, (std::vector<int>{0, 1, 2, 3}));
  EXPECT_NE(rec.threads[1], std::this_thread::get_id());
  EXPECT_EQ(rec.threads[1], rec.threads[3]);  // all by the drain task
  // waitFor returns once the last update is recorded, which can be before the drain task has
  // removed the key. Joining the tasks makes the next check reliable.
  GlobalStore().Tasks.Join();
  EXPECT_FALSE(CmdWaitLenForTests(ck));

  // A release with nothing queued deletes the key at once; the next update runs directly.
  startCmdWait(ck);
  removeCmdWait(ck);
  runCmdUpdateFn(ck, rec.fn(4));
  ASSERT_EQ(rec.order.size(), 5u);
  EXPECT_EQ(rec.threads[4], std::this_thread::get_id());
}

TEST(LocalAgentCommand, QuotedPathOfThisMachine) {
  testsupport::EnvVar app("ZIDIRARA_APP_PATH", "/opt/my app's");
  auto c = MakeLocalSkiffCommandStr(false);
  ASSERT_TRUE(c.ok()) << c.error().message();
  // Single quotes protect the space in the path. The apostrophe closes the quoting, appears inside
  // double quotes and opens it again, so the shell reads one word. The file name is the one for
  // Linux on amd64.
  EXPECT_EQ(*c, "'/opt/my app'\"'\"'s/bin/skiff/skiff-v0.3-linux.amd64' --server");
  auto s = MakeLocalSkiffCommandStr(true);
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(*s, "sudo " + *c);
}

}  // namespace
}  // namespace remote
