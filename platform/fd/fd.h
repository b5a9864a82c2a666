// Owned file descriptors and scope guards: every descriptor we open lives in an Fd, and clean-up
// that must run on every way out of a scope lives in a ScopeGuard, so neither is ever hand-written.
#pragma once

#include <unistd.h>

#include <type_traits>
#include <utility>

namespace fd {

// An owned file descriptor; closed when destroyed or reset. -1 holds nothing.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(o.release()) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  // Gives up ownership without closing.
  [[nodiscard]] int release() { return std::exchange(fd_, -1); }
  // Closes the held descriptor (if any) and holds fd instead. A failed close(2) still frees the
  // number on Linux, so it is never retried.
  void reset(int fd = -1) {
    int old = std::exchange(fd_, fd);
    if (old >= 0) ::close(old);
  }
  // Closes now and reports close(2)'s own result: 0, or -1 with errno set (0 when empty).
  int close() {
    int old = std::exchange(fd_, -1);
    return old >= 0 ? ::close(old) : 0;
  }

 private:
  int fd_ = -1;
};

// Runs a function when the scope ends, unless dismissed first.
template <class F>
class ScopeGuard {
 public:
  explicit ScopeGuard(F fn) : fn_(std::move(fn)) {}
  ScopeGuard(ScopeGuard&& o) noexcept(std::is_nothrow_move_constructible_v<F>)
      : fn_(std::move(o.fn_)), armed_(std::exchange(o.armed_, false)) {}
  ScopeGuard(const ScopeGuard&) = delete;
  ScopeGuard& operator=(const ScopeGuard&) = delete;
  ScopeGuard& operator=(ScopeGuard&&) = delete;
  ~ScopeGuard() {
    if (armed_) fn_();
  }
  // The function will not run.
  void dismiss() { armed_ = false; }

 private:
  F fn_;
  bool armed_ = true;
};

// auto g = fd::Defer([&] { ... });
template <class F>
[[nodiscard]] ScopeGuard<F> Defer(F fn) {
  return ScopeGuard<F>(std::move(fn));
}

}  // namespace fd
