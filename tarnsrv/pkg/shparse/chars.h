// Character classes of the tokenizer over code points. The ASCII classes are the bash-syntax
// layer's, so a name or a special parameter means the same thing everywhere.
#pragma once

#include "platform/bashsyn/lexer.h"

namespace shparse::chars {

inline bool isNameStart(char32_t c) {
  return c < 128 && bashsyn::detail::IsNameStart(static_cast<char>(c));
}
inline bool isNameChar(char32_t c) {
  return c < 128 && bashsyn::detail::IsNameChar(static_cast<char>(c));
}
inline bool isDigit(char32_t c) { return c < 128 && bashsyn::detail::IsDigit(static_cast<char>(c)); }
// One of the one-character special parameters: @ * # ? - $ !
inline bool isSpecialParam(char32_t c) {
  return c < 128 && bashsyn::detail::IsSpecialParam(static_cast<char>(c));
}

// Unicode White_Space.
inline bool isSpace(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

}  // namespace shparse::chars
