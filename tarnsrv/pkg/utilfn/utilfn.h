// Small text and list helpers: quoting a value for display in a shell line, the longest common
// prefix of completion candidates, and a text with a cursor position.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

namespace utilfn {

// The value ready to show in a shell command line, at most maxLen bytes long (maxLen below 6
// counts as 6): single-quoted as shquote's Display style quotes it (the empty text stays empty);
// double-quoted when forceQuote asks for quotes it does not need; shortened
// with "..." when too long.
std::string ShellQuote(std::string_view val, bool forceQuote, int maxLen);
// The longest common prefix of comps when it begins with root; root otherwise.
std::string LongestPrefix(std::string_view root, const std::vector<std::string>& comps);
// True when some element equals s.
bool ContainsStr(const std::vector<std::string>& arr, std::string_view s);
// True when some element is longer than s and begins with it.
bool IsPrefix(const std::vector<std::string>& arr, std::string_view s);
// str cut to maxLen bytes, ending in "...", when longer.
std::string EllipsisStr(std::string_view str, int maxLen);
// The boolean member key of an object; false otherwise.
bool GetBool(const boost::json::value& v, std::string_view key);
// The text elements of the list member key of an object; nothing when there is no such list.
std::optional<std::vector<std::string>> GetStrArr(const boost::json::value& v, std::string_view key);

// A text with a cursor position counted in characters.
struct StrWithPos {
  std::string Str;
  int Pos = 0;
  // Adds s at the end; the position stays.
  void Append(std::string_view s) { Str += s; }
  // Puts s in front; the position moves by the characters of s.
  void Prepend(std::string_view s);
};

}  // namespace utilfn
