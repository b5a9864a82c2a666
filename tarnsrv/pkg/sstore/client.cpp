#include "tarnsrv/pkg/sstore/client.h"

#include <openssl/decoder.h>
#include <openssl/encoder.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <algorithm>
#include <initializer_list>
#include <utility>

#include <boost/json.hpp>

#include "platform/json/json.h"
#include "platform/log/log.h"
#include "platform/uuid/uuid.h"
#include "tarnsrv/pkg/dbutil/dbutil.h"

namespace sstore {

namespace {

using KeyPtr = std::shared_ptr<evp_pkey_st>;

KeyPtr ownKey(EVP_PKEY* k) { return KeyPtr(k, EVP_PKEY_free); }

// The oldest error OpenSSL queued for this thread, and the queue cleared.
errs::Error sslError(const char* fallback) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return errs::New(fallback);
  char buf[256];
  ERR_error_string_n(code, buf, sizeof(buf));
  return errs::New(buf);
}

errs::Result<KeyPtr> generateP384Key() {
  ERR_clear_error();
  EVP_PKEY* k = EVP_EC_gen("P-384");
  if (!k) return sslError("key generation failed");
  return ownKey(k);
}

// The SEC 1 ECPrivateKey DER of a key (OpenSSL's "type-specific" structure for EC keys).
errs::Result<fields::Bytes> marshalECPrivateKey(EVP_PKEY* k) {
  ERR_clear_error();
  OSSL_ENCODER_CTX* ectx = OSSL_ENCODER_CTX_new_for_pkey(k, EVP_PKEY_KEYPAIR, "DER", "type-specific", nullptr);
  if (!ectx) return sslError("no encoder for the key");
  unsigned char* buf = nullptr;
  size_t len = 0;
  int ok = OSSL_ENCODER_to_data(ectx, &buf, &len);
  OSSL_ENCODER_CTX_free(ectx);
  if (ok != 1 || !buf) return sslError("encoding failed");
  fields::Bytes out(buf, buf + len);
  OPENSSL_clear_free(buf, len);
  return out;
}

// The PKIX SubjectPublicKeyInfo DER of a key's public half.
errs::Result<fields::Bytes> marshalPKIXPublicKey(EVP_PKEY* k) {
  ERR_clear_error();
  unsigned char* buf = nullptr;
  int len = i2d_PUBKEY(k, &buf);
  if (len <= 0 || !buf) return sslError("encoding failed");
  fields::Bytes out(buf, buf + len);
  OPENSSL_free(buf);
  return out;
}

// True when der opens like a SEC 1 ECPrivateKey: a SEQUENCE whose first member is the INTEGER
// version 1. The OpenSSL decoder also takes a PKCS#8 wrapping (version 0), which is not the
// stored form.
bool looksLikeSec1(const fields::Bytes& der) {
  if (der.size() < 2 || der[0] != 0x30) return false;
  size_t pos = 2;
  if (der[1] & 0x80) pos += der[1] & 0x7f;  // long-form length
  return der.size() >= pos + 3 && der[pos] == 0x02 && der[pos + 1] == 0x01 && der[pos + 2] == 0x01;
}

errs::Result<KeyPtr> parseECPrivateKey(const fields::Bytes& der) {
  if (!looksLikeSec1(der)) return errs::New("not a SEC 1 EC private key");
  ERR_clear_error();
  EVP_PKEY* k = nullptr;
  OSSL_DECODER_CTX* dctx =
      OSSL_DECODER_CTX_new_for_pkey(&k, "DER", "type-specific", "EC", EVP_PKEY_KEYPAIR, nullptr, nullptr);
  if (!dctx) return sslError("no decoder for EC private keys");
  const unsigned char* p = der.data();
  size_t len = der.size();
  int ok = OSSL_DECODER_from_data(dctx, &p, &len);
  OSSL_DECODER_CTX_free(dctx);
  if (ok != 1 || !k) {
    EVP_PKEY_free(k);
    return sslError("malformed EC private key");
  }
  return ownKey(k);
}

errs::Result<KeyPtr> parsePKIXPublicKey(const fields::Bytes& der) {
  ERR_clear_error();
  const unsigned char* p = der.data();
  EVP_PKEY* k = d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size()));
  if (!k) return sslError("malformed public key");
  return ownKey(k);
}

// Creates the client row: a new key pair and two fresh ids. Runs inside EnsureClientData's
// transaction, so a failure leaves the table empty for the next try.
errs::Error createClientData(txgate::TxGate* tx) {
  auto key = generateP384Key();
  if (!key.ok()) return errs::errorf("generating P-834 key: %w", key.error());
  auto privBytes = marshalECPrivateKey(key->get());
  if (!privBytes.ok()) return errs::errorf("marshaling (pkcs8) private key bytes: %w", privBytes.error());
  auto pubBytes = marshalPKIXPublicKey(key->get());
  if (!pubBytes.ok()) return errs::errorf("marshaling (pkix) public key bytes: %w", pubBytes.error());
  ClientData cdata;
  cdata.ClientId = uuid::NewV4();
  cdata.UserId = uuid::NewV4();
  cdata.UserPrivateKeyBytes = std::move(privBytes).value();
  cdata.UserPublicKeyBytes = std::move(pubBytes).value();
  cdata.CmdStoreType = CmdStoreTypeScreen;
  sqldb::Row all = *dbutil::ToDBMap(cdata, false);
  sqldb::Row params;
  for (const char* col : {"clientid", "userid", "activesessionid", "userpublickeybytes", "userprivatekeybytes",
                          "winsize", "cmdstoretype"}) {
    if (const sqldb::Value* v = all.find(col)) params.set(col, *v);
  }
  tx->NamedExec(
      "INSERT INTO client (clientid, userid, activesessionid, userpublickeybytes, userprivatekeybytes, winsize, "
      "cmdstoretype) VALUES (:clientid, :userid, :activesessionid, :userpublickeybytes, :userprivatekeybytes, "
      ":winsize, :cmdstoretype)",
      params);
  if (tx->Err) return tx->Err;
  tlog::Printf("create new clientid[%s] userid[%s] with public/private keypair\n", cdata.ClientId, cdata.UserId);
  return {};
}

errs::Error setClientColumn(const ctx::Context& c, const char* sql, const std::string& value) {
  return dbutil::WithTx(c, [&](txgate::TxGate* tx) {
    tx->Exec(sql, value);
    return errs::Error();
  });
}

// Sets one member of the JSON record in column to the member of recordJson under key (removes
// it when recordJson leaves it out). The stored record is first completed with the members an
// empty record writes (emptyJson), so a column that held none yet ends up holding a whole record,
// as a write of the whole record would leave it. The column is one of the fixed names below,
// never input.
errs::Error setClientOptsMember(const ctx::Context& c, std::string_view column, const std::string& recordJson,
                                const std::string& emptyJson, std::string_view key,
                                std::initializer_list<std::string_view> keys) {
  if (std::find(keys.begin(), keys.end(), key) == keys.end()) return errs::errorf("invalid %s key %q", column, key);
  auto rec = json::Parse(recordJson);
  if (!rec.ok() || !rec->is_object()) return errs::errorf("cannot encode %s", column);
  const std::string col(column);
  // Anything but a JSON object in the column (none, "null") counts as an empty record.
  const std::string stored = "CASE WHEN json_valid(" + col + ") THEN CASE WHEN json_type(" + col +
                             ") = 'object' THEN " + col + " ELSE '{}' END ELSE '{}' END";
  const std::string base = "json_patch(json(?), " + stored + ")";
  const std::string path = "$." + std::string(key);
  return dbutil::WithTx(c, [&](txgate::TxGate* tx) {
    if (const auto* v = rec->as_object().if_contains(key)) {
      tx->Exec("UPDATE client SET " + col + " = json_set(" + base + ", ?, json(?))", emptyJson, path,
               boost::json::serialize(*v));
    } else {
      tx->Exec("UPDATE client SET " + col + " = json_remove(" + base + ", ?)", emptyJson, path);
    }
    return errs::Error();
  });
}

}  // namespace

errs::Error UpdateClientOptsKey(const ctx::Context& c, const ClientOptsType& opts, std::string_view key) {
  return setClientOptsMember(c, "clientopts", dbutil::QuickJson(opts), dbutil::QuickJson(ClientOptsType{}), key,
                             {"notelemetry", "acceptedtos"});
}

errs::Error UpdateClientFeOptsKey(const ctx::Context& c, const FeOptsType& feOpts, std::string_view key) {
  return setClientOptsMember(c, "feopts", dbutil::QuickJson(feOpts), dbutil::QuickJson(FeOptsType{}), key,
                             {"termfontsize"});
}

errs::Error UpdateClientOpenAIOptsKey(const ctx::Context& c, const OpenAIOptsType& aiOpts, std::string_view key) {
  // QuickJson writes the token in its protected form. Any AI option set makes the record hold
  // AI options (model and token at least), which is how it tells they were set.
  return setClientOptsMember(c, "openaiopts", dbutil::QuickJson(aiOpts), dbutil::QuickJson(OpenAIOptsType{}), key,
                             {"model", "apitoken", "maxtokens", "maxchoices"});
}

errs::Result<std::shared_ptr<ClientData>> EnsureClientData(const ctx::Context& c) {
  auto [cdata, err] =
      dbutil::WithTxRtn(c, [&](txgate::TxGate* tx) -> std::pair<std::shared_ptr<ClientData>, errs::Error> {
        int64_t count = tx->GetInt64("SELECT count(*) FROM client");
        if (count > 1)
          return {nullptr, errs::errorf("invalid client database, multiple (%d) rows in client table", count)};
        if (count == 0) {
          if (errs::Error e = createClientData(tx)) return {nullptr, e};
        }
        auto cd = dbutil::GetMappable<ClientData>(tx, "SELECT * FROM client");
        if (!cd) return {nullptr, errs::New("no client data found")};
        cd->DBVersion = tx->GetInt64("SELECT version FROM schema_migrations");
        return {cd, {}};
      });
  if (err) return err;
  if (cdata->UserId.empty()) return errs::New("invalid client data (no userid)");
  if (cdata->UserPrivateKeyBytes.empty() || cdata->UserPublicKeyBytes.empty()) {
    return errs::New("invalid client data (no public/private keypair)");
  }
  auto priv = parseECPrivateKey(cdata->UserPrivateKeyBytes);
  if (!priv.ok()) return errs::errorf("invalid client data, cannot parse private key: %w", priv.error());
  cdata->UserPrivateKey = std::move(priv).value();
  auto pub = parsePKIXPublicKey(cdata->UserPublicKeyBytes);
  if (!pub.ok()) return errs::errorf("invalid client data, cannot parse public key: %w", pub.error());
  if (EVP_PKEY_get_base_id(pub->get()) != EVP_PKEY_EC) {
    const char* kind = EVP_PKEY_get0_type_name(pub->get());
    return errs::errorf("invalid client data, wrong public key type: %s", kind ? kind : "unknown");
  }
  cdata->UserPublicKey = std::move(pub).value();
  return cdata;
}

errs::Error SetClientOpts(const ctx::Context& c, const ClientOptsType& opts) {
  return setClientColumn(c, "UPDATE client SET clientopts = ?", dbutil::QuickJson(opts));
}

errs::Error SetWinSize(const ctx::Context& c, const ClientWinSizeType& winSize) {
  return setClientColumn(c, "UPDATE client SET winsize = ?", dbutil::QuickJson(winSize));
}

errs::Error UpdateClientFeOpts(const ctx::Context& c, const FeOptsType& feOpts) {
  return setClientColumn(c, "UPDATE client SET feopts = ?", dbutil::QuickJson(feOpts));
}

errs::Error UpdateClientOpenAIOpts(const ctx::Context& c, const OpenAIOptsType& aiOpts) {
  // QuickJson writes the token in its protected form.
  return setClientColumn(c, "UPDATE client SET openaiopts = ?", dbutil::QuickJson(aiOpts));
}

errs::Error SetActiveSessionId(const ctx::Context& c, const std::string& sessionId) {
  return dbutil::WithTx(c, [&](txgate::TxGate* tx) -> errs::Error {
    if (!tx->Exists("SELECT sessionid FROM session WHERE sessionid = ?", sessionId)) {
      return errs::New("cannot switch to session, not found");
    }
    tx->Exec("UPDATE client SET activesessionid = ?", sessionId);
    return {};
  });
}

errs::Result<int64_t> GetDBVersion(const ctx::Context& c) {
  auto [version, err] = dbutil::WithTxRtn(c, [&](txgate::TxGate* tx) {
    return std::pair<int64_t, errs::Error>(tx->GetInt64("SELECT version FROM schema_migrations"), {});
  });
  if (err) return err;
  return version;
}

}  // namespace sstore
