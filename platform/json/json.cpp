/*
 * Turns values into compact JSON text and JSON text back into Boost.JSON values and C++ types. On
 * the way out, Writer checks each value or key against a stack of open frames before it appends to
 * one buffer; its first error sticks, and later calls append nothing. On the way in, lone
 * surrogate escapes are mended first, then Boost's parser drives a handler that builds the value
 * on a stack and rereads floating-point numbers exactly. The decode functions check the kind and
 * range of a parsed value before they assign it, and report trouble as an error result.
 */
#include "platform/json/json.h"

#include <charconv>
#include <cmath>
#include <cstring>

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/value_stack.hpp>

#include "platform/utf8/utf8.h"

namespace json {

namespace {

const char kHex[] = "0123456789abcdef";

using utf8::decode_rune;

inline void append_u4(std::string& out, uint32_t u) {
  char b[6] = {'\\', 'u', kHex[(u >> 12) & 0xF], kHex[(u >> 8) & 0xF], kHex[(u >> 4) & 0xF],
               kHex[u & 0xF]};
  out.append(b, 6);
}

// Bytes that never need escaping in either mode.
constexpr bool plain_ascii_rule(unsigned char c) {
  // DEL is left out because packet mode escapes it. Bytes from 0x80 up are left out because they
  // have to be decoded as UTF-8 first.
  return c >= 0x20 && c < 0x7F && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
}

// Filled at compile time, so the test of a single byte is one table load.
struct PlainTable {
  bool plain[256];
  constexpr PlainTable() : plain() {
    for (int c = 0; c < 256; c++) plain[c] = plain_ascii_rule(static_cast<unsigned char>(c));
  }
};
constexpr PlainTable kPlain;

inline bool plain_ascii(unsigned char c) { return kPlain.plain[c]; }

constexpr uint64_t kOnes = 0x0101010101010101ULL;
constexpr uint64_t kHighs = 0x8080808080808080ULL;
// Nonzero exactly when some byte of v is zero. Only zero or nonzero counts: the borrow out of a
// zero byte can also mark a 0x01 byte just above it, so the result does not tell which byte
// matched.
inline uint64_t has_zero_byte(uint64_t v) { return (v - kOnes) & ~v & kHighs; }
// kOnes * c repeats c in all eight bytes, and the XOR turns each byte equal to c into zero.
inline uint64_t has_byte(uint64_t v, unsigned char c) { return has_zero_byte(v ^ (kOnes * c)); }

// Whether all 32 bytes at p are plain: long texts (Base64 output above all) are passed over in
// blocks, which the compiler turns into vector compares.
inline bool plain_block(const char* p) {
  typedef unsigned char V __attribute__((vector_size(16)));
  V a, b;
  // Copied with memcpy because p may have any alignment. The caller has to make sure that 32 bytes
  // are readable at p.
  std::memcpy(&a, p, 16);
  std::memcpy(&b, p + 16, 16);
  auto bad = [](V v) {
    return (v < 0x20) | (v > 0x7E) | (v == '"') | (v == '\\') | (v == '<') | (v == '>') | (v == '&');
  };
  // Each comparison gives 0xFF in a lane that matches and 0 elsewhere, so the halves can be ORed
  // together and tested as two 64-bit words.
  auto m = bad(a) | bad(b);
  uint64_t w[2];
  std::memcpy(w, &m, 16);
  return (w[0] | w[1]) == 0;
}

// Whether all eight bytes at p are plain: output text is mostly plain ASCII, and testing a word
// at a time lets long runs be copied with one append.
inline bool plain_word(const char* p) {
  uint64_t v;
  std::memcpy(&v, p, sizeof v);
  // A byte below 0x20 borrows in v - 0x20 (and has its high bit clear in v).
  uint64_t low = (v - kOnes * 0x20) & ~v & kHighs;
  // A byte of 0x7F or above sets its high bit in v or in v + 1 (a carry only starts from a byte
  // whose high bit is already set).
  uint64_t high = (v | (v + kOnes)) & kHighs;
  // A borrow or carry can mark a neighbouring byte, but it starts only from a byte that is itself
  // not plain. The yes or no for the whole word is therefore exact, while the position of a mark
  // is not.
  return !(low | high | has_byte(v, '"') | has_byte(v, '\\') | has_byte(v, '<') |
           has_byte(v, '>') | has_byte(v, '&'));
}

// Reuses the escapes of errs::quote by swapping its outer quotes for single ones. The two quote
// characters are handled first because their needs are reversed: between single quotes, ' must be
// escaped and " must not.
std::string quote_char(unsigned char c) {
  if (c == '\'') return "'\\''";
  if (c == '"') return "'\"'";
  std::string q = errs::quote(std::string_view(reinterpret_cast<const char*>(&c), 1));
  std::string out = "'";
  out.append(q, 1, q.size() - 2);
  out += '\'';
  return out;
}

}  // namespace

bool IsPlainText(std::string_view s) {
  size_t i = 0;
  const size_t n = s.size();
  while (i + 32 <= n && plain_block(s.data() + i)) i += 32;
  while (i < n && plain_ascii(static_cast<unsigned char>(s[i]))) i++;
  // The loops stop at the first byte that is not plain or at the end, so reaching n means that the
  // whole text passed. An empty text counts as plain.
  return i == n;
}

void AppendQuoted(std::string& out, std::string_view s, Mode mode) {
  // Room for the text and its two quotes when nothing is escaped; escapes make the string grow
  // further.
  out.reserve(out.size() + s.size() + 2);
  out.push_back('"');
  size_t i = 0;
  const size_t n = s.size();
  while (i < n) {
    // Each round copies one plain run with a single append, then handles the one character that
    // ended it. The 32-byte and 8-byte loops stop before a block that holds such a character, and
    // the byte loop then finds its exact place.
    size_t start = i;
    while (i + 32 <= n && plain_block(s.data() + i)) i += 32;
    while (i + 8 <= n && plain_word(s.data() + i)) i += 8;
    while (i < n && plain_ascii(static_cast<unsigned char>(s[i]))) i++;
    if (i > start) out.append(s.data() + start, i - start);
    if (i >= n) break;
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case 0x7F:
          // DEL is printable for JSON but not for a packet line.
          if (mode == Mode::Packet)
            append_u4(out, c);
          else
            out.push_back(static_cast<char>(c));
          break;
        default: append_u4(out, c); break;  // control characters, < > &
      }
      i++;
      continue;
    }
    size_t len = 0;
    int32_t cp = decode_rune(s, i, &len);
    if (cp < 0) {
      out += "\\ufffd";
    } else if (cp == 0x2028 || cp == 0x2029) {
      // Escaped in both modes: JSON allows these two raw, but older JavaScript treats them as line
      // ends inside a string literal.
      append_u4(out, static_cast<uint32_t>(cp));
    } else if (mode == Mode::Packet) {
      if (cp >= 0x10000) {
        uint32_t v = static_cast<uint32_t>(cp) - 0x10000;
        append_u4(out, 0xD800 + (v >> 10));
        append_u4(out, 0xDC00 + (v & 0x3FF));
      } else {
        append_u4(out, static_cast<uint32_t>(cp));
      }
    } else {
      out.append(s.data() + i, len);
    }
    i += len;
  }
  out.push_back('"');
}

std::string Quote(std::string_view s, Mode mode) {
  std::string out;
  AppendQuoted(out, s, mode);
  return out;
}

bool AppendDouble(std::string& out, double v) {
  if (!std::isfinite(v)) return false;
  // The limits for the fixed form keep it short: at most 21 digits before the point, or a few
  // leading zeros and 17 digits after it. The buffer therefore holds every result, and r.ec needs
  // no check.
  char buf[64];
  double a = std::fabs(v);
  // Zero is kept out of the exponent form, which would otherwise write it as "0e+00".
  bool exp = a != 0 && (a < 1e-6 || a >= 1e21);
  auto r = std::to_chars(buf, buf + sizeof buf, v,
                         exp ? std::chars_format::scientific : std::chars_format::fixed);
  size_t n = static_cast<size_t>(r.ptr - buf);
  // to_chars writes at least two exponent digits. In "1e-07" the 7 moves over the 0 and the length
  // drops from 5 to 4; "1e-10" and "1e-100" do not match and stay as they are. Positive exponents
  // start at 21 here, so they have no leading zero.
  if (exp && n >= 4 && buf[n - 4] == 'e' && buf[n - 3] == '-' && buf[n - 2] == '0') {
    // "1e-07" reads better as "1e-7"
    buf[n - 2] = buf[n - 1];
    n--;
  }
  out.append(buf, n);
  return true;
}

// ---------------- Writer ----------------

void Writer::fail(std::string msg) {
  // Only the first error is kept, since what follows it is usually a consequence of it.
  if (!err_) err_ = errs::New("json: " + std::move(msg));
}

bool Writer::before_value() {
  if (err_) return false;
  // With no frame open this is the top level, which takes exactly one value.
  if (stack_.empty()) {
    if (top_written_) {
      fail("more than one top-level value");
      return false;
    }
    top_written_ = true;
    return true;
  }
  // The comma between members was already written by key(), so a member value only uses up the
  // pending key.
  if (stack_.back() == Frame::Object) {
    if (!key_pending_) {
      fail("object member value without a key");
      return false;
    }
    key_pending_ = false;
    return true;
  }
  // Array elements have no key, so their comma is written here, before every element but the
  // first.
  if (!first_.back()) out_.push_back(',');
  first_.back() = false;
  return true;
}

Writer& Writer::key(std::string_view k) {
  if (err_) return *this;
  // A second key is refused while the first still waits for its value; it would give text such as
  // {"a":"b":1}.
  if (stack_.empty() || stack_.back() != Frame::Object || key_pending_) {
    fail("key outside an object or after another key");
    return *this;
  }
  if (!first_.back()) out_.push_back(',');
  first_.back() = false;
  AppendQuoted(out_, k, mode_);
  out_.push_back(':');
  key_pending_ = true;
  return *this;
}

Writer& Writer::begin_object() {
  // Must run before the push: the comma or pending key belongs to the enclosing frame, not to the
  // new one. stack_ and first_ then grow together, and the end calls shrink them together.
  if (!before_value()) return *this;
  out_.push_back('{');
  stack_.push_back(Frame::Object);
  first_.push_back(true);
  return *this;
}

Writer& Writer::end_object() {
  if (err_) return *this;
  // A pending key is refused as well, since closing now would leave {"a":}.
  if (stack_.empty() || stack_.back() != Frame::Object || key_pending_) {
    fail("end of object without a matching open object");
    return *this;
  }
  out_.push_back('}');
  stack_.pop_back();
  first_.pop_back();
  return *this;
}

Writer& Writer::begin_array() {
  if (!before_value()) return *this;
  out_.push_back('[');
  stack_.push_back(Frame::Array);
  first_.push_back(true);
  return *this;
}

Writer& Writer::end_array() {
  if (err_) return *this;
  // No test for a pending key is needed: key() works only with an object on top, and opening an
  // array uses the key up.
  if (stack_.empty() || stack_.back() != Frame::Array) {
    fail("end of array without a matching open array");
    return *this;
  }
  out_.push_back(']');
  stack_.pop_back();
  first_.pop_back();
  return *this;
}

Writer& Writer::null() {
  if (before_value()) out_ += "null";
  return *this;
}

Writer& Writer::boolean(bool b) {
  if (before_value()) out_ += b ? "true" : "false";
  return *this;
}

Writer& Writer::int64(int64_t v) {
  if (!before_value()) return *this;
  // The longest int64, -9223372036854775808, takes 20 characters, so the conversion cannot run out
  // of room.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
  return *this;
}

Writer& Writer::uint64(uint64_t v) {
  if (!before_value()) return *this;
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
  return *this;
}

Writer& Writer::dbl(double v) {
  if (!before_value()) return *this;
  if (!AppendDouble(out_, v)) {
    // keep the text well formed; the error tells the caller not to use it
    out_ += "null";
    fail(std::string("unsupported value: ") +
         (std::isnan(v) ? "NaN" : (v > 0 ? "+Inf" : "-Inf")));
  }
  return *this;
}

Writer& Writer::string(std::string_view s) {
  if (before_value()) AppendQuoted(out_, s, mode_);
  return *this;
}

Writer& Writer::raw(std::string_view json_text) {
  // The text is not checked. It has to be exactly one complete value; an empty one would leave a
  // key or comma with nothing after it.
  if (before_value()) out_.append(json_text);
  return *this;
}

Writer& Writer::value(const boost::json::value& v) {
  // Containers recurse through array_value and object_value, so the call stack grows with the
  // nesting of v.
  switch (v.kind()) {
    case boost::json::kind::null: return null();
    case boost::json::kind::bool_: return boolean(v.get_bool());
    case boost::json::kind::int64: return int64(v.get_int64());
    case boost::json::kind::uint64: return uint64(v.get_uint64());
    case boost::json::kind::double_: return dbl(v.get_double());
    case boost::json::kind::string: {
      const boost::json::string& s = v.get_string();
      return string(std::string_view(s.data(), s.size()));
    }
    case boost::json::kind::array: return array_value(v.get_array());
    case boost::json::kind::object: return object_value(v.get_object());
  }
  return *this;
}

Writer& Writer::array_value(const boost::json::array& a) {
  // The result is not tested here. If an error is already set, the calls below append nothing and
  // the first error stays.
  begin_array();
  for (const boost::json::value& e : a) value(e);
  return end_array();
}

Writer& Writer::object_value(const boost::json::object& o) {
  begin_object();
  for (const auto& kv : o) {
    key(std::string_view(kv.key().data(), kv.key().size()));
    value(kv.value());
  }
  return end_object();
}

std::string Serialize(const boost::json::value& v, Mode mode) {
  Writer w(mode);
  w.value(v);
  return w.take();
}

// ---------------- reading ----------------

namespace {
// Returns -1 when fewer than four characters are left or one is not a hex digit. That lies below
// the surrogate range, so the range tests of the caller need no separate case for it.
int hex4(std::string_view s, size_t i) {
  if (i + 4 > s.size()) return -1;
  int v = 0;
  for (size_t k = i; k < i + 4; k++) {
    char c = s[k];
    int d = (c >= '0' && c <= '9') ? c - '0'
            : (c >= 'a' && c <= 'f') ? c - 'a' + 10
            : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                     : -1;
    if (d < 0) return -1;
    v = v * 16 + d;
  }
  return v;
}

// The text with every \u escape of a surrogate that is not part of a valid pair turned into
// \ufffd (same length), as other JSON readers decode it; nullopt when there is none.
std::optional<std::string> mend_lone_surrogates(std::string_view text) {
  std::optional<std::string> out;
  for (size_t i = text.find('\\'); i != std::string_view::npos && i + 1 < text.size();
       i = text.find('\\', i)) {
    if (text[i + 1] != 'u') {
      i += 2;  // any other escape, "\\" included
      continue;
    }
    int u = hex4(text, i + 2);
    // A malformed escape (-1) also leaves here unchanged, so the parser still sees it and reports
    // it.
    if (u < 0xD800 || u > 0xDFFF) {
      i += 2;
      continue;
    }
    if (u < 0xDC00 && i + 7 < text.size() && text[i + 6] == '\\' && text[i + 7] == 'u') {
      int lo = hex4(text, i + 8);
      if (lo >= 0xDC00 && lo <= 0xDFFF) {
        i += 12;  // a valid pair
        continue;
      }
    }
    // The copy is made only at the first replacement. Since the length never changes, i fits both
    // texts, and the search can go on in the original.
    if (!out) out.emplace(text);
    out->replace(i + 2, 4, "fffd");
    i += 6;
  }
  return out;
}
}  // namespace

namespace {
// Builds the value as Boost.JSON's own parser does, but reads every floating-point number from
// its text with std::from_chars: Boost's fast conversion can be one unit in the last place off,
// and the value would then drift on every read and write. "-0" is the double -0, as any reader
// that keeps numbers as doubles has it, so its sign survives a round trip.
struct ExactHandler {
  // basic_parser takes these limits from its handler and stops with an error when one is exceeded.
  static constexpr std::size_t max_object_size = boost::json::object::max_size();
  static constexpr std::size_t max_array_size = boost::json::array::max_size();
  static constexpr std::size_t max_key_size = boost::json::string::max_size();
  static constexpr std::size_t max_string_size = boost::json::string::max_size();

  boost::json::value_stack st;
  std::string num;  // the parts of a number split across buffers

  bool on_document_begin(boost::json::error_code&) { return true; }
  bool on_document_end(boost::json::error_code&) { return true; }
  bool on_object_begin(boost::json::error_code&) { return true; }
  bool on_object_end(std::size_t n, boost::json::error_code&) {
    // Replaces the last n keys and values on the stack with one object. The members are already
    // there when the closing brace comes, which is why on_object_begin has nothing to do.
    st.push_object(n);
    return true;
  }
  bool on_array_begin(boost::json::error_code&) { return true; }
  bool on_array_end(std::size_t n, boost::json::error_code&) {
    st.push_array(n);
    return true;
  }
  bool on_key_part(boost::json::string_view s, std::size_t, boost::json::error_code&) {
    // Pieces collect on the stack until push_key or push_string adds the last one and joins them.
    st.push_chars(s);
    return true;
  }
  bool on_key(boost::json::string_view s, std::size_t, boost::json::error_code&) {
    st.push_key(s);
    return true;
  }
  bool on_string_part(boost::json::string_view s, std::size_t, boost::json::error_code&) {
    st.push_chars(s);
    return true;
  }
  bool on_string(boost::json::string_view s, std::size_t, boost::json::error_code&) {
    st.push_string(s);
    return true;
  }
  bool on_number_part(boost::json::string_view s, boost::json::error_code&) {
    num.append(s.data(), s.size());
    return true;
  }
  bool on_int64(std::int64_t i, boost::json::string_view s, boost::json::error_code&) {
    // The integer 0 has lost its sign, so the sign is read from the text. If the number came in
    // parts, its first character is in num and s holds only the rest.
    bool negZero = i == 0 && (num.empty() ? (!s.empty() && s[0] == '-') : num[0] == '-');
    num.clear();
    if (negZero)
      st.push_double(-0.0);
    else
      st.push_int64(i);
    return true;
  }
  bool on_uint64(std::uint64_t u, boost::json::string_view, boost::json::error_code&) {
    num.clear();
    st.push_uint64(u);
    return true;
  }
  bool on_double(double d, boost::json::string_view s, boost::json::error_code&) {
    std::string_view text(s.data(), s.size());
    // s is only the last part of a split number, so the full text is put together before it is
    // converted.
    if (!num.empty()) {
      num.append(s.data(), s.size());
      text = num;
    }
    double exact = 0;
    auto r = std::from_chars(text.data(), text.data() + text.size(), exact);
    // Out of range: keep Boost's reading (an infinity or zero), which decoding then judges.
    if (r.ec == std::errc() && r.ptr == text.data() + text.size()) d = exact;
    // Cleared only after the conversion, because text may be a view of num.
    num.clear();
    st.push_double(d);
    return true;
  }
  bool on_bool(bool b, boost::json::error_code&) {
    st.push_bool(b);
    return true;
  }
  bool on_null(boost::json::error_code&) {
    st.push_null();
    return true;
  }
  // basic_parser requires the comment callbacks, but comments are not enabled in the parse
  // options.
  bool on_comment_part(boost::json::string_view, boost::json::error_code&) { return true; }
  bool on_comment(boost::json::string_view, boost::json::error_code&) { return true; }
};
}  // namespace

namespace {
// Reads the JSON value at the start of text; *used receives the length read. `cut_short` is the
// error for a text that ends inside the value.
errs::Result<boost::json::value> parse_value(std::string_view text, size_t* used, const char* cut_short) {
  // Has to live until parsing ends, because text may become a view of it. The length is the same,
  // so offsets in errors also fit the text the caller passed.
  std::optional<std::string> mended = mend_lone_surrogates(text);
  if (mended) text = *mended;
  boost::json::parse_options opts;
  opts.allow_invalid_utf8 = true;
  opts.max_depth = MaxDepth;
  boost::json::basic_parser<ExactHandler> p(opts);
  // A value_stack must be reset with a storage before anything is pushed; this one is the default
  // memory resource.
  p.handler().st.reset(boost::json::storage_ptr());
  boost::json::error_code ec;
  // false says that no more input follows, so a text that ends inside a value is reported as
  // incomplete. n is how far the parser got, which serves as the length on success and as the
  // offset in errors.
  size_t n = p.write_some(false, text.data(), text.size(), ec);
  if (ec == boost::json::error::incomplete) return errs::New(cut_short);
  if (ec == boost::json::error::too_deep)
    return errs::errorf("exceeded max depth of %d at offset %d", MaxDepth, n);
  if (ec) {
    // An error at the very end of the text has no character to show.
    if (n < text.size())
      return errs::errorf("invalid character %s at offset %d: %s",
                          quote_char(static_cast<unsigned char>(text[n])), n, ec.message());
    return errs::errorf("invalid JSON: %s", ec.message());
  }
  *used = n;
  // Takes the single finished value off the stack, so it may run only after a parse without error.
  return p.handler().st.release();
}

bool json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
}  // namespace

errs::Result<boost::json::value> Parse(std::string_view text) {
  size_t n = 0;
  auto v = parse_value(text, &n, "unexpected end of JSON input");
  if (!v) return v;
  // Only white space may follow the value: "{} x" fails with 'x', though the object itself was
  // read well.
  for (size_t i = n; i < text.size(); i++) {
    if (json_space(text[i])) continue;
    return errs::errorf("invalid character %s after top-level value",
                        quote_char(static_cast<unsigned char>(text[i])));
  }
  return v;
}

errs::Result<boost::json::value> ParseFirst(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && json_space(text[i])) i++;
  if (i == text.size()) return errs::New("EOF");
  size_t n = 0;
  // Offsets in errors count from the first character after the leading white space, not from the
  // start of text.
  return parse_value(text.substr(i), &n, "unexpected EOF");
}

namespace {
// Only A to Z are folded; bytes outside ASCII have to match exactly.
inline bool ascii_equal_fold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (x == y) continue;
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y + 32);
    if (x != y) return false;
  }
  return true;
}
}  // namespace

const boost::json::value* Find(const boost::json::object& o, std::string_view key) {
  boost::json::string_view k(key.data(), key.size());
  // An exact match wins wherever it stands, and the scan over all members is needed only when
  // there is none. The pointer refers into o, so it is good only while o lives and is not changed.
  if (const boost::json::value* v = o.if_contains(k)) return v;
  // The loop does not stop at a match, so a later one replaces it: looking up "id" among "ID" and
  // "Id" gives the value of "Id".
  const boost::json::value* found = nullptr;
  for (const auto& kv : o)
    if (ascii_equal_fold(std::string_view(kv.key().data(), kv.key().size()), key))
      found = &kv.value();
  return found;
}

std::string_view KindName(const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::null: return "null";
    case boost::json::kind::bool_: return "bool";
    case boost::json::kind::int64:
    case boost::json::kind::uint64:
    case boost::json::kind::double_: return "number";
    case boost::json::kind::string: return "string";
    case boost::json::kind::array: return "array";
    case boost::json::kind::object: return "object";
  }
  return "value";
}

std::string ToValidUTF8(std::string_view s) {
  // Nearly always there is nothing to replace (packet lines are ASCII throughout).
  size_t i = utf8::valid_prefix(s);
  if (i == s.size()) return std::string(s);
  // The valid beginning is copied in one piece, and only the rest is decoded character by
  // character.
  std::string out(s.substr(0, i));
  while (i < s.size()) {
    size_t len;
    if (decode_rune(s, i, &len) < 0)
      out += "\xEF\xBF\xBD";
    else
      out.append(s.data() + i, len);
    i += len;
  }
  return out;
}

namespace detail {

namespace {
std::string target(std::string_view where, std::string_view type) {
  if (where.empty()) return errs::sprintf("value of type %s", type);
  return errs::sprintf("field %s of type %s", errs::quote(where), type);
}

// v must be a number, since anything that is not an integer kind is read as a double. A literal
// such as 1e999 was parsed as an infinity, which AppendDouble refuses, so the message has no
// digits for it.
std::string number_text(const boost::json::value& v) {
  if (v.is_int64()) return std::to_string(v.get_int64());
  if (v.is_uint64()) return std::to_string(v.get_uint64());
  std::string s;
  if (!AppendDouble(s, v.get_double())) s = "out of range";  // beyond what a double holds
  return s;
}

errs::Error number_error(const boost::json::value& v, std::string_view where, std::string_view type) {
  return errs::errorf("json: cannot unmarshal number %s into %s", number_text(v), target(where, type));
}
}  // namespace

errs::Error kind_error(const boost::json::value& v, std::string_view where, std::string_view type) {
  return errs::errorf("json: cannot unmarshal %s into %s", KindName(v), target(where, type));
}

// Decode deals with null before it calls this. Called directly, null is a wrong kind like any
// other, and out stays unchanged on every error.
errs::Error decode_string(const boost::json::value& v, std::string& out, std::string_view where) {
  if (!v.is_string()) return kind_error(v, where, "string");
  const boost::json::string& s = v.get_string();
  out = ToValidUTF8(std::string_view(s.data(), s.size()));
  return {};
}

errs::Error decode_bool(const boost::json::value& v, bool& out, std::string_view where) {
  if (!v.is_bool()) return kind_error(v, where, "bool");
  out = v.get_bool();
  return {};
}

// Integers are accepted too, but those beyond 2^53 may be rounded, as not each of them has an
// exact double.
errs::Error decode_double(const boost::json::value& v, double& out, std::string_view where) {
  if (v.is_double()) {
    if (!std::isfinite(v.get_double())) return number_error(v, where, "float64");
    out = v.get_double();
  } else if (v.is_int64())
    out = static_cast<double>(v.get_int64());
  else if (v.is_uint64())
    out = static_cast<double>(v.get_uint64());
  else
    return kind_error(v, where, "float64");
  return {};
}

errs::Error decode_signed(const boost::json::value& v, int64_t& out, int64_t lo, int64_t hi,
                          std::string_view where, std::string_view type) {
  if (v.is_int64()) {
    int64_t x = v.get_int64();
    if (x < lo || x > hi) return number_error(v, where, type);
    out = x;
    return {};
  }
  if (v.is_uint64()) {
    uint64_t x = v.get_uint64();
    // hi must not be negative, or the cast would turn it into a huge limit.
    if (x > static_cast<uint64_t>(hi)) return number_error(v, where, type);
    out = static_cast<int64_t>(x);
    return {};
  }
  if (v.is_double()) {
    // NaN fails the first comparison because it is unequal to itself; the infinities pass that one
    // and fail a range test.
    double d = v.get_double();
    // lo is exact as a double for every width; any integral double below 2^63 fits int64
    if (d != std::trunc(d) || d < static_cast<double>(lo) || d >= 9223372036854775808.0)
      return number_error(v, where, type);
    // The range tests have to come before this cast, since converting a double outside int64 is
    // undefined.
    int64_t x = static_cast<int64_t>(d);
    // hi is compared as an integer because the largest int64 has no exact double. For an int8
    // target, 300.0 passes the tests above and is refused here, as 300 > 127.
    if (x < lo || x > hi) return number_error(v, where, type);
    out = x;
    return {};
  }
  return kind_error(v, where, type);
}

errs::Error decode_unsigned(const boost::json::value& v, uint64_t& out, uint64_t hi,
                            std::string_view where, std::string_view type) {
  if (v.is_int64()) {
    int64_t x = v.get_int64();
    // The sign is tested first: cast to unsigned, -1 would become 18446744073709551615 and pass as
    // a uint64.
    if (x < 0 || static_cast<uint64_t>(x) > hi) return number_error(v, where, type);
    out = static_cast<uint64_t>(x);
    return {};
  }
  if (v.is_uint64()) {
    uint64_t x = v.get_uint64();
    if (x > hi) return number_error(v, where, type);
    out = x;
    return {};
  }
  if (v.is_double()) {
    double d = v.get_double();
    // The upper limit is 2^64, the first double too large for uint64. -0.0 is not less than 0, so
    // a "-0" in the text decodes to 0, and 1e3 decodes to 1000.
    if (d != std::trunc(d) || d < 0 || d >= 18446744073709551616.0)
      return number_error(v, where, type);
    uint64_t x = static_cast<uint64_t>(d);
    if (x > hi) return number_error(v, where, type);
    out = x;
    return {};
  }
  return kind_error(v, where, type);
}

}  // namespace detail

namespace {
template <class T>
errs::Result<std::optional<T>> get_opt(const boost::json::object& o, std::string_view key) {
  const boost::json::value* v = Find(o, key);
  // A missing member and a null one look the same to the caller; only a value that is present and
  // does not fit is an error.
  if (!v || v->is_null()) return std::optional<T>();
  T out{};
  if (auto e = Decode(*v, out, key)) return e;
  return std::optional<T>(std::move(out));
}
}  // namespace

errs::Result<std::optional<std::string>> GetString(const boost::json::object& o, std::string_view key) {
  return get_opt<std::string>(o, key);
}
errs::Result<std::optional<int64_t>> GetInt(const boost::json::object& o, std::string_view key) {
  return get_opt<int64_t>(o, key);
}
errs::Result<std::optional<uint64_t>> GetUint(const boost::json::object& o, std::string_view key) {
  return get_opt<uint64_t>(o, key);
}
errs::Result<std::optional<bool>> GetBool(const boost::json::object& o, std::string_view key) {
  return get_opt<bool>(o, key);
}
errs::Result<std::optional<double>> GetDouble(const boost::json::object& o, std::string_view key) {
  return get_opt<double>(o, key);
}

errs::Result<const boost::json::object*> GetObject(const boost::json::object& o, std::string_view key) {
  const boost::json::value* v = Find(o, key);
  // This is a success that holds a null pointer, so the caller has to test the pointer as well as
  // the result.
  if (!v || v->is_null()) return static_cast<const boost::json::object*>(nullptr);
  if (!v->is_object()) return detail::kind_error(*v, key, "object");
  // Points into o rather than to a copy, so o has to outlive its use.
  return &v->get_object();
}

errs::Result<const boost::json::array*> GetArray(const boost::json::object& o, std::string_view key) {
  const boost::json::value* v = Find(o, key);
  if (!v || v->is_null()) return static_cast<const boost::json::array*>(nullptr);
  if (!v->is_array()) return detail::kind_error(*v, key, "array");
  return &v->get_array();
}

errs::Result<const boost::json::object*> AsObject(const boost::json::value& v,
                                                  std::string_view type_name) {
  // Null is an error here, unlike in GetObject. The empty name makes the message speak of the
  // whole value instead of a field.
  if (!v.is_object()) return detail::kind_error(v, {}, type_name);
  return &v.get_object();
}

}  // namespace json
