/*
 * Converts between 16 raw bytes and their hexadecimal text. Parsing picks a reader by the length
 * of the input alone, and the wrapped and URN forms are cut down to the same 36-character reader.
 * Bad text comes back as an error value, while a failing random source throws. The yes-or-no
 * checks run the same readers and drop the bytes.
 */
#include "platform/uuid/uuid.h"

#include <openssl/rand.h>

#include <cctype>
#include <stdexcept>

namespace uuid {
namespace {
int hexval(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

const errs::Error& format_err() {
  static const errs::Error e("invalid UUID format");
  return e;
}

// Reads the 36-character hyphenated form.
errs::Result<Bytes> parse36(std::string_view s) {
  // Indexes up to 35 unchecked, so callers must pass exactly 36 characters.
  if (s[8] != '-' || s[13] != '-' || s[18] != '-' || s[23] != '-') return format_err();
  Bytes b{};
  // Position of each byte's first digit, stepping over hyphens: byte 3 is at 6, byte 4 at 9
  // because 8 holds a hyphen.
  static const int offs[16] = {0, 2, 4, 6, 9, 11, 14, 16, 19, 21, 24, 26, 28, 30, 32, 34};
  for (int i = 0; i < 16; i++) {
    int hi = hexval(s[offs[i]]), lo = hexval(s[offs[i] + 1]);
    if (hi < 0 || lo < 0) return format_err();
    b[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return b;
}
}  // namespace

std::string ToString(const Bytes& b) {
  static const char* hex = "0123456789abcdef";
  std::string s;
  s.reserve(36);
  for (int i = 0; i < 16; i++) {
    if (i == 4 || i == 6 || i == 8 || i == 10) s += '-';
    s += hex[b[i] >> 4];
    s += hex[b[i] & 15];
  }
  return s;
}

std::string NewV4() {
  Bytes b;
  if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1) {
    throw std::runtime_error("uuid: random source failed");
  }
  // The high bits are overwritten and the rest stay random: 0xAB becomes 0x4B here, and 0xFF
  // becomes 0xBF below.
  b[6] = (b[6] & 0x0F) | 0x40;
  b[8] = (b[8] & 0x3F) | 0x80;
  return ToString(b);
}

errs::Result<Bytes> Parse(std::string_view s) {
  switch (s.size()) {
    case 36:
      return parse36(s);
    case 38:
      return parse36(s.substr(1, 36));
    case 45: {
      std::string prefix(s.substr(0, 9));
      // The unsigned cast matters: tolower is undefined for negative values other than EOF, which
      // a plain char may hold.
      for (char& c : prefix) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (prefix != "urn:uuid:") return errs::errorf("invalid urn prefix: %q", s.substr(0, 9));
      return parse36(s.substr(9));
    }
    case 32: {
      Bytes b{};
      for (int i = 0; i < 16; i++) {
        int hi = hexval(s[2 * i]), lo = hexval(s[2 * i + 1]);
        if (hi < 0 || lo < 0) return format_err();
        b[i] = static_cast<uint8_t>(hi << 4 | lo);
      }
      return b;
    }
    default:
      return errs::errorf("invalid UUID length: %d", static_cast<int64_t>(s.size()));
  }
}

bool Valid(std::string_view s) { return Parse(s).ok(); }

bool IsCanonical(std::string_view s) { return s.size() == 36 && parse36(s).ok(); }

}  // namespace uuid
