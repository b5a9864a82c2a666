#include "platform/ctx/ctx.h"

#include <atomic>
#include <map>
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
struct CancelState : std::enable_shared_from_this<CancelState> {
  std::mutex m;
  std::atomic<bool> done{false};
  errs::Error err;
  std::optional<Clock::time_point> deadline;
  uint64_t next_id = 1;
  std::map<uint64_t, std::function<void()>> callbacks;
  struct Waiter {
    std::mutex* m;
    std::condition_variable* cv;
  };
  std::map<uint64_t, Waiter> waiters;
  Registration parent_reg;

  void cancel(const errs::Error& why);

  // Notifies each registered waiter under its own mutex; false while some mutex was busy.
  bool wake_waiters() {
    std::lock_guard<std::mutex> lk(m);
    for (auto it = waiters.begin(); it != waiters.end();) {
      if (it->second.m->try_lock()) {
        it->second.cv->notify_all();
        it->second.m->unlock();
        it = waiters.erase(it);
      } else {
        ++it;
      }
    }
    return waiters.empty();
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

Registration& Registration::operator=(Registration&& o) noexcept {
  if (this != &o) {
    stop();
    cs_ = std::move(o.cs_);
    id_ = o.id_;
    o.id_ = 0;
  }
  return *this;
}

void Registration::stop() {
  if (id_ == 0) return;
  if (auto cs = cs_.lock()) {
    std::lock_guard<std::mutex> lk(cs->m);
    cs->callbacks.erase(id_);
    cs->waiters.erase(id_);
  }
  id_ = 0;
  cs_.reset();
}

namespace {

// One thread ends contexts at their deadlines.
class DeadlineTimer {
 public:
  static DeadlineTimer& get() {
    static DeadlineTimer* t = new DeadlineTimer();  // lives for the process
    return *t;
  }
  void add(Clock::time_point when, std::weak_ptr<CancelState> cs) {
    std::lock_guard<std::mutex> lk(m_);
    q_.emplace(when, std::move(cs));
    if (!started_) {
      started_ = true;
      std::thread([this] { loop(); }).detach();
    }
    cv_.notify_all();
  }

 private:
  void loop() {
    std::unique_lock<std::mutex> lk(m_);
    for (;;) {
      if (q_.empty()) {
        cv_.wait(lk);
        continue;
      }
      auto it = q_.begin();
      if (Clock::now() < it->first) {
        cv_.wait_until(lk, it->first);
        continue;
      }
      std::weak_ptr<CancelState> w = std::move(it->second);
      q_.erase(it);
      lk.unlock();
      if (auto cs = w.lock()) cs->cancel(DeadlineExceeded);
      lk.lock();
    }
  }
  std::mutex m_;
  std::condition_variable cv_;
  std::multimap<Clock::time_point, std::weak_ptr<CancelState>> q_;
  bool started_ = false;
};

// Waiters are woken by one helper thread, never by the thread that cancels: that thread may
// hold the very mutex a waiter sleeps with (state guarded by a lock, a context ended under it),
// and could then never take it. A busy mutex is retried until its holder lets it go: a waiter
// between its check and its sleep, or the cancelling thread finishing its locked work.
class Waker {
 public:
  static Waker& get() {
    static Waker* w = new Waker();  // lives for the process
    return *w;
  }
  void add(std::shared_ptr<CancelState> cs) {
    std::lock_guard<std::mutex> lk(m_);
    q_.push_back(std::move(cs));
    if (!started_) {
      started_ = true;
      std::thread([this] { loop(); }).detach();
    }
    cv_.notify_all();
  }

 private:
  void loop() {
    std::vector<std::shared_ptr<CancelState>> pending;
    int stalled = 0;
    for (;;) {
      {
        std::unique_lock<std::mutex> lk(m_);
        if (pending.empty()) {
          cv_.wait(lk, [&] { return !q_.empty(); });
        } else if (stalled > 64) {
          auto pause = std::chrono::microseconds(std::min(1000, 10 * (stalled - 64)));
          cv_.wait_for(lk, pause, [&] { return !q_.empty(); });
        }
        for (auto& cs : q_) pending.push_back(std::move(cs));
        q_.clear();
      }
      bool progress = false;
      for (auto it = pending.begin(); it != pending.end();) {
        if ((*it)->wake_waiters()) {
          it = pending.erase(it);
          progress = true;
        } else {
          ++it;
        }
      }
      if (pending.empty() || progress) {
        stalled = 0;
      } else {
        stalled++;
        if (stalled <= 64) std::this_thread::yield();
      }
    }
  }
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<std::shared_ptr<CancelState>> q_;
  bool started_ = false;
};

}  // namespace

void detail::CancelState::cancel(const errs::Error& why) {
  std::map<uint64_t, std::function<void()>> cbs;
  bool has_waiters;
  {
    std::lock_guard<std::mutex> lk(m);
    if (done.load()) return;
    err = why;
    done.store(true);
    cbs.swap(callbacks);
    has_waiters = !waiters.empty();
  }
  parent_reg.stop();
  if (has_waiters) Waker::get().add(shared_from_this());
  for (auto& [id, fn] : cbs) fn();
}

namespace {
std::shared_ptr<CancelState> parent_state(const Context& c);

std::shared_ptr<CancelState> new_child_state(const Context& parent,
                                             std::optional<Clock::time_point> deadline) {
  auto cs = std::make_shared<CancelState>();
  cs->deadline = deadline;
  std::weak_ptr<CancelState> w = cs;
  // Weak both ways: a child dropped without cancel deregisters itself when it is destroyed.
  Registration reg = parent.on_done([w, parent_cs = std::weak_ptr<CancelState>(parent_state(parent))] {
    auto c = w.lock();
    if (!c) return;
    errs::Error why = Canceled;
    if (auto p = parent_cs.lock()) {
      std::lock_guard<std::mutex> lk(p->m);
      if (p->err) why = p->err;
    }
    c->cancel(why);
  });
  {
    std::lock_guard<std::mutex> lk(cs->m);
    if (!cs->done.load()) cs->parent_reg = std::move(reg);
  }
  return cs;
}

}  // namespace

std::shared_ptr<CancelState> ContextAccess::state(const Context& c) { return c.n_->cs; }

namespace {
std::shared_ptr<CancelState> parent_state(const Context& c) { return ContextAccess::state(c); }
}  // namespace

Context::Context() : n_(std::make_shared<Node>()) {}

errs::Error Context::err() const {
  auto& cs = n_->cs;
  if (!cs || !cs->done.load()) return {};
  std::lock_guard<std::mutex> lk(cs->m);
  return cs->err;
}

bool Context::done() const { return n_->cs && n_->cs->done.load(); }

std::optional<Clock::time_point> Context::deadline() const {
  if (!n_->cs) return std::nullopt;
  return n_->cs->deadline;
}

Registration Context::on_done(std::function<void()> fn) const {
  auto& cs = n_->cs;
  if (!cs) return {};
  {
    std::lock_guard<std::mutex> lk(cs->m);
    if (!cs->done.load()) {
      uint64_t id = cs->next_id++;
      cs->callbacks.emplace(id, std::move(fn));
      return Registration(cs, id);
    }
  }
  fn();
  return {};
}

Registration Context::add_waiter(std::mutex* m, std::condition_variable* cv) const {
  auto& cs = n_->cs;
  if (!cs) return {};
  std::lock_guard<std::mutex> lk(cs->m);
  if (cs->done.load()) return {};
  uint64_t id = cs->next_id++;
  cs->waiters.emplace(id, CancelState::Waiter{m, cv});
  return Registration(cs, id);
}

errs::Error Context::sleep(Clock::duration d) const {
  std::mutex m;
  std::condition_variable cv;
  std::unique_lock<std::mutex> lk(m);
  bool timed_out = false;
  errs::Error e = wait_for(lk, cv, d, [] { return false; }, &timed_out);
  return e;
}

void Context::wait_done() const {
  if (!n_->cs) {
    // the background context never ends
    std::mutex m;
    std::condition_variable cv;
    std::unique_lock<std::mutex> lk(m);
    for (;;) cv.wait(lk);
  }
  std::mutex m;
  std::condition_variable cv;
  std::unique_lock<std::mutex> lk(m);
  wait(lk, cv, [] { return false; });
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

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  auto n = std::make_shared<Node>();
  n->parent = parent.n_;
  n->cs = new_child_state(parent, parent.deadline());
  std::weak_ptr<CancelState> w = n->cs;
  CancelFunc cancel = [w] {
    if (auto cs = w.lock()) cs->cancel(Canceled);
  };
  return {Context(std::move(n)), std::move(cancel)};
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Clock::time_point deadline) {
  auto pd = parent.deadline();
  if (pd && *pd <= deadline) return WithCancel(parent);
  auto n = std::make_shared<Node>();
  n->parent = parent.n_;
  n->cs = new_child_state(parent, deadline);
  std::weak_ptr<CancelState> w = n->cs;
  if (Clock::now() >= deadline) {
    n->cs->cancel(DeadlineExceeded);
  } else {
    DeadlineTimer::get().add(deadline, w);
  }
  CancelFunc cancel = [w] {
    if (auto cs = w.lock()) cs->cancel(Canceled);
  };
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

void Go(std::string name, std::function<void()> fn) {
  std::thread([name = std::move(name), fn = std::move(fn)] { RunGuarded(name, fn); }).detach();
}

void WaitGroup::add(int n) {
  std::lock_guard<std::mutex> lk(m_);
  n_ += n;
  if (n_ <= 0) cv_.notify_all();
}

void WaitGroup::done() { add(-1); }

errs::Error WaitGroup::wait(const Context& c) {
  std::unique_lock<std::mutex> lk(m_);
  return c.wait(lk, cv_, [&] { return n_ <= 0; });
}

}  // namespace ctx
