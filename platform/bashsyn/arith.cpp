// Arithmetic evaluation with bash's operators and precedence over 64-bit integers. Division by
// zero and overflow are errors; the right side of && || and the untaken branch of ?: are parsed
// without being evaluated, as bash does.
#include <climits>
#include <optional>

#include "platform/bashsyn/expand_impl.h"
#include "platform/bashsyn/lexer.h"
#include "platform/bashsyn/parse.h"

namespace bashsyn::detail {

// Limits how many variable values and subscripts may be evaluated inside one another, so that a
// variable whose value is its own name ends in an error and not in endless recursion.
constexpr int kMaxArithRecursion = 64;

// A recursive descent parser that computes while it reads and builds no tree. Each precedence
// level calls the next tighter one for its operands and leaves pos_ after the text it used. An
// operand that must not take effect still has to be read to find where it ends, so it is parsed
// with noeval_ above zero.
class Arith {
 public:
  Arith(Expander& ex, std::string_view src) : ex_(ex), s_(src) {}

  // Blank text counts as 0. Text left over after a complete expression is an error, as in "1 2".
  int64_t run() {
    skip();
    if (pos_ >= s_.size()) return 0;
    int64_t v = comma();
    skip();
    if (pos_ < s_.size()) fail("syntax error in expression");
    return v;
  }

 private:
  struct Ref {
    std::string name;
    bool hasIndex = false;
    std::string index;
    // The subscript once evaluated: a[i++] += 1 reads and stores the same element.
    std::optional<std::string> key;
  };

  [[noreturn]] void fail(const std::string& msg) const {
    std::string rest(s_.substr(pos_ < s_.size() ? pos_ : s_.size()));
    Fail(errs::sprintf("%s: %s (error token is \"%s\")", std::string(s_), msg, rest));
  }

  void skip() {
    while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n')) pos_++;
  }
  // The operator op at pos, not followed by any character of notNext.
  bool peek(std::string_view op, const char* notNext = "") {
    skip();
    if (s_.substr(pos_, op.size()) != op) return false;
    char n = pos_ + op.size() < s_.size() ? s_[pos_ + op.size()] : '\0';
    // Each character of notNext is refused on its own, so "|=" keeps a single | from matching the
    // start of either || or |=.
    for (const char* c = notNext; *c; c++) {
      if (n == *c) return false;
    }
    return true;
  }
  bool take(std::string_view op, const char* notNext = "") {
    if (!peek(op, notNext)) return false;
    pos_ += op.size();
    return true;
  }

  int64_t checked(bool overflow, int64_t v) {
    // In a skipped operand the wrapped result is harmless because it is thrown away, so 0 &&
    // 9223372036854775807 + 1 gives 0 without an error.
    if (overflow && !noeval_) fail("arithmetic overflow");
    return v;
  }
  int64_t add(int64_t a, int64_t b) {
    int64_t r = 0;
    bool o = __builtin_add_overflow(a, b, &r);
    return checked(o, r);
  }
  int64_t sub(int64_t a, int64_t b) {
    int64_t r = 0;
    bool o = __builtin_sub_overflow(a, b, &r);
    return checked(o, r);
  }
  int64_t mul(int64_t a, int64_t b) {
    int64_t r = 0;
    bool o = __builtin_mul_overflow(a, b, &r);
    return checked(o, r);
  }

  int64_t apply(const std::string& op, int64_t a, int64_t b) {
    if (op == "+") return add(a, b);
    if (op == "-") return sub(a, b);
    if (op == "*") return mul(a, b);
    if (op == "/" || op == "%") {
      if (noeval_) return 0;
      if (b == 0) fail("division by 0");
      // The quotient would be 2^63, one more than int64_t holds, and the C++ division is undefined
      // for this pair, so neither / nor % may reach it. The remainder is plainly 0.
      if (a == INT64_MIN && b == -1) return op == "%" ? 0 : checked(true, 0);
      return op == "/" ? a / b : a % b;
    }
    if (op == "<<" || op == ">>") {
      if (noeval_) return 0;
      if (b < 0 || b > 63) fail("shift count out of range");
      if (op == ">>") return a >> b;
      // Bits shifted out at the top are dropped without an overflow error: 1 << 63 gives
      // INT64_MIN.
      return static_cast<int64_t>(static_cast<uint64_t>(a) << b);
    }
    if (op == "**") {
      if (noeval_) return 0;
      if (b < 0) fail("exponent less than 0");
      int64_t r = 1;
      for (int64_t i = 0; i < b; i++) {
        r = mul(r, a);
        // Bases 0, 1 and -1 never overflow, so a huge exponent would keep the loop running. Their
        // result is known after one multiplication, for -1 from the parity of b. Any other base
        // overflows within 64 rounds, which ends the loop through mul.
        if (r == 0 || r == 1 || (r == -1 && a == -1)) {
          if (a == -1) return (b % 2) ? -1 : 1;
          return r;
        }
      }
      return r;
    }
    if (op == "&") return a & b;
    if (op == "|") return a | b;
    if (op == "^") return a ^ b;
    fail("unknown operator " + op);
  }

  int64_t comma() {
    int64_t v = assign();
    while (take(",")) v = assign();
    return v;
  }

  bool readRef(Ref& r) {
    skip();
    if (pos_ >= s_.size() || !IsNameStart(s_[pos_])) return false;
    size_t i = pos_;
    while (i < s_.size() && IsNameChar(s_[i])) i++;
    r.name = std::string(s_.substr(pos_, i - pos_));
    pos_ = i;
    if (pos_ < s_.size() && s_[pos_] == '[') {
      // Brackets are counted so that a[b[1]] yields the index text "b[1]". The text is only cut
      // out here and evaluated later by key, which lets assign read a reference and then back out
      // without side effects.
      int depth = 0;
      size_t j = pos_;
      for (; j < s_.size(); j++) {
        if (s_[j] == '[') depth++;
        if (s_[j] == ']' && --depth == 0) break;
      }
      if (j >= s_.size()) fail("missing `]'");
      r.hasIndex = true;
      r.index = std::string(s_.substr(pos_ + 1, j - pos_ - 1));
      pos_ = j + 1;
    }
    return true;
  }

  // An associative array takes the subscript text as it stands, while other kinds evaluate it as
  // arithmetic. A name without a subscript means element 0.
  const std::string& key(Ref& r, const Variable& v) {
    if (r.key) return *r.key;
    if (!r.hasIndex) {
      r.key = "0";
    } else if (v.kind == Variable::Kind::Assoc) {
      r.key = r.index;
    } else {
      r.key = std::to_string(sub_eval(r.index));
    }
    return *r.key;
  }

  int64_t sub_eval(std::string_view text) {
    if (ex_.arithDepth_ >= kMaxArithRecursion) fail("expression recursion level exceeded");
    ex_.arithDepth_++;
    Arith a(ex_, text);
    // Without this, a skipped operand could still act through a variable: in 0 && x, with x
    // holding "y=1", y would be set.
    a.noeval_ = noeval_;
    // A variable's value is an expression of its own; its nesting adds to the one it is read
    // from, so chains of variables cannot multiply the depth the stack must hold.
    a.depth_ = depth_;
    int64_t v = 0;
    // The counter lives in the expander, not in this object, so it must be put back on failure
    // too. Otherwise each failed expression would lower the limit for later ones.
    try {
      v = a.run();
    } catch (...) {
      ex_.arithDepth_--;
      throw;
    }
    ex_.arithDepth_--;
    return v;
  }

  // The stored text is itself evaluated: with x holding "y+1" and y holding 2, x reads as 3.
  // Missing or empty text reads as 0.
  int64_t value(Ref& r) {
    Variable v = ex_.lookup(r.name);
    const std::string* text = Element(v, key(r, v));
    if (!v.IsSet() && ex_.cfg_.noUnset && !noeval_) Fail(r.name + ": unbound variable");
    return !text || text->empty() ? 0 : sub_eval(*text);
  }

  void store(Ref& r, int64_t val) {
    if (noeval_) return;
    // The variable is looked up afresh because the right side may have changed it. In a[0] = a[1]
    // = 5 the inner store comes first, and writing back an older copy of the whole array would
    // lose a[1].
    Variable v = ex_.lookup(r.name);
    if (v.readonly) Fail(r.name + ": readonly variable");
    std::string k = key(r, v);
    std::string s = std::to_string(val);
    switch (v.kind) {
      case Variable::Kind::Assoc:
        v.assoc[k] = s;
        break;
      case Variable::Kind::Indexed:
        v.indexed[ArrayIndex(v, std::stoll(k))] = s;
        break;
      default:
        if (k == "0") {
          bool exported = v.exported;
          v = Variable::String(s, exported);
        } else {
          // A subscript other than 0 turns a scalar into an indexed array and keeps the old value
          // as element 0: x holding 5, then x[2] = 7, leaves 5 at 0 and 7 at 2.
          Variable a;
          a.kind = Variable::Kind::Indexed;
          a.exported = v.exported;
          if (v.IsSet()) a.indexed[0] = v.str;
          a.indexed[std::stoll(k)] = s;
          v = std::move(a);
        }
    }
    ex_.assign(r.name, std::move(v));
  }

  int64_t assign() {
    size_t save = pos_;
    Ref r;
    if (readRef(r)) {
      static const char* const ops[] = {"*=", "/=", "%=", "+=", "-=", "<<=", ">>=", "&=", "^=", "|="};
      if (take("=", "=")) {
        Deeper deeper(*this);
        int64_t v = assign();
        store(r, v);
        return v;
      }
      for (const char* op : ops) {
        if (take(op)) {
          Deeper deeper(*this);
          // The old value is read before the right side runs: with x at 1, x += x = 3 computes 1 +
          // 3 and stores 4.
          int64_t cur = value(r);
          int64_t rhs = assign();
          int64_t v = apply(std::string(op, std::char_traits<char>::length(op) - 1), cur, rhs);
          store(r, v);
          return v;
        }
      }
    }
    // No assignment operator followed, so the name is read again as an ordinary operand.
    pos_ = save;
    return ternary();
  }

  int64_t ternary() {
    int64_t c = lor();
    if (!take("?")) return c;
    Deeper deeper(*this);
    int64_t a = 0, b = 0;
    // noeval_ is a count, not a flag, so that leaving an inner skipped branch does not switch
    // evaluation back on inside an outer one.
    if (!c) noeval_++;
    a = comma();
    if (!c) noeval_--;
    if (!take(":")) fail("`:' expected for conditional expression");
    if (c) noeval_++;
    b = ternary();
    if (c) noeval_--;
    return c ? a : b;
  }

  int64_t lor() {
    int64_t v = land();
    while (take("||")) {
      // The right side is skipped once v is nonzero. The result becomes 0 or 1 only when an
      // operator is present: 5 stays 5, but 5 || 0 is 1.
      if (v) noeval_++;
      int64_t r = land();
      if (v) noeval_--;
      v = v || r;
    }
    return v;
  }

  int64_t land() {
    int64_t v = bor();
    while (take("&&")) {
      if (!v) noeval_++;
      int64_t r = bor();
      if (!v) noeval_--;
      v = v && r;
    }
    return v;
  }

  int64_t bor() {
    int64_t v = bxor();
    while (take("|", "|=")) v |= bxor();
    return v;
  }
  int64_t bxor() {
    int64_t v = band();
    while (take("^", "=")) v ^= band();
    return v;
  }
  int64_t band() {
    int64_t v = equality();
    while (take("&", "&=")) v &= equality();
    return v;
  }
  int64_t equality() {
    int64_t v = relational();
    for (;;) {
      if (take("==")) {
        v = v == relational();
      } else if (take("!=")) {
        v = v != relational();
      } else {
        return v;
      }
    }
  }
  int64_t relational() {
    int64_t v = shift();
    for (;;) {
      // The two-character forms go first, since a plain < would match the start of <= and leave
      // the = behind.
      if (take("<=")) {
        v = v <= shift();
      } else if (take(">=")) {
        v = v >= shift();
      } else if (take("<", "<")) {
        v = v < shift();
      } else if (take(">", ">")) {
        v = v > shift();
      } else {
        return v;
      }
    }
  }
  int64_t shift() {
    int64_t v = additive();
    for (;;) {
      if (take("<<", "=")) {
        v = apply("<<", v, additive());
      } else if (take(">>", "=")) {
        v = apply(">>", v, additive());
      } else {
        return v;
      }
    }
  }
  int64_t additive() {
    int64_t v = multiplicative();
    for (;;) {
      if (take("+", "+=")) {
        v = add(v, multiplicative());
      } else if (take("-", "-=")) {
        v = sub(v, multiplicative());
      } else {
        return v;
      }
    }
  }
  int64_t multiplicative() {
    int64_t v = power();
    for (;;) {
      if (take("*", "*=")) {
        v = mul(v, power());
      } else if (take("/", "=")) {
        v = apply("/", v, power());
      } else if (take("%", "=")) {
        v = apply("%", v, power());
      } else {
        return v;
      }
    }
  }
  // The base is a unary expression and the exponent recurses, so -2 ** 2 is 4 and 2 ** 3 ** 2 is 2
  // ** 9, or 512.
  int64_t power() {
    int64_t v = unary();
    if (take("**")) {
      Deeper deeper(*this);
      return apply("**", v, power());
    }
    return v;
  }

  // One level of recursion: parentheses and unary operators, and each link of a right-leaning
  // chain (a = b = ..., a ? b : c ? ..., a ** b ** ...), which recurses once per link.
  class Deeper {
   public:
    explicit Deeper(Arith& a) : a_(a) {
      if (++a_.depth_ > kMaxNesting) a_.fail("expression nested too deeply");
    }
    ~Deeper() { a_.depth_--; }
    Deeper(const Deeper&) = delete;
    Deeper& operator=(const Deeper&) = delete;

   private:
    Arith& a_;
  };

  int64_t unary() {
    Deeper deeper(*this);
    if (take("!", "=")) return !unary();
    if (take("~")) return ~unary();
    // This must come before the single signs, or --x would be read as two negations and store
    // nothing.
    if (peek("++") || peek("--")) {
      bool inc = s_[pos_] == '+';
      pos_ += 2;
      Ref r;
      if (!readRef(r)) fail("identifier expected after pre-increment or pre-decrement");
      int64_t v = inc ? add(value(r), 1) : sub(value(r), 1);
      store(r, v);
      return v;
    }
    // Going through sub reports the one negation that does not fit, that of INT64_MIN.
    if (take("-")) return sub(0, unary());
    if (take("+")) return unary();
    return postfix();
  }

  int64_t postfix() {
    skip();
    if (pos_ >= s_.size()) fail("operand expected");
    char c = s_[pos_];
    if (c == '(') {
      pos_++;
      int64_t v = comma();
      if (!take(")")) fail("missing `)'");
      return v;
    }
    if (IsDigit(c)) return number();
    Ref r;
    if (!readRef(r)) fail("operand expected");
    // The value from before the step is returned: with i at 5, i++ stores 6 and yields 5.
    int64_t v = value(r);
    if (peek("++") || peek("--")) {
      bool inc = s_[pos_] == '+';
      pos_ += 2;
      store(r, inc ? add(v, 1) : sub(v, 1));
    }
    return v;
  }

  int64_t number() {
    // Letters are gathered along with the digits, so 12ab is one token and fails as a number, and
    // does not read as 12 followed by a name.
    size_t start = pos_;
    while (pos_ < s_.size() && (IsNameChar(s_[pos_]) || s_[pos_] == '#' || s_[pos_] == '@')) pos_++;
    std::string_view t = s_.substr(start, pos_ - start);
    int base = 10;
    size_t hash = t.find('#');
    if (hash != std::string_view::npos) {
      base = 0;
      for (char c : t.substr(0, hash)) {
        // Testing base before each further digit keeps a long prefix from overflowing the int.
        if (c < '0' || c > '9' || base > 64) fail("invalid arithmetic base");
        base = base * 10 + (c - '0');
      }
      if (base < 2 || base > 64) fail("invalid arithmetic base");
      t = t.substr(hash + 1);
    } else if (t.size() > 1 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X')) {
      base = 16;
      t = t.substr(2);
      if (t.empty()) return 0;  // a bare 0x reads as 0, as bash reads it
    } else if (t.size() > 1 && t[0] == '0') {
      base = 8;
      t = t.substr(1);
    }
    if (t.empty()) fail("invalid number");
    int64_t v = 0;
    // Up to base 36 both letter cases mean the same, so 16#fF is 255. Above that, capitals follow
    // the small letters: 64#a is 10 and 64#A is 36. A leading zero makes 010 equal 8 and 08 an
    // error.
    for (char c : t) {
      int d;
      if (c >= '0' && c <= '9') d = c - '0';
      else if (c >= 'a' && c <= 'z') d = c - 'a' + 10;
      else if (c >= 'A' && c <= 'Z') d = base <= 36 ? c - 'A' + 10 : c - 'A' + 36;
      else if (c == '@') d = 62;
      else if (c == '_') d = 63;
      else fail("invalid number");
      if (d >= base) fail("value too great for base");
      if (__builtin_mul_overflow(v, base, &v) || __builtin_add_overflow(v, d, &v)) fail("arithmetic overflow");
    }
    return v;
  }

  Expander& ex_;
  std::string_view s_;
  size_t pos_ = 0;
  int noeval_ = 0;
  int depth_ = 0;
};

// Each call starts with its own position, skip count and nesting depth, while arithDepth_ carries
// over from any evaluation already under way on this expander.
int64_t Expander::arith(std::string_view expr) {
  Arith a(*this, expr);
  return a.run();
}

}  // namespace bashsyn::detail
