// Context (cancellation, deadline, typed values, parent chain), the wait helpers every blocking
// call uses, and named background tasks whose escaping exceptions are logged.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "platform/errs/errs.h"

namespace ctx {

using Clock = std::chrono::steady_clock;

// The errors a context ends with.
extern const errs::Error Canceled;          // "context canceled"
extern const errs::Error DeadlineExceeded;  // "context deadline exceeded"

// A typed key for context values; keys compare by address, so define each once.
template <class T>
struct Key {
  const char* name;
};

namespace detail {
struct CancelState;
struct Node;
}  // namespace detail
class Context;
struct ContextAccess {
  static std::shared_ptr<detail::CancelState> state(const Context& c);
};

// Deregisters a callback or waiter when destroyed (it does not wait for one running now).
class Registration {
 public:
  Registration() = default;
  Registration(std::weak_ptr<detail::CancelState> cs, uint64_t id) : cs_(std::move(cs)), id_(id) {}
  Registration(Registration&& o) noexcept : cs_(std::move(o.cs_)), id_(o.id_) { o.id_ = 0; }
  Registration& operator=(Registration&& o) noexcept;
  Registration(const Registration&) = delete;
  Registration& operator=(const Registration&) = delete;
  ~Registration() { stop(); }
  void stop();

 private:
  std::weak_ptr<detail::CancelState> cs_;
  uint64_t id_ = 0;
};

class Context {
 public:
  // The background context: never ends, has no values.
  Context();
  static Context Background() { return Context(); }

  // Empty while the context runs; Canceled or DeadlineExceeded once it has ended.
  errs::Error err() const;
  bool done() const;
  std::optional<Clock::time_point> deadline() const;

  // The value stored under key by this context or the nearest ancestor that has one.
  template <class T>
  const T* value(const Key<T>& key) const {
    return static_cast<const T*>(find_value(&key));
  }

  // Runs fn once when the context ends, on the ending thread with no lock held; at once (here)
  // when it has ended already.
  Registration on_done(std::function<void()> fn) const;

  // Waits on cv (lk held) until pred() holds or the context ends; empty error when pred holds.
  // Anything that can make pred true must notify cv with the mutex held, as usual.
  template <class Pred>
  errs::Error wait(std::unique_lock<std::mutex>& lk, std::condition_variable& cv, Pred pred) const {
    if (pred()) return {};
    Registration reg = add_waiter(lk.mutex(), &cv);
    while (!pred()) {
      if (done()) return err();
      cv.wait(lk);
    }
    return {};
  }

  // As wait, but also gives up (returning false, empty error) when d passes first.
  template <class Pred>
  errs::Error wait_for(std::unique_lock<std::mutex>& lk, std::condition_variable& cv,
                       Clock::duration d, Pred pred, bool* timed_out) const {
    *timed_out = false;
    if (pred()) return {};
    auto until = Clock::now() + d;
    Registration reg = add_waiter(lk.mutex(), &cv);
    while (!pred()) {
      if (done()) return err();
      if (cv.wait_until(lk, until) == std::cv_status::timeout && !pred()) {
        if (done()) return err();
        *timed_out = true;
        return {};
      }
    }
    return {};
  }

  // Sleeps for d; returns the context's error when it ends first.
  errs::Error sleep(Clock::duration d) const;
  // Blocks until the context ends.
  void wait_done() const;

  // Internal: registers cv to be notified (under its mutex) when the context ends.
  Registration add_waiter(std::mutex* m, std::condition_variable* cv) const;

 private:
  friend struct ContextAccess;
  friend std::pair<Context, std::function<void()>> WithDeadline(const Context&, Clock::time_point);
  friend std::pair<Context, std::function<void()>> WithCancel(const Context&);
  template <class T>
  friend Context WithValue(const Context&, const Key<T>&, T);
  explicit Context(std::shared_ptr<detail::Node> n) : n_(std::move(n)) {}
  static Context with_value_impl(const Context& parent, const void* key, std::shared_ptr<void> v);
  const void* find_value(const void* key) const;
  std::shared_ptr<detail::Node> n_;
};

using CancelFunc = std::function<void()>;

// A child that ends when cancel is called or the parent ends.
std::pair<Context, CancelFunc> WithCancel(const Context& parent);
// A child that also ends at the deadline (the earlier of its own and the parent's).
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Clock::time_point deadline);
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Clock::duration d);

template <class T>
Context WithValue(const Context& parent, const Key<T>& key, T v) {
  return Context::with_value_impl(parent, &key, std::make_shared<T>(std::move(v)));
}

// Starts a detached thread named name; an exception escaping fn is logged with a stack as
// "[error] panic in <name>: <what>" and the process carries on.
void Go(std::string name, std::function<void()> fn);

// Runs fn, catching any exception: logs it like Go does and returns it as an error
// ("panic: <what>"). Empty error when fn returned normally.
errs::Error RunGuarded(std::string_view name, const std::function<void()>& fn);

// The current stack as text, for "[error]" log lines.
std::string StackText();

// Counts running tasks; Wait returns when the count reaches zero or the context ends.
class WaitGroup {
 public:
  void add(int n = 1);
  void done();
  errs::Error wait(const Context& c = Context());

 private:
  std::mutex m_;
  std::condition_variable cv_;
  int n_ = 0;
};

}  // namespace ctx
