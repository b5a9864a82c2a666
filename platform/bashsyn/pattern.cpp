// Matching of bash patterns (* ? [...] and backslash escapes) against a whole text, character by
// character in UTF-8. A single backtracking point keeps the work polynomial.
#include <cctype>
#include <cstring>

#include "platform/bashsyn/expand.h"
#include "platform/errs/errs.h"
#include "platform/utf8/utf8.h"

namespace bashsyn {
namespace detail {
namespace {

// Joins the n bytes at s[i] into a code point; the caller makes sure they are within s. The bytes
// C3 A9 give (3 << 6) | 0x29 = 0xE9. Continuation bytes are masked, not checked.
uint32_t codePoint(std::string_view s, size_t i, size_t n) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
  switch (n) {
    case 2: return ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
    case 3: return ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    case 4: return ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
    default: return b(0);
  }
}

bool inClass(std::string_view name, uint32_t c) {
  // Beyond ASCII there are no tables: such a character counts as a printable letter, even if it is
  // punctuation, and is neither upper nor lower case.
  if (c > 0x7F) return name == "print" || name == "graph" || name == "alpha" || name == "alnum";
  int ch = static_cast<int>(c);
  if (name == "alpha") return std::isalpha(ch);
  if (name == "digit") return std::isdigit(ch);
  if (name == "alnum") return std::isalnum(ch);
  if (name == "upper") return std::isupper(ch);
  if (name == "lower") return std::islower(ch);
  if (name == "space") return std::isspace(ch);
  if (name == "blank") return ch == ' ' || ch == '\t';
  if (name == "punct") return std::ispunct(ch);
  if (name == "print") return std::isprint(ch);
  if (name == "graph") return std::isgraph(ch);
  if (name == "cntrl") return std::iscntrl(ch);
  if (name == "xdigit") return std::isxdigit(ch);
  if (name == "word") return std::isalnum(ch) || ch == '_';
  // An unknown class name matches nothing, so a negated bracket holding just that name matches
  // every character.
  return false;
}

// A bracket expression at pat[p] ("[" included) against code point c. Returns false in *valid
// when the expression has no closing "]" (the "[" is then an ordinary character).
bool bracket(std::string_view pat, size_t p, uint32_t c, size_t& len, bool& valid) {
  size_t i = p + 1;
  bool negate = i < pat.size() && (pat[i] == '!' || pat[i] == '^');
  if (negate) i++;
  bool matched = false;
  bool first = true;
  // A "]" right after "[" or the negation sign is a member: "[]a]" matches "]" or "a".
  while (i < pat.size() && (pat[i] != ']' || first)) {
    first = false;
    if (pat[i] == '[' && i + 1 < pat.size() && pat[i + 1] == ':') {
      // Without a closing ":]" the "[" is an ordinary member.
      size_t close = pat.find(":]", i + 2);
      if (close != std::string_view::npos) {
        matched = matched || inClass(pat.substr(i + 2, close - i - 2), c);
        i = close + 2;
        continue;
      }
    }
    if (pat[i] == '\\' && i + 1 < pat.size()) i++;
    size_t n = utf8::char_len(pat, i);
    uint32_t lo = codePoint(pat, i, n);
    i += n;
    uint32_t hi = lo;
    // A "-" just before the closing "]" is a member, not a range, as in "[a-]". A reversed range
    // such as "[z-a]" matches nothing.
    if (i + 1 < pat.size() && pat[i] == '-' && pat[i + 1] != ']') {
      i++;
      if (pat[i] == '\\' && i + 1 < pat.size()) i++;
      size_t m = utf8::char_len(pat, i);
      hi = codePoint(pat, i, m);
      i += m;
    }
    matched = matched || (c >= lo && c <= hi);
  }
  valid = i < pat.size();
  // Counts both brackets: "[ab]" has length 4. Without a closing bracket the value is of no use
  // and matchOne replaces it.
  len = i + 1 - p;
  return matched != negate;
}

// Whether the pattern element at pat[p] matches the character at s[i]; plen gets its length.
bool matchOne(std::string_view pat, size_t p, std::string_view s, size_t i, size_t& plen) {
  size_t clen = utf8::char_len(s, i);
  char c = pat[p];
  if (c == '?') {
    plen = 1;
    return true;
  }
  if (c == '[') {
    bool valid = false;
    bool m = bracket(pat, p, codePoint(s, i, clen), plen, valid);
    if (valid) return m;
  }
  size_t start = p;
  // The escaped character is compared literally, and plen covers the backslash as well: 2 for
  // "\*". A backslash at the very end stands for itself.
  if (c == '\\' && p + 1 < pat.size()) p++;
  size_t n = utf8::char_len(pat, p);
  plen = p - start + n;
  return n == clen && pat.substr(p, n) == s.substr(i, clen);
}

}  // namespace
}  // namespace detail

// On a mismatch the latest "*" takes in one more character and matching resumes behind it. For
// "a*bc" and "abbc", the star first takes nothing, "c" fails on the second "b", the star takes the
// first "b", and "bc" fits the rest. Earlier stars need no retry, since a later one can absorb
// whatever they would.
bool MatchPattern(std::string_view pat, std::string_view s) {
  size_t p = 0, i = 0;
  size_t starP = std::string_view::npos, starI = 0;
  while (i < s.size()) {
    if (p < pat.size()) {
      if (pat[p] == '*') {
        starP = ++p;
        starI = i;
        continue;
      }
      size_t plen = 0;
      if (detail::matchOne(pat, p, s, i, plen)) {
        p += plen;
        i += utf8::char_len(s, i);
        continue;
      }
    }
    // Also reached when the pattern is used up but text remains.
    if (starP == std::string_view::npos) return false;
    p = starP;
    starI += utf8::char_len(s, starI);
    i = starI;
  }
  while (p < pat.size() && pat[p] == '*') p++;
  // The text is used up, so the rest of the pattern may consist only of stars; empty text matches
  // "" and "*".
  return p == pat.size();
}

}  // namespace bashsyn
