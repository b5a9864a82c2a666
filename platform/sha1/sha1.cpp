/*
 * Hex builds on Sum: OpenSSL computes the raw digest, then each byte becomes two digits, high half
 * first.
 */
#include "platform/sha1/sha1.h"

#include <openssl/sha.h>

namespace sha1 {

std::string Sum(std::string_view data) {
  unsigned char md[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(data.data()), data.size(), md);
  return std::string(reinterpret_cast<const char*>(md), sizeof md);
}

std::string Hex(std::string_view data) {
  static const char* hex = "0123456789abcdef";
  std::string raw = Sum(data), out;
  // Unsigned, so that bytes from 0x80 up cannot give a negative index.
  for (unsigned char c : raw) {
    out += hex[c >> 4];
    out += hex[c & 15];
  }
  return out;
}

}  // namespace sha1
