/*
 * Tests the client record and the daily activity counters by calling the store functions and then
 * looking at the stored columns with raw SQL. The small helpers run that SQL in transactions of
 * their own, so a test can damage a row, call the function again and see how it reacts. Most
 * client tests call EnsureClientData first, because the other writers only update a row that
 * already exists. An errs::Error is true when it holds a failure, so ASSERT_FALSE around a call
 * means the call succeeded. The activity tests set the TZ variable for a while to choose which
 * local day and zone a count is booked under.
 */
#include "tarnsrv/pkg/sstore/client.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <stdlib.h>
#include <time.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/log/log.h"
#include "platform/uuid/uuid.h"
#include "tarnsrv/pkg/sstore/storetest.h"
#include "tarnsrv/pkg/sstore/updatebus.h"
#include "tarnsrv/pkg/vnbase/vnbase.h"
#include "tests/support/envvar.h"

namespace {

using sstore_test::StoreTest;

ctx::Context bg() { return ctx::Context(); }

// Runs one statement in its own transaction. The callback returns an empty error, as the setters
// in client.cpp do, so a failed statement has to come back through WithTx.
errs::Error Exec(const std::string& sql, const std::vector<sqldb::Value>& args = {}) {
  return dbutil::WithTx(bg(), [&](txgate::TxGate* tx) {
    tx->Exec(sql, args);
    return errs::Error();
  });
}

// Reads one text value. A failed query is recorded with EXPECT, because ASSERT needs a function
// that returns void; the test goes on with whatever value came back.
std::string QueryString(const std::string& sql, const std::vector<sqldb::Value>& args = {}) {
  auto [s, err] = dbutil::WithTxRtn(
      bg(), [&](txgate::TxGate* tx) { return std::pair<std::string, errs::Error>(tx->GetString(sql, args), {}); });
  EXPECT_FALSE(err) << err.message();
  return s;
}

// The integer counterpart of QueryString, with the same handling of a failed query.
int64_t QueryInt(const std::string& sql, const std::vector<sqldb::Value>& args = {}) {
  auto [n, err] = dbutil::WithTxRtn(
      bg(), [&](txgate::TxGate* tx) { return std::pair<int64_t, errs::Error>(tx->GetInt64(sql, args), {}); });
  EXPECT_FALSE(err) << err.message();
  return n;
}

// Sets TZ for the life of the object and restores it after; the C library reads it anew both times.
class ScopedTZ {
 public:
  // The member is built before the constructor body runs, so tzset already sees the new TZ value.
  explicit ScopedTZ(const char* tz) : tz_(std::in_place, "TZ", tz) { tzset(); }
  ~ScopedTZ() {
    // The variable has to be restored before tzset runs. Left to the member's own destructor, that
    // would happen after this body, and tzset would read the test's zone once more.
    tz_.reset();
    tzset();
  }

 private:
  // Held in an optional so that the destructor can end the override early.
  std::optional<testsupport::EnvVar> tz_;
};

using ClientTest = StoreTest;

TEST_F(ClientTest, FirstCallCreatesTheRecordAndLaterCallsReadIt) {
  std::vector<std::string> logged;
  // The sink holds a reference to the local vector, so it is cleared right after the call and
  // before any ASSERT, which could leave the test while the sink still points at it.
  tlog::SetSink([&](const std::string& line) { logged.push_back(line); });
  auto first = sstore::EnsureClientData(bg());
  tlog::SetSink({});
  ASSERT_TRUE(first.ok()) << first.error().message();
  // The first star opens the Result, the second the shared pointer. The reference stays good
  // because first lives to the end of the test, and the second call is compared with it.
  const auto& cd = **first;
  EXPECT_TRUE(uuid::IsCanonical(cd.ClientId));
  EXPECT_TRUE(uuid::IsCanonical(cd.UserId));
  EXPECT_NE(cd.ClientId, cd.UserId);
  EXPECT_EQ(cd.ActiveSessionId, "");
  EXPECT_EQ(cd.WinSize, sstore::ClientWinSizeType{});
  EXPECT_EQ(cd.CmdStoreType, "screen");
  // DBVersion is read from schema_migrations, so this number, like the one at the end of the test,
  // follows the schema of the test store.
  EXPECT_EQ(cd.DBVersion, 24);
  ASSERT_TRUE(cd.UserPrivateKey);
  ASSERT_TRUE(cd.UserPublicKey);
  char group[64] = {};
  size_t glen = 0;
  ASSERT_EQ(EVP_PKEY_get_group_name(cd.UserPrivateKey.get(), group, sizeof(group), &glen), 1);
  // OpenSSL reports the curve requested as P-384 under its SEC name.
  EXPECT_EQ(std::string(group), "secp384r1");
  // EVP_PKEY_eq answers 1 for a match, 0 for different keys and a negative number when it cannot
  // compare them, so the result is checked against 1 and not just for being nonzero.
  EXPECT_EQ(EVP_PKEY_eq(cd.UserPrivateKey.get(), cd.UserPublicKey.get()), 1);
  // The columns the insert leaves to their defaults.
  EXPECT_EQ(QueryString("SELECT clientopts FROM client"), "");
  EXPECT_EQ(QueryString("SELECT feopts FROM client"), "{}");
  EXPECT_EQ(QueryString("SELECT openaiopts FROM client"), "{}");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_NE(
      logged[0].find("create new clientid[" + cd.ClientId + "] userid[" + cd.UserId + "] with public/private keypair"),
      std::string::npos)
      << logged[0];

  logged.clear();
  tlog::SetSink([&](const std::string& line) { logged.push_back(line); });
  auto second = sstore::EnsureClientData(bg());
  tlog::SetSink({});
  ASSERT_TRUE(second.ok()) << second.error().message();
  // The creation message is printed only when a row is inserted, so silence shows that the second
  // call took the reading path.
  EXPECT_TRUE(logged.empty());
  EXPECT_EQ((*second)->ClientId, cd.ClientId);
  EXPECT_EQ((*second)->UserId, cd.UserId);
  // Equal bytes prove that the stored pair was reused; a newly generated key would differ even
  // with the ids kept.
  EXPECT_EQ((*second)->UserPrivateKeyBytes, cd.UserPrivateKeyBytes);
  EXPECT_EQ((*second)->UserPublicKeyBytes, cd.UserPublicKeyBytes);
  EXPECT_EQ(QueryInt("SELECT count(*) FROM client"), 1);

  auto version = sstore::GetDBVersion(bg());
  ASSERT_TRUE(version.ok());
  EXPECT_EQ(*version, 24);
}

// The stored key forms are the standard ones: SEC 1 for the private key, PKIX for the public.
TEST_F(ClientTest, KeysAreStoredAsSec1AndPkixDer) {
  auto cd = sstore::EnsureClientData(bg());
  ASSERT_TRUE(cd.ok()) << cd.error().message();
  const auto& priv = (*cd)->UserPrivateKeyBytes;
  // The d2i functions move the pointer they are given past the bytes they read, so they get this
  // copy, which is set again before the public key is parsed.
  const unsigned char* p = priv.data();
  // d2i_AutoPrivateKey reads PKCS#8 as well; the SEC 1 form starts with version INTEGER 1.
  ASSERT_GT(priv.size(), 8u);
  EXPECT_EQ(priv[0], 0x30);
  EVP_PKEY* k = d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(priv.size()));
  ASSERT_NE(k, nullptr);
  EVP_PKEY_free(k);
  const auto& pub = (*cd)->UserPublicKeyBytes;
  p = pub.data();
  k = d2i_PUBKEY(nullptr, &p, static_cast<long>(pub.size()));
  ASSERT_NE(k, nullptr);
  EXPECT_EQ(EVP_PKEY_get_base_id(k), EVP_PKEY_EC);
  EVP_PKEY_free(k);
  // A PKCS#8 wrapping of the same key is not the SEC 1 form and is refused.
  EVP_PKEY* orig = (*cd)->UserPrivateKey.get();
  // Makes a new structure that the test owns and frees once it is encoded.
  PKCS8_PRIV_KEY_INFO* p8 = EVP_PKEY2PKCS8(orig);
  ASSERT_NE(p8, nullptr);
  // Starting from null makes the i2d call allocate the buffer itself, which is why it is released
  // with OPENSSL_free after the copy.
  unsigned char* der = nullptr;
  int len = i2d_PKCS8_PRIV_KEY_INFO(p8, &der);
  PKCS8_PRIV_KEY_INFO_free(p8);
  ASSERT_GT(len, 0);
  sqldb::Bytes pkcs8(der, der + len);
  OPENSSL_free(der);
  ASSERT_FALSE(Exec("UPDATE client SET userprivatekeybytes = ?", {pkcs8}));
  auto bad = sstore::EnsureClientData(bg());
  ASSERT_FALSE(bad.ok());
  // In PKCS#8 the first member is the INTEGER 0, bytes 02 01 00, where looksLikeSec1 wants 02 01
  // 01. The key is therefore refused before the OpenSSL decoder, which would accept it, gets to
  // see it.
  EXPECT_TRUE(bad.error().message().starts_with("invalid client data, cannot parse private key: "))
      << bad.error().message();
}

// A well-formed public key of the wrong kind: parsePKIXPublicKey accepts it, so only the later
// check of the key type can refuse it.
sqldb::Bytes RsaPublicKeyDer() {
  EVP_PKEY* k = EVP_RSA_gen(2048);
  unsigned char* der = nullptr;
  int len = i2d_PUBKEY(k, &der);
  sqldb::Bytes out(der, der + len);
  OPENSSL_free(der);
  EVP_PKEY_free(k);
  return out;
}

// Each check in its order: an earlier failure hides the later ones.
TEST_F(ClientTest, ChecksInTheirOrder) {
  auto good = sstore::EnsureClientData(bg());
  ASSERT_TRUE(good.ok());
  sqldb::Bytes priv = (*good)->UserPrivateKeyBytes;
  sqldb::Bytes pub = (*good)->UserPublicKeyBytes;
  // A SEQUENCE of 3 bytes holding just the INTEGER 1. It passes looksLikeSec1, since the length
  // byte 0x03 is in short form, pos is 2 and the 5 bytes are just enough for 02 01 01. The failure
  // then comes from the decoder, which finds no key after the version.
  sqldb::Bytes junk = {0x30, 0x03, 0x02, 0x01, 0x01};
  struct Case {
    std::string name;
    std::string userid;
    sqldb::Bytes priv, pub;
    std::string want;  // a prefix of the message
  };
  // Several rows are broken in more than one place to pin the order: the first lacks the keys too
  // but must report the user id, and the fourth has two bad keys but must report the private one.
  std::vector<Case> cases = {
      {"no userid and no keys", "", {}, {}, "invalid client data (no userid)"},
      {"no private key", "u1", {}, pub, "invalid client data (no public/private keypair)"},
      {"no public key", "u1", priv, {}, "invalid client data (no public/private keypair)"},
      {"bad private and public", "u1", junk, junk, "invalid client data, cannot parse private key: "},
      {"bad public", "u1", priv, junk, "invalid client data, cannot parse public key: "},
      {"rsa public", "u1", priv, RsaPublicKeyDer(), "invalid client data, wrong public key type: RSA"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // All three columns are written for each case, so nothing is carried over from the case
    // before.
    ASSERT_FALSE(Exec("UPDATE client SET userid = ?, userprivatekeybytes = ?, userpublickeybytes = ?",
                      {tc.userid, tc.priv, tc.pub}));
    auto r = sstore::EnsureClientData(bg());
    ASSERT_FALSE(r.ok());
    // Only the start is compared, because parse failures end with the text of the wrapped error.
    EXPECT_TRUE(r.error().message().starts_with(tc.want)) << r.error().message();
  }
}

TEST_F(ClientTest, TwoRowsAreNeverRepaired) {
  ASSERT_TRUE(sstore::EnsureClientData(bg()).ok());
  // Doubles the single row, which takes the count to 2 and past the limit EnsureClientData
  // accepts.
  ASSERT_FALSE(Exec("INSERT INTO client SELECT * FROM client"));
  // The second round shows that a refused call leaves the table as it was, with neither row
  // removed nor a new one added.
  for (int i = 0; i < 2; i++) {
    auto r = sstore::EnsureClientData(bg());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "invalid client database, multiple (2) rows in client table");
  }
  EXPECT_EQ(QueryInt("SELECT count(*) FROM client"), 2);
}

TEST_F(ClientTest, SettingsWriters) {
  ASSERT_TRUE(sstore::EnsureClientData(bg()).ok());
  ASSERT_FALSE(sstore::SetClientOpts(bg(), sstore::ClientOptsType{}));
  // Members with empty values are left out of the JSON, so a default record is stored as an empty
  // object.
  EXPECT_EQ(QueryString("SELECT clientopts FROM client"), "{}");
  ASSERT_FALSE(sstore::SetClientOpts(bg(), sstore::ClientOptsType{true, 1700000000000}));
  EXPECT_EQ(QueryString("SELECT clientopts FROM client"), R"({"notelemetry":true,"acceptedtos":1700000000000})");
  sstore::ClientWinSizeType ws{800, 600, 10, 20, true};
  ASSERT_FALSE(sstore::SetWinSize(bg(), ws));
  ASSERT_FALSE(sstore::UpdateClientFeOpts(bg(), sstore::FeOptsType{14}));
  EXPECT_EQ(QueryString("SELECT feopts FROM client"), R"({"termfontsize":14})");
  sstore::OpenAIOptsType ai{"gpt-x", "sk-secret-token-123", 500, 2};
  ASSERT_FALSE(sstore::UpdateClientOpenAIOpts(bg(), ai));
  // The token rests only in its protected form.
  std::string stored = QueryString("SELECT openaiopts FROM client");
  EXPECT_EQ(stored.find("sk-secret-token-123"), std::string::npos) << stored;
  // The prefix shows that a protected token was written; the check above alone would also pass if
  // the token had been dropped.
  EXPECT_NE(stored.find(std::string(dbutil::SecretPrefix)), std::string::npos) << stored;

  auto cd = sstore::EnsureClientData(bg());
  ASSERT_TRUE(cd.ok()) << cd.error().message();
  EXPECT_EQ((*cd)->ClientOpts, (sstore::ClientOptsType{true, 1700000000000}));
  EXPECT_EQ((*cd)->WinSize, ws);
  EXPECT_EQ((*cd)->FeOpts.TermFontSize, 14);
  ASSERT_TRUE((*cd)->OpenAIOpts);
  // The comparison includes the token in plain text, so reading the record must undo the protected
  // form.
  EXPECT_EQ(*(*cd)->OpenAIOpts, ai);
}

// Each member is written alone: members written from stale copies of the record keep each other.
TEST_F(ClientTest, SingleKeyUpdatesKeepTheOtherMembers) {
  ASSERT_TRUE(sstore::EnsureClientData(bg()).ok());
  // No AI options: the record is made.
  ASSERT_FALSE(Exec("UPDATE client SET openaiopts = 'null'"));
  // A stored JSON null reads back as no AI options at all, which is the starting point for the
  // single-member writes.
  EXPECT_FALSE(sstore::EnsureClientData(bg()).value()->OpenAIOpts);
  // Two separate partial records stand for two commands that each know only their own change.
  sstore::OpenAIOptsType a, b;
  a.Model = "gpt-a";
  b.MaxTokens = 700;
  ASSERT_FALSE(sstore::UpdateClientOpenAIOptsKey(bg(), a, "model"));
  ASSERT_FALSE(sstore::UpdateClientOpenAIOptsKey(bg(), b, "maxtokens"));  // b knows nothing of the model
  sstore::OpenAIOptsType t;
  t.APIToken = "sk-secret-token-456";
  ASSERT_FALSE(sstore::UpdateClientOpenAIOptsKey(bg(), t, "apitoken"));
  std::string stored = QueryString("SELECT openaiopts FROM client");
  EXPECT_EQ(stored.find("sk-secret-token-456"), std::string::npos) << stored;
  auto cd = sstore::EnsureClientData(bg());
  ASSERT_TRUE(cd.ok()) << cd.error().message();
  ASSERT_TRUE((*cd)->OpenAIOpts);
  // The model survived although b and t were passed with an empty one: only the named member is
  // taken from the given record.
  EXPECT_EQ(*(*cd)->OpenAIOpts, (sstore::OpenAIOptsType{"gpt-a", "sk-secret-token-456", 700, 0}));
  // A member the record leaves out when empty is removed; setting it back to 0 reads back as 0.
  ASSERT_FALSE(sstore::UpdateClientOpenAIOptsKey(bg(), sstore::OpenAIOptsType{}, "maxtokens"));
  cd = sstore::EnsureClientData(bg());
  EXPECT_EQ((*cd)->OpenAIOpts->MaxTokens, 0);
  EXPECT_EQ((*cd)->OpenAIOpts->Model, "gpt-a");

  ASSERT_FALSE(sstore::SetClientOpts(bg(), sstore::ClientOptsType{false, 1700000000000}));
  ASSERT_FALSE(sstore::UpdateClientOptsKey(bg(), sstore::ClientOptsType{true, 0}, "notelemetry"));
  // The new member comes last because json_set appends it to the stored object. The timestamp
  // stays although the record passed in had 0 there, since only notelemetry was named.
  EXPECT_EQ(QueryString("SELECT clientopts FROM client"), R"({"acceptedtos":1700000000000,"notelemetry":true})");
  ASSERT_FALSE(sstore::UpdateClientFeOptsKey(bg(), sstore::FeOptsType{16}, "termfontsize"));
  EXPECT_EQ(QueryString("SELECT feopts FROM client"), R"({"termfontsize":16})");
  // A column that holds "null" or text that is no JSON counts as an empty record.
  ASSERT_FALSE(Exec("UPDATE client SET feopts = 'null'"));
  ASSERT_FALSE(sstore::UpdateClientFeOptsKey(bg(), sstore::FeOptsType{9}, "termfontsize"));
  EXPECT_EQ(QueryString("SELECT feopts FROM client"), R"({"termfontsize":9})");
  // Text that json_valid rejects is replaced by an empty object inside the statement, so the write
  // succeeds instead of failing on the bad text.
  ASSERT_FALSE(Exec("UPDATE client SET feopts = '{broken'"));
  ASSERT_FALSE(sstore::UpdateClientFeOptsKey(bg(), sstore::FeOptsType{10}, "termfontsize"));
  EXPECT_EQ(QueryString("SELECT feopts FROM client"), R"({"termfontsize":10})");

  // The key becomes part of a JSON path, so it is compared with the fixed list first. One not on
  // the list gives an error before any transaction starts, and the message quotes it.
  auto bad = sstore::UpdateClientFeOptsKey(bg(), sstore::FeOptsType{10}, "x' = 1; --");
  EXPECT_EQ(bad.message(), "invalid feopts key \"x' = 1; --\"");
}

// What reaches the front end: no token and no private key, while the stored record keeps both.
TEST_F(ClientTest, UpdatesCarryNeitherTokenNorPrivateKey) {
  ASSERT_FALSE(sstore::EnsureClientData(bg()).error());
  ASSERT_FALSE(sstore::UpdateClientOpenAIOpts(bg(), sstore::OpenAIOptsType{"m", "sk-abc", 0, 0}));
  auto cd = sstore::EnsureClientData(bg());
  ASSERT_TRUE(cd.ok());
  auto upd = std::make_shared<sstore::ModelUpdate>();
  upd->ClientData = *cd;
  // The checks at the end of the test require that this leaves the record behind cd as it was, so
  // the cleaned values must go into a separate copy.
  upd->Clean();
  ASSERT_TRUE(upd->ClientData);
  EXPECT_TRUE(upd->ClientData->UserPrivateKeyBytes.empty());
  EXPECT_FALSE(upd->ClientData->UserPrivateKey);
  // A set token is replaced by a fixed marker, not emptied.
  EXPECT_EQ(upd->ClientData->OpenAIOpts->APIToken, "--apitoken--");
  json::Writer w;
  upd->write_json(w);
  std::string text = w.take();
  EXPECT_EQ(text.find("sk-abc"), std::string::npos) << text;
  EXPECT_EQ(text.find("privatekey"), std::string::npos) << text;
  // Shows that the client record really was written. Without it, the two searches above would also
  // pass on empty output.
  EXPECT_NE(text.find("\"userid\":\"" + (*cd)->UserId + "\""), std::string::npos) << text;
  // The record given is unchanged.
  EXPECT_FALSE((*cd)->UserPrivateKeyBytes.empty());
  EXPECT_EQ((*cd)->OpenAIOpts->APIToken, "sk-abc");
}

TEST_F(ClientTest, SetActiveSessionIdNeedsASession) {
  ASSERT_TRUE(sstore::EnsureClientData(bg()).ok());
  // The session is looked up in the same transaction as the update, and a missing one ends it
  // before the client row is touched.
  auto err = sstore::SetActiveSessionId(bg(), "no-such-session");
  EXPECT_EQ(err.message(), "cannot switch to session, not found");
  // An archived session counts.
  ASSERT_FALSE(Insert("session", {{"sessionid", "sess-a"},
                                  {"name", "a"},
                                  {"sessionidx", int64_t(1)},
                                  {"activescreenid", ""},
                                  {"notifynum", int64_t(0)},
                                  {"archived", int64_t(1)},
                                  {"archivedts", int64_t(5)},
                                  {"sharemode", "local"}}));
  ASSERT_FALSE(sstore::SetActiveSessionId(bg(), "sess-a"));
  EXPECT_EQ(QueryString("SELECT activesessionid FROM client"), "sess-a");
}

// ---- activity ----

using ActivityTest = StoreTest;

// Decodes the stored counters of one day through DBScan, the record's own reader, so tests can
// compare members and not JSON text.
sstore::TelemetryData TData(const std::string& day) {
  std::string text = QueryString("SELECT tdata FROM activity WHERE day = ?", {day});
  sstore::TelemetryData td;
  EXPECT_FALSE(td.DBScan(sqldb::Value{text}));
  return td;
}

TEST_F(ActivityTest, CountsAddUpAndConnectionsReplace) {
  // In a POSIX TZ value the sign counts hours west of Greenwich, so +3 means three hours behind
  // UTC, and the offset expected below is -10800 seconds.
  ScopedTZ tz("AAA+3");
  sstore::ActivityUpdate u;
  u.NumCommands = 2;
  u.FgMinutes = 1;
  u.ActiveMinutes = 1;
  u.OpenMinutes = 1;
  u.NumConns = 3;
  ASSERT_FALSE(sstore::UpdateCurrentActivity(bg(), u));
  sstore::ActivityUpdate v;
  v.NumCommands = 1;
  v.HistoryView = 1;
  v.BookmarksView = 2;
  v.ClickShared = 1;
  ASSERT_FALSE(sstore::UpdateCurrentActivity(bg(), v));  // NumConns 0 keeps 3
  std::string day = sstore::GetCurDayStr();
  auto td = TData(day);
  // Commands add up, 2 + 1 = 3, while the connection count is still the 3 of the first update.
  EXPECT_EQ(td, (sstore::TelemetryData{3, 1, 1, 1, 1, 1, 2, 3, 0}));
  v = {};
  v.NumConns = 1;
  ASSERT_FALSE(sstore::UpdateCurrentActivity(bg(), v));
  // Going from 3 down to 1 rules out both a sum, which would give 4, and a maximum, which would
  // keep 3.
  EXPECT_EQ(TData(day).NumConns, 1);

  std::vector<sstore::ActivityType> rows;
  auto got = sstore::GetNonUploadedActivity(bg());
  ASSERT_TRUE(got.ok()) << got.error().message();
  ASSERT_EQ(got->size(), 1u);
  const auto& a = (*got)[0];
  EXPECT_EQ(a.Day, day);
  EXPECT_FALSE(a.Uploaded);
  EXPECT_EQ(a.TzName, "AAA");
  EXPECT_EQ(a.TzOffset, -3 * 3600);
  EXPECT_EQ(a.ClientVersion, "v0.5.1");
  EXPECT_EQ(a.ClientArch, vnbase::ClientArch());
  EXPECT_EQ(a.BuildTime, vnbase::GetBuildTime());
  EXPECT_EQ(a.OSRelease, vnbase::MacOSRelease());
  EXPECT_EQ(a.TData.NumConns, 1);
}

// Two zones 26 hours apart never share a date: each count lands on its own local day, with the
// zone of the day's first count.
TEST_F(ActivityTest, OneRowPerLocalDayAcrossTimeZones) {
  std::string dayWest, dayEast;
  {
    // Twelve hours behind UTC here and fourteen ahead in the next block. At 11:00 UTC on the 5th
    // it is 23:00 on the 4th in this zone and 01:00 on the 6th in the other. Each override has its
    // own block so that it ends before the next one begins.
    ScopedTZ tz("WEST+12");
    dayWest = sstore::GetCurDayStr();
    sstore::ActivityUpdate u;
    u.NumCommands = 1;
    ASSERT_FALSE(sstore::UpdateCurrentActivity(bg(), u));
  }
  {
    ScopedTZ tz("EAST-14");
    dayEast = sstore::GetCurDayStr();
    sstore::ActivityUpdate u;
    u.NumCommands = 5;
    ASSERT_FALSE(sstore::UpdateCurrentActivity(bg(), u));
  }
  ASSERT_NE(dayWest, dayEast);
  // Days are written year first with fixed widths, so comparing them as text gives date order.
  EXPECT_LT(dayWest, dayEast);
  auto got = sstore::GetNonUploadedActivity(bg());
  ASSERT_TRUE(got.ok());
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0].Day, dayEast);  // newest first
  EXPECT_EQ((*got)[0].TzName, "EAST");
  EXPECT_EQ((*got)[0].TzOffset, 14 * 3600);
  EXPECT_EQ((*got)[0].TData.NumCommands, 5);
  EXPECT_EQ((*got)[1].Day, dayWest);
  EXPECT_EQ((*got)[1].TzName, "WEST");
  EXPECT_EQ((*got)[1].TzOffset, -12 * 3600);
  EXPECT_EQ((*got)[1].TData.NumCommands, 1);

  // A later count under another zone that falls on an existing day keeps that row's zone.
  {
    ScopedTZ tz("OTHER-14");
    // The zone differs from EAST only in name; with the same offset the count falls on the row
    // that already exists.
    ASSERT_EQ(sstore::GetCurDayStr(), dayEast);
    sstore::ActivityUpdate u;
    u.NumCommands = 1;
    ASSERT_FALSE(sstore::UpdateCurrentActivity(bg(), u));
  }
  EXPECT_EQ(QueryString("SELECT tzname FROM activity WHERE day = ?", {dayEast}), "EAST");
  // The 5 commands counted earlier plus this 1.
  EXPECT_EQ(TData(dayEast).NumCommands, 6);
}

TEST_F(ActivityTest, LongZoneNameIsCut) {
  std::string name(60, 'Z');
  // The angle brackets are the POSIX way to quote a zone name, and -2 puts it two hours east of
  // Greenwich, 7200 seconds.
  std::string tzs = "<" + name + ">-2";
  ScopedTZ tz(tzs.c_str());
  // An update with no counts at all still creates the day's row, which is all this test needs.
  ASSERT_FALSE(sstore::UpdateCurrentActivity(bg(), sstore::ActivityUpdate{}));
  EXPECT_EQ(QueryString("SELECT tzname FROM activity"), std::string(50, 'Z'));
  EXPECT_EQ(QueryInt("SELECT tzoffset FROM activity"), 7200);
}

TEST_F(ActivityTest, UnreadableCountersFailTheUpdate) {
  ASSERT_FALSE(sstore::UpdateCurrentActivity(bg(), sstore::ActivityUpdate{}));
  // JSON that breaks off after the colon, so the stored counters cannot be parsed.
  ASSERT_FALSE(Exec("UPDATE activity SET tdata = '{\"numcommands\":'"));
  sstore::ActivityUpdate u;
  u.NumCommands = 1;
  EXPECT_TRUE(sstore::UpdateCurrentActivity(bg(), u));
  // The damaged text stays in place; the failed update must not start over from zero and overwrite
  // it.
  EXPECT_EQ(QueryString("SELECT tdata FROM activity"), "{\"numcommands\":");
}

// A row for the given day that is not yet uploaded and has empty counters, with plain filler in
// the other columns.
sqldb::Row DayRow(const std::string& day) {
  return {{"day", day},          {"uploaded", int64_t(0)}, {"tdata", "{}"},
          {"tzname", "UTC"},     {"tzoffset", int64_t(0)}, {"clientversion", "v0.5.1"},
          {"clientarch", "x/y"}, {"buildtime", "-"},       {"osrelease", "-"}};
}

TEST_F(ActivityTest, UploadMarksAllButTodayAndListsThirtyNewest) {
  for (int i = 1; i <= 40; i++) {
    // Maps 1 to 40 onto 40 days in a row: 31 gives January 31, 32 gives February 1 and 40 gives
    // February 9.
    const int dayOfMonth = i <= 31 ? i : i - 31;
    // The leading zero keeps text order equal to date order.
    const std::string dd = (dayOfMonth < 10 ? "0" : "") + std::to_string(dayOfMonth);
    const std::string d = (i <= 31 ? "2020-01-" : "2020-02-") + dd;
    ASSERT_FALSE(Insert("activity", DayRow(d)));
  }
  auto got = sstore::GetNonUploadedActivity(bg());
  ASSERT_TRUE(got.ok()) << got.error().message();
  ASSERT_EQ(got->size(), 30u);
  EXPECT_EQ(got->front().Day, "2020-02-09");
  // The newest 30 of the 40 days are 9 in February and 21 in January, and counting 21 back from
  // January 31 ends at January 11.
  EXPECT_EQ(got->back().Day, "2020-01-11");

  // Adds a row for the current day, so that the call below has something it must skip.
  ASSERT_FALSE(sstore::UpdateCurrentActivity(bg(), sstore::ActivityUpdate{}));
  std::string today = sstore::GetCurDayStr();
  sstore::ActivityType yesterday, todays;
  // Only the day is filled in, as that is what picks the row to mark.
  yesterday.Day = "2020-02-09";
  todays.Day = today;
  ASSERT_FALSE(sstore::MarkActivityAsUploaded(bg(), {yesterday, todays}));
  EXPECT_EQ(QueryInt("SELECT uploaded FROM activity WHERE day = ?", {std::string("2020-02-09")}), 1);
  EXPECT_EQ(QueryInt("SELECT uploaded FROM activity WHERE day = ?", {today}), 0);
  // The total of one shows that the days not named in the call were left alone as well.
  EXPECT_EQ(QueryInt("SELECT count(*) FROM activity WHERE uploaded = 1"), 1);
}

}  // namespace
