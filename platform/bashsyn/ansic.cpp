/*
 * Scans the body once from left to right, copying ordinary bytes and putting the decoded value in
 * place of each escape. Each step either appends to the output and goes on, or returns what has
 * been gathered. A return before the end comes from a value of zero or a refused code point, and
 * the caller then gets only the text before that point.
 */
#include "platform/bashsyn/ansic.h"

#include "platform/utf8/utf8.h"

namespace bashsyn {

static int hexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string DecodeANSIC(std::string_view s, errs::Error* err) {
  std::string out;
  size_t i = 0;
  while (i < s.size()) {
    char c = s[i];
    if (c != '\\' || i + 1 >= s.size()) {
      if (c == '\0') return out;
      out += c;
      i++;
      continue;
    }
    char e = s[i + 1];
    i += 2;
    switch (e) {
      case 'a': out += '\a'; continue;
      case 'b': out += '\b'; continue;
      case 'e':
      case 'E': out += '\x1b'; continue;
      case 'f': out += '\f'; continue;
      case 'n': out += '\n'; continue;
      case 'r': out += '\r'; continue;
      case 't': out += '\t'; continue;
      case 'v': out += '\v'; continue;
      case '\\':
      case '\'':
      case '"':
      case '?': out += e; continue;
      default: break;
    }
    if (e >= '0' && e <= '7') {
      int v = e - '0';
      // Three octal digits can reach 511, so only the low eight bits count: \101 gives 65, while
      // \400 is 256, whose low byte is zero, and so ends the text.
      for (int n = 1; n < 3 && i < s.size() && s[i] >= '0' && s[i] <= '7'; n++) v = v * 8 + (s[i++] - '0');
      if ((v & 0xFF) == 0) return out;
      out += static_cast<char>(v & 0xFF);
      continue;
    }
    if (e == 'x' || e == 'u' || e == 'U') {
      int maxDigits = e == 'x' ? 2 : e == 'u' ? 4 : 8;
      uint32_t v = 0;
      int n = 0;
      for (; n < maxDigits && i < s.size() && hexVal(s[i]) >= 0; n++) v = v * 16 + hexVal(s[i++]);
      if (n == 0) {
        out += '\\';
        out += e;
        continue;
      }
      if (e == 'x') {
        if (v == 0) return out;
        out += static_cast<char>(v);
        continue;
      }
      if (v == 0) return out;
      if ((v >= 0xD800 && v <= 0xDFFF) || v > 0x10FFFF) {
        if (err) *err = errs::errorf("invalid Unicode code point U+%X in $'...' string", v);
        return out;
      }
      utf8::append_rune(out, v);
      continue;
    }
    if (e == 'c') {
      if (i >= s.size()) {
        out += "\\c";
        continue;
      }
      char x = s[i++];
      if (x == '\\' && i < s.size() && s[i] == '\\') i++;
      // Lower case folds to upper before the mask: \ca turns 97 into 65, and 65 & 0x1F is 1. \c@
      // gives 0 and ends the text.
      int v = x == '?' ? 0x7F : ((x >= 'a' && x <= 'z') ? x - 32 : x) & 0x1F;
      if (v == 0) return out;
      out += static_cast<char>(v);
      continue;
    }
    out += '\\';
    out += e;
  }
  return out;
}

}  // namespace bashsyn
