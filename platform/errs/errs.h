// Error values that travel beside results, and Go-style %-verb formatting of message texts.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace errs {

// An Error is either empty (success) or a message with an optional wrapped cause. Copies share
// identity, so a sentinel defined once can be recognised with is() through any wrapping.
class [[nodiscard]] Error {
 public:
  Error() = default;
  explicit Error(std::string msg);
  Error(std::string msg, Error cause);

  explicit operator bool() const { return node_ != nullptr; }
  bool ok() const { return node_ == nullptr; }
  // The full text; "" for success.
  const std::string& message() const;
  // The wrapped cause (empty when none).
  Error unwrap() const;
  // Same error object (not merely the same text).
  bool same(const Error& o) const { return node_ == o.node_; }

 private:
  struct Node {
    std::string msg;
    std::shared_ptr<const Node> cause;
  };
  explicit Error(std::shared_ptr<const Node> n) : node_(std::move(n)) {}
  std::shared_ptr<const Node> node_;
};

// A new error with the given text.
inline Error New(std::string msg) { return Error(std::move(msg)); }
// True when err, or any error it wraps, is target itself.
bool is(const Error& err, const Error& target);

// Failures of system calls on files. ErrNotExist and ErrExist are the causes of PathError for
// ENOENT and EEXIST, so callers tell those apart with is() through any wrapping.
extern const Error ErrNotExist;  // "file does not exist"
extern const Error ErrExist;     // "file already exists"
// The system's text for an errno value ("No such file or directory"); safe on any thread.
std::string SysText(int errnum);
// "<what>: <system text of errnum>", with the causes above for ENOENT and EEXIST.
Error SysError(std::string_view what, int errnum);
// "<op> <path>: <system text of errnum>".
Error PathError(std::string_view op, std::string_view path, int errnum);

// Thrown by Result::value() on an error: a programming fault, never a control path.
class BadResultAccess : public std::runtime_error {
 public:
  explicit BadResultAccess(const std::string& m) : std::runtime_error(m) {}
};

// A value or an error.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T v) : val_(std::move(v)) {}  // NOLINT: implicit by design
  Result(Error e) : err_(std::move(e)) {  // NOLINT
    if (!err_) err_ = Error("errs: Result built from an empty error");
  }
  template <class U, class = std::enable_if_t<std::is_constructible_v<T, U&&> &&
                                              !std::is_same_v<std::decay_t<U>, Error> &&
                                              !std::is_same_v<std::decay_t<U>, Result>>>
  Result(U&& v) : val_(T(std::forward<U>(v))) {}  // NOLINT

  bool ok() const { return !err_; }
  explicit operator bool() const { return ok(); }
  const Error& error() const { return err_; }
  T& value() & {
    check();
    return *val_;
  }
  const T& value() const& {
    check();
    return *val_;
  }
  T&& value() && {
    check();
    return std::move(*val_);
  }
  T value_or(T dflt) const { return ok() ? *val_ : std::move(dflt); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

 private:
  void check() const {
    if (err_) throw BadResultAccess("value of failed result: " + err_.message());
  }
  std::optional<T> val_;
  Error err_;
};

// ---- formatting ----

// One formatting argument. Texts, integers, floats, booleans, errors and anything with a
// `std::string String() const` member are accepted.
class Arg {
 public:
  enum Kind { Str, Int, Uint, Float, Bool, Err, Nil };
  Arg(const std::string& s) : kind_(Str), s_(s) {}
  Arg(std::string_view s) : kind_(Str), s_(s) {}
  Arg(const char* s) : kind_(s ? Str : Nil), s_(s ? s : "") {}
  Arg(char* s) : Arg(static_cast<const char*>(s)) {}
  Arg(bool b) : kind_(Bool), i_(b) {}
  Arg(char c) : kind_(Int), i_(static_cast<unsigned char>(c)) {}
  Arg(std::nullptr_t) : kind_(Nil) {}
  Arg(const Error& e) : kind_(Err), s_(e ? e.message() : ""), err_(e) {}
  template <class I, std::enable_if_t<std::is_integral_v<I> && std::is_signed_v<I> &&
                                          !std::is_same_v<I, char> && !std::is_same_v<I, bool>,
                                      int> = 0>
  Arg(I v) : kind_(Int), i_(v) {}
  template <class I, std::enable_if_t<std::is_integral_v<I> && std::is_unsigned_v<I> &&
                                          !std::is_same_v<I, bool>,
                                      int> = 0>
  Arg(I v) : kind_(Uint), u_(v) {}
  template <class F, std::enable_if_t<std::is_floating_point_v<F>, int> = 0>
  Arg(F v) : kind_(Float), f_(static_cast<double>(v)) {}
  template <class T, class = decltype(std::declval<const T&>().String())>
  Arg(const T& v) : kind_(Str), s_(v.String()) {}

  Kind kind() const { return kind_; }
  const std::string& str() const { return s_; }
  int64_t i() const { return i_; }
  uint64_t u() const { return u_; }
  double f() const { return f_; }
  const Error& err() const { return err_; }

 private:
  Kind kind_;
  std::string s_;
  int64_t i_ = 0;
  uint64_t u_ = 0;
  double f_ = 0;
  Error err_;
};

// Formats like Go's fmt.Sprintf for the verbs %s %v %d %q %w %x %X %t %c %f %g %e %o %b %%
// with flags "-+ 0#", widths and precisions. Widths count characters, not bytes.
std::string vformat(std::string_view fmt, const std::vector<Arg>& args);

template <class... A>
std::string sprintf(std::string_view fmt, const A&... args) {
  return vformat(fmt, std::vector<Arg>{Arg(args)...});
}

// An error whose text is the formatted message; the first Error given for a %w becomes its cause.
Error verrorf(std::string_view fmt, const std::vector<Arg>& args);

template <class... A>
Error errorf(std::string_view fmt, const A&... args) {
  return verrorf(fmt, std::vector<Arg>{Arg(args)...});
}

// Go's %q of a text: double quotes, backslash escapes, \xNN for bytes that are not UTF-8.
std::string quote(std::string_view s);

}  // namespace errs
