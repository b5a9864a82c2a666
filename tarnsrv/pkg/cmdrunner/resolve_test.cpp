/*
 * Checks the resolving functions at two levels. The first tests feed hand-made item lists and
 * strings to genericResolve and parseFullRemoteRef through tables of argument and expected result.
 * The ResolveStoreTest cases then use a real store with a session and a screen, plus ssh remotes
 * that are registered but never connected, to check the lookups and resolveUiIds. Error texts are
 * compared in full almost everywhere, so changing a message in the resolver breaks these tests.
 */
#include "tarnsrv/pkg/cmdrunner/resolve.h"

#include <gtest/gtest.h>

#include "platform/uuid/uuid.h"
#include "tarnsrv/pkg/cmdrunner/familytest.h"
#include "tarnsrv/pkg/sstore/sessions.h"
#include "tarnsrv/pkg/sstore/states.h"

namespace cmdrunner {
namespace {

using sstore::ResolveItem;
using Kw = std::map<std::string, std::string>;

// The ids differ in their first eight digits, so an id prefix picks out one item. Those digits are
// letters, which keeps the prefix from being read as a position.
const std::string kIdA = "aaaaaaaa-0000-4000-8000-000000000001";
const std::string kIdB = "bbbbbbbb-0000-4000-8000-000000000002";
const std::string kIdC = "cccccccc-0000-4000-8000-000000000003";
const std::string kIdD = "dddddddd-0000-4000-8000-000000000004";

// The name the argument resolves to, "<none>" for no item, or the error text.
std::string resolveName(std::string_view arg, std::string_view cur, const std::vector<ResolveItem>& items,
                        bool numeric = false) {
  auto r = genericResolve(arg, cur, items, numeric, "screen");
  // Errors become plain text so that one table column can hold both names and failures.
  if (!r.ok()) return "error: " + r.error().message();
  if (!*r) return "<none>";
  // Lines carry no name, so numeric lists are compared by number.
  return numeric ? std::to_string((*r)->Num) : (*r)->Name;
}

// Covers each position form against three visible items and a hidden fourth, with the bare signs
// wrapping and the counted forms stopping at the ends.
TEST(GenericResolve, Positions) {
  std::vector<ResolveItem> items = {
      {"A", 0, kIdA, false}, {"B", 0, kIdB, false}, {"C", 0, kIdC, false}, {"D", 0, kIdD, true}};
  struct Case {
    std::string arg, cur, want;
  };
  // From B, at position 2, "-5" gives -3 and stops at A, and "E-1" gives 3 - 1 = 2, which is B.
  // "4" fails although the list holds four items, because D is hidden and "4" is no name or id
  // either.
  const std::vector<Case> cases = {
      {"+", kIdB, "C"},
      {"-", kIdB, "A"},
      {"-5", kIdB, "A"},
      {"S", kIdB, "A"},
      {"E", kIdB, "C"},
      {"S+1", kIdB, "B"},
      {"S+100", kIdB, "C"},
      {"E-1", kIdB, "B"},
      {"E-100", kIdB, "A"},
      {"+", kIdC, "A"},
      {"+1", kIdC, "C"},
      {"-", kIdA, "C"},
      {"-1", kIdA, "A"},
      {"2", kIdA, "B"},
      {"4", kIdA, "error: could not resolve screen '4' (name/id/pos not found)"},
      // The current item given by name; archived or unknown current items count as the first.
      {"+", "B", "C"},
      {"+", kIdD, "B"},
      {"+", "nosuch", "B"},
      {"+", "", "B"},
      // Numbers too big for 64 bits: far past the end, never wrapped round.
      {"99999999999999999999", kIdA, "error: could not resolve screen '99999999999999999999' (name/id/pos not found)"},
      {"+99999999999999999999", kIdA, "C"},
      {"-99999999999999999999", kIdC, "A"},
      {"S+9223372036854775807", kIdA, "C"},
      {"E-9223372036854775807", kIdA, "A"},
  };
  for (const auto& c : cases) EXPECT_EQ(resolveName(c.arg, c.cur, items), c.want) << c.arg << " from " << c.cur;
}

TEST(GenericResolve, NamesIdsAndPrefixes) {
  // The order matters: "test10" comes before "test1" to show that an exact name wins over a prefix
  // match collected earlier, and the item named "bbbbbbbb" follows the one whose id starts with
  // those digits.
  std::vector<ResolveItem> items = {
      {"test10", 0, kIdA, false}, {"test1", 0, kIdB, false}, {"old", 0, kIdC, true}, {"bbbbbbbb", 0, kIdD, false}};
  struct Case {
    std::string arg, want;
  };
  const std::vector<Case> cases = {
      {"test1", "test1"},
      {"test10", "test10"},
      {"test",
       "error: could not resolve screen 'test', ambiguious prefix matched multiple screens: \"test10\" and "
       "\"test1\""},
      {"old", "old"},                                                          // archived: by exact name
      {kIdC, "old"},                                                           // by full id
      {"cccccccc", "old"},                                                     // by id prefix
      {"ol", "error: could not resolve screen 'ol' (name/id/pos not found)"},  // never by name prefix
      {"bbbbbbbb", "test1"},  // an id prefix of an earlier item wins over a later exact name
      {"", "<none>"},
      {"zzz", "error: could not resolve screen 'zzz' (name/id/pos not found)"},
  };
  for (const auto& c : cases) EXPECT_EQ(resolveName(c.arg, "", items), c.want) << c.arg;
  // An empty list gives no item and no error, while the same argument in a filled list would be
  // reported as not found.
  EXPECT_EQ(resolveName("x", "", {}), "<none>");

  // A screen named 2: positions come first while there are two visible screens.
  std::vector<ResolveItem> two = {{"one", 0, kIdA, false}, {"2", 0, kIdB, false}, {"x", 0, kIdC, false}};
  // Both readings agree here, since the item named "2" is also the second visible one.
  EXPECT_EQ(resolveName("2", "", two), "2");
  // Only one item is visible, so position 2 is out of range and the name gets its turn.
  std::vector<ResolveItem> named2 = {{"2", 0, kIdC, false}, {"z", 0, kIdA, true}};
  EXPECT_EQ(resolveName("2", "", named2), "2");
  std::vector<ResolveItem> second = {{"a", 0, kIdA, false}, {"2x", 0, kIdB, false}, {"2", 0, kIdC, true}};
  EXPECT_EQ(resolveName("2", "", second), "2x");  // position 2, not the archived screen named 2
}

TEST(GenericResolve, LinesByNumber) {
  std::vector<ResolveItem> lines = {{"", 1, kIdA, false}, {"", 2, kIdB, true}, {"", 3, kIdC, false}};
  EXPECT_EQ(resolveName("2", "", lines, true), "2");  // archived lines count by number
  // The current line "1" is itself resolved by number. The visible lines are 1 and 3, so the next
  // one is 3.
  EXPECT_EQ(resolveName("+", "1", lines, true), "3");
  EXPECT_EQ(resolveName("9", "", lines, true), "error: could not resolve screen '9' (name/id/pos not found)");
  // With every line archived there are no positions at all, so even an existing number fails,
  // while the full id still works.
  std::vector<ResolveItem> archived = {{"", 1, kIdA, true}, {"", 2, kIdB, true}};
  EXPECT_EQ(resolveName("1", "", archived, true), "error: could not resolve screen '1' (name/id/pos not found)");
  EXPECT_EQ(resolveName(kIdA, "", archived, true), "1");
}

TEST(ParseFullRemoteRef, Table) {
  struct Case {
    std::string in, user, remote, inst, err;
  };
  // The bracketed four-part case expects the message without brackets, because they are removed
  // before the parts are counted. A lone opening bracket stays part of the remote's name.
  const std::vector<Case> cases = {
      {"prod", "", "prod", "", ""},
      {"[prod:work]", "", "prod", "work", ""},
      {"prod:work", "", "prod", "work", ""},
      {"@u:prod", "@u", "prod", "", ""},
      {"u:prod:w", "u", "prod", "w", ""},
      {"[a:b:c:d]", "", "", "", "invalid remote format 'a:b:c:d'"},
      {"a:b:c:d", "", "", "", "invalid remote format 'a:b:c:d'"},
      {"[prod", "", "[prod", "", ""},
      {"", "", "", "", ""},
  };
  for (const auto& c : cases) {
    auto r = parseFullRemoteRef(c.in);
    if (!c.err.empty()) {
      EXPECT_EQ(r.error().message(), c.err) << c.in;
      // A failed result holds no value, so the field checks below must be skipped.
      continue;
    }
    ASSERT_TRUE(r.ok()) << c.in;
    EXPECT_EQ(r->User, c.user) << c.in;
    EXPECT_EQ(r->Remote, c.remote) << c.in;
    EXPECT_EQ(r->Instance, c.inst) << c.in;
  }
}

// A registered connection for an ssh remote that stays disconnected (connect mode "manual").
sstore::RemoteType manualRemote(const std::string& alias) {
  sstore::RemoteType r;
  r.RemoteId = uuid::NewV4();
  r.RemoteType = sstore::RemoteTypeSsh;
  r.RemoteAlias = alias;
  r.RemoteCanonicalName = "mike@" + alias + ".lan";
  r.RemoteUser = "mike";
  r.RemoteHost = alias + ".lan";
  r.ConnectMode = sstore::ConnectModeManual;
  r.SSHOpts = std::make_shared<sstore::SSHOpts>();
  r.SSHOpts->SSHHost = r.RemoteHost;
  r.SSHOpts->SSHUser = "mike";
  // Registers the connection without storing the remote. That is enough here, since the resolver
  // finds remotes through the registry and not the store.
  remote::putSkiff(remote::MakeSkiff(r));
  return r;
}

// Adds a packet builder to the work session fixture. Without withUi the packet gets no session or
// screen from the fixture, so they can come only from keywords.
class ResolveStoreTest : public cmdrunner_test::WorkSessionTest {
 protected:
  FeCommandPacketType packet(Kw kwargs = {}, bool withUi = true) {
    auto pk = testfix::FeCommand("x", {}, std::move(kwargs));
    if (withUi) testfix::SetUI(pk, session_, screen_);
    return pk;
  }
};

TEST_F(ResolveStoreTest, ScreensSessionsAndLines) {
  // The session now lists the fixture's own screen, alpha and beta in that order, which the
  // positions below depend on.
  std::string alpha = NewScreen(session_, "alpha");
  std::string beta = NewScreen(session_, "beta");
  ASSERT_TRUE(sstore::ArchiveScreen(c_, session_, alpha).ok());
  auto r = resolveSessionScreen(c_, session_, "beta", "");
  ASSERT_TRUE(r.ok() && *r);
  EXPECT_EQ((*r)->Id, beta);
  r = resolveSessionScreen(c_, session_, "2", "");  // alpha is archived: the second visible is beta
  ASSERT_TRUE(r.ok() && *r);
  EXPECT_EQ((*r)->Id, beta);
  r = resolveSessionScreen(c_, session_, "alpha", "");
  ASSERT_TRUE(r.ok() && *r);
  EXPECT_EQ((*r)->Id, alpha);
  // An archived screen answers to its full name, as just shown, but not to a prefix of it.
  r = resolveSessionScreen(c_, session_, "alp", "");
  EXPECT_EQ(r.error().message(), "could not resolve screen 'alp' (name/id/pos not found)");
  // Beta is second among the visible screens, so one step back is the fixture's screen and not the
  // archived alpha.
  r = resolveSessionScreen(c_, session_, "-", beta);
  ASSERT_TRUE(r.ok() && *r);
  EXPECT_EQ((*r)->Id, screen_);
  // A session without screens names nothing, without an error.
  r = resolveSessionScreen(c_, uuid::NewV4(), "1", "");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, nullptr);

  // The second name starts with the first, so "wo" fits both, "works" fits one, and "work" is
  // settled as an exact name.
  ASSERT_TRUE(sstore::InsertSessionWithName(c_, "workshop", false).ok());
  auto s = resolveSession(c_, "work", "");
  ASSERT_TRUE(s.ok() && *s);
  EXPECT_EQ((*s)->Id, session_);
  s = resolveSession(c_, "wo", "");
  EXPECT_EQ(s.error().message(),
            "could not resolve session 'wo', ambiguious prefix matched multiple sessions: \"work\" and \"workshop\"");
  s = resolveSession(c_, "works", "");
  ASSERT_TRUE(s.ok() && *s);
  EXPECT_EQ((*s)->Name, "workshop");

  auto l1 = AddCmd(beta, "done");
  auto l2 = AddCmd(beta, "done");
  auto l3 = AddCmd(beta, "done");
  ASSERT_FALSE(sstore::SetLineArchivedById(c_, beta, l2->LineId, true));
  auto l = resolveLine(c_, session_, beta, "2", "");
  ASSERT_TRUE(l.ok() && *l);
  EXPECT_EQ((*l)->Id, l2->LineId);
  l = resolveLine(c_, session_, beta, "+", "1");
  ASSERT_TRUE(l.ok() && *l);
  EXPECT_EQ((*l)->Id, l3->LineId);
  // Eight characters are the length that counts as an id prefix.
  l = resolveLine(c_, session_, beta, l1->LineId.substr(0, 8), "");
  ASSERT_TRUE(l.ok() && *l);
  EXPECT_EQ((*l)->Num, 1);
  // The end anchor gives the last visible line.
  l = resolveLine(c_, session_, beta, "E", "");
  ASSERT_TRUE(l.ok() && *l);
  EXPECT_EQ((*l)->Num, 3);
}

// Checks how resolveUiIds combines the UI context, the keywords and the requirement flags, then
// how resolveRemote treats the same kinds of reference.
TEST_F(ResolveStoreTest, UiIdsAndKeywords) {
  struct Case {
    Kw kwargs;
    bool withUi;
    int rtype;
    std::string err;
  };
  std::string other = uuid::NewV4();
  // Several rows pass rtype 0 and still expect an error: a bad keyword is refused even when the
  // command requires nothing. The last row asks for a connection, which a manual remote does not
  // get, so the error is the plain "not connected" one.
  const std::vector<Case> cases = {
      {{}, false, 0, ""},
      {{}, false, R_Session, "no session"},
      {{{"session", other}}, false, R_Session | R_Screen, "no screen"},
      {{{"session", "work"}}, true, 0, "invalid session arg specified (must be sessionid) 'work'"},
      {{{"screen", "s1"}}, true, 0, "invalid screen arg specified (must be screenid) 's1'"},
      {{}, true, R_Remote, "no remote"},
      {{}, true, R_RemoteConnected, "no remote"},
      {{{"remote", "nosuch"}}, true, 0, "invalid remote argument \"nosuch\" passed, remote not found"},
      {{{"remote", "@u:prod"}}, true, 0, "remoteusers not supported"},
      {{{"remote", "a:b:c:d"}}, true, 0, "invalid remote format 'a:b:c:d'"},
      {{{"remote", "prod:bad name"}}, true, 0, "invalid resolved remote: invalid remote name"},
      {{{"remote", "[prod:work]"}}, true, R_RemoteConnected, "remote [prod:work] is not connected"},
  };
  // Being static, the remote is registered once per process, so a repeated run of this test does
  // not add a second one called "prod".
  static const sstore::RemoteType prod = manualRemote("prod");
  for (const auto& c : cases) {
    auto r = resolveUiIds(c_, packet(c.kwargs, c.withUi), c.rtype);
    if (c.err.empty()) {
      EXPECT_TRUE(r.ok()) << r.error().message();
    } else {
      EXPECT_EQ(r.error().message(), c.err);
    }
  }

  // Neither id was ever stored. They are accepted because only their form is checked, and they
  // replace the session and screen of the UI context.
  auto r = resolveUiIds(c_, packet({{"session", other}, {"screen", kIdA}, {"remote", "[prod:work]"}}), R_Remote);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->SessionId, other);
  EXPECT_EQ(r->ScreenId, kIdA);
  ASSERT_TRUE(r->Remote);
  EXPECT_EQ(r->Remote->DisplayName, "prod:work");
  EXPECT_EQ(r->Remote->RemotePtr.RemoteId, prod.RemoteId);
  EXPECT_EQ(r->Remote->RemotePtr.Name, "work");
  EXPECT_EQ(r->Remote->RState.RemoteAlias, "prod");
  ASSERT_TRUE(r->Remote->RemoteCopy);
  EXPECT_EQ(r->Remote->RemoteCopy->RemoteCanonicalName, "mike@prod.lan");
  EXPECT_EQ(r->Remote->StatePtr, nullptr);  // never connected: no state yet

  // By id prefix, and from the UI context with an owner.
  r = resolveUiIds(c_, packet({{"remote", prod.RemoteId.substr(0, 8)}}), R_Remote);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->Remote->DisplayName, "prod");
  auto pk = packet();
  std::string owner = uuid::NewV4();
  // The pointer's owner shows up in the display name as a leading "@" part, ahead of the remote
  // and the instance.
  pk.UIContext->Remote = std::make_shared<sstore::RemotePtrType>(sstore::RemotePtrType{owner, prod.RemoteId, "w"});
  r = resolveUiIds(c_, pk, R_Remote);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->Remote->DisplayName, "@" + owner + ":prod:w");
  // The owner is cleared so that the remote id is the only thing left for validation to refuse.
  pk.UIContext->Remote->OwnerId = "";
  pk.UIContext->Remote->RemoteId = "not-a-uuid";
  // Searching backwards from position 0 can match only at the start, so this compares the
  // beginning of the message and leaves its ending open.
  EXPECT_EQ(resolveUiIds(c_, pk, 0).error().message().rfind("invalid resolved remote: invalid remoteid format: ", 0),
            0u);
  std::string unknown = uuid::NewV4();
  // A well-formed id passes validation and fails later, when no registered connection has it.
  pk.UIContext->Remote->RemoteId = unknown;
  EXPECT_EQ(resolveUiIds(c_, pk, 0).error().message(), "invalid remote '" + unknown + "', not found");
  pk.UIContext->Remote->RemoteId = "";
  // An empty remote id counts as no remote. With rtype 0 that is a success, and Remote is null.
  r = resolveUiIds(c_, pk, 0);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->Remote, nullptr);

  // The "cr" argument: aliases and canonical names, never id prefixes.
  auto cr = resolveRemote(c_, "prod:work", "", "");
  ASSERT_TRUE(cr.ok()) << cr.error().message();
  EXPECT_EQ(cr->Name, "prod:work");
  EXPECT_EQ(cr->Ptr->RemoteId, prod.RemoteId);
  EXPECT_EQ(cr->State->RemoteAlias, "prod");
  cr = resolveRemote(c_, "mike@prod.lan", "", "");
  ASSERT_TRUE(cr.ok());
  // The remote was found by its canonical name, but the display name is still the alias.
  EXPECT_EQ(cr->Name, "prod");
  // The same eight characters were accepted as the "remote" keyword above; the two arguments use
  // different lookups.
  EXPECT_EQ(resolveRemote(c_, prod.RemoteId.substr(0, 8), "", "").error().message(),
            "cannot resolve remote '" + prod.RemoteId.substr(0, 8) + "': not found");
  EXPECT_EQ(resolveRemote(c_, "@u:prod", "", "").error().message(),
            "invalid remote '@u:prod', cannot resolve remote userid '@u'");
  cr = resolveRemote(c_, "", "", "");
  // Success alone does not mean that a remote was named; the null Ptr tells the difference.
  ASSERT_TRUE(cr.ok());
  EXPECT_EQ(cr->Ptr, nullptr);
}

// Checks that state stored for a session, screen and remote is found again, and that it does not
// stand in for a live connection.
TEST_F(ResolveStoreTest, RemoteStateOfTheScreen) {
  static const sstore::RemoteType dev = manualRemote("devbox");
  sstore::RemotePtrType rptr{"", dev.RemoteId, ""};
  packet::ShellState st;
  st.Version = "bash v5.2.15";
  st.Cwd = "/srv/app";
  // Stores state for exactly this session, screen and remote pointer. The packet below carries the
  // same three, so resolving finds this entry instead of the connection's default.
  auto [ri, err] =
      sstore::UpdateRemoteState(c_, session_, screen_, rptr, sstore::FeStateType{{"cwd", "/srv/app"}}, &st, nullptr);
  ASSERT_FALSE(err) << err.message();
  auto pk = packet();
  pk.UIContext->Remote = std::make_shared<sstore::RemotePtrType>(rptr);
  auto r = resolveUiIds(c_, pk, R_Remote);
  ASSERT_TRUE(r.ok()) << r.error().message();
  ASSERT_TRUE(r->Remote->StatePtr);
  // The same hash as the stored instance proves where the state came from; the next check rules
  // out two empty hashes being equal.
  EXPECT_EQ(r->Remote->StatePtr->BaseHash, ri->StateBaseHash);
  EXPECT_FALSE(r->Remote->StatePtr->BaseHash.empty());
  ASSERT_TRUE(r->Remote->FeState);
  EXPECT_EQ(r->Remote->FeState->at("cwd"), "/srv/app");
  // The state is still there, but the connection is down.
  EXPECT_EQ(resolveUiIds(c_, pk, R_RemoteConnected).error().message(), "remote [devbox] is not connected");

  // Without a session id no state is read.
  pk.UIContext->SessionId = "";
  // The stored entry still exists, but the lookup needs both ids and is skipped. The call succeeds
  // because R_Remote asks for neither a session nor state.
  r = resolveUiIds(c_, pk, R_Remote);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->Remote->StatePtr, nullptr);
  EXPECT_FALSE(r->Remote->FeState);
}

}  // namespace
}  // namespace cmdrunner
