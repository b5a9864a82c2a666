/*
 * Builds error values and the printf-style text that goes into them. An Error shares a node
 * holding its own message and a link to its cause, and is() follows those links one unwrap at a
 * time. Both vformat and verrorf run format_impl, which parses each directive into a Spec, lets
 * format_one render one argument by verb and kind, and has pad apply the width. verrorf also keeps
 * an error passed to %w as the cause. A malformed or mismatched directive is reported inside the
 * resulting text, starting with "%!", instead of failing the call.
 */
#include "platform/errs/errs.h"

#include <cmath>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/utf8/utf8.h"

namespace errs {

Error::Error(std::string msg) : node_(std::make_shared<Node>(Node{std::move(msg), nullptr})) {}

// Takes over the cause's node instead of copying its text, so msg must already say everything a
// reader should see. An empty cause gives a null link, the same as the constructor without one.
Error::Error(std::string msg, Error cause)
    : node_(std::make_shared<Node>(Node{std::move(msg), std::move(cause.node_)})) {}

const std::string& Error::message() const {
  // The function returns a reference, so an empty error needs a string that outlives the call.
  static const std::string empty;
  return node_ ? node_->msg : empty;
}

Error Error::unwrap() const { return node_ ? Error(node_->cause) : Error(); }

const Error ErrNotExist("file does not exist");
const Error ErrExist("file already exists");

std::string SysText(int errnum) {
  // strerror shares one buffer between threads; the GNU strerror_r fills ours or returns a text
  // that never changes.
  char buf[128];
  // The returned pointer has to be used, not buf, which may be left unfilled. Converting it to
  // std::string copies the text before buf goes away.
  return ::strerror_r(errnum, buf, sizeof buf);
}

// The sentinel becomes the cause but its text is not added to the message. ENOENT for "stat" reads
// "stat: " plus the system's text, while is(err, ErrNotExist) still holds.
Error SysError(std::string_view what, int errnum) {
  std::string msg;
  msg.append(what).append(": ").append(SysText(errnum));
  if (errnum == ENOENT) return Error(std::move(msg), ErrNotExist);
  if (errnum == EEXIST) return Error(std::move(msg), ErrExist);
  return Error(std::move(msg));
}

Error PathError(std::string_view op, std::string_view path, int errnum) {
  std::string what;
  what.append(op).append(" ").append(path);
  return SysError(what, errnum);
}

// An empty target matches only an empty err. Otherwise the loop tests err itself first, then each
// cause, and stops at the empty Error that unwrap() gives at the end of the chain.
bool is(const Error& err, const Error& target) {
  if (!target) return !err;
  for (Error e = err; e; e = e.unwrap()) {
    if (e.same(target)) return true;
  }
  return false;
}

namespace {

// Decides what quote() may copy as it stands. Control characters, invisible marks and spaces other
// than the plain one return false, so they show up as escapes.
bool rune_printable(int32_t r) {
  if (r < 0x20 || r == 0x7F) return false;
  if (r >= 0x80 && r <= 0xA0) return false;
  switch (r) {
    case 0xAD: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F:
    case 0x3000: case 0xFEFF:
      return false;
    default:
      break;
  }
  if (r >= 0x2000 && r <= 0x200F) return false;
  if (r >= 0x2060 && r <= 0x2064) return false;
  return true;
}

const char* kHex = "0123456789abcdef";

struct Spec {
  bool minus = false, plus = false, space = false, zero = false, sharp = false;
  // For width and prec, -1 means not given. A precision of 0 is a real request and differs from
  // none.
  int width = -1;
  int prec = -1;
  char verb = 0;
};

void pad(std::string& out, const std::string& body, const Spec& sp, bool numeric) {
  // Width is counted in characters, not bytes, so multi-byte UTF-8 text still lines up in columns.
  size_t n = utf8::char_count(body);
  if (sp.width < 0 || n >= static_cast<size_t>(sp.width)) {
    out += body;
    return;
  }
  size_t fill = static_cast<size_t>(sp.width) - n;
  if (sp.minus) {
    out += body;
    out.append(fill, ' ');
  } else if (sp.zero && numeric) {
    // zeros go after a sign
    size_t signlen = (!body.empty() && (body[0] == '-' || body[0] == '+' || body[0] == ' ')) ? 1 : 0;
    // The sign is written before the fill: "-5" at width 5 becomes "-0005", not "000-5".
    out.append(body, 0, signlen);
    out.append(fill, '0');
    out.append(body, signlen, std::string::npos);
  } else if (sp.zero) {
    out.append(fill, '0');
    out += body;
  } else {
    out.append(fill, ' ');
    out += body;
  }
}

std::string to_base(uint64_t v, int base, bool upper) {
  if (v == 0) return "0";
  const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string s;
  while (v) {
    // Division yields the lowest digit first, so each one goes in at the front. Zero would give no
    // digits at all, hence the early return.
    s.insert(s.begin(), digits[v % base]);
    v /= base;
  }
  return s;
}

std::string fmt_int(const Arg& a, const Spec& sp, int base, bool upper) {
  bool neg = false;
  uint64_t mag;
  if (a.kind() == Arg::Uint) {
    mag = a.u();
  } else {
    int64_t v = a.i();
    neg = v < 0;
    // Negating in unsigned arithmetic avoids signed overflow for the smallest int64_t, whose
    // magnitude 2^63 does not fit in int64_t.
    mag = neg ? (~static_cast<uint64_t>(v) + 1) : static_cast<uint64_t>(v);
  }
  std::string digits = to_base(mag, base, upper);
  if (sp.prec >= 0) {
    // Precision is the minimum digit count: 7 at precision 3 gives "007". Precision 0 prints the
    // value 0 as no digits.
    if (sp.prec == 0 && mag == 0) digits.clear();
    while (digits.size() < static_cast<size_t>(sp.prec)) digits.insert(digits.begin(), '0');
  }
  // built by appends: gcc 12 misreads short literal concatenations here (-Wrestrict)
  std::string out;
  out.reserve(digits.size() + 3);
  if (neg) {
    out.push_back('-');
  } else if (sp.plus) {
    out.push_back('+');
  } else if (sp.space) {
    out.push_back(' ');
  }
  if (sp.sharp) {
    if (base == 16) out.append(upper ? "0X" : "0x");
    // A leading zero already marks the number as octal, so none is added then; 8 becomes "010" and
    // 0 stays "0".
    if (base == 8 && (digits.empty() || digits[0] != '0')) out.push_back('0');
    if (base == 2) out.append("0b");
  }
  out.append(digits);
  return out;
}

std::string fmt_float(double v, const Spec& sp) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-Inf" : (sp.plus ? "+Inf" : "+Inf");
  std::string f = "%";
  if (sp.plus) f += '+';
  if (sp.space) f += ' ';
  if (sp.sharp) f += '#';
  char verb = sp.verb == 'v' ? 'g' : sp.verb;
  if (sp.prec >= 0) {
    f += '.';
    f += std::to_string(sp.prec);
  } else if (verb == 'f' || verb == 'F' || verb == 'e' || verb == 'E') {
    f += ".6";
  } else {
    // shortest representation that reads back the same, as Go's %v does
    for (int p = 1; p <= 17; p++) {
      char buf[64];
      std::snprintf(buf, sizeof buf, "%.*g", p, v);
      // The first precision that survives the round trip wins: 0.5 stops at one digit. Seventeen
      // significant digits are enough for every finite double, so the loop finds one.
      if (std::strtod(buf, nullptr) == v) {
        f += '.';
        f += std::to_string(p);
        break;
      }
    }
  }
  f += verb;
  char buf[512];
  std::snprintf(buf, sizeof buf, f.c_str(), v);
  return buf;
}

std::string quote_rune(int32_t r) {
  std::string out = "'";
  if (r == '\'') return "'\\''";
  if (r == '\\') return "'\\\\'";
  std::string q = quote(utf8::encode_rune(r));  // reuse the text escapes, then swap the quotes
  q = q.substr(1, q.size() - 2);
  // A double quote needs no escape between single quotes, so the backslash that quote() added is
  // dropped.
  if (q == "\\\"") q = "\"";
  return out + q + "'";
}

// Plain text of an argument with no flags, width or precision applied. The mismatch and EXTRA
// notes use it as well as the text verbs.
std::string arg_text(const Arg& a) {
  switch (a.kind()) {
    case Arg::Str:
      return a.str();
    case Arg::Int:
      return std::to_string(a.i());
    case Arg::Uint:
      return std::to_string(a.u());
    case Arg::Float: {
      Spec sp;
      sp.verb = 'v';
      return fmt_float(a.f(), sp);
    }
    case Arg::Bool:
      return a.i() ? "true" : "false";
    case Arg::Err:
      return a.err() ? a.err().message() : "<nil>";
    case Arg::Nil:
      return "<nil>";
  }
  return "";
}

const char* kind_name(const Arg& a) {
  switch (a.kind()) {
    case Arg::Str: return "string";
    case Arg::Int: return "int";
    case Arg::Uint: return "uint";
    case Arg::Float: return "float64";
    case Arg::Bool: return "bool";
    case Arg::Err: return "*errors.errorString";
    case Arg::Nil: return "<nil>";
  }
  return "?";
}

// Each case returns once the verb suits the argument's kind. A case that breaks instead reaches
// the last line, which describes the mismatch.
std::string format_one(const Arg& a, Spec sp) {
  std::string out;
  switch (sp.verb) {
    case 'v':
    case 's':
    case 'w': {
      // Only %v sends numbers through the flag-aware formatters. With %s they are plain text, so 5
      // under "%+v" is "+5" but under "%+s" is "5".
      if (a.kind() == Arg::Float && sp.verb == 'v') {
        pad(out, fmt_float(a.f(), sp), sp, true);
        return out;
      }
      if ((a.kind() == Arg::Int || a.kind() == Arg::Uint) && sp.verb == 'v') {
        pad(out, fmt_int(a, sp, 10, false), sp, true);
        return out;
      }
      std::string t = arg_text(a);
      if (sp.prec >= 0 && a.kind() == Arg::Str) {
        // precision truncates by characters
        size_t i = 0;
        int n = 0;
        while (i < t.size() && n < sp.prec) {
          size_t len;
          // len is the byte length of one character, so the cut falls between characters and never
          // inside a valid one.
          utf8::decode_rune(t, i, &len);
          i += len;
          n++;
        }
        t.resize(i);
      }
      pad(out, t, sp, false);
      return out;
    }
    case 'd':
      if (a.kind() == Arg::Int || a.kind() == Arg::Uint) {
        pad(out, fmt_int(a, sp, 10, false), sp, true);
        return out;
      }
      break;
    case 'b':
    case 'o':
      if (a.kind() == Arg::Int || a.kind() == Arg::Uint) {
        pad(out, fmt_int(a, sp, sp.verb == 'b' ? 2 : 8, false), sp, true);
        return out;
      }
      break;
    case 'x':
    case 'X': {
      bool upper = sp.verb == 'X';
      if (a.kind() == Arg::Int || a.kind() == Arg::Uint) {
        pad(out, fmt_int(a, sp, 16, upper), sp, true);
        return out;
      }
      if (a.kind() == Arg::Str || a.kind() == Arg::Err) {
        std::string t = arg_text(a), h;
        const char* digits = upper ? "0123456789ABCDEF" : kHex;
        // Going through unsigned char keeps bytes above 0x7F from turning negative and indexing
        // outside digits. "hi" gives "6869".
        for (unsigned char c : t) {
          h += digits[c >> 4];
          h += digits[c & 15];
        }
        pad(out, h, sp, false);
        return out;
      }
      break;
    }
    case 'q':
      if (a.kind() == Arg::Int || a.kind() == Arg::Uint) {
        pad(out, quote_rune(static_cast<int32_t>(a.kind() == Arg::Int ? a.i() : a.u())), sp, false);
        return out;
      }
      if (a.kind() == Arg::Str || a.kind() == Arg::Err) {
        pad(out, quote(arg_text(a)), sp, false);
        return out;
      }
      break;
    case 't':
      if (a.kind() == Arg::Bool) {
        pad(out, arg_text(a), sp, false);
        return out;
      }
      break;
    case 'c':
      if (a.kind() == Arg::Int || a.kind() == Arg::Uint) {
        std::string q = quote_rune(static_cast<int32_t>(a.kind() == Arg::Int ? a.i() : a.u()));
        // quote_rune escapes; %c wants the raw character
        int64_t r = a.kind() == Arg::Int ? a.i() : static_cast<int64_t>(a.u());
        std::string raw;
        if (r < 0x80) {
          raw = std::string(1, static_cast<char>(r));
        } else {
          raw = q.substr(1, q.size() - 2);
          // A leading backslash means quote_rune had to escape the character, and U+FFFD is
          // written in its place.
          if (!raw.empty() && raw[0] == '\\') raw = "\xEF\xBF\xBD";
        }
        pad(out, raw, sp, false);
        return out;
      }
      break;
    case 'f':
    case 'F':
    case 'e':
    case 'E':
    case 'g':
    case 'G':
      if (a.kind() == Arg::Float) {
        pad(out, fmt_float(a.f(), sp), sp, true);
        return out;
      }
      if (a.kind() == Arg::Int || a.kind() == Arg::Uint) {
        // Integers are accepted by the float verbs: 3 under "%f" prints "3.000000".
        double d = a.kind() == Arg::Int ? static_cast<double>(a.i()) : static_cast<double>(a.u());
        pad(out, fmt_float(d, sp), sp, true);
        return out;
      }
      break;
    case 'T':
      pad(out, kind_name(a), sp, false);
      return out;
    default:
      break;
  }
  // For example, "%d" given the string "x" yields "%!d(string=x)".
  return std::string("%!") + sp.verb + "(" + kind_name(a) + "=" + arg_text(a) + ")";
}

std::string format_impl(std::string_view fmt, const std::vector<Arg>& args, Error* wrapped) {
  std::string out;
  size_t argi = 0;
  size_t i = 0;
  while (i < fmt.size()) {
    char c = fmt[i];
    if (c != '%') {
      out += c;
      i++;
      continue;
    }
    i++;
    if (i >= fmt.size()) {
      out += "%!(NOVERB)";
      break;
    }
    Spec sp;
    for (; i < fmt.size(); i++) {
      char f = fmt[i];
      if (f == '-') sp.minus = true;
      else if (f == '+') sp.plus = true;
      else if (f == ' ') sp.space = true;
      else if (f == '0') sp.zero = !sp.minus;
      else if (f == '#') sp.sharp = true;
      else break;
    }
    auto read_num = [&](int* dst) {
      if (i < fmt.size() && fmt[i] == '*') {
        i++;
        if (argi < args.size() && args[argi].kind() == Arg::Int) *dst = static_cast<int>(args[argi].i());
        // A '*' uses up an argument even when it is not an Int, in which case *dst keeps its
        // value. argi can therefore pass args.size(), which is why later checks use >= and <.
        argi++;
        return;
      }
      if (i < fmt.size() && fmt[i] >= '0' && fmt[i] <= '9') {
        int n = 0;
        while (i < fmt.size() && fmt[i] >= '0' && fmt[i] <= '9') {
          // Digits past the cap are skipped but still consumed. The last value allowed to grow is
          // 99999, so n never exceeds 999999 and cannot overflow.
          if (n < 100000) n = n * 10 + (fmt[i] - '0');
          i++;
        }
        *dst = n;
      }
    };
    read_num(&sp.width);
    // A negative width can only come from '*' and means left alignment: -8 acts like "-8" in the
    // format. -1 is left alone as the mark for no width.
    if (sp.width < 0 && sp.width != -1) {
      sp.minus = true;
      sp.width = -sp.width;
    }
    if (i < fmt.size() && fmt[i] == '.') {
      i++;
      // A dot with no number after it means precision 0.
      sp.prec = 0;
      read_num(&sp.prec);
    }
    if (i >= fmt.size()) {
      out += "%!(NOVERB)";
      break;
    }
    sp.verb = fmt[i++];
    if (sp.verb == '%') {
      out += '%';
      continue;
    }
    if (argi >= args.size()) {
      out += std::string("%!") + sp.verb + "(MISSING)";
      continue;
    }
    const Arg& a = args[argi++];
    // The first non-empty error given to %w becomes the cause, and later ones are only printed. An
    // empty one leaves the slot open.
    if (sp.verb == 'w' && wrapped && !*wrapped && a.kind() == Arg::Err) *wrapped = a.err();
    out += format_one(a, sp);
  }
  // Leftover arguments are listed at the end: "%d" with 1 and 2 gives "1%!(EXTRA int=2)".
  if (argi < args.size()) {
    out += "%!(EXTRA ";
    for (size_t k = argi; k < args.size(); k++) {
      if (k > argi) out += ", ";
      out += std::string(kind_name(args[k])) + "=" + arg_text(args[k]);
    }
    out += ")";
  }
  return out;
}

}  // namespace

std::string quote(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    size_t len;
    int32_t r = utf8::decode_rune(s, i, &len);
    // A byte that does not decode is escaped alone, and decoding resumes at the very next byte, so
    // valid text after it is kept.
    if (r < 0) {
      auto b = static_cast<unsigned char>(s[i]);
      out += "\\x";
      out += kHex[b >> 4];
      out += kHex[b & 15];
      i++;
      continue;
    }
    switch (r) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        if (rune_printable(r)) {
          // Copies the original bytes, so printable non-ASCII text stays readable.
          out.append(s.substr(i, len));
        } else if (r < 0x20 || r == 0x7F) {
          out += "\\x";
          out += kHex[r >> 4];
          out += kHex[r & 15];
        } else if (r < 0x10000) {
          char buf[16];
          std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(r));
          out += buf;
        } else {
          char buf[12];
          std::snprintf(buf, sizeof buf, "\\U%08x", static_cast<unsigned>(r));
          out += buf;
        }
    }
    i += len;
  }
  out += '"';
  return out;
}

std::string vformat(std::string_view fmt, const std::vector<Arg>& args) {
  // With nowhere to store a cause, %w only prints its argument here.
  return format_impl(fmt, args, nullptr);
}

Error verrorf(std::string_view fmt, const std::vector<Arg>& args) {
  // Stays empty when no %w receives an error, and the result then has no cause.
  Error cause;
  std::string msg = format_impl(fmt, args, &cause);
  return Error(std::move(msg), std::move(cause));
}

}  // namespace errs
