#include "tarnsrv/pkg/authkey/authkey.h"

#include <openssl/crypto.h>

namespace authkey {

namespace {

std::string& slot() {
  static std::string key;
  return key;
}

}  // namespace

void SetGlobalAuthKey(std::string key) { slot() = std::move(key); }

const std::string& GlobalAuthKey() { return slot(); }

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  // The length of the key is no secret (it is a UUID); its bytes are.
  if (a.size() != b.size()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

bool Matches(std::string_view presented) {
  const std::string& key = GlobalAuthKey();
  return !presented.empty() && !key.empty() && ConstantTimeEqual(presented, key);
}

}  // namespace authkey
