// Quoting of one word for a POSIX shell: every quoter of the tree is this one, in one of its styles.
#pragma once

#include <string>
#include <string_view>

namespace shquote {

enum class Style {
  // A command-line word: '' for the empty text; the text itself when it has only characters no
  // shell treats specially; otherwise the text in single quotes, each ' written as '"'"'.
  Word,
  // A name listed for people: like Word, but "=" stays bare, since it reads unambiguously in a
  // listed name though a command-line word must quote it.
  Display,
  // The form bash's ${x@Q} prints: always single-quoted, each ' written as '\''.
  Bash,
};

// Whether Quote puts the text in quotes (the empty text always needs them).
inline bool NeedsQuotes(std::string_view s, Style style = Style::Word) {
  if (s.empty() || style == Style::Bash) return true;
  for (unsigned char c : s) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '_' || c == '-' || c == '.' || c == '/' || c == ',' || c == ':' || c == '@' ||
              c == '%' || c == '+' || (c == '=' && style == Style::Display);
    if (!ok) return true;
  }
  return false;
}

inline std::string Quote(std::string_view s, Style style = Style::Word) {
  if (!NeedsQuotes(s, style)) return std::string(s);
  const char* quote = style == Style::Bash ? "'\\''" : "'\"'\"'";
  std::string out = "'";
  for (char c : s) {
    if (c == '\'')
      out += quote;
    else
      out += c;
  }
  out += '\'';
  return out;
}

}  // namespace shquote
