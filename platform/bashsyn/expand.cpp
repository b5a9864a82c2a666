// Word expansion: quote removal, parameter expansion with its operators, arithmetic and the
// substitution hooks.
#include <algorithm>
#include <cstring>

#include "platform/bashsyn/ansic.h"
#include "platform/bashsyn/expand_impl.h"
#include "platform/bashsyn/lexer.h"
#include "platform/shquote/shquote.h"
#include "platform/utf8/utf8.h"

namespace bashsyn {

// Expands one parsed word to text by walking its parts recursively and appending each result to an
// Out. Parameters are read by value() and then pass through applyOp(), which expands its operands
// with the same walk. A quoted flag travels with every piece of text, so that a pattern operand
// can tell a literal star from a wildcard. Variables assigned on the way are kept in the Expander
// and hide those of the environment. Failures are thrown as ExpandFail from any depth, and the
// entry points at the end turn them into error results.
Variable Variable::String(std::string v, bool exported) {
  Variable r;
  r.kind = Kind::String;
  r.str = std::move(v);
  r.exported = exported;
  return r;
}

namespace detail {

// Callers rely on this never returning: the ErrorUnset case of applyOp() and the default of
// transform() have no return after it.
void Fail(std::string msg) { throw ExpandFail{errs::New(std::move(msg))}; }

int64_t ArrayIndex(const Variable& var, int64_t i) {
  // Counts from one past the highest index, not from the number of elements. With elements at 0
  // and 5, -1 gives 5 and -2 gives 4, which is not there. In an empty array a negative index stays
  // negative.
  if (i < 0 && !var.indexed.empty()) i += var.indexed.rbegin()->first + 1;
  return i;
}

// The pointer leads into var, so it is good only as long as var lives and is not changed.
const std::string* Element(const Variable& var, const std::string& key) {
  switch (var.kind) {
    case Variable::Kind::String:
      return key == "0" ? &var.str : nullptr;
    case Variable::Kind::Indexed: {
      // The key must be decimal text here, as value() makes it with std::to_string; stoll throws
      // its own exceptions on other text, and the entry points catch only ExpandFail.
      auto it = var.indexed.find(ArrayIndex(var, std::stoll(key)));
      return it == var.indexed.end() ? nullptr : &it->second;
    }
    case Variable::Kind::Assoc: {
      auto it = var.assoc.find(key);
      return it == var.assoc.end() ? nullptr : &it->second;
    }
    default:
      return nullptr;
  }
}

// With pattern specials set, a quoted a*b is stored as a\*b, while an unquoted one goes in
// unchanged and its star stays a wildcard.
void Out::add(std::string_view t, bool quoted) {
  if (!specials || !quoted) {
    s.append(t);
    return;
  }
  for (char c : t) {
    // strchr also finds the terminating zero of specials, so without the first test a zero byte in
    // the text would get a backslash.
    if (c != '\0' && std::strchr(specials, c) != nullptr) s += '\\';
    s += c;
  }
}

namespace {

constexpr const char* kPatternSpecials = "*?[]\\";
// The ampersand is added for replacement texts: a quoted one is stored as \& and substitute() then
// yields a plain & instead of the match.
constexpr const char* kReplSpecials = "*?[]\\&";

// Offsets of every character start in s, and s.size().
std::vector<size_t> boundaries(std::string_view s) {
  // Cutting only at these offsets keeps multibyte characters whole. A one-byte character followed
  // by a two-byte one gives 0, 1, 3; an empty text gives just 0, so callers still try the empty
  // match.
  std::vector<size_t> b;
  for (size_t i = 0; i < s.size(); i += utf8::char_len(s, i)) b.push_back(i);
  b.push_back(s.size());
  return b;
}

std::string join(const std::vector<std::string>& v) {
  std::string r;
  for (size_t i = 0; i < v.size(); i++) r += (i ? " " : "") + v[i];
  return r;
}

bool isAll(const Word& w) { return w.Lit() == "@" || w.Lit() == "*"; }

bool isIdentifier(std::string_view s) {
  if (s.empty() || !IsNameStart(s[0])) return false;
  return std::all_of(s.begin(), s.end(), IsNameChar);
}

std::string removeAffix(const std::string& s, const std::string& pat, ParamOp op) {
  auto b = boundaries(s);
  switch (op) {
    case ParamOp::RemSmallPrefix:
      for (size_t k : b) {
        if (MatchPattern(pat, std::string_view(s).substr(0, k))) return s.substr(k);
      }
      break;
    case ParamOp::RemLargePrefix:
      for (auto it = b.rbegin(); it != b.rend(); ++it) {
        if (MatchPattern(pat, std::string_view(s).substr(0, *it))) return s.substr(*it);
      }
      break;
    case ParamOp::RemSmallSuffix:
      for (auto it = b.rbegin(); it != b.rend(); ++it) {
        if (MatchPattern(pat, std::string_view(s).substr(*it))) return s.substr(0, *it);
      }
      break;
    default:
      for (size_t k : b) {
        if (MatchPattern(pat, std::string_view(s).substr(k))) return s.substr(0, k);
      }
  }
  return s;
}

// The replacement text for one match: "&" stands for the match, a backslash quotes.
std::string substitute(const std::string& repl, std::string_view match) {
  std::string r;
  for (size_t i = 0; i < repl.size(); i++) {
    // A lone backslash at the very end has nothing to quote and is copied as it is.
    if (repl[i] == '\\' && i + 1 < repl.size()) {
      r += repl[++i];
    } else if (repl[i] == '&') {
      r += match;
    } else {
      r += repl[i];
    }
  }
  return r;
}

std::string replace(const std::string& s, const std::string& pat, const std::string& repl,
                    ParamOp op) {
  std::string_view sv(s);
  auto b = boundaries(s);
  // Both anchored forms look for the longest match: a prefix by trying its end from the back, a
  // suffix by trying its start from the front.
  if (op == ParamOp::ReplPrefix) {
    for (auto it = b.rbegin(); it != b.rend(); ++it) {
      if (MatchPattern(pat, sv.substr(0, *it))) return substitute(repl, sv.substr(0, *it)) + s.substr(*it);
    }
    return s;
  }
  if (op == ParamOp::ReplSuffix) {
    for (size_t k : b) {
      if (MatchPattern(pat, sv.substr(k))) return s.substr(0, k) + substitute(repl, sv.substr(k));
    }
    return s;
  }
  // Comes after the anchored forms on purpose: there an empty pattern matches the empty text at
  // that end and so inserts the replacement.
  if (pat.empty()) return s;
  std::string out;
  size_t bi = 0;
  while (bi + 1 < b.size()) {
    size_t i = b[bi];
    // An index into b, not a byte offset. Zero can mean "no match" because bj is always greater
    // than bi.
    size_t matchEnd = 0;
    // Takes the longest match at this start and never an empty one, so bi moves on every round.
    // For banana, pattern an and replacement <&>, b is copied, an is replaced twice and the last a
    // is copied: b<an><an>a. ReplOne stops after the first and gives b<an>ana.
    for (size_t bj = b.size() - 1; bj > bi; bj--) {
      if (MatchPattern(pat, sv.substr(i, b[bj] - i))) {
        matchEnd = bj;
        break;
      }
    }
    if (matchEnd == 0) {
      out.append(sv.substr(i, b[bi + 1] - i));
      bi++;
      continue;
    }
    out += substitute(repl, sv.substr(i, b[matchEnd] - i));
    bi = matchEnd;
    if (op == ParamOp::ReplOne) {
      out.append(sv.substr(b[bi]));
      return out;
    }
  }
  return out;
}

// Works on ASCII letters only, whose two cases lie 32 apart; other bytes pass through. The default
// case toggles.
char caseConvert(char c, ParamOp op) {
  bool lower = c >= 'a' && c <= 'z', upper = c >= 'A' && c <= 'Z';
  switch (op) {
    case ParamOp::UpperFirst:
    case ParamOp::UpperAll:
      return lower ? static_cast<char>(c - 32) : c;
    case ParamOp::LowerFirst:
    case ParamOp::LowerAll:
      return upper ? static_cast<char>(c + 32) : c;
    default:
      return lower ? static_cast<char>(c - 32) : upper ? static_cast<char>(c + 32) : c;
  }
}

// The pattern is tested against one character at a time: UpperAll with [ab] turns cabs into cABs.
// Multibyte characters are skipped unchanged.
std::string changeCase(const std::string& s, const std::string& pat, ParamOp op) {
  bool firstOnly = op == ParamOp::UpperFirst || op == ParamOp::LowerFirst || op == ParamOp::ToggleFirst;
  std::string r = s;
  for (size_t i = 0; i < r.size(); i += utf8::char_len(r, i)) {
    if (utf8::char_len(r, i) == 1 && MatchPattern(pat, std::string_view(r).substr(i, 1))) {
      r[i] = caseConvert(r[i], op);
    }
    // Stops after the first character even if it did not match or was multibyte; the operator does
    // not search for a later one.
    if (firstOnly) break;
  }
  return r;
}

// These operators deal with an unset parameter themselves, so param() exempts them from the
// noUnset error.
bool defaultingOp(ParamOp op) {
  switch (op) {
    case ParamOp::DefaultUnsetOrNull:
    case ParamOp::DefaultUnset:
    case ParamOp::AssignUnsetOrNull:
    case ParamOp::AssignUnset:
    case ParamOp::ErrorUnsetOrNull:
    case ParamOp::ErrorUnset:
    case ParamOp::AltSetNotNull:
    case ParamOp::AltSet:
      return true;
    default:
      return false;
  }
}


}  // namespace

// Returns a copy, so a later assign() does not change what the caller already holds.
Variable Expander::lookup(const std::string& name) const {
  auto it = assigned_.find(name);
  if (it != assigned_.end()) return it->second;
  if (cfg_.env) return cfg_.env->Get(name);
  return Variable{};
}

void Expander::assign(const std::string& name, Variable v) { assigned_[name] = std::move(v); }

std::string Expander::text(const Word& w, bool inDq) {
  Out o;
  parts(w.parts, o, inDq);
  return o.s;
}

// In a pattern operand, "*" and \* both come out as an escaped star, while a bare * stays a
// wildcard.
std::string Expander::pattern(const Word& w, bool inDq) {
  (void)inDq;  // pattern characters keep their meaning inside "${x#...}" too
  Out o;
  o.specials = kPatternSpecials;
  parts(w.parts, o, false);
  return o.s;
}

// keepBackslashes reaches only the parts given here; double-quoted parts and the operands of
// ${...} are expanded without it.
void Expander::parts(const std::vector<WordPart>& ps, Out& out, bool inDq, bool keepBackslashes) {
  for (const auto& p : ps) part(p, out, inDq, keepBackslashes);
}

void Expander::part(const WordPart& p, Out& out, bool inDq, bool keepBackslashes) {
  switch (p.kind) {
    case PartKind::Lit: {
      const std::string& t = p.text;
      if (keepBackslashes && !inDq) {
        out.add(t, false);
        return;
      }
      for (size_t i = 0; i < t.size(); i++) {
        // A backslash that ends the text has nothing to quote and is kept.
        if (t[i] != '\\' || i + 1 >= t.size()) {
          out.add(std::string_view(t).substr(i, 1), inDq);
          continue;
        }
        char n = t[++i];
        // A backslash before a newline joins the lines, so both characters vanish.
        if (n == '\n') continue;
        // Inside double quotes a backslash quotes only these four characters: \$ gives $, but \t
        // stays as two characters. Outside, the backslash is dropped and the next character counts
        // as quoted.
        if (inDq && !(n == '$' || n == '`' || n == '"' || n == '\\')) {
          out.add(std::string_view(t).substr(i - 1, 2), true);
        } else {
          out.add(std::string_view(t).substr(i, 1), true);
        }
      }
      return;
    }
    case PartKind::SglQuoted:
      out.add(p.dollar ? DecodeANSIC(p.text) : p.text, true);
      return;
    case PartKind::DblQuoted:
      parts(p.parts, out, true);
      return;
    case PartKind::ParamExp:
      // The value takes the quoting around it: in ${x#$p} stars held by p are wildcards, in
      // ${x#"$p"} they are plain characters.
      out.add(param(*p.param, inDq), inDq);
      return;
    case PartKind::CmdSubst: {
      if (!cfg_.cmdSubst) Fail("command substitution is not supported here");
      std::string s;
      if (auto err = cfg_.cmdSubst(s, *p.cmd)) throw ExpandFail{err};
      while (!s.empty() && s.back() == '\n') s.pop_back();
      out.add(s, inDq);
      return;
    }
    case PartKind::ProcSubst: {
      if (!cfg_.procSubst) Fail("process substitution is not supported here");
      auto path = cfg_.procSubst(*p.cmd, p.procOut);
      if (!path.ok()) throw ExpandFail{path.error()};
      out.add(path.value(), inDq);
      return;
    }
    case PartKind::ArithmExp: {
      // Single quotes are not removed inside an arithmetic expression (they fail to evaluate).
      Out expr;
      for (const auto& q : p.parts) {
        if (q.kind == PartKind::SglQuoted) {
          expr.add(q.dollar ? "$'" : "'", false);
          expr.add(q.text, false);
          expr.add("'", false);
        } else {
          // Goes into expr, which has no specials, so the expression is never escaped even when
          // the surrounding word is a pattern.
          part(q, expr, false, false);
        }
      }
      out.add(std::to_string(arith(expr.s)), inDq);
      return;
    }
    case PartKind::ExtGlob:
      // Added as unquoted so that its operators still work in a pattern; nothing inside it is
      // expanded.
      out.add(p.text, false);
      return;
  }
}

std::string Expander::names(const std::string& prefix) const {
  std::vector<std::string> names;
  auto visit = [&](const std::string& n, const Variable& v) {
    if (v.IsSet() && n.compare(0, prefix.size(), prefix) == 0) names.push_back(n);
    return true;
  };
  if (cfg_.env) cfg_.env->Each(visit);
  for (const auto& [n, v] : assigned_) visit(n, v);
  std::sort(names.begin(), names.end());
  // A name can come from both the environment and assigned_; unique drops only neighbours, hence
  // the sort before it.
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return join(names);
}

std::string Expander::keys(const std::string& name) const {
  Variable v = lookup(name);
  std::vector<std::string> keys;
  if (v.kind == Variable::Kind::String) keys.push_back("0");
  for (const auto& [k, e] : v.indexed) keys.push_back(std::to_string(k));
  for (const auto& [k, e] : v.assoc) keys.push_back(k);
  return join(keys);
}

// Subscripts of indexed arrays are arithmetic; those of associative arrays are texts.
ParamValue Expander::value(const std::string& name, Subscript& sub) {
  ParamValue r;
  if (name == "@" || name == "*") {  // there are no positional parameters
    r.multi = true;
    return r;
  }
  // This copy is taken before the subscript is evaluated, so an assignment made inside the
  // subscript does not affect the element read here.
  Variable v = lookup(name);
  if (!v.IsSet() && (name == "#" || name == "?")) v = Variable::String("0");
  if (sub.all) {
    r.multi = true;
    if (v.kind == Variable::Kind::String) r.elems.push_back(v.str);
    for (const auto& [k, e] : v.indexed) r.elems.push_back(e);
    for (const auto& [k, e] : v.assoc) r.elems.push_back(e);
    r.set = !r.elems.empty();
    r.s = join(r.elems);
    return r;
  }
  std::string key = "0";
  if (sub.has) {
    // After indirectName() sub.word is null and the text is already known, so this test also
    // prevents a null dereference.
    if (!sub.known) sub.text = text(*sub.word, false);
    sub.known = true;
    // An indexed a[1+1] looks up key "2", an associative one the text "1+1". Without a subscript
    // the key stays "0".
    key = v.kind == Variable::Kind::Assoc ? sub.text : std::to_string(arith(sub.text));
  }
  if (const std::string* found = Element(v, key)) {
    r.set = true;
    r.s = *found;
  }
  return r;
}

// ${!ref}: the name (and subscript) that the value of ref holds.
std::string Expander::indirectName(const std::string& ref, Subscript& sub) {
  ParamValue v = value(ref, sub);
  if (!v.set) Fail(ref + ": invalid indirect expansion");
  std::string name = v.s;
  // The subscript of ref is used up by now; what follows describes the variable that ref points
  // to.
  sub = Subscript{};
  size_t lb = name.find('[');
  if (lb != std::string::npos && name.back() == ']') {
    // For a[2] the bracket is at 1 and the size is 4, so one character from offset 2 is taken: the
    // text 2, and the name shrinks to a.
    sub.text = name.substr(lb + 1, name.size() - lb - 2);
    sub.has = sub.known = true;
    sub.all = sub.text == "@" || sub.text == "*";
    name.resize(lb);
  }
  bool special = name.size() == 1 && IsSpecialParam(name[0]);
  bool digits = !name.empty() && std::all_of(name.begin(), name.end(), IsDigit);
  if (!isIdentifier(name) && !special && !digits) Fail(v.s + ": invalid variable name");
  return name;
}

std::string Expander::param(const ParamExp& pe, bool inDq) {
  if (pe.bad) Fail("${" + pe.raw + "}: bad substitution");
  if (pe.names) return names(pe.name);
  Subscript sub;
  sub.has = pe.hasIndex;
  sub.all = pe.hasIndex && isAll(pe.index);
  sub.word = &pe.index;
  std::string name = pe.name;
  if (pe.indirect) {
    if (sub.all) return keys(name);  // ${!a[@]}
    name = indirectName(name, sub);
  }
  ParamValue v = value(name, sub);
  // Runs before the length is taken, so under noUnset the length of an unset variable is an error
  // too. A multi value is exempt, even with no elements.
  if (!v.set && cfg_.noUnset && !defaultingOp(pe.op) && !v.multi) Fail(name + ": unbound variable");
  if (pe.length) return std::to_string(v.multi ? v.elems.size() : utf8::char_count(v.s));
  return applyOp(pe, name, sub.has, v, inDq);
}

std::string Expander::applyOp(const ParamExp& pe, const std::string& name, bool hasIndex,
                              const ParamValue& v, bool inDq) {
  auto each = [&](auto fn) -> std::string {
    if (!v.multi) return fn(v.s);
    std::vector<std::string> r;
    for (const auto& e : v.elems) r.push_back(fn(e));
    return join(r);
  };
  const std::string& val = v.s;
  // Operands are expanded only in the branch that needs them, so a hook call or assignment inside
  // a default happens only when the default is used.
  switch (pe.op) {
    case ParamOp::None:
      return val;
    case ParamOp::DefaultUnsetOrNull:
      return v.set && !val.empty() ? val : text(pe.arg, inDq);
    case ParamOp::DefaultUnset:
      return v.set ? val : text(pe.arg, inDq);
    case ParamOp::AltSetNotNull:
      return v.set && !val.empty() ? text(pe.arg, inDq) : "";
    case ParamOp::AltSet:
      return v.set ? text(pe.arg, inDq) : "";
    case ParamOp::AssignUnsetOrNull:
    case ParamOp::AssignUnset: {
      if (v.set && (pe.op == ParamOp::AssignUnset || !val.empty())) return val;
      if (!isIdentifier(name) || hasIndex) Fail("$" + name + ": cannot assign in this way");
      std::string nv = text(pe.arg, inDq);
      // The new variable keeps the exported flag of the one it hides.
      assign(name, Variable::String(nv, lookup(name).exported));
      return nv;
    }
    case ParamOp::ErrorUnsetOrNull:
    case ParamOp::ErrorUnset: {
      if (v.set && (pe.op == ParamOp::ErrorUnset || !val.empty())) return val;
      std::string msg = text(pe.arg, inDq);
      Fail(name + ": " + (msg.empty() ? "parameter null or not set" : msg));
    }
    case ParamOp::RemSmallPrefix:
    case ParamOp::RemLargePrefix:
    case ParamOp::RemSmallSuffix:
    case ParamOp::RemLargeSuffix: {
      // Expanded once, ahead of each(), so hooks and assignments in the operand run once however
      // many elements there are.
      std::string pat = pattern(pe.arg, inDq);
      return each([&](const std::string& s) { return removeAffix(s, pat, pe.op); });
    }
    case ParamOp::ReplOne:
    case ParamOp::ReplAll:
    case ParamOp::ReplPrefix:
    case ParamOp::ReplSuffix: {
      std::string pat = pattern(pe.arg, inDq);
      Out r;
      r.specials = kReplSpecials;
      parts(pe.repl.parts, r, false);
      return each([&](const std::string& s) { return replace(s, pat, r.s, pe.op); });
    }
    case ParamOp::UpperFirst:
    case ParamOp::UpperAll:
    case ParamOp::LowerFirst:
    case ParamOp::LowerAll:
    case ParamOp::ToggleFirst:
    case ParamOp::ToggleAll: {
      std::string pat = pe.arg.empty() ? "?" : pattern(pe.arg, inDq);
      return each([&](const std::string& s) { return changeCase(s, pat, pe.op); });
    }
    case ParamOp::Slice:
      return slice(pe, name, v);
    case ParamOp::Transform:
      // Describes the variable itself rather than its elements, so it bypasses each() and appears
      // once even for ${a[@]@a}.
      if (pe.transform == 'a') return attributes(lookup(name));
      if (pe.transform == 'Q' && !v.set) return "";
      return each([&](const std::string& s) { return transform(pe.transform, name, s); });
  }
  return val;
}

std::string Expander::slice(const ParamExp& pe, const std::string& name, const ParamValue& v) {
  std::string offText = text(pe.arg, false);
  if (offText.find_first_not_of(" \t\n") == std::string::npos) Fail("${" + name + ":}: bad substitution");
  int64_t off = arith(offText);
  std::vector<std::string> items;
  if (v.multi) {
    items = v.elems;
  } else {
    // Splitting a text into characters lets the same index arithmetic serve both texts and element
    // lists.
    auto b = boundaries(v.s);
    for (size_t k = 0; k + 1 < b.size(); k++) items.push_back(v.s.substr(b[k], b[k + 1] - b[k]));
  }
  int64_t n = static_cast<int64_t>(items.size());
  if (off < 0) off += n;
  // For hello, offset -2 becomes 3 and gives lo; -9 becomes -4 and gives nothing. Returning here
  // also means that the length is not expanded.
  if (off < 0 || off > n) return "";
  int64_t end = n;
  if (pe.hasSliceLen) {
    std::string lenText = text(pe.sliceLen, false);
    int64_t len = arith(lenText);
    // A negative length is an end position counted from the back: hello with 1 and -1 ends at 4
    // and gives ell, while 3 and -3 would end at 2, before the start, and fails.
    if (len < 0) {
      end = n + len;
      if (end < off) Fail(lenText + ": substring expression < 0");
    } else {
      // Compares with n - off because off + len could overflow for a huge length.
      end = len > n - off ? n : off + len;
    }
  }
  std::vector<std::string> sel(items.begin() + off, items.begin() + end);
  if (v.multi) return join(sel);
  std::string r;
  for (const auto& s : sel) r += s;
  return r;
}

std::string Expander::transform(char op, const std::string& name, const std::string& s) {
  switch (op) {
    case 'Q': return shquote::Quote(s, shquote::Style::Bash);
    case 'E': return DecodeANSIC(s);
    case 'U': return changeCase(s, "?", ParamOp::UpperAll);
    case 'u': return changeCase(s, "?", ParamOp::UpperFirst);
    case 'L': return changeCase(s, "?", ParamOp::LowerAll);
    default: Fail(errs::sprintf("${%s@%c}: unsupported transformation", name, op));
  }
}

// The letters come in a fixed order: a readonly, exported indexed array gives arx, a plain
// variable an empty text.
std::string Expander::attributes(const Variable& var) {
  std::string a;
  if (var.kind == Variable::Kind::Indexed) a += 'a';
  if (var.kind == Variable::Kind::Assoc) a += 'A';
  if (var.readonly) a += 'r';
  if (var.exported) a += 'x';
  return a;
}

namespace {

// Only ExpandFail becomes an error result; any other exception passes through to the caller.
template <class F>
errs::Result<std::string> run(F fn) {
  try {
    return fn();
  } catch (const ExpandFail& f) {
    return f.err;
  }
}

}  // namespace
}  // namespace detail

errs::Result<std::string> ExpandWord(const ExpandConfig& cfg, const Word& w) {
  return detail::run([&] {
    detail::Expander e(cfg);
    detail::Out o;
    e.parts(w.parts, o, false);
    return o.s;
  });
}

// For the unquoted word a\*b this gives a\*b, where ExpandWord gives a*b.
errs::Result<std::string> ExpandLiteral(const ExpandConfig& cfg, const Word& w) {
  return detail::run([&] {
    detail::Expander e(cfg);
    detail::Out o;
    e.parts(w.parts, o, false, true);
    return o.s;
  });
}

// Has its own try block because run() is fixed to text results.
errs::Result<int64_t> EvalArith(const ExpandConfig& cfg, std::string_view expr) {
  try {
    detail::Expander e(cfg);
    return e.arith(expr);
  } catch (const detail::ExpandFail& f) {
    return f.err;
  }
}

}  // namespace bashsyn
