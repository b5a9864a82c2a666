#include "tarnsrv/pkg/mapqueue/mapqueue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/log/log.h"
#include "tests/support/poll.h"
#include "tests/support/tasklimit.h"

namespace mapqueue {
namespace {

using namespace std::chrono_literals;

// A one-shot event and a counter that tests wait on, with generous limits.
class Event {
 public:
  void Set() {
    std::lock_guard<std::mutex> lk(m_);
    set_ = true;
    cv_.notify_all();
  }
  bool Wait() {
    std::unique_lock<std::mutex> lk(m_);
    return cv_.wait_for(lk, 60s, [&] { return set_; });
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool set_ = false;
};

class Recorder {
 public:
  void Add(const std::string& key, int v) {
    std::lock_guard<std::mutex> lk(m_);
    got_[key].push_back(v);
    n_++;
    cv_.notify_all();
  }
  bool WaitFor(int n) {
    std::unique_lock<std::mutex> lk(m_);
    return cv_.wait_for(lk, 60s, [&] { return n_ >= n; });
  }
  std::vector<int> Of(const std::string& key) {
    std::lock_guard<std::mutex> lk(m_);
    return got_[key];
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::map<std::string, std::vector<int>> got_;
  int n_ = 0;
};

// Waits until no key has a worker; workers end on their own right after their last job.
bool WaitIdle(const MapQueue& q) {
  auto end = std::chrono::steady_clock::now() + 60s;
  while (q.NumActiveKeys() != 0) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::yield();
  }
  return true;
}

TEST(MapQueue, FullQueueRefusesOnlyThatKey) {
  MapQueue q(100);
  Event started, release;
  Recorder rec;
  // The first job holds the worker, so the next 100 wait in the queue.
  ASSERT_FALSE(q.Enqueue("r1", [&] {
    started.Set();
    release.Wait();
    rec.Add("r1", 0);
  }));
  ASSERT_TRUE(started.Wait());
  for (int i = 1; i <= 100; i++) ASSERT_FALSE(q.Enqueue("r1", [&rec, i] { rec.Add("r1", i); })) << i;
  errs::Error full = q.Enqueue("r1", [&] { rec.Add("r1", -1); });
  ASSERT_TRUE(full);
  EXPECT_EQ(full.message(), "cannot enqueue: input queue full");
  // Another key is unaffected.
  ASSERT_FALSE(q.Enqueue("r2", [&] { rec.Add("r2", 7); }));
  ASSERT_TRUE(rec.WaitFor(1));
  release.Set();
  ASSERT_TRUE(rec.WaitFor(102));
  std::vector<int> want;
  for (int i = 0; i <= 100; i++) want.push_back(i);
  EXPECT_EQ(rec.Of("r1"), want);
  EXPECT_EQ(rec.Of("r2"), std::vector<int>{7});
  EXPECT_TRUE(WaitIdle(q));
}

TEST(MapQueue, OrderPerKeyUnderConcurrentProducers) {
  Recorder rec;
  constexpr int kKeys = 4, kJobs = 300;
  {
    MapQueue q(100000);
    std::vector<std::thread> producers;
    for (int k = 0; k < kKeys; k++) {
      producers.emplace_back([&, k] {
        std::string key = "k" + std::to_string(k);
        for (int i = 0; i < kJobs; i++) ASSERT_FALSE(q.Enqueue(key, [&rec, key, i] { rec.Add(key, i); }));
      });
    }
    for (auto& t : producers) t.join();
    // Destruction lets the queued jobs run and joins the workers.
  }
  for (int k = 0; k < kKeys; k++) {
    auto got = rec.Of("k" + std::to_string(k));
    ASSERT_EQ(got.size(), size_t(kJobs));
    for (int i = 0; i < kJobs; i++) ASSERT_EQ(got[i], i);
  }
}

TEST(MapQueue, OneJobAtATimePerKey) {
  MapQueue q(1000);
  std::atomic<int> inside{0}, maxInside{0};
  Recorder rec;
  for (int i = 0; i < 200; i++) {
    ASSERT_FALSE(q.Enqueue("k", [&, i] {
      int n = ++inside;
      int m = maxInside.load();
      while (n > m && !maxInside.compare_exchange_weak(m, n)) {
      }
      std::this_thread::yield();
      --inside;
      rec.Add("k", i);
    }));
  }
  ASSERT_TRUE(rec.WaitFor(200));
  EXPECT_EQ(maxInside.load(), 1);
}

TEST(MapQueue, CrashingJobIsLoggedAndNextRuns) {
  std::mutex lm;
  std::vector<std::string> lines;
  tlog::SetSink([&](const std::string& l) {
    std::lock_guard<std::mutex> lk(lm);
    lines.push_back(l);
  });
  Recorder rec;
  {
    MapQueue q(10);
    ASSERT_FALSE(q.Enqueue("k", [] { throw std::runtime_error("boom"); }));
    ASSERT_FALSE(q.Enqueue("k", [&] { rec.Add("k", 1); }));
    ASSERT_TRUE(rec.WaitFor(1));
  }
  tlog::SetSink(nullptr);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("[error] panic in MQEntry runFn: boom\n"), std::string::npos) << lines[0];
}

// No worker stays for a key once its queue is empty, however many keys came and went, and a
// key that comes back gets a new worker.
TEST(MapQueue, WorkersEndWhenIdle) {
  MapQueue q(100);
  Recorder rec;
  for (int i = 0; i < 500; i++) ASSERT_FALSE(q.Enqueue("remote-" + std::to_string(i), [&rec, i] { rec.Add("all", i); }));
  ASSERT_TRUE(rec.WaitFor(500));
  ASSERT_TRUE(WaitIdle(q));
  ASSERT_FALSE(q.Enqueue("remote-1", [&] { rec.Add("again", 1); }));
  ASSERT_TRUE(rec.WaitFor(501));
  EXPECT_TRUE(WaitIdle(q));
}

// A job may queue more work for its own key: the lock is never held around a job.
TEST(MapQueue, JobEnqueuesForItsOwnKey) {
  Recorder rec;
  {
    MapQueue q(10);
    ASSERT_FALSE(q.Enqueue("k", [&] {
      rec.Add("k", 1);
      EXPECT_FALSE(q.Enqueue("k", [&] { rec.Add("k", 2); }));
    }));
    ASSERT_TRUE(rec.WaitFor(2));
  }
  EXPECT_EQ(rec.Of("k"), (std::vector<int>{1, 2}));
}

// Runs in a child process of its own with room for only a few more threads: jobs for new keys
// are refused once no worker can start, and the queue carries on once threads are free again.
// Returns the exit code: 0 when it did.
int enqueueAtTheTaskLimit() {
  if (!testsupport::LimitThreads(3).empty()) return 10;
  Event release, ran;
  int refusedAt = -1;
  {
    MapQueue q(4);
    for (int i = 0; i < 100 && refusedAt < 0; i++) {
      errs::Error e = q.Enqueue("key" + std::to_string(i), [&release] { release.Wait(); });
      if (e) {
        if (e.message().rfind("cannot enqueue: cannot start ", 0) != 0) return 11;
        refusedAt = i;
      }
    }
    if (refusedAt <= 0) return 12;
    // The refused key holds no entry: it is not counted and a later job for it runs.
    if (q.NumActiveKeys() != static_cast<size_t>(refusedAt)) return 13;
    release.Set();
    // The released workers' threads end a moment after their jobs: a few tries may be refused.
    bool queued = testsupport::PollUntil([&] {
      return !q.Enqueue("key" + std::to_string(refusedAt), [&ran] { ran.Set(); });
    }, std::chrono::seconds(60));
    if (!queued) return 14;
  }  // waits for the queued jobs and joins every worker
  return ran.Wait() ? 0 : 15;
}

TEST(MapQueue, WorkerThatCannotStartRefusesOnlyItsJob) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::_Exit(enqueueAtTheTaskLimit()), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace mapqueue
