#include "platform/utf8/utf8.h"

#include <cstring>

namespace utf8 {

int32_t decode_rune(std::string_view s, size_t i, size_t* len) {
  auto c = static_cast<unsigned char>(s[i]);
  *len = 1;
  if (c < 0x80) return c;
  int n;
  int32_t r;
  int32_t min;
  if ((c & 0xE0) == 0xC0) {
    n = 2, r = c & 0x1F, min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    n = 3, r = c & 0x0F, min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    n = 4, r = c & 0x07, min = 0x10000;
  } else {
    return -1;
  }
  if (i + n > s.size()) return -1;
  for (int k = 1; k < n; k++) {
    auto cc = static_cast<unsigned char>(s[i + k]);
    if ((cc & 0xC0) != 0x80) return -1;
    r = (r << 6) | (cc & 0x3F);
  }
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return -1;
  *len = n;
  return r;
}

size_t char_len(std::string_view s, size_t i) {
  size_t len;
  decode_rune(s, i, &len);
  return len;
}

size_t char_count(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size();) {
    size_t len;
    decode_rune(s, i, &len);
    i += len;
    n++;
  }
  return n;
}

size_t ascii_run(std::string_view s, size_t i) {
  const size_t start = i, n = s.size();
  constexpr uint64_t kHigh = 0x8080808080808080ull;
  // Four words per step while all of them are ASCII, then one, then bytes.
  for (; i + 32 <= n; i += 32) {
    uint64_t w[4];
    std::memcpy(w, s.data() + i, 32);
    if ((w[0] | w[1] | w[2] | w[3]) & kHigh) break;
  }
  for (; i + 8 <= n; i += 8) {
    uint64_t w;
    std::memcpy(&w, s.data() + i, 8);
    if (w & kHigh) break;
  }
  while (i < n && static_cast<unsigned char>(s[i]) < 0x80) i++;
  return i - start;
}

size_t valid_prefix(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    i += ascii_run(s, i);
    if (i == s.size()) break;
    size_t len;
    if (decode_rune(s, i, &len) < 0) break;
    i += len;
  }
  return i;
}

}  // namespace utf8
