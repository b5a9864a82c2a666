// Context (cancellation on std::stop_source, deadline, typed values, parent chain), the waits
// every blocking call uses, and task groups that own and join the threads they start.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/errs/errs.h"
#include "platform/tsa/thread_annotations.h"

namespace ctx {

using Clock = std::chrono::steady_clock;

// Wall-clock time in milliseconds since the Unix epoch: the timestamps stored and sent.
inline int64_t NowMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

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
class TaskRetrier;
}  // namespace detail

// Deregisters an on_done callback when destroyed; waits for it when it is running on another
// thread right then, so nothing it uses can be gone under it.
class Registration {
 public:
  Registration() = default;
  explicit Registration(std::unique_ptr<std::stop_callback<std::function<void()>>> cb) : cb_(std::move(cb)) {}
  void stop() { cb_.reset(); }

 private:
  std::unique_ptr<std::stop_callback<std::function<void()>>> cb_;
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

  // The stop token that is signalled when the context ends (one that never is for the
  // background context).
  std::stop_token token() const;

  // Waits on cv (lk held) until pred() holds or the context ends; empty error when pred holds.
  // Anything that can make pred true must notify cv with the mutex held, as usual. The waiter
  // is woken through cv's own stop-aware wait, so cancelling never needs the caller's mutex.
  template <class Lock, class Pred>
  errs::Error wait(Lock& lk, std::condition_variable_any& cv, Pred pred) const {
    if (cv.wait(lk, token(), pred)) return {};
    return err();
  }

  // As wait, but also gives up (returning false, empty error) when d passes first.
  template <class Lock, class Pred>
  errs::Error wait_for(Lock& lk, std::condition_variable_any& cv, Clock::duration d, Pred pred,
                       bool* timed_out) const {
    *timed_out = false;
    if (cv.wait_until(lk, token(), Clock::now() + d, pred)) return {};
    if (done()) return err();
    *timed_out = true;
    return {};
  }

  // Sleeps for d; returns the context's error when it ends first.
  errs::Error sleep(Clock::duration d) const;
  // Blocks until the context ends.
  void wait_done() const;

 private:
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

// Owns threads: each runs a task to its end, and the group joins every one of them before it is
// destroyed. Stop ends the group's context, which tasks watch to finish early. A task must not
// destroy its own group.
class TaskGroup {
 public:
  TaskGroup();
  ~TaskGroup();  // Stop, then Join
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Starts fn on a thread of the group; an exception escaping it is logged with a stack as
  // "[error] panic in <name>: <what>" and the process carries on. When no thread can be started
  // (the task limit is reached) fn does not run: the failure is logged ("[error] cannot start
  // <name>: <why>") and returned, the group stays as it was, and the caller only has to give up
  // the one piece of work fn was for.
  errs::Error Go(std::string name, std::function<void()> fn) EXCLUDES(m_);
  // As Go, for work that others wait for or that holds queued work: it is never dropped. When no
  // thread can start now, fn is kept (in the order given) and started as soon as one can: the
  // process's task retrier tries again whenever a task's thread ends, and at growing intervals up
  // to a second. Join runs what is still kept on the joining thread (which, as for any Join, holds
  // no lock fn takes), so fn runs exactly once either way; Wait counts it as running. It never
  // runs on the calling thread, so the caller may hold locks fn takes. The first task kept in a
  // burst is logged.
  void GoEventually(std::string name, std::function<void()> fn) EXCLUDES(m_);
  // Ended by Stop (and never otherwise).
  const Context& context() const { return ctx_; }
  void Stop();
  // Waits until every task started so far, and any they start meanwhile, has ended.
  void Join() EXCLUDES(m_);
  // Waits until no task of the group runs, or c ends first (its error then). Unlike Join it
  // joins nothing, so an owner can bound how long it waits before it joins.
  errs::Error Wait(const Context& c) EXCLUDES(m_);

 private:
  friend class detail::TaskRetrier;
  using TaskFn = std::shared_ptr<std::function<void()>>;  // shared: a start that fails keeps it
  struct Kept {
    std::string name;
    TaskFn fn;
  };
  void reap_nolock(std::vector<std::thread>& out) REQUIRES(m_);
  errs::Error start_nolock(const std::string& name, const TaskFn& fn) REQUIRES(m_);
  // Starts the kept tasks in order until one cannot start; that one's error, or none.
  errs::Error start_kept_nolock() REQUIRES(m_);
  // For the retrier: starts what it can of the kept tasks; true when none is left.
  bool start_kept() EXCLUDES(m_);
  bool has_kept() EXCLUDES(m_);
  Context ctx_;
  std::function<void()> cancel_;
  tsa::Mutex m_;
  uint64_t next_id_ GUARDED_BY(m_) = 0;
  std::map<uint64_t, std::thread> tasks_ GUARDED_BY(m_);
  std::vector<uint64_t> finished_ GUARDED_BY(m_);  // ids of tasks that have ended, not yet joined
  int running_ GUARDED_BY(m_) = 0;                 // tasks that have not yet returned
  std::deque<Kept> kept_ GUARDED_BY(m_);           // tasks of GoEventually waiting for a thread
  std::condition_variable_any ended_;
};

// The process's own task group, for tasks no narrower owner holds. ProcessOwner joins it.
TaskGroup& ProcessTasks();

// A thread that serves every task of the process (the deadline timer, the child reaper), so it
// must outlive them all: it starts on first use, ProcessOwner stops and joins it after the
// process's tasks, and a use after that starts it again. Services live for the process (make
// them with new, never destroy them).
class ProcessService {
 public:
  // loop runs on the service's thread until stop ends.
  ProcessService(std::string name, std::function<void(const Context& stop)> loop);
  ProcessService(const ProcessService&) = delete;
  ProcessService& operator=(const ProcessService&) = delete;
  // Starts the thread unless it runs; the error when it cannot start (the next call tries again).
  errs::Error Ensure();
  // As Ensure, for a service whose callers cannot wait for the next call: a thread that cannot
  // start now starts as soon as one can (TaskGroup::GoEventually).
  void EnsureEventually();
  // Stops the thread and joins it.
  void Shutdown();

 private:
  const std::string name_;
  const std::function<void(const Context&)> loop_;
  tsa::Mutex m_;
  std::unique_ptr<TaskGroup> group_ GUARDED_BY(m_);  // null while no thread runs
};

// Made first thing in main: it starts the task retrier (GoEventually) while threads are surely
// to be had; when main returns, it stops and joins the process's tasks, then the process
// services they used, so none outlives what main tore down.
class ProcessOwner {
 public:
  ProcessOwner();
  ~ProcessOwner();
  ProcessOwner(const ProcessOwner&) = delete;
  ProcessOwner& operator=(const ProcessOwner&) = delete;
};

// Starts fn as a task of the process's group (see TaskGroup::Go).
errs::Error Go(std::string name, std::function<void()> fn);

// Runs fn, catching any exception: logs it like Go does and returns it as an error
// ("panic: <what>"). Empty error when fn returned normally.
errs::Error RunGuarded(std::string_view name, const std::function<void()>& fn);

// The current stack as text, for "[error]" log lines.
std::string StackText();

}  // namespace ctx
