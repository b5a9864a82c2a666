/*
 * Runs the remotes table through the store's public calls and then reads it back, either as
 * RemoteType objects or as raw column text. The raw reads matter where the stored form differs
 * from the returned one, as with the password and the empty color. The tests build on rows left by
 * their own earlier steps, so the order of the statements within a test is part of what it checks.
 */
#include "tarnsrv/pkg/sstore/remotes.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "tarnsrv/pkg/sstore/workspacetest.h"

namespace {

using sstore_test::StoreTest;

class RemotesTest : public StoreTest {
 protected:
  // A fresh id on each call means two calls with the same canonical name give two competing rows.
  // To replace a row, a test has to store the same object again.
  sstore::RemoteType Remote(const std::string& canonical, const std::string& alias = "") {
    sstore::RemoteType r;
    r.RemoteId = vnbase::GenTarnUUID();
    r.RemoteType = "ssh";
    r.RemoteCanonicalName = canonical;
    r.RemoteAlias = alias;
    r.ConnectMode = "auto";
    return r;
  }
  // A failed read is recorded as a test failure and yields an empty list, so the loop never
  // dereferences a missing value.
  std::vector<std::string> Order() {
    std::vector<std::string> out;
    auto all = sstore::GetAllRemotes(c_);
    EXPECT_TRUE(all.ok());
    for (const auto& r : all.value_or({})) out.push_back(r->RemoteCanonicalName);
    return out;
  }
  // The column text is spliced into the SELECT, so it can also be an expression such as
  // json_extract(...), while the id is bound. It bypasses RemoteType and shows what the row really
  // holds.
  std::string Column(const std::string& col, const std::string& id) {
    auto [v, err] = dbutil::WithTxRtn(c_, [&](txgate::TxGate* tx) {
      return std::pair(tx->GetString("SELECT " + col + " FROM remote WHERE remoteid = ?", id), errs::Error());
    });
    EXPECT_FALSE(err);
    return v;
  }
  ctx::Context c_;
};

TEST_F(RemotesTest, EnsureLocalRemoteStoresLocalAndSudoOnce) {
  ASSERT_FALSE(sstore::EnsureLocalRemote(c_));
  auto all = *sstore::GetAllRemotes(c_);
  ASSERT_EQ(all.size(), 2u);
  // The zeroed buffer and the size less one keep the string terminated even when the host name is
  // cut off.
  char host[256] = {0};
  gethostname(host, sizeof(host) - 1);
  const auto& local = *all[0];
  const auto& sudo = *all[1];
  std::string user = local.RemoteUser;
  EXPECT_FALSE(user.empty());
  EXPECT_EQ(local.RemoteAlias, "local");
  EXPECT_EQ(local.RemoteCanonicalName, user + "@" + host);
  EXPECT_EQ(local.RemoteHost, host);
  EXPECT_EQ(local.ConnectMode, "startup");
  EXPECT_EQ(local.RemoteIdx, 1);
  EXPECT_TRUE(local.Local && local.AutoInstall);
  EXPECT_EQ(*local.SSHOpts, (sstore::SSHOpts{true}));
  EXPECT_EQ(local.RemoteOpts->Color, "");
  // An unset color reads back as "" but is left out of the stored JSON, so only the raw column can
  // show the difference.
  EXPECT_EQ(Column("remoteopts", local.RemoteId), "{}");
  EXPECT_EQ(sudo.RemoteAlias, "sudo");
  EXPECT_EQ(sudo.RemoteCanonicalName, "sudo@" + user + "@" + host);
  EXPECT_EQ(sudo.RemoteUser, "root");
  EXPECT_EQ(sudo.ConnectMode, "manual");
  EXPECT_EQ(sudo.RemoteIdx, 2);
  EXPECT_TRUE(sudo.SSHOpts->Local && sudo.SSHOpts->IsSudo);
  EXPECT_EQ(sudo.RemoteOpts->Color, "red");
  EXPECT_EQ(sudo.RemoteType, "ssh");

  // Any local row counts, the sudo one alone or an archived one.
  ASSERT_FALSE(dbutil::WithTx(c_, [&](txgate::TxGate* tx) {
    // This leaves one row, the sudo remote, and archives it. A second EnsureLocalRemote must still
    // find a local row and add nothing, hence the count of 1 rather than 2 or 3.
    tx->Exec("DELETE FROM remote WHERE remotealias = 'local'");
    tx->Exec("UPDATE remote SET archived = 1");
    return errs::Error();
  }));
  ASSERT_FALSE(sstore::EnsureLocalRemote(c_));
  EXPECT_EQ(sstore::GetAllRemotes(c_)->size(), 1u);
}

TEST_F(RemotesTest, UpsertChecksAndOrder) {
  struct Case {
    std::function<void(sstore::RemoteType&)> change;
    std::string want;
  } cases[] = {
      {[](auto& r) { r.RemoteId.clear(); }, "cannot insert remote without id"},
      {[](auto& r) { r.RemoteCanonicalName.clear(); }, "cannot insert remote with canonicalname"},
      {[](auto& r) { r.RemoteType.clear(); }, "cannot insert remote without type"},
  };
  for (const auto& tc : cases) {
    // Each case starts from a valid remote and blanks one field, so the message can only come from
    // that field's check.
    auto r = Remote("a@h");
    tc.change(r);
    errs::Error e = sstore::UpsertRemote(c_, &r);
    ASSERT_TRUE(e);
    EXPECT_EQ(e.message(), tc.want);
  }
  errs::Error nilErr = sstore::UpsertRemote(c_, nullptr);
  EXPECT_EQ(nilErr.message(), "cannot insert nil remote");

  auto a = Remote("a@h", "a"), b = Remote("b@h"), c = Remote("c@h");
  for (auto* r : {&a, &b, &c}) ASSERT_FALSE(sstore::UpsertRemote(c_, r));
  EXPECT_EQ(a.RemoteIdx, 1);
  EXPECT_EQ(c.RemoteIdx, 3);
  // Two empty aliases are fine; storing a again under its own id moves it to the end.
  a.ConnectMode = "manual";
  // The next index is counted while a's old row is still there: the indexes are 1, 2, 3, so a
  // moves to 3 + 1 = 4 and leaves a gap at 1.
  ASSERT_FALSE(sstore::UpsertRemote(c_, &a));
  EXPECT_EQ(a.RemoteIdx, 4);
  EXPECT_EQ(Order(), (std::vector<std::string>{"b@h", "c@h", "a@h"}));
  ASSERT_FALSE(dbutil::WithTx(c_, [&](txgate::TxGate* tx) {
    // Gives the highest index to an archived row: b is 1, a is 2 and the archived c is 5. The next
    // store must yield 6; counting open rows alone would yield 3.
    tx->Exec("UPDATE remote SET remoteidx = 5, archived = 1 WHERE remoteid = ?", c.RemoteId);
    tx->Exec("UPDATE remote SET remoteidx = 2 WHERE remoteid = ?", a.RemoteId);
    tx->Exec("UPDATE remote SET remoteidx = 1 WHERE remoteid = ?", b.RemoteId);
    return errs::Error();
  }));
  auto d = Remote("d@h");
  ASSERT_FALSE(sstore::UpsertRemote(c_, &d));
  EXPECT_EQ(d.RemoteIdx, 6);

  // Duplicates, archived rows included; the failed store leaves the replaced row in place.
  auto dupCanon = Remote("c@h");
  errs::Error e = sstore::UpsertRemote(c_, &dupCanon);
  ASSERT_TRUE(e);
  EXPECT_EQ(e.message(), "remote has duplicate canonicalname 'c@h', cannot create");
  auto dupAlias = Remote("e@h", "a");
  e = sstore::UpsertRemote(c_, &dupAlias);
  ASSERT_TRUE(e);
  EXPECT_EQ(e.message(), "remote has duplicate alias 'a', cannot create");
  // Stores d under its own id with b's name. The refusal must also undo the replacement of d's
  // row, so the read below still finds "d@h".
  d.RemoteCanonicalName = "b@h";
  e = sstore::UpsertRemote(c_, &d);
  ASSERT_TRUE(e);
  EXPECT_EQ(sstore::GetRemoteById(c_, d.RemoteId)->get()->RemoteCanonicalName, "d@h");
}

TEST_F(RemotesTest, UpdateRemoteEditMap) {
  auto a = Remote("a@h", "a"), b = Remote("b@h", "b");
  for (auto* r : {&a, &b}) ASSERT_FALSE(sstore::UpsertRemote(c_, r));
  // The alias edit repeats the value a already has, which passes only because the duplicate check
  // leaves out the row being edited.
  auto u = sstore::UpdateRemote(c_, a.RemoteId,
                                sstore::EditMap{{"alias", std::string("a")},
                                                {"connectmode", std::string("startup")},
                                                {"sshkey", std::string("/home/u/.ssh/id")},
                                                {"sshpassword", std::string("hunter2")},
                                                {"color", std::string("green")}});
  ASSERT_TRUE(u.ok()) << u.error().message();
  EXPECT_EQ((*u)->RemoteAlias, "a");
  EXPECT_EQ((*u)->ConnectMode, "startup");
  EXPECT_EQ((*u)->SSHOpts->SSHIdentity, "/home/u/.ssh/id");
  EXPECT_EQ((*u)->SSHOpts->SSHPassword, "hunter2");
  EXPECT_EQ((*u)->RemoteOpts->Color, "green");
  // The password rests only in its protected form.
  std::string stored = Column("json_extract(sshopts, '$.sshpassword')", a.RemoteId);
  EXPECT_TRUE(stored.starts_with(dbutil::SecretPrefix)) << stored;
  EXPECT_EQ(Column("sshopts", a.RemoteId).find("hunter2"), std::string::npos);

  // The cases run in turn on the same row, so wantAlias carries over: once the third sets "a2",
  // the later ones expect it unchanged. Unknown keys are skipped without an error, and the key
  // made of SQL text counts as one of them, so b's alias and canonical name must not appear on a.
  struct Case {
    sstore::EditMap edit;
    std::string wantErr, wantAlias;
  } cases[] = {
      {{{"alias", std::string("b")}}, "remote has duplicate alias, cannot update", "a"},
      {{{"alias", std::string("")}}, "", ""},
      {{{"alias", std::string("a2")}, {"name", std::string("x")}}, "", "a2"},
      {{{"remotealias = 'b', remotecanonicalname", std::string("b@h")}}, "", "a2"},
      {{{"name", std::string("zzz")}}, "", "a2"},
  };
  for (const auto& tc : cases) {
    auto r = sstore::UpdateRemote(c_, a.RemoteId, tc.edit);
    EXPECT_EQ(r.ok() ? "" : r.error().message(), tc.wantErr);
    // The stored alias is checked after failures too, which proves that a refused edit wrote
    // nothing.
    EXPECT_EQ(sstore::GetRemoteById(c_, a.RemoteId)->get()->RemoteAlias, tc.wantAlias);
  }
  EXPECT_EQ(sstore::GetRemoteById(c_, a.RemoteId)->get()->RemoteCanonicalName, "a@h");
  auto missing = sstore::UpdateRemote(c_, "nope", {{"color", std::string("x")}});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "remote not found");
}

TEST_F(RemotesTest, StateVars) {
  auto a = Remote("a@h");
  ASSERT_FALSE(sstore::UpsertRemote(c_, &a));
  ASSERT_FALSE(sstore::UpdateRemoteStateVars(c_, a.RemoteId, std::map<std::string, std::string>{{"home", "/u"}}));
  EXPECT_EQ(Column("statevars", a.RemoteId), "{\"home\":\"/u\"}");
  ASSERT_FALSE(sstore::UpdateRemoteStateVars(c_, a.RemoteId, std::nullopt));
  EXPECT_EQ(Column("statevars", a.RemoteId), "{}");
  // An unknown id is no error for the state variables, unlike UpdateRemote, which reports "remote
  // not found".
  EXPECT_FALSE(sstore::UpdateRemoteStateVars(c_, "nope", std::nullopt));
  auto none = sstore::GetRemoteById(c_, "nope");
  ASSERT_TRUE(none.ok());
  // A lookup that finds nothing succeeds with a null pointer, so callers have to test both the
  // result and the pointer.
  EXPECT_EQ(*none, nullptr);
}

}  // namespace
