#include "platform/ctx/chan.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

constexpr auto kWaitLimit = 30s;

// Waits (yielding) until cond holds; these conditions are reached by another thread's progress.
template <class F>
bool eventually(F cond) {
  auto until = std::chrono::steady_clock::now() + kWaitLimit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::yield();
  }
  return true;
}

ctx::Context cancelled() {
  auto [c, cancel] = ctx::WithCancel(ctx::Context());
  cancel();
  return c;
}

TEST(Chan, UnbufferedHandsOverOnlyWhenTaken) {
  ctx::Chan<int> ch(0);
  std::atomic<bool> sent{false};
  auto sender = std::async(std::launch::async, [&] {
    errs::Error e = ch.send(ctx::Context(), 7);
    sent = true;
    return e;
  });
  ASSERT_TRUE(eventually([&] { return ch.size() == 1; }));
  // the value is offered but the send cannot return before someone takes it
  EXPECT_FALSE(sent.load());
  auto v = ch.recv(ctx::Context());
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(v.value(), std::optional<int>(7));
  ASSERT_EQ(sender.wait_for(kWaitLimit), std::future_status::ready);
  EXPECT_FALSE(sender.get());
  EXPECT_TRUE(sent.load());
}

TEST(Chan, UnbufferedSendToAWaitingReceiverIsNeverLost) {
  ctx::Chan<int> ch(0);
  auto [rc, cancelReceiver] = ctx::WithCancel(ctx::Context());
  auto receiver = std::async(std::launch::async, [&, rc = rc] { return ch.recv(rc); });
  ASSERT_TRUE(eventually([&] { return ch.waiting_receivers() == 1; }));
  // The waiting receiver takes the value; the send need not wait for it to run.
  EXPECT_FALSE(ch.send(ctx::Context(), 3));
  // A second value finds no receiver left that could take it: it waits, and gives up.
  auto [sc, cancelSend] = ctx::WithTimeout(ctx::Context(), 20ms);
  EXPECT_TRUE(errs::is(ch.send(sc, 4), ctx::DeadlineExceeded));
  cancelSend();
  // The receiver's context ending now does not lose the value handed to it.
  cancelReceiver();
  ASSERT_EQ(receiver.wait_for(kWaitLimit), std::future_status::ready);
  auto got = receiver.get();
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got.value(), std::optional<int>(3));
  EXPECT_EQ(ch.size(), 0u);
  EXPECT_EQ(ch.waiting_receivers(), 0u);
}

TEST(Chan, CancelledUnbufferedSendWithdrawsItsValue) {
  ctx::Chan<int> ch(0);
  auto [c, cancel] = ctx::WithCancel(ctx::Context());
  auto sender = std::async(std::launch::async, [&, c = c] { return ch.send(c, 1); });
  ASSERT_TRUE(eventually([&] { return ch.size() == 1; }));
  cancel();
  ASSERT_EQ(sender.wait_for(kWaitLimit), std::future_status::ready);
  EXPECT_TRUE(errs::is(sender.get(), ctx::Canceled));
  EXPECT_EQ(ch.size(), 0u);
  EXPECT_EQ(ch.try_recv(), std::nullopt);  // nobody receives a withdrawn value
}

TEST(Chan, UnbufferedSendTimesOut) {
  ctx::Chan<int> ch(0);
  auto [c, cancel] = ctx::WithTimeout(ctx::Context(), 20ms);
  errs::Error e = ch.send(c, 1);
  EXPECT_TRUE(errs::is(e, ctx::DeadlineExceeded));
  EXPECT_EQ(ch.size(), 0u);
  cancel();
}

TEST(Chan, BoundedBlocksWhenFullAndWakes) {
  ctx::Chan<int> ch(2);
  EXPECT_FALSE(ch.send(ctx::Context(), 1));
  EXPECT_FALSE(ch.send(ctx::Context(), 2));
  // full: a send that may not wait fails with its context's error and queues nothing
  EXPECT_TRUE(errs::is(ch.send(cancelled(), 99), ctx::Canceled));
  EXPECT_EQ(ch.size(), 2u);

  std::atomic<bool> sent{false};
  auto sender = std::async(std::launch::async, [&] {
    errs::Error e = ch.send(ctx::Context(), 3);
    sent = true;
    return e;
  });
  auto first = ch.recv(ctx::Context());
  EXPECT_EQ(first.value(), std::optional<int>(1));
  ASSERT_EQ(sender.wait_for(kWaitLimit), std::future_status::ready);
  EXPECT_FALSE(sender.get());
  EXPECT_EQ(ch.try_recv(), std::optional<int>(2));  // order kept
  EXPECT_EQ(ch.try_recv(), std::optional<int>(3));
}

TEST(Chan, CloseDrainsThenEnds) {
  ctx::Chan<std::string> ch(3);
  ASSERT_FALSE(ch.send(ctx::Context(), "a"));
  ASSERT_FALSE(ch.send(ctx::Context(), "b"));
  ch.close();
  EXPECT_TRUE(ch.closed());
  errs::Error e = ch.send(ctx::Context(), "c");
  EXPECT_TRUE(errs::is(e, ctx::ErrChanClosed));
  EXPECT_EQ(e.message(), "send on closed channel");
  EXPECT_FALSE(ch.try_send("d"));

  EXPECT_EQ(ch.recv(ctx::Context()).value(), std::optional<std::string>("a"));
  bool over = true;
  EXPECT_EQ(ch.try_recv(&over), std::optional<std::string>("b"));
  EXPECT_FALSE(over);  // it was not over while b was queued
  EXPECT_EQ(ch.recv(ctx::Context()).value(), std::nullopt);
  EXPECT_EQ(ch.try_recv(&over), std::nullopt);
  EXPECT_TRUE(over);
}

TEST(Chan, CloseWakesReceiversAndBlockedSenders) {
  ctx::Chan<int> ch(0);
  auto receiver = std::async(std::launch::async, [&] { return ch.recv(ctx::Context()); });
  ctx::Chan<int> full(1);
  ASSERT_FALSE(full.send(ctx::Context(), 1));
  auto sender = std::async(std::launch::async, [&] { return full.send(ctx::Context(), 2); });
  ch.close();
  full.close();
  ASSERT_EQ(receiver.wait_for(kWaitLimit), std::future_status::ready);
  auto r = receiver.get();
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value(), std::nullopt);
  ASSERT_EQ(sender.wait_for(kWaitLimit), std::future_status::ready);
  EXPECT_TRUE(errs::is(sender.get(), ctx::ErrChanClosed));
  EXPECT_EQ(full.try_recv(), std::optional<int>(1));
}

TEST(Chan, CloseWithPendingUnbufferedSend) {
  ctx::Chan<int> ch(0);
  auto sender = std::async(std::launch::async, [&] { return ch.send(ctx::Context(), 5); });
  ASSERT_TRUE(eventually([&] { return ch.size() == 1; }));
  ch.close();
  ASSERT_EQ(sender.wait_for(kWaitLimit), std::future_status::ready);
  errs::Error e = sender.get();
  // either a receiver got it before the close was seen, or the send reports the close and the
  // value is withdrawn; with no receiver it is the latter
  EXPECT_TRUE(errs::is(e, ctx::ErrChanClosed));
  bool over = false;
  EXPECT_EQ(ch.try_recv(&over), std::nullopt);
  EXPECT_TRUE(over);
}

TEST(Chan, RecvEndsWithItsContext) {
  ctx::Chan<int> ch(1);
  auto r = ch.recv(cancelled());
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(errs::is(r.error(), ctx::Canceled));
  auto [c, cancel] = ctx::WithTimeout(ctx::Context(), 20ms);
  r = ch.recv(c);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(errs::is(r.error(), ctx::DeadlineExceeded));
  cancel();
  // a queued value is still delivered to a receiver whose context has ended
  ASSERT_TRUE(ch.try_send(4));
  r = ch.recv(cancelled());
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value(), std::optional<int>(4));
}

TEST(Chan, TrySendAndTryRecv) {
  ctx::Chan<int> one(1);
  EXPECT_TRUE(one.try_send(1));
  EXPECT_FALSE(one.try_send(2));
  bool over = true;
  EXPECT_EQ(one.try_recv(&over), std::optional<int>(1));
  EXPECT_FALSE(over);
  EXPECT_EQ(one.try_recv(&over), std::nullopt);
  EXPECT_FALSE(over);

  // unbuffered: try_send succeeds only while a receiver waits
  ctx::Chan<int> zero(0);
  EXPECT_FALSE(zero.try_send(1));
  EXPECT_EQ(zero.size(), 0u);
  auto receiver = std::async(std::launch::async, [&] { return zero.recv(ctx::Context()); });
  ASSERT_TRUE(eventually([&] { return zero.try_send(9); }));
  ASSERT_EQ(receiver.wait_for(kWaitLimit), std::future_status::ready);
  EXPECT_EQ(receiver.get().value(), std::optional<int>(9));
  EXPECT_FALSE(zero.try_send(10));  // the receiver is gone
}

TEST(Chan, ManyProducersAndConsumers) {
  for (size_t cap : {0u, 3u}) {
    ctx::Chan<int> ch(cap);
    const int producers = 4, per = 500;
    std::vector<std::future<void>> ps;
    for (int p = 0; p < producers; p++) {
      ps.push_back(std::async(std::launch::async, [&, p] {
        for (int i = 0; i < per; i++) ASSERT_FALSE(ch.send(ctx::Context(), p * per + i));
      }));
    }
    std::vector<std::future<std::vector<int>>> cs;
    for (int k = 0; k < 2; k++) {
      cs.push_back(std::async(std::launch::async, [&] {
        std::vector<int> got;
        for (;;) {
          auto r = ch.recv(ctx::Context());
          if (!r.ok() || !r.value()) return got;
          got.push_back(*r.value());
        }
      }));
    }
    for (auto& p : ps) p.get();
    ch.close();
    std::vector<bool> seen(producers * per, false);
    size_t total = 0;
    for (auto& c : cs) {
      for (int v : c.get()) {
        ASSERT_FALSE(seen[v]) << "value " << v << " delivered twice";
        seen[v] = true;
        total++;
      }
    }
    EXPECT_EQ(total, static_cast<size_t>(producers * per)) << "capacity " << cap;
  }
}

}  // namespace
