/*
 * Drives the state store through its public functions against a migrated temporary database, then
 * reads the tables back with plain SQL to see what was really written. The two builders make a
 * base state and diffs whose hashes depend on their content, so a test can link them into a chain.
 * Recording a state passes its hash back through the caller's record, and later steps use that
 * hash to name the base or an earlier diff. Error texts are compared word for word, so rewording a
 * message in the store breaks these tests.
 */
#include "tarnsrv/pkg/sstore/states.h"

#include <gtest/gtest.h>

#include "tarnshell/pkg/shexec/decls.h"
#include "tarnshell/pkg/statediff/statediff.h"
#include "tarnsrv/pkg/sstore/workspacetest.h"

namespace {

// Returns a new record with the same content at each call and no hash set, so two calls yield
// states that must hash alike.
packet::ShellState BaseState() {
  packet::ShellState s;
  s.Version = "bash v5.2.15";
  s.Cwd = "/home/u";
  s.ShellVars = shexec::strMapToShellStateVars({{"A", "-x|A=\"1\""}});
  s.Aliases = "alias ll='ls -l'\n";
  return s;
}

// A diff on base (after the earlier diffs) that goes to cwd and adds variable name.
packet::ShellStateDiff Diff(const std::string& baseHash, std::vector<std::string> earlier, const std::string& cwd,
                            const std::string& name) {
  // Aliases are left unset, which lets the chain test check that a diff silent about a field keeps
  // the base's value.
  packet::ShellStateDiff d;
  d.Version = "bash v5.2.15";
  d.BaseHash = baseHash;
  d.DiffHashArr = std::move(earlier);
  d.Cwd = cwd;
  statediff::MapDiffType md;
  // Only an addition is recorded, so variables that are already there survive when the diff is
  // applied.
  md.ToAdd[name] = "-x|" + name + "=\"v\"";
  d.VarsDiff = md.Encode();
  return d;
}

class StatesTest : public sstore_test::ScreenTest {
 protected:
  void SetUp() override {
    ScreenTest::SetUp();
    // A fatal assertion in the base SetUp only returns from that function, so without this check
    // the query below would run against a half-built fixture.
    if (HasFatalFailure()) return;
    // The pointer keeps an empty owner and name, which makes it the screen's plain instance of
    // this remote; tests set Name for other instances.
    rptr_.RemoteId = Scalar("SELECT remoteid FROM remote WHERE remotealias = 'local'");
  }
  // The table name is pasted into the SQL, since a name can't be a bound parameter; pass literals
  // only.
  int64_t Rows(const char* table) { return Count(std::string("SELECT count(*) FROM ") + table); }
  sstore::RemotePtrType rptr_;
};

TEST_F(StatesTest, BaseRecordedTwiceIsStoredOnce) {
  for (int i = 0; i < 2; i++) {
    // Built anew in each round, so the second pass can't lean on a hash left over from the first.
    packet::ShellState st = BaseState();
    auto [ri, err] = sstore::UpdateRemoteState(c_, sess_, scr_, rptr_, {{"cwd", "/home/u"}}, &st, nullptr);
    ASSERT_FALSE(err) << err.message();
    ASSERT_TRUE(ri);
    EXPECT_EQ(st.HashVal, st.EncodeAndHash().first);  // the caller's record got its hash
    EXPECT_EQ(ri->StateBaseHash, st.HashVal);
    // A full state leaves an empty diff list, not an absent one.
    EXPECT_EQ(ri->StateDiffHashArr, std::vector<std::string>());
  }
  EXPECT_EQ(Rows("state_base"), 1);
  EXPECT_EQ(Rows("remote_instance"), 1);
  auto ptr = sstore::GetRemoteStatePtr(c_, sess_, scr_, rptr_);
  ASSERT_TRUE(ptr.ok() && *ptr);
  EXPECT_EQ((*ptr)->DiffHashArr, std::vector<std::string>());
  auto full = sstore::GetFullState(c_, **ptr);
  ASSERT_TRUE(full.ok()) << full.error().message();
  packet::ShellState want = BaseState();
  want.GetHashVal(false);
  EXPECT_EQ(**full, want);
}

TEST_F(StatesTest, DiffChainRebuildsAndMissingPiecesAreNamed) {
  packet::ShellState st = BaseState();
  ASSERT_FALSE(sstore::UpdateRemoteState(c_, sess_, scr_, rptr_, {}, &st, nullptr).second);
  std::vector<std::string> chain;
  for (int i = 0; i < 3; i++) {
    // The chain is copied before this diff's own hash joins it, so the diffs carry [], [h0] and
    // [h0, h1] as their earlier hashes.
    packet::ShellStateDiff d = Diff(st.HashVal, chain, "/d" + std::to_string(i), "V" + std::to_string(i));
    auto [ri, err] = sstore::UpdateRemoteState(c_, sess_, scr_, rptr_, {{"cwd", d.Cwd}}, nullptr, &d);
    ASSERT_FALSE(err) << err.message();
    // UpdateRemoteState has filled in HashVal by now; before the call it was empty.
    chain.push_back(d.HashVal);
    EXPECT_EQ(ri->StateDiffHashArr, chain);
    EXPECT_EQ(ri->StateBaseHash, st.HashVal);
  }
  EXPECT_EQ(Rows("state_diff"), 3);
  auto full = sstore::GetFullState(c_, sstore::ShellStatePtr{st.HashVal, chain});
  ASSERT_TRUE(full.ok()) << full.error().message();
  // Each diff sets its own directory and the last one applied wins: /d0, /d1, then /d2.
  EXPECT_EQ((*full)->Cwd, "/d2");
  auto vars = shexec::shellStateVarsToMap((*full)->ShellVars);
  ASSERT_TRUE(vars);
  // A from the base plus V0, V1 and V2, one from each diff.
  EXPECT_EQ(vars->size(), 4u);
  EXPECT_EQ((*full)->Aliases, st.Aliases);

  // An empty base hash fails even with a good chain, an absent diff list still gets as far as the
  // base lookup, and a gap in the middle of a chain is reported by the hash that is lacking.
  struct Case {
    sstore::ShellStatePtr ptr;
    std::string want;
  } cases[] = {
      {{"", chain}, "invalid empty basehash"},
      {{"nobase", std::nullopt}, "ShellState nobase not found"},
      {{st.HashVal, std::vector<std::string>{chain[0], "missing", chain[2]}}, "ShellStateDiff missing not found"},
  };
  for (const auto& tc : cases) {
    auto r = sstore::GetFullState(c_, tc.ptr);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), tc.want);
  }

  // A stored diff that does not apply names its position and hash.
  packet::ShellStateDiff bad = Diff(st.HashVal, chain, "/e", "Z");
  // Replaced before the diff is hashed or stored. Storing checks only that the hashes it refers to
  // exist, so the junk is accepted here and fails when the state is rebuilt.
  bad.VarsDiff = "\x07junk";
  ASSERT_FALSE(sstore::StoreStateDiff(c_, bad));
  std::vector<std::string> badChain = chain;
  badChain.push_back(bad.GetHashVal(false));
  auto broken = sstore::GetFullState(c_, sstore::ShellStatePtr{st.HashVal, badChain});
  ASSERT_FALSE(broken.ok());
  // Positions count from zero, so the fourth diff is diff[3]. Only the start is compared, because
  // the rest is the reason given by the failed apply.
  EXPECT_TRUE(broken.error().message().starts_with("GetFullState, diff[3]:" + badChain[3] + ": "))
      << broken.error().message();
}

TEST_F(StatesTest, DiffsWithMissingBasesChangeNothing) {
  packet::ShellState st = BaseState();
  ASSERT_FALSE(sstore::UpdateRemoteState(c_, sess_, scr_, rptr_, {{"cwd", "/"}}, &st, nullptr).second);
  packet::ShellStateDiff first = Diff(st.HashVal, {}, "/a", "X");
  // Stored directly, so the diff exists while the instance still points at the bare base.
  ASSERT_FALSE(sstore::StoreStateDiff(c_, first));
  // Three columns joined into one string, so a change in any of them shows up in a single
  // comparison.
  std::string before = Scalar("SELECT statebasehash || statediffhasharr || festate FROM remote_instance");
  struct Case {
    packet::ShellStateDiff d;
    std::string want;
  } cases[] = {
      {Diff("", {}, "/b", "Y"), "cannot store statediff, basehash: does not exist"},
      {Diff("nosuchbase", {}, "/b", "Y"), "cannot store statediff, basehash:nosuchbase does not exist"},
      {Diff(st.HashVal, {first.GetHashVal(false), "gone", "gone2"}, "/b", "Y"),
       "cannot store statediff, diffhash[1]:gone does not exist"},
  };
  // Not const, because UpdateRemoteState writes the hash into the caller's diff.
  for (auto& tc : cases) {
    auto [ri, err] = sstore::UpdateRemoteState(c_, sess_, scr_, rptr_, {{"cwd", "/b"}}, nullptr, &tc.d);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.message(), tc.want);
  }
  // The new directory /b must not have been kept either: the front-end state and the hashes change
  // together or not at all.
  EXPECT_EQ(Scalar("SELECT statebasehash || statediffhasharr || festate FROM remote_instance"), before);
  // The one row is the diff stored directly above; none of the three refused diffs was added.
  EXPECT_EQ(Rows("state_diff"), 1);
  EXPECT_EQ(Rows("state_base"), 1);
}

TEST_F(StatesTest, PlacesAndScopes) {
  packet::ShellState st = BaseState();
  // Its base hash names nothing stored, which doesn't matter: it is used only where both arguments
  // are set, and that is refused first.
  packet::ShellStateDiff d = Diff("x", {}, "/", "Y");
  struct Case {
    std::string session, screen, name;
    packet::ShellState* state;
    packet::ShellStateDiff* diff;
    std::string want;
  } cases[] = {
      {sess_, scr_, "", nullptr, nullptr, "UpdateRemoteState, must set state or diff"},
      {sess_, scr_, "", &st, &d, "UpdateRemoteState, cannot set state and diff"},
      {sess_, "no-screen", "", &st, nullptr, "cannot update remote instance state: no screen found"},
      {"no-session", scr_, "", &st, nullptr, "cannot update remote instance state: no screen found"},
      {"no-session", scr_, "*sess", &st, nullptr, "cannot update remote instance state: no session found"},
      // A session-wide pointer ignores the screen: only the session is checked.
      {sess_, "no-screen", "*sess", &st, nullptr, ""},
      {sess_, scr_, "inst1", &st, nullptr, ""},
  };
  // An empty want means success. Two cases succeed, leaving one session-wide instance (*sess) and
  // one in the screen (inst1), which the counts below rely on.
  for (const auto& tc : cases) {
    sstore::RemotePtrType p = rptr_;
    p.Name = tc.name;
    auto [ri, err] = sstore::UpdateRemoteState(c_, tc.session, tc.screen, p, {}, tc.state, tc.diff);
    EXPECT_EQ(err ? err.message() : "", tc.want);
  }
  // The session-wide instance is found whatever screen is named.
  sstore::RemotePtrType sessPtr = rptr_;
  sessPtr.Name = "*sess";
  auto ri = sstore::GetRemoteInstance(c_, sess_, "any-screen", sessPtr);
  ASSERT_TRUE(ri.ok() && *ri);
  // An empty screen id is what marks an instance as session-wide.
  EXPECT_EQ((*ri)->ScreenId, "");
  auto forScreen = sstore::GetRIsForScreen(c_, sess_, scr_);
  ASSERT_TRUE(forScreen.ok());
  EXPECT_EQ(forScreen->size(), 2u);

  // A reset takes the screen's own instances only.
  auto reset = sstore::ScreenReset(c_, scr_);
  ASSERT_TRUE(reset.ok());
  ASSERT_EQ(reset->size(), 1u);
  // The marker carries the ids of the deleted instance besides the flag, so its receiver can tell
  // which place it belonged to.
  EXPECT_TRUE((*reset)[0]->Remove);
  EXPECT_EQ((*reset)[0]->ScreenId, scr_);
  EXPECT_EQ((*reset)[0]->SessionId, sess_);
  EXPECT_EQ(Rows("remote_instance"), 1);
  // Resetting a screen with nothing left succeeds with an empty list; only an unknown screen is an
  // error.
  auto again = sstore::ScreenReset(c_, scr_);
  ASSERT_TRUE(again.ok());
  EXPECT_TRUE(again->empty());
  auto missing = sstore::ScreenReset(c_, "nope");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "screen does not exist");
}

TEST_F(StatesTest, UpdateCurRemote) {
  sstore::RemotePtrType p{"", "rid-1", ""};
  ASSERT_FALSE(sstore::UpdateCurRemote(c_, scr_, p));
  EXPECT_EQ(Screen(scr_)->CurRemote, p);
  // Both columns must hold empty strings: a NULL in either would turn the whole joined expression
  // into NULL.
  EXPECT_EQ(Scalar("SELECT curremoteownerid || '|' || curremotename FROM screen WHERE screenid = ?", scr_), "|");
  errs::Error e = sstore::UpdateCurRemote(c_, "nope", p);
  ASSERT_TRUE(e);
  EXPECT_EQ(e.message(), "cannot update curremote: no screen found");
}

// Two screens in different sessions sit on the leaving remote, one through a named instance and
// one through the plain one, so matching has to go by remote id alone.
TEST_F(StatesTest, MoveScreensOffRemoteMovesOnlyThoseOnIt) {
  const std::string other = NewScreen(sess_, "other");
  const std::string third = NewScreen(NewSession("w2"), "third");
  const sstore::RemotePtrType gone{"", "rid-gone", "inst"};
  const sstore::RemotePtrType kept{"", "rid-kept", ""};
  ASSERT_FALSE(sstore::UpdateCurRemote(c_, scr_, gone));
  ASSERT_FALSE(sstore::UpdateCurRemote(c_, other, kept));
  ASSERT_FALSE(sstore::UpdateCurRemote(c_, third, sstore::RemotePtrType{"", "rid-gone", ""}));
  auto moved = sstore::MoveScreensOffRemote(c_, "rid-gone", rptr_);
  ASSERT_TRUE(moved.ok()) << moved.error().message();
  EXPECT_EQ(moved->size(), 2u);
  EXPECT_EQ(Screen(scr_)->CurRemote, rptr_);
  EXPECT_EQ(Screen(third)->CurRemote, rptr_);
  EXPECT_EQ(Screen(other)->CurRemote, kept);
  // Nothing points at the old remote any more, and moving no screens is a success.
  auto none = sstore::MoveScreensOffRemote(c_, "rid-gone", rptr_);
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
}

}  // namespace
