#include "platform/b64/b64.h"

#include <cstdint>

namespace b64 {
namespace {
const char kAlpha[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int val(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

errs::Error bad(size_t pos) {
  return errs::errorf("illegal base64 data at input byte %d", static_cast<int64_t>(pos));
}
}  // namespace

size_t EncodedLen(size_t n) { return (n + 2) / 3 * 4; }

std::string Encode(std::string_view data) {
  std::string out;
  out.reserve(EncodedLen(data.size()));
  size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    uint32_t v = (uint32_t(uint8_t(data[i])) << 16) | (uint32_t(uint8_t(data[i + 1])) << 8) |
                 uint8_t(data[i + 2]);
    out += kAlpha[v >> 18];
    out += kAlpha[(v >> 12) & 63];
    out += kAlpha[(v >> 6) & 63];
    out += kAlpha[v & 63];
  }
  size_t rest = data.size() - i;
  if (rest == 1) {
    uint32_t v = uint32_t(uint8_t(data[i])) << 16;
    out += kAlpha[v >> 18];
    out += kAlpha[(v >> 12) & 63];
    out += "==";
  } else if (rest == 2) {
    uint32_t v = (uint32_t(uint8_t(data[i])) << 16) | (uint32_t(uint8_t(data[i + 1])) << 8);
    out += kAlpha[v >> 18];
    out += kAlpha[(v >> 12) & 63];
    out += kAlpha[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

errs::Result<std::string> Decode(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 4 * 3);
  size_t i = 0;
  while (i < text.size()) {
    int q[4];
    int n = 0;
    for (; n < 4; n++) {
      if (i + n >= text.size()) {
        // a truncated final quantum
        return bad(i + n);
      }
      unsigned char c = static_cast<unsigned char>(text[i + n]);
      if (c == '=') break;
      q[n] = val(c);
      if (q[n] < 0) return bad(i + n);
    }
    if (n < 4) {
      // padding: "xx==" or "xxx=" ending the input
      if (n < 2) return bad(i + n);
      size_t need = i + 4;
      if (need != text.size()) return bad(need > text.size() ? text.size() : i + n + (4 - n));
      for (int k = n; k < 4; k++) {
        if (text[i + k] != '=') return bad(i + k);
      }
      uint32_t v = (uint32_t(q[0]) << 18) | (uint32_t(q[1]) << 12) | (n == 3 ? uint32_t(q[2]) << 6 : 0);
      // bits below the last whole byte must be zero
      if ((n == 2 && (q[1] & 0x0F)) || (n == 3 && (q[2] & 0x03))) return bad(i + n - 1);
      out += static_cast<char>(v >> 16);
      if (n == 3) out += static_cast<char>((v >> 8) & 0xFF);
      return out;
    }
    uint32_t v = (uint32_t(q[0]) << 18) | (uint32_t(q[1]) << 12) | (uint32_t(q[2]) << 6) | uint32_t(q[3]);
    out += static_cast<char>(v >> 16);
    out += static_cast<char>((v >> 8) & 0xFF);
    out += static_cast<char>(v & 0xFF);
    i += 4;
  }
  return out;
}

}  // namespace b64
