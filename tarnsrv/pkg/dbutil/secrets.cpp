// Secrets at rest: AES-256-GCM under a random key kept in a file of the home folder. No
// credential store runs beside the server, so the key file (mode 0600) is the protected place.
#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <mutex>
#include <string>

#include "platform/b64/b64.h"
#include "platform/fd/fd.h"
#include "platform/proc/proc.h"
#include "platform/tsa/thread_annotations.h"
#include "tarnsrv/pkg/dbutil/dbutil.h"
#include "tarnsrv/pkg/vnbase/vnbase.h"

namespace dbutil {

namespace {

constexpr size_t kKeyLen = 32;
constexpr size_t kNonceLen = 12;
constexpr size_t kTagLen = 16;

// Keys already read, by key file path (the home folder can change between tests).
tsa::Mutex keyLock;
std::map<std::string, std::string> keyCache GUARDED_BY(keyLock);

std::string keyPath() { return vnbase::JoinPath(vnbase::GetTarnHomeDir(), SecretKeyFileName); }

// Reads the whole key file, which must hold exactly one key.
errs::Result<std::string> readKeyFile(const std::string& path) {
  fd::Fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return errs::PathError("open", path, errno);
  auto key = proc::ReadAll(fd.get());
  if (!key.ok()) return errs::errorf("%s: %v", path, key.error());
  if (key->size() != kKeyLen) return errs::errorf("secret key file %s is damaged (expected %d bytes)", path, kKeyLen);
  return key;
}

// Makes the key file: the key is written whole into a private temporary file, which is then
// linked to the final name. link() never replaces, so two processes that start at once agree on
// the first complete key, and no reader ever sees a half-written one.
errs::Result<std::string> createKeyFile(const std::string& path) {
  std::string key(kKeyLen, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(key.data()), static_cast<int>(kKeyLen)) != 1)
    return errs::New("cannot make secret key: random source failed");
  std::string tmp = path + ".tmp-" + std::to_string(getpid()) + "-" + vnbase::GenTarnUUID().substr(0, 8);
  fd::Fd fd(open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!fd) return errs::PathError("open", tmp, errno);
  errs::Error err = proc::WriteAll(fd.get(), key);
  if (err) err = errs::errorf("%s: %v", tmp, err);
  if (!err && fsync(fd.get()) != 0) err = errs::PathError("fsync", tmp, errno);
  if (fd.close() != 0 && !err) err = errs::PathError("close", tmp, errno);
  if (!err && link(tmp.c_str(), path.c_str()) != 0) {
    if (errno == EEXIST) {
      unlink(tmp.c_str());
      return readKeyFile(path);  // another process made it first: use its key
    }
    err = errs::PathError("link", path, errno);
  }
  unlink(tmp.c_str());
  if (err) return err;
  return key;
}

// The key; made when missing and create is set.
errs::Result<std::string> getKey(bool create) {
  std::string path = keyPath();
  tsa::Lock lk(keyLock);
  if (auto it = keyCache.find(path); it != keyCache.end()) return it->second;
  auto key = readKeyFile(path);
  if (!key.ok()) {
    if (!errs::is(key.error(), errs::ErrNotExist)) return key.error();
    if (!create) return errs::errorf("secret key file %s is missing", path);
    key = createKeyFile(path);
    if (!key.ok()) return errs::errorf("cannot create secret key file: %w", key.error());
  }
  keyCache[path] = key.value();
  return key;
}

struct CipherCtx {
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  ~CipherCtx() { EVP_CIPHER_CTX_free(c); }
};

const unsigned char* u8(const std::string& s) { return reinterpret_cast<const unsigned char*>(s.data()); }

}  // namespace

errs::Result<std::string> ProtectSecret(std::string_view clear) {
  auto key = getKey(true);
  if (!key.ok()) return key.error();
  std::string nonce(kNonceLen, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(nonce.data()), static_cast<int>(kNonceLen)) != 1)
    return errs::New("cannot protect secret: random source failed");
  CipherCtx cc;
  std::string out = nonce;
  out.resize(kNonceLen + clear.size() + kTagLen);
  auto* ct = reinterpret_cast<unsigned char*>(out.data()) + kNonceLen;
  int len = 0, fin = 0;
  if (!cc.c || EVP_EncryptInit_ex(cc.c, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(cc.c, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceLen), nullptr) != 1 ||
      EVP_EncryptInit_ex(cc.c, nullptr, nullptr, u8(*key), u8(nonce)) != 1 ||
      EVP_EncryptUpdate(cc.c, ct, &len, reinterpret_cast<const unsigned char*>(clear.data()),
                        static_cast<int>(clear.size())) != 1 ||
      EVP_EncryptFinal_ex(cc.c, ct + len, &fin) != 1 ||
      EVP_CIPHER_CTX_ctrl(cc.c, EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagLen), ct + len + fin) != 1) {
    return errs::New("cannot protect secret: cipher failed");
  }
  return std::string(SecretPrefix) + b64::Encode(out);
}

errs::Result<std::string> RevealSecret(std::string_view stored) {
  if (!stored.starts_with(SecretPrefix)) return std::string(stored);  // an older clear value
  auto raw = b64::Decode(stored.substr(SecretPrefix.size()));
  if (!raw.ok() || raw->size() < kNonceLen + kTagLen) return errs::New("stored secret is damaged");
  auto key = getKey(false);
  if (!key.ok()) return key.error();
  const std::string& r = *raw;
  size_t ctLen = r.size() - kNonceLen - kTagLen;
  std::string clear(ctLen, '\0');
  std::string tag = r.substr(kNonceLen + ctLen);
  CipherCtx cc;
  int len = 0, fin = 0;
  unsigned char* pt = reinterpret_cast<unsigned char*>(clear.data());
  if (!cc.c || EVP_DecryptInit_ex(cc.c, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(cc.c, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceLen), nullptr) != 1 ||
      EVP_DecryptInit_ex(cc.c, nullptr, nullptr, u8(*key), u8(r)) != 1 ||
      EVP_DecryptUpdate(cc.c, pt, &len, u8(r) + kNonceLen, static_cast<int>(ctLen)) != 1 ||
      EVP_CIPHER_CTX_ctrl(cc.c, EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagLen), tag.data()) != 1 ||
      EVP_DecryptFinal_ex(cc.c, pt + len, &fin) != 1) {
    return errs::errorf("secret key file %s is not the key this secret was stored with", keyPath());
  }
  return clear;
}

void ResetSecretKeyCache() {
  tsa::Lock lk(keyLock);
  keyCache.clear();
}

}  // namespace dbutil
