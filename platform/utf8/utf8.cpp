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

void append_rune(std::string& out, int64_t r) {
  if (r < 0 || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = 0xFFFD;
  auto u = static_cast<uint32_t>(r);
  if (u < 0x80) {
    out += static_cast<char>(u);
  } else if (u < 0x800) {
    char b[2] = {static_cast<char>(0xC0 | (u >> 6)), static_cast<char>(0x80 | (u & 0x3F))};
    out.append(b, 2);
  } else if (u < 0x10000) {
    char b[3] = {static_cast<char>(0xE0 | (u >> 12)), static_cast<char>(0x80 | ((u >> 6) & 0x3F)),
                 static_cast<char>(0x80 | (u & 0x3F))};
    out.append(b, 3);
  } else {
    char b[4] = {static_cast<char>(0xF0 | (u >> 18)), static_cast<char>(0x80 | ((u >> 12) & 0x3F)),
                 static_cast<char>(0x80 | ((u >> 6) & 0x3F)), static_cast<char>(0x80 | (u & 0x3F))};
    out.append(b, 4);
  }
}

std::string encode_rune(int64_t r) {
  std::string s;
  append_rune(s, r);
  return s;
}

size_t cut_len(std::string_view s, size_t n) {
  if (n > s.size()) n = s.size();
  // The last byte before n that is no continuation byte starts the only character that can
  // reach past n; a character is at most four bytes, so it lies at most three back.
  size_t lead = n;
  for (size_t back = 1; back <= 3 && back <= n; back++) {
    if ((static_cast<unsigned char>(s[n - back]) & 0xC0) != 0x80) {
      lead = n - back;
      break;
    }
  }
  if (lead == n) return n;
  auto c = static_cast<unsigned char>(s[lead]);
  size_t want = c >= 0xC2 && c <= 0xDF ? 2 : c >= 0xE0 && c <= 0xEF ? 3 : c >= 0xF0 && c <= 0xF4 ? 4 : 1;
  size_t have = n - lead;
  if (have >= want) return n;  // whole, or stray bytes
  // Bytes a valid character can start with: with its second byte known, complete it with the
  // smallest continuation bytes and see whether that decodes (overlong forms, surrogates and
  // values past U+10FFFF are settled by the first two bytes).
  if (have >= 2) {
    char buf[4];
    for (size_t k = 0; k < want; k++) buf[k] = k < have ? s[lead + k] : static_cast<char>(0x80);
    size_t len;
    if (decode_rune(std::string_view(buf, want), 0, &len) < 0) return n;
  }
  return lead;
}

}  // namespace utf8
