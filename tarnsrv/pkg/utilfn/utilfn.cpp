/*
 * Shortens and quotes texts for display, completes a typed root from candidates, and reads members
 * out of JSON values without throwing on a wrong type. The functions share no state and return
 * copies, so no result depends on the lifetime of its input. Lengths and cuts count bytes; only
 * the cursor position in StrWithPos counts characters.
 */
#include "tarnsrv/pkg/utilfn/utilfn.h"

#include "platform/errs/errs.h"
#include "platform/shquote/shquote.h"
#include "platform/utf8/utf8.h"

namespace utilfn {

std::string ShellQuote(std::string_view val, bool forceQuote, int maxLen) {
  // The empty text stays empty here (it is shown, not run).
  bool quoted = !val.empty() && shquote::NeedsQuotes(val, shquote::Style::Display);
  std::string rtn = quoted ? shquote::Quote(val, shquote::Style::Display) : std::string(val);
  // Six is the least that fits one byte of text, the three dots and two quotes, and it keeps the
  // unsigned subtractions below from wrapping.
  if (maxLen < 6) maxLen = 6;
  size_t max = static_cast<size_t>(maxLen);
  std::string out;
  if (quoted) {
    if (rtn.size() <= max) return rtn;
    // Four bytes are reserved for the dots and the closing quote. With a maximum of 8, 'x y z w v'
    // (11 bytes quoted) keeps its first 4 and becomes 'x y...'.
    out.append(rtn, 0, max - 4);
    out.append("...");
    out.push_back(rtn[0]);
    return out;
  }
  if (forceQuote) {
    out.push_back('"');
    if (rtn.size() <= max - 2) {
      out.append(rtn);
    } else {
      // Two quotes and three dots take 5 bytes: abcdefghij with a maximum of 8 keeps abc.
      out.append(rtn, 0, max - 5);
      out.append("...");
    }
    out.push_back('"');
    return out;
  }
  if (rtn.size() <= max) return rtn;
  out.append(rtn, 0, max - 3);
  out.append("...");
  return out;
}

std::string LongestPrefix(std::string_view root, const std::vector<std::string>& comps) {
  if (comps.empty()) return std::string(root);
  if (comps.size() == 1) {
    if (comps[0].starts_with(root)) return comps[0];
    return std::string(root);
  }
  // A view into comps[0] that only ever shrinks: abcd against abce leaves abc. For xa and xb it
  // ends as x, which does not begin with the root ab, so the root is returned.
  std::string_view lcp = comps[0];
  for (size_t i = 1; i < comps.size(); i++) {
    size_t n = 0;
    while (n < lcp.size() && n < comps[i].size() && lcp[n] == comps[i][n]) n++;
    lcp = lcp.substr(0, n);
  }
  if (lcp.starts_with(root)) return std::string(lcp);
  return std::string(root);
}

bool ContainsStr(const std::vector<std::string>& arr, std::string_view s) {
  for (const auto& a : arr)
    if (a == s) return true;
  return false;
}

bool IsPrefix(const std::vector<std::string>& arr, std::string_view s) {
  for (const auto& a : arr)
    if (a.size() > s.size() && std::string_view(a).starts_with(s)) return true;
  return false;
}

std::string EllipsisStr(std::string_view str, int maxLen) {
  // Keeps the cut length below from going negative; at 3 a longer text becomes just the dots.
  if (maxLen < 3) maxLen = 3;
  if (str.size() > static_cast<size_t>(maxLen)) return std::string(str.substr(0, maxLen - 3)) + "...";
  return std::string(str);
}

bool GetBool(const boost::json::value& v, std::string_view key) {
  const auto* o = v.if_object();
  if (!o) return false;
  const auto* m = o->if_contains(key);
  // Nothing is converted: a member holding the number 1 gives false.
  if (!m || !m->is_bool()) return false;
  return m->get_bool();
}

std::optional<std::vector<std::string>> GetStrArr(const boost::json::value& v, std::string_view key) {
  const auto* o = v.if_object();
  if (!o) return std::nullopt;
  const auto* m = o->if_contains(key);
  if (!m || !m->is_array()) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& e : m->get_array()) {
    // Other elements are dropped without an error, so ["a",2,"b"] gives a and b, and a list with
    // no texts gives an empty vector, not nullopt.
    if (e.is_string()) out.emplace_back(e.get_string().data(), e.get_string().size());
  }
  return out;
}

void StrWithPos::Prepend(std::string_view s) {
  Str = std::string(s) + Str;
  // Characters, not bytes: putting the two-byte é in front moves the position by 1.
  Pos += static_cast<int>(utf8::char_count(s));
}

}  // namespace utilfn
