#include "platform/ctx/ctx.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include <boost/stacktrace.hpp>

#include "platform/ctx/chan.h"
#include "platform/log/log.h"

namespace ctx {

const errs::Error Canceled("context canceled");
const errs::Error DeadlineExceeded("context deadline exceeded");
const errs::Error ErrChanClosed("send on closed channel");

namespace detail {

// The part of a context that ends. Value-only children share their parent's.
struct CancelState {
  std::stop_source src;
  tsa::Mutex m;
  errs::Error err GUARDED_BY(m);  // set before src is stopped
  std::optional<Clock::time_point> deadline;
  // Ends this state when the parent's does. Declared last: destroyed first, and its destructor
  // waits for a run of it on another thread, so that run never meets a half-destroyed state.
  std::optional<std::stop_callback<std::function<void()>>> parent_cb;

  void cancel(const errs::Error& why) {
    {
      tsa::Lock lk(m);
      if (err) return;
      err = why;
    }
    // Runs the on_done callbacks and wakes the stop-aware waits, on this thread.
    src.request_stop();
  }
  errs::Error error() {
    tsa::Lock lk(m);
    return err;
  }
};

struct Node {
  std::shared_ptr<Node> parent;
  std::shared_ptr<CancelState> cs;  // null for the background context
  const void* key = nullptr;
  std::shared_ptr<void> value;
};

}  // namespace detail

using detail::CancelState;
using detail::Node;

namespace {

// A thread of its own ends contexts at their deadlines; a process service, so it keeps firing
// while the process's tasks stop. It holds the states weakly: a context dropped before its
// deadline costs nothing more than its queue entry.
class DeadlineTimer {
 public:
  static DeadlineTimer& get() {
    static DeadlineTimer* t = new DeadlineTimer();  // lives for the process; its thread is joined
    return *t;
  }
  void add(Clock::time_point when, std::weak_ptr<CancelState> cs) {
    {
      tsa::Lock lk(m_);
      q_.emplace(when, std::move(cs));
      cv_.notify_all();
    }
    // A timer that cannot start now starts once a thread is free: no deadline is left unserved.
    service_.EnsureEventually();
  }

 private:
  DeadlineTimer() : service_("ctx.DeadlineTimer", [this](const Context& stop) { loop(stop); }) {}

  void loop(const Context& stop) {
    tsa::UniqueLock lk(m_);
    while (!stop.done()) {
      if (q_.empty()) {
        // the loop checks stop itself
        (void)stop.wait(lk, cv_, [&] {
          m_.AssertHeld();
          return !q_.empty();
        });
        continue;
      }
      auto it = q_.begin();
      if (Clock::now() < it->first) {
        cv_.wait_until(lk, stop.token(), it->first, [&] {
          m_.AssertHeld();
          return q_.begin()->first < it->first;
        });
        continue;
      }
      std::weak_ptr<CancelState> w = std::move(it->second);
      q_.erase(it);
      lk.unlock();
      if (auto cs = w.lock()) cs->cancel(DeadlineExceeded);
      lk.lock();
    }
  }
  tsa::Mutex m_;
  std::condition_variable_any cv_;
  std::multimap<Clock::time_point, std::weak_ptr<CancelState>> q_ GUARDED_BY(m_);
  ProcessService service_;  // declared last: its thread uses the members above
};

std::shared_ptr<CancelState> new_child_state(const std::shared_ptr<CancelState>& parent,
                                             std::optional<Clock::time_point> deadline) {
  auto cs = std::make_shared<CancelState>();
  cs->deadline = deadline;
  if (!parent) return cs;
  // Weak both ways: the child owns the callback, so a child dropped without cancel deregisters
  // itself, and a parent never keeps its children alive.
  std::weak_ptr<CancelState> w = cs, pw = parent;
  cs->parent_cb.emplace(parent->src.get_token(), std::function<void()>([w, pw] {
                          auto c = w.lock();
                          if (!c) return;
                          errs::Error why = Canceled;
                          if (auto p = pw.lock()) {
                            if (errs::Error pe = p->error()) why = pe;
                          }
                          c->cancel(why);
                        }));
  return cs;
}

}  // namespace

Context::Context() : n_(std::make_shared<Node>()) {}

errs::Error Context::err() const {
  auto& cs = n_->cs;
  if (!cs || !cs->src.stop_requested()) return {};
  return cs->error();
}

bool Context::done() const { return n_->cs && n_->cs->src.stop_requested(); }

std::optional<Clock::time_point> Context::deadline() const {
  if (!n_->cs) return std::nullopt;
  return n_->cs->deadline;
}

std::stop_token Context::token() const { return n_->cs ? n_->cs->src.get_token() : std::stop_token(); }

Registration Context::on_done(std::function<void()> fn) const {
  auto& cs = n_->cs;
  if (!cs) return {};
  // Runs fn here and now when the context has ended already.
  return Registration(std::make_unique<std::stop_callback<std::function<void()>>>(cs->src.get_token(), std::move(fn)));
}

errs::Error Context::sleep(Clock::duration d) const {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock<std::mutex> lk(m);
  bool timed_out = false;
  return wait_for(lk, cv, d, [] { return false; }, &timed_out);
}

void Context::wait_done() const {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock<std::mutex> lk(m);
  // the background context never ends: this waits for good
  (void)wait(lk, cv, [] { return false; });
}

Context Context::with_value_impl(const Context& parent, const void* key, std::shared_ptr<void> v) {
  auto n = std::make_shared<Node>();
  n->parent = parent.n_;
  n->cs = parent.n_->cs;
  n->key = key;
  n->value = std::move(v);
  return Context(std::move(n));
}

const void* Context::find_value(const void* key) const {
  for (const Node* n = n_.get(); n; n = n->parent.get()) {
    if (n->key == key) return n->value.get();
  }
  return nullptr;
}

namespace {
CancelFunc cancel_func(const std::shared_ptr<CancelState>& cs) {
  std::weak_ptr<CancelState> w = cs;
  return [w] {
    if (auto c = w.lock()) c->cancel(Canceled);
  };
}
}  // namespace

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  auto n = std::make_shared<Node>();
  n->parent = parent.n_;
  n->cs = new_child_state(parent.n_->cs, parent.deadline());
  CancelFunc cancel = cancel_func(n->cs);
  return {Context(std::move(n)), std::move(cancel)};
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Clock::time_point deadline) {
  auto pd = parent.deadline();
  if (pd && *pd <= deadline) return WithCancel(parent);
  auto n = std::make_shared<Node>();
  n->parent = parent.n_;
  n->cs = new_child_state(parent.n_->cs, deadline);
  if (Clock::now() >= deadline) {
    n->cs->cancel(DeadlineExceeded);
  } else {
    DeadlineTimer::get().add(deadline, n->cs);
  }
  CancelFunc cancel = cancel_func(n->cs);
  return {Context(std::move(n)), std::move(cancel)};
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Clock::duration d) {
  return WithDeadline(parent, Clock::now() + d);
}

std::string StackText() {
  std::ostringstream os;
  os << boost::stacktrace::stacktrace();
  return os.str();
}

namespace {
std::string exception_text(std::exception_ptr p) {
  try {
    std::rethrow_exception(p);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}
}  // namespace

errs::Error RunGuarded(std::string_view name, const std::function<void()>& fn) {
  try {
    fn();
    return {};
  } catch (...) {
    std::string what = exception_text(std::current_exception());
    tlog::Printf("[error] panic in %s: %s\n%s", name, what, StackText());
    return errs::New("panic: " + what);
  }
}

namespace detail {

// Starts the tasks of GoEventually that could not start when asked. A process service, started
// by ProcessOwner while threads are to be had: woken when a task of the process ends (its thread
// is what frees room), and otherwise trying again at growing intervals while a group keeps any.
class TaskRetrier {
 public:
  static TaskRetrier& get() {
    static TaskRetrier* r = new TaskRetrier();  // lives for the process; its thread is joined
    return *r;
  }

  errs::Error start() { return service_.Ensure(); }

  // g could not start a kept task (why): g is tried again until it keeps none.
  void keep(TaskGroup* g, const errs::Error& why) EXCLUDES(m_, wm_) {
    bool first;
    {
      tsa::Lock lk(m_);
      // A Join may have taken the kept tasks meanwhile: then there is nothing to hold g for.
      if (!g->has_kept()) return;
      groups_.insert(g);
      waiting_.store(true);
      first = burst_++ == 0;
    }
    // Repeated refusals would flood the log while threads are short: one line a burst.
    if (first) tlog::Printf("[error] %v; it starts once a thread is free\n", why);
    wake();
    // Started with the process; after a shutdown of the services it starts again here. Go has
    // logged a failure, and the next kept task tries again.
    (void)service_.Ensure();
  }

  // From now on the retrier leaves g alone, until g keeps a task anew.
  void remove(TaskGroup* g) EXCLUDES(m_) {
    tsa::Lock lk(m_);
    if (groups_.erase(g) && groups_.empty()) endBurst_nolock();
  }

  // A task's thread is ending: its room may take a kept task.
  void taskEnded() EXCLUDES(wm_) {
    if (waiting_.load(std::memory_order_relaxed)) wake();
  }

 private:
  static constexpr Clock::duration kFirstDelay = std::chrono::milliseconds(2);
  static constexpr Clock::duration kLastDelay = std::chrono::seconds(1);

  TaskRetrier() : service_("ctx.TaskRetrier", [this](const Context& stop) { loop(stop); }) {}

  void wake() EXCLUDES(wm_) {
    tsa::Lock lk(wm_);
    wake_ = true;
    cv_.notify_one();
  }

  void endBurst_nolock() REQUIRES(m_) {
    waiting_.store(false);
    if (burst_ > 1) tlog::Printf("[error] %d tasks waited for a thread; none is waiting now\n", burst_);
    burst_ = 0;
  }

  void loop(const Context& stop) EXCLUDES(m_, wm_) {
    Clock::duration delay = kFirstDelay;
    while (!stop.done()) {
      bool left;
      {
        // Held across the tries, so that a group's Join (remove) waits for a try on it to end.
        tsa::Lock lk(m_);
        for (auto it = groups_.begin(); it != groups_.end();) {
          it = (*it)->start_kept() ? groups_.erase(it) : std::next(it);
        }
        left = !groups_.empty();
        if (!left && burst_ > 0) endBurst_nolock();
      }
      tsa::UniqueLock lk(wm_);
      auto woken = [&] {
        wm_.AssertHeld();
        return wake_;
      };
      if (!left) {
        // the loop checks stop itself
        (void)stop.wait(lk, cv_, woken);
        delay = kFirstDelay;
      } else {
        bool timedOut = false;
        // the loop checks stop itself
        (void)stop.wait_for(lk, cv_, delay, woken, &timedOut);
        // A task that has just ended may not have left yet: soon again, then less and less often.
        delay = timedOut ? std::min(delay * 2, kLastDelay) : kFirstDelay;
      }
      wake_ = false;
    }
  }

  tsa::Mutex m_;
  std::set<TaskGroup*> groups_ GUARDED_BY(m_);  // the groups that keep tasks
  int burst_ GUARDED_BY(m_) = 0;                // tasks kept since none was
  std::atomic<bool> waiting_{false};            // groups_ is not empty (a hint for taskEnded)
  tsa::Mutex wm_;
  std::condition_variable_any cv_;
  bool wake_ GUARDED_BY(wm_) = false;
  ProcessService service_;  // declared last: its thread uses the members above
};

}  // namespace detail

using detail::TaskRetrier;

TaskGroup::TaskGroup() {
  auto [c, cancel] = WithCancel(Context());
  ctx_ = std::move(c);
  cancel_ = std::move(cancel);
}

TaskGroup::~TaskGroup() {
  Stop();
  Join();
}

void TaskGroup::Stop() { cancel_(); }

void TaskGroup::reap_nolock(std::vector<std::thread>& out) {
  for (uint64_t id : finished_) {
    auto it = tasks_.find(id);
    if (it == tasks_.end()) continue;  // Join has it already
    out.push_back(std::move(it->second));
    tasks_.erase(it);
  }
  finished_.clear();
}

errs::Error TaskGroup::start_nolock(const std::string& name, const TaskFn& fn) {
  uint64_t id = next_id_++;
  // The slot is made before the thread, so nothing can fail once the thread runs.
  auto slot = tasks_.emplace(id, std::thread()).first;
  try {
    // The group outlives every task (it joins them), so the task may reach it when done.
    slot->second = std::thread([this, id, name, fn] {
      // RunGuarded has logged any failure
      (void)RunGuarded(name, *fn);
      {
        tsa::Lock lk(m_);
        finished_.push_back(id);
        if (--running_ == 0 && kept_.empty()) ended_.notify_all();
      }
      TaskRetrier::get().taskEnded();
    });
    ++running_;  // under the lock the task needs to count itself down
  } catch (const std::exception& e) {
    tasks_.erase(slot);
    return errs::errorf("cannot start %s: %s", name, e.what());
  }
  return {};
}

errs::Error TaskGroup::start_kept_nolock() {
  while (!kept_.empty()) {
    if (errs::Error e = start_nolock(kept_.front().name, kept_.front().fn)) return e;
    kept_.pop_front();
  }
  return {};
}

errs::Error TaskGroup::Go(std::string name, std::function<void()> fn) {
  // Made outside the lock, so a task that does not start loses its captures outside it too.
  TaskFn task = std::make_shared<std::function<void()>>(std::move(fn));
  std::vector<std::thread> ended;
  errs::Error failed;
  {
    tsa::Lock lk(m_);
    // Threads that have ended are joined here, so a long-lived group holds only live ones.
    reap_nolock(ended);
    failed = start_nolock(name, task);
  }
  for (auto& t : ended) t.join();
  if (failed) tlog::Printf("[error] %v\n", failed);
  return failed;
}

void TaskGroup::GoEventually(std::string name, std::function<void()> fn) {
  TaskFn task = std::make_shared<std::function<void()>>(std::move(fn));
  std::vector<std::thread> ended;
  errs::Error failed;
  {
    tsa::Lock lk(m_);
    reap_nolock(ended);
    // Behind any kept before it: they start in the order asked.
    kept_.push_back(Kept{std::move(name), std::move(task)});
    failed = start_kept_nolock();
  }
  for (auto& t : ended) t.join();
  if (failed) TaskRetrier::get().keep(this, failed);
}

bool TaskGroup::start_kept() {
  std::vector<std::thread> ended;
  bool none;
  {
    tsa::Lock lk(m_);
    reap_nolock(ended);
    // A refusal is the retrier's to try again; it logged the first of the burst.
    (void)start_kept_nolock();
    none = kept_.empty();
  }
  for (auto& t : ended) t.join();
  return none;
}

bool TaskGroup::has_kept() {
  tsa::Lock lk(m_);
  return !kept_.empty();
}

void TaskGroup::Join() {
  const auto self = std::this_thread::get_id();
  for (;;) {
    // First, on every round: from here on the retrier leaves the group alone, and what it kept
    // runs below, on this thread.
    TaskRetrier::get().remove(this);
    std::vector<std::thread> all;
    std::deque<Kept> kept;
    {
      tsa::Lock lk(m_);
      for (auto it = tasks_.begin(); it != tasks_.end();) {
        if (it->second.get_id() == self) {
          ++it;  // a task waiting for its own group: everyone else, never itself
          continue;
        }
        all.push_back(std::move(it->second));
        it = tasks_.erase(it);
      }
      kept.swap(kept_);
      running_ += static_cast<int>(kept.size());  // Wait still sees them run
    }
    if (all.empty() && kept.empty()) return;
    for (auto& t : all) t.join();
    for (auto& k : kept) {
      // RunGuarded has logged any failure
      (void)RunGuarded(k.name, *k.fn);
      k.fn.reset();
      tsa::Lock lk(m_);
      if (--running_ == 0 && kept_.empty()) ended_.notify_all();
    }
  }
}

errs::Error TaskGroup::Wait(const Context& c) {
  tsa::UniqueLock lk(m_);
  return c.wait(lk, ended_, [&] {
    m_.AssertHeld();
    return running_ == 0 && kept_.empty();
  });
}

TaskGroup& ProcessTasks() {
  // Never destroyed: tasks may still use it while static objects go away; ProcessOwner is what
  // joins them, before main returns.
  static TaskGroup* g = new TaskGroup();
  return *g;
}

namespace {
struct ServiceList {
  tsa::Mutex m;
  std::vector<ProcessService*> all GUARDED_BY(m);  // in the order they were made
};
ServiceList& services() {
  static ServiceList* l = new ServiceList();  // services live for the process, so does their list
  return *l;
}
}  // namespace

ProcessService::ProcessService(std::string name, std::function<void(const Context& stop)> loop)
    : name_(std::move(name)), loop_(std::move(loop)) {
  ServiceList& l = services();
  tsa::Lock lk(l.m);
  l.all.push_back(this);
}

errs::Error ProcessService::Ensure() {
  tsa::Lock lk(m_);
  if (group_) return {};
  auto g = std::make_unique<TaskGroup>();
  if (errs::Error e = g->Go(name_, [this, stop = g->context()] { loop_(stop); })) return e;
  group_ = std::move(g);
  return {};
}

void ProcessService::EnsureEventually() {
  tsa::Lock lk(m_);
  if (group_) return;
  auto g = std::make_unique<TaskGroup>();
  g->GoEventually(name_, [this, stop = g->context()] { loop_(stop); });
  group_ = std::move(g);
}

void ProcessService::Shutdown() {
  std::unique_ptr<TaskGroup> g;
  {
    tsa::Lock lk(m_);
    g = std::move(group_);
  }
  g.reset();  // stops the loop and joins its thread
}

ProcessOwner::ProcessOwner() {
  // Go has logged a failure; the first task kept tries to start it again.
  (void)TaskRetrier::get().start();
}

ProcessOwner::~ProcessOwner() {
  ProcessTasks().Stop();
  ProcessTasks().Join();
  // Only now: every task that could wait on a service has ended.
  std::vector<ProcessService*> all;
  {
    ServiceList& l = services();
    tsa::Lock lk(l.m);
    all = l.all;
  }
  for (auto it = all.rbegin(); it != all.rend(); ++it) (*it)->Shutdown();
}

errs::Error Go(std::string name, std::function<void()> fn) {
  return ProcessTasks().Go(std::move(name), std::move(fn));
}

}  // namespace ctx
