#include "platform/ctx/ctx.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/ctx/chan.h"
#include "platform/log/log.h"
#include "tests/support/logcapture.h"
#include "tests/support/poll.h"
#include "tests/support/tasklimit.h"

namespace {

using namespace std::chrono_literals;

// Generous: only a fault makes any of these waits take long.
constexpr auto kLimit = 30s;

TEST(Context, BackgroundNeverEnds) {
  ctx::Context bg;
  EXPECT_FALSE(bg.done());
  EXPECT_FALSE(bg.err());
  EXPECT_FALSE(bg.deadline().has_value());
}

TEST(Context, CancelPropagatesToChildrenNotParents) {
  auto [parent, cancel_parent] = ctx::WithCancel(ctx::Context());
  auto [child, cancel_child] = ctx::WithCancel(parent);
  auto [grand, cancel_grand] = ctx::WithTimeout(child, 1h);
  static const ctx::Key<int> k{"k"};
  ctx::Context valued = ctx::WithValue(grand, k, 1);
  auto [sibling, cancel_sibling] = ctx::WithCancel(parent);

  int fired = 0;
  ctx::Registration reg = grand.on_done([&] { fired++; });

  cancel_sibling();
  EXPECT_TRUE(sibling.done());
  EXPECT_FALSE(parent.done());  // a child's end never reaches its parent
  EXPECT_FALSE(grand.done());

  cancel_parent();
  for (const ctx::Context* c : {&parent, &child, &grand, &valued}) {
    EXPECT_TRUE(c->done());
    EXPECT_TRUE(errs::is(c->err(), ctx::Canceled)) << c->err().message();
  }
  EXPECT_EQ(fired, 1);
  cancel_parent();  // again: nothing changes
  cancel_child();
  EXPECT_EQ(fired, 1);
  EXPECT_EQ(parent.err().message(), "context canceled");

  // a child of an ended context is born ended; on_done then runs at once
  auto [late, cancel_late] = ctx::WithCancel(parent);
  EXPECT_TRUE(late.done());
  bool ran = false;
  late.on_done([&] { ran = true; });
  EXPECT_TRUE(ran);
  cancel_grand();
  cancel_late();
}

TEST(Context, DroppedRegistrationDoesNotFire) {
  auto [c, cancel] = ctx::WithCancel(ctx::Context());
  bool fired = false;
  {
    ctx::Registration reg = c.on_done([&] { fired = true; });
  }
  cancel();
  EXPECT_FALSE(fired);
}

TEST(Context, DeadlineEndsWaits) {
  auto start = ctx::Clock::now();
  auto [c, cancel] = ctx::WithTimeout(ctx::Context(), 50ms);
  ASSERT_TRUE(c.deadline().has_value());
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock<std::mutex> lk(m);
  errs::Error e = c.wait(lk, cv, [] { return false; });
  auto took = ctx::Clock::now() - start;
  EXPECT_TRUE(errs::is(e, ctx::DeadlineExceeded));
  EXPECT_EQ(e.message(), "context deadline exceeded");
  EXPECT_GE(took, 50ms);
  EXPECT_LT(took, kLimit);
  cancel();
  EXPECT_TRUE(errs::is(c.err(), ctx::DeadlineExceeded));  // the first end sticks
}

TEST(Context, DeadlineReachesChildrenAndKeepsTheEarlier) {
  auto [parent, cancel_parent] = ctx::WithTimeout(ctx::Context(), 30ms);
  auto [later, cancel_later] = ctx::WithTimeout(parent, 1h);
  auto [plain, cancel_plain] = ctx::WithCancel(parent);
  EXPECT_EQ(later.deadline(), parent.deadline());  // the parent's earlier deadline wins
  EXPECT_EQ(plain.deadline(), parent.deadline());
  // A child's own earlier deadline wins; its parent's is far off, so however slowly this test
  // runs the child's stays the earlier.
  auto [far, cancel_far] = ctx::WithTimeout(ctx::Context(), 1h);
  auto [earlier, cancel_earlier] = ctx::WithTimeout(far, 1ms);
  EXPECT_LT(*earlier.deadline(), *far.deadline());

  // Each child is ended by its deadline (the parent's children one after another).
  for (const ctx::Context* c : {&plain, &later, &earlier}) {
    c->wait_done();
    EXPECT_TRUE(errs::is(c->err(), ctx::DeadlineExceeded));
  }
  EXPECT_FALSE(far.done());

  // a deadline already past ends the context at once
  auto [past, cancel_past] = ctx::WithDeadline(ctx::Context(), ctx::Clock::now() - 1s);
  EXPECT_TRUE(past.done());
  EXPECT_TRUE(errs::is(past.err(), ctx::DeadlineExceeded));
  cancel_parent();
  cancel_later();
  cancel_plain();
  cancel_earlier();
  cancel_far();
  cancel_past();
}

TEST(Context, ValuesChain) {
  static const ctx::Key<int> depth{"depth"};
  static const ctx::Key<std::string> name{"name"};
  static const ctx::Key<int> other{"other"};  // same type, different key
  ctx::Context a = ctx::WithValue(ctx::Context(), depth, 1);
  auto [b, cancel] = ctx::WithCancel(a);
  ctx::Context c = ctx::WithValue(b, name, std::string("tx"));
  ctx::Context d = ctx::WithValue(c, depth, 2);

  ASSERT_NE(c.value(depth), nullptr);
  EXPECT_EQ(*c.value(depth), 1);  // through a cancel context
  EXPECT_EQ(*c.value(name), "tx");
  EXPECT_EQ(*d.value(depth), 2);  // the nearest wins
  EXPECT_EQ(*a.value(depth), 1);  // parents do not see children's values
  EXPECT_EQ(a.value(name), nullptr);
  EXPECT_EQ(d.value(other), nullptr);

  // a value context ends with its parent
  cancel();
  EXPECT_TRUE(d.done());
  EXPECT_FALSE(a.done());
}

TEST(Context, CancelWakesWaiterOnAnotherThread) {
  auto [c, cancel] = ctx::WithCancel(ctx::Context());
  std::mutex m;
  std::condition_variable_any cv;
  std::promise<void> waiting;
  auto res = std::async(std::launch::async, [&, c = c] {
    std::unique_lock<std::mutex> lk(m);
    waiting.set_value();
    return c.wait(lk, cv, [] { return false; });
  });
  waiting.get_future().wait();
  cancel();
  ASSERT_EQ(res.wait_for(kLimit), std::future_status::ready);
  EXPECT_TRUE(errs::is(res.get(), ctx::Canceled));
}

// Cancelling while holding the mutex that a waiter on the context waits with: a task that owns
// the state under its lock and ends a context other tasks wait on.
TEST(Context, CancelWhileHoldingTheWaitersMutex) {
  for (int round = 0; round < 50; round++) {
    auto [c, cancel] = ctx::WithCancel(ctx::Context());
    std::mutex m;
    std::condition_variable_any cv;
    bool entered = false;
    auto res = std::async(std::launch::async, [&, c = c] {
      std::unique_lock<std::mutex> lk(m);
      entered = true;
      cv.notify_all();
      return c.wait(lk, cv, [] { return false; });
    });
    auto canceller = std::async(std::launch::async, [&, cancel = cancel] {
      std::unique_lock<std::mutex> lk(m);
      cv.wait(lk, [&] { return entered; });
      cancel();  // m held here
    });
    ASSERT_EQ(canceller.wait_for(kLimit), std::future_status::ready) << "cancel hung";
    ASSERT_EQ(res.wait_for(kLimit), std::future_status::ready) << "waiter not woken";
    EXPECT_TRUE(errs::is(res.get(), ctx::Canceled));
  }
}

TEST(Context, WaitForTimesOutWithoutError) {
  auto [c, cancel] = ctx::WithCancel(ctx::Context());
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock<std::mutex> lk(m);
  bool timed_out = false;
  errs::Error e = c.wait_for(lk, cv, 5ms, [] { return false; }, &timed_out);
  EXPECT_FALSE(e);
  EXPECT_TRUE(timed_out);
  e = c.wait_for(lk, cv, 1h, [] { return true; }, &timed_out);
  EXPECT_FALSE(e);
  EXPECT_FALSE(timed_out);
  cancel();
  e = c.wait_for(lk, cv, 1h, [] { return false; }, &timed_out);
  EXPECT_TRUE(errs::is(e, ctx::Canceled));
  EXPECT_FALSE(timed_out);
}

TEST(Context, SleepEndsEarlyOnCancel) {
  EXPECT_FALSE(ctx::Context().sleep(1ms));
  auto [c, cancel] = ctx::WithCancel(ctx::Context());
  auto res = std::async(std::launch::async, [c = c] { return c.sleep(1h); });
  cancel();
  ASSERT_EQ(res.wait_for(kLimit), std::future_status::ready);
  EXPECT_TRUE(errs::is(res.get(), ctx::Canceled));
}

TEST(Context, ManyWaitersAllWake) {
  auto [c, cancel] = ctx::WithCancel(ctx::Context());
  std::mutex m;
  std::condition_variable_any cv;
  std::vector<std::future<errs::Error>> waiters;
  for (int i = 0; i < 8; i++) {
    waiters.push_back(std::async(std::launch::async, [&, c = c] {
      std::unique_lock<std::mutex> lk(m);
      return c.wait(lk, cv, [] { return false; });
    }));
  }
  cancel();
  for (auto& w : waiters) {
    ASSERT_EQ(w.wait_for(kLimit), std::future_status::ready);
    EXPECT_TRUE(errs::is(w.get(), ctx::Canceled));
  }
}

TEST(TaskGroup, JoinsEveryTaskAndStopEndsItsContext) {
  std::atomic<int> ended{0};
  std::atomic<bool> stopped_seen{false};
  {
    ctx::TaskGroup g;
    for (int i = 0; i < 4; i++) {
      EXPECT_FALSE(g.Go("waiter", [&g, &ended, &stopped_seen] {
        g.context().wait_done();
        stopped_seen = g.context().done();
        ended++;
      }));
    }
    // tasks that start tasks of their own group are joined too
    EXPECT_FALSE(g.Go("spawner", [&g, &ended] {
      EXPECT_FALSE(g.Go("child", [&ended] { ended++; }));
      ended++;
    }));
    ctx::Context c = g.context();
    EXPECT_FALSE(c.done());
  }  // the destructor stops the group and joins all six
  EXPECT_EQ(ended.load(), 6);
  EXPECT_TRUE(stopped_seen.load());

  // finished tasks are joined as new ones start; Join waits for the rest
  ctx::TaskGroup g;
  for (int i = 0; i < 50; i++) EXPECT_FALSE(g.Go("quick", [&ended] { ended++; }));
  g.Join();
  EXPECT_EQ(ended.load(), 56);
  EXPECT_FALSE(g.context().done());
}

TEST(TaskGroup, WaitEndsWhenNoTaskRunsOrItsContextEnds) {
  ctx::TaskGroup g;
  EXPECT_FALSE(g.Wait(ctx::Context()));  // an empty group
  ctx::Chan<int> release{0};
  std::atomic<bool> ended{false};
  EXPECT_FALSE(g.Go("held", [&] {
    (void)release.recv(ctx::Context());
    ended = true;
  }));
  auto [c, cancel] = ctx::WithTimeout(ctx::Context(), 20ms);
  EXPECT_TRUE(errs::is(g.Wait(c), ctx::DeadlineExceeded));
  EXPECT_FALSE(ended.load());
  release.close();
  EXPECT_FALSE(g.Wait(ctx::Context()));
  EXPECT_TRUE(ended.load());
  g.Join();
}

TEST(TaskGroup, ProcessOwnerJoinsProcessTasksBeforeMainReturns) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        auto* flag = new std::atomic<bool>(false);
        {
          ctx::ProcessOwner owner;
          EXPECT_FALSE(ctx::Go("late", [flag] {
            ctx::ProcessTasks().context().wait_done();
            std::this_thread::sleep_for(20ms);
            flag->store(true);
          }));
        }
        std::_Exit(flag->load() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// Runs in a child process of its own with room for only a few more threads: it starts tasks
// until the group cannot start another, then checks that the group carries on. Returns the exit
// code: 0 when it did.
int goAtTheTaskLimit() {
  // The timer is started first: the waits below must not need a thread the limit refuses.
  auto [limit, cancel] = ctx::WithTimeout(ctx::Context(), kLimit);
  if (!testsupport::LimitThreads(4).empty()) return 10;

  ctx::TaskGroup g;
  int started = 0;
  errs::Error refused;
  while (started < 100) {
    refused = g.Go("held", [&g] { g.context().wait_done(); });
    if (refused) break;
    started++;
  }
  if (!refused) return 12;  // the limit did not hold
  if (started == 0 || refused.message().rfind("cannot start held: ", 0) != 0) return 13;
  // The tasks that did start end and are joined; the refused one was never counted.
  g.Stop();
  if (g.Wait(limit)) return 14;
  g.Join();
  // Threads are free again: the group starts the next task.
  std::atomic<bool> ran{false};
  if (g.Go("later", [&ran] { ran = true; })) return 15;
  g.Join();
  return ran ? 0 : 16;
}

TEST(TaskGroup, GoFailsCleanlyWhenNoThreadCanStart) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::_Exit(goAtTheTaskLimit()), ::testing::ExitedWithCode(0), "\\[error\\] cannot start held: ");
}

// Runs in a child process of its own with no thread to spare: tasks of GoEventually that cannot
// start are kept, not run on the caller's thread; a group joined meanwhile runs them on the
// joining thread; and the kept tasks of a group left alone start by themselves, each once, when
// threads are free. Returns the exit code: 0 when they did.
int goEventuallyAtTheTaskLimit() {
  // The timer is started first: the waits below must not need a thread the limit refuses.
  auto [limit, cancel] = ctx::WithTimeout(ctx::Context(), kLimit);
  testsupport::LogCapture log;
  if (!testsupport::LimitThreads(4).empty()) return 10;
  ctx::TaskGroup holders;
  if (!testsupport::FillThreads(holders)) return 11;

  std::thread::id ranOn;
  {
    ctx::TaskGroup g;
    g.GoEventually("kept", [&ranOn] { ranOn = std::this_thread::get_id(); });
    if (ranOn != std::thread::id()) return 12;  // it ran here, or on a thread there was no room for
  }  // joined: the kept task runs here
  if (ranOn != std::this_thread::get_id()) return 13;

  ctx::TaskGroup g;
  std::mutex m;
  std::vector<int> order;
  for (int i = 0; i < 3; i++) {
    g.GoEventually("kept", [&m, &order, i] {
      std::lock_guard<std::mutex> lk(m);
      order.push_back(i);
    });
  }
  // Kept tasks count as running.
  auto [brief, cancelBrief] = ctx::WithTimeout(limit, 50ms);
  if (!errs::is(g.Wait(brief), ctx::DeadlineExceeded)) return 14;
  // Threads free again: nothing more is asked of g, and its tasks run all the same.
  holders.Stop();
  holders.Join();
  if (g.Wait(limit)) return 15;
  {
    std::lock_guard<std::mutex> lk(m);
    std::sort(order.begin(), order.end());  // started in order, they run side by side
    if (order != std::vector<int>{0, 1, 2}) return 16;
  }
  // One line when a burst of refusals begins (there were two), one when it is over.
  if (!testsupport::PollUntil([&] { return log.Contains("[error] 3 tasks waited for a thread; none is waiting now"); }))
    return 17;
  int refusals = 0;
  for (const auto& l : log.Lines()) {
    const bool refusal = l.find("[error] cannot start kept: ") != std::string::npos;
    if (refusal && l.ends_with("; it starts once a thread is free\n")) refusals++;
  }
  return refusals == 2 ? 0 : 18;
}

TEST(TaskGroup, GoEventuallyStartsKeptTasksOnceThreadsAreFree) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::_Exit(goEventuallyAtTheTaskLimit()), ::testing::ExitedWithCode(0), "");
}

// A deadline asked for while no thread can start the timer: it still fires, once one can.
// Returns the exit code: 0 when it fired.
int deadlineAtTheTaskLimit() {
  ::alarm(30);  // a deadline that never fires ends the child here
  if (!testsupport::LimitThreads(4).empty()) return 10;
  ctx::TaskGroup holders;
  if (!testsupport::FillThreads(holders)) return 11;
  auto [c, cancel] = ctx::WithTimeout(ctx::Context(), 20ms);
  holders.Stop();
  holders.Join();
  c.wait_done();
  return errs::is(c.err(), ctx::DeadlineExceeded) ? 0 : 12;
}

// In a child process of its own, whose timer has not started yet.
TEST(ProcessService, DeadlineFiresWhenItsTimerCouldNotStartAtFirst) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::_Exit(deadlineAtTheTaskLimit()), ::testing::ExitedWithCode(0), "cannot start ctx.DeadlineTimer: ");
}

// A task that, once the process's tasks are told to stop, still waits for a deadline of its own;
// then a deadline after the owner is gone. Returns the exit code: 0 when both fired.
int deadlinesAcrossProcessStop() {
  ::alarm(30);  // a deadline that never fires ends the child here
  auto* fired = new std::atomic<bool>(false);
  {
    ctx::ProcessOwner owner;
    EXPECT_FALSE(ctx::Go("cleanup", [fired] {
      ctx::ProcessTasks().context().wait_done();
      auto [c, cancel] = ctx::WithTimeout(ctx::Context(), 200ms);
      c.wait_done();
      fired->store(errs::is(c.err(), ctx::DeadlineExceeded));
    }));
  }  // joins the task, then the timer
  auto [c, cancel] = ctx::WithTimeout(ctx::Context(), 50ms);
  c.wait_done();
  return fired->load() && errs::is(c.err(), ctx::DeadlineExceeded) ? 0 : 1;
}

// In a child process of its own, as stopping the process's tasks is for good.
TEST(ProcessService, DeadlinesFireWhileAndAfterTheProcessTasksStop) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::_Exit(deadlinesAcrossProcessStop()), ::testing::ExitedWithCode(0), "");
}

using testsupport::LogCapture;

TEST(Guard, RunGuardedAndGoLogPanics) {
  LogCapture cap;
  errs::Error e = ctx::RunGuarded("job", [] { throw std::runtime_error("boom"); });
  ASSERT_TRUE(e);
  EXPECT_EQ(e.message(), "panic: boom");
  EXPECT_FALSE(ctx::RunGuarded("job", [] {}));

  EXPECT_FALSE(ctx::Go("task-x", [] { throw std::logic_error("bad state"); }));
  auto lines = cap.WaitLines(2, kLimit);
  ASSERT_EQ(lines.size(), 2u);
  // "YYYY/MM/DD HH:MM:SS " then the message
  EXPECT_EQ(lines[0].substr(20, 27), "[error] panic in job: boom\n");
  EXPECT_EQ(lines[1].substr(20, 35), "[error] panic in task-x: bad state\n");
}

}  // namespace
