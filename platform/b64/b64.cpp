#include "platform/b64/b64.h"

#include <array>
#include <bit>
#include <cstring>
#include <cstdint>

namespace b64 {
namespace {
constexpr char kAlpha[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr int val(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Output is encoded and decoded in bulk (it carries every byte a command prints): tables give two
// output characters per 12 input bits, and a quantum's four characters decode with four lookups.
struct Tables {
  std::array<uint16_t, 4096> enc2{};  // 12 bits -> two characters, first in the low byte
  std::array<uint32_t, 256> dec[4]{};  // character -> its 6 bits placed for slot k; bad: 0xFF000000
  constexpr Tables() {
    for (int v = 0; v < 4096; v++) {
      enc2[v] = static_cast<uint16_t>(static_cast<unsigned char>(kAlpha[v >> 6]) |
                                      (static_cast<unsigned char>(kAlpha[v & 63]) << 8));
    }
    for (int k = 0; k < 4; k++) {
      for (int c = 0; c < 256; c++) {
        int d = val(static_cast<unsigned char>(c));
        dec[k][c] = d < 0 ? 0xFF000000u : static_cast<uint32_t>(d) << (18 - 6 * k);
      }
    }
  }
};
constexpr Tables kTables;

errs::Error bad(size_t pos) {
  return errs::errorf("illegal base64 data at input byte %d", static_cast<int64_t>(pos));
}

inline uint64_t load_be64(const unsigned char* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  if constexpr (std::endian::native == std::endian::little) v = __builtin_bswap64(v);
  return v;
}

// Stores v's bytes lowest first.
inline void store_le64(char* p, uint64_t v) {
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
  std::memcpy(p, &v, 8);
}

inline void store_be64(char* p, uint64_t v) {
  if constexpr (std::endian::native == std::endian::little) v = __builtin_bswap64(v);
  std::memcpy(p, &v, 8);
}

inline void put2(char* p, uint32_t bits12) {
  uint16_t two = kTables.enc2[bits12];
  p[0] = static_cast<char>(two & 0xFF);
  p[1] = static_cast<char>(two >> 8);
}

// The precise path from the quantum at i on: padding, truncation and the position of the first
// bad byte.
errs::Result<std::string> decodeRest(std::string_view text, size_t i, std::string out) {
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
}  // namespace

size_t EncodedLen(size_t n) { return (n + 2) / 3 * 4; }

std::string Encode(std::string_view data) {
  std::string out(EncodedLen(data.size()), '\0');
  char* o = out.data();
  const auto* in = reinterpret_cast<const unsigned char*>(data.data());
  size_t n = data.size();
  size_t i = 0;
  // Six bytes at a time: one 64-bit load gives four 12-bit table indexes, and the eight
  // characters go out in one store.
  for (; i + 8 <= n; i += 6, o += 8) {
    uint64_t v = load_be64(in + i);
    uint64_t chars = uint64_t(kTables.enc2[(v >> 52) & 0xFFF]) | uint64_t(kTables.enc2[(v >> 40) & 0xFFF]) << 16 |
                     uint64_t(kTables.enc2[(v >> 28) & 0xFFF]) << 32 |
                     uint64_t(kTables.enc2[(v >> 16) & 0xFFF]) << 48;
    store_le64(o, chars);
  }
  for (; i + 3 <= n; i += 3, o += 4) {
    uint32_t v = (uint32_t(in[i]) << 16) | (uint32_t(in[i + 1]) << 8) | in[i + 2];
    put2(o, v >> 12);
    put2(o + 2, v & 0xFFF);
  }
  size_t rest = n - i;
  if (rest == 1) {
    uint32_t v = uint32_t(in[i]) << 16;
    put2(o, v >> 12);
    o[2] = o[3] = '=';
  } else if (rest == 2) {
    uint32_t v = (uint32_t(in[i]) << 16) | (uint32_t(in[i + 1]) << 8);
    put2(o, v >> 12);
    o[2] = kAlpha[(v >> 6) & 63];
    o[3] = '=';
  }
  return out;
}

errs::Result<std::string> Decode(std::string_view text) {
  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  size_t n = text.size();
  std::string out(n / 4 * 3, '\0');
  char* o = out.data();
  size_t i = 0;
  // Whole quanta of four alphabet characters, short of the last one (which may hold padding).
  // Two at a time while a whole quantum follows them: their six bytes go out in one eight-byte
  // store, whose last two bytes land in the room of that next quantum (which overwrites them), so
  // the store never reaches past the output even when the text's length is no multiple of four.
  for (; i + 12 <= n; i += 8, o += 6) {
    uint32_t v0 = kTables.dec[0][in[i]] | kTables.dec[1][in[i + 1]] | kTables.dec[2][in[i + 2]] |
                  kTables.dec[3][in[i + 3]];
    uint32_t v1 = kTables.dec[0][in[i + 4]] | kTables.dec[1][in[i + 5]] | kTables.dec[2][in[i + 6]] |
                  kTables.dec[3][in[i + 7]];
    if ((v0 | v1) & 0xFF000000u) break;
    store_be64(o, uint64_t(v0) << 40 | uint64_t(v1) << 16);
  }
  for (; i + 4 < n; i += 4, o += 3) {
    uint32_t v = kTables.dec[0][in[i]] | kTables.dec[1][in[i + 1]] | kTables.dec[2][in[i + 2]] |
                 kTables.dec[3][in[i + 3]];
    if (v & 0xFF000000u) break;
    o[0] = static_cast<char>(v >> 16);
    o[1] = static_cast<char>((v >> 8) & 0xFF);
    o[2] = static_cast<char>(v & 0xFF);
  }
  out.resize(static_cast<size_t>(o - out.data()));
  return decodeRest(text, i, std::move(out));
}

}  // namespace b64
