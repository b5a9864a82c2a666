/*
 * Parsing works from the front of a string_view: each step checks the next separator, takes its
 * part and leaves the rest, so text left over at the end makes the version invalid. Numbers stay
 * decimal strings from parsing through comparison, which frees them from any integer range. The
 * other public functions all go through Parse and use its parts; Compare settles major, minor and
 * patch before it looks at the prerelease.
 */
#include "platform/semver/semver.h"

namespace semver {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ident_char(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

// A number without leading zeros at the front of s; removes it from s.
bool take_num(std::string_view& s, std::string& out) {
  size_t i = 0;
  while (i < s.size() && is_digit(s[i])) i++;
  // "0" passes and "01" does not; on failure s and out are left as they were.
  if (i == 0 || (i > 1 && s[0] == '0')) return false;
  out = std::string(s.substr(0, i));
  s.remove_prefix(i);
  return true;
}

bool is_num(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!is_digit(c)) return false;
  return true;
}

// Dot-separated non-empty identifiers; numeric ones without leading zeros unless build.
bool valid_idents(std::string_view s, bool build) {
  if (s.empty()) return false;
  size_t start = 0;
  // i runs one past the last character so that the final identifier is checked too: "a." fails on
  // the empty one after the dot.
  for (size_t i = 0; i <= s.size(); i++) {
    if (i == s.size() || s[i] == '.') {
      std::string_view id = s.substr(start, i - start);
      if (id.empty()) return false;
      // "01" is refused here, while "0" and "0x" pass; in a build part "005" is fine.
      if (!build && is_num(id) && id.size() > 1 && id[0] == '0') return false;
      start = i + 1;
    } else if (!is_ident_char(s[i])) {
      return false;
    }
  }
  return true;
}

// Compares two decimal numbers without leading zeros, of any length.
int cmp_num(std::string_view a, std::string_view b) {
  // Without leading zeros the longer number is the larger, so "10" beats "9"; at equal length text
  // order is numeric order.
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  int c = a.compare(b);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

int cmp_prerelease(std::string_view a, std::string_view b) {
  // both without the leading "-"
  if (a == b) return 0;
  if (a.empty()) return 1;  // a release outranks its prereleases
  if (b.empty()) return -1;
  // Identifiers come off both sides in step until a pair differs: "alpha.1" against "alpha.beta"
  // passes "alpha", then "1" sorts first as the numeric one.
  while (!a.empty() && !b.empty()) {
    size_t ia = a.find('.'), ib = b.find('.');
    std::string_view x = a.substr(0, ia), y = b.substr(0, ib);
    // npos + 1 would wrap to 0 and bring the same text back, so a last identifier must leave an
    // empty view.
    a = ia == std::string_view::npos ? std::string_view() : a.substr(ia + 1);
    b = ib == std::string_view::npos ? std::string_view() : b.substr(ib + 1);
    if (x == y) {
      // "1.2" < "1.2.0": a fully equal prefix is decided by length below
      if (a.empty() != b.empty()) return a.empty() ? -1 : 1;
      continue;
    }
    bool nx = is_num(x), ny = is_num(y);
    if (nx && ny) return cmp_num(x, y);
    if (nx != ny) return nx ? -1 : 1;  // numeric identifiers sort first
    return x < y ? -1 : 1;
  }
  return 0;
}

}  // namespace

std::optional<Version> Parse(std::string_view v) {
  if (v.empty() || v[0] != 'v') return std::nullopt;
  v.remove_prefix(1);
  Version p;
  if (!take_num(v, p.major)) return std::nullopt;
  // The shorthands end here or after minor, before prerelease and build are looked at, so "v1-pre"
  // fails the dot check below.
  if (v.empty()) {
    p.minor = p.patch = "0";
    return p;
  }
  if (v[0] != '.') return std::nullopt;
  v.remove_prefix(1);
  if (!take_num(v, p.minor)) return std::nullopt;
  if (v.empty()) {
    p.patch = "0";
    return p;
  }
  if (v[0] != '.') return std::nullopt;
  v.remove_prefix(1);
  if (!take_num(v, p.patch)) return std::nullopt;
  if (!v.empty() && v[0] == '-') {
    // The prerelease stops at the first '+', or takes all the rest when there is none, since
    // substr accepts npos as a length.
    size_t end = v.find('+');
    std::string_view pre = v.substr(0, end);
    if (!valid_idents(pre.substr(1), false)) return std::nullopt;
    p.prerelease = std::string(pre);
    v.remove_prefix(pre.size());
  }
  if (!v.empty() && v[0] == '+') {
    if (!valid_idents(v.substr(1), true)) return std::nullopt;
    p.build = std::string(v);
    v = {};
  }
  if (!v.empty()) return std::nullopt;
  return p;
}

bool IsValid(std::string_view v) { return Parse(v).has_value(); }

std::string Canonical(std::string_view v) {
  auto p = Parse(v);
  if (!p) return "";
  return "v" + p->major + "." + p->minor + "." + p->patch + p->prerelease;
}

std::string MajorMinor(std::string_view v) {
  auto p = Parse(v);
  if (!p) return "";
  return "v" + p->major + "." + p->minor;
}

std::string Major(std::string_view v) {
  auto p = Parse(v);
  if (!p) return "";
  return "v" + p->major;
}

int Compare(std::string_view a, std::string_view b) {
  auto pa = Parse(a), pb = Parse(b);
  if (!pa || !pb) {
    if (!pa && !pb) return 0;
    return pa ? 1 : -1;
  }
  if (int c = cmp_num(pa->major, pb->major)) return c;
  if (int c = cmp_num(pa->minor, pb->minor)) return c;
  if (int c = cmp_num(pa->patch, pb->patch)) return c;
  // These views point into pa and pb, which live until the return; the leading "-" goes because
  // cmp_prerelease expects bare identifiers.
  std::string_view xa = pa->prerelease, xb = pb->prerelease;
  if (!xa.empty()) xa.remove_prefix(1);
  if (!xb.empty()) xb.remove_prefix(1);
  return cmp_prerelease(xa, xb);
}

}  // namespace semver
