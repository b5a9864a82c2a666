// Quoting of one word for a POSIX shell command line.
#pragma once

#include <string>
#include <string_view>

namespace shquote {

// '' for the empty text; the text itself when it has only characters no shell treats specially;
// otherwise the text in single quotes, each ' written as '"'"'.
inline std::string Quote(std::string_view s) {
  if (s.empty()) return "''";
  bool safe = true;
  for (unsigned char c : s) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '_' || c == '-' || c == '.' || c == '/' || c == ',' || c == ':' || c == '@' ||
              c == '%' || c == '+';
    if (!ok) {
      safe = false;
      break;
    }
  }
  if (safe) return std::string(s);
  std::string out = "'";
  for (char c : s) {
    if (c == '\'')
      out += "'\"'\"'";
    else
      out += c;
  }
  out += '\'';
  return out;
}

}  // namespace shquote
