// LIKE patterns built from the user's text.
#pragma once

#include <string>
#include <string_view>

namespace sstore {

// The text with "\", "%" and "_" escaped by a backslash, for a LIKE with ESCAPE '\': it then
// matches exactly the characters typed.
inline std::string EscapeLike(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    if (ch == '\\' || ch == '%' || ch == '_') out += '\\';
    out += ch;
  }
  return out;
}

}  // namespace sstore
