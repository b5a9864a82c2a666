// Chan<T>: a bounded, closable queue between tasks. Capacity 0 hands a value over only when a
// receiver takes it. Sends and receives wait on a Context.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>

#include "platform/ctx/ctx.h"
#include "platform/errs/errs.h"
#include "platform/tsa/thread_annotations.h"

namespace ctx {

// The error of a send on a closed channel.
extern const errs::Error ErrChanClosed;  // "send on closed channel"

template <class T>
class Chan {
 public:
  explicit Chan(size_t capacity = 0) : cap_(capacity) {}
  Chan(const Chan&) = delete;
  Chan& operator=(const Chan&) = delete;

  // Waits for room (or, with capacity 0, for a receiver to take the value).
  errs::Error send(const Context& c, T v) EXCLUDES(m_) {
    tsa::UniqueLock lk(m_);
    // With capacity 0 this saves the sender a sleep and a wake-up per value on a busy stream.
    if (!c.done() && placeNow_nolock(v)) return {};
    errs::Error e = c.wait(lk, cv_, [&] {
      m_.AssertHeld();
      return closed_ || q_.size() < slots();
    });
    if (e) return e;
    if (closed_) return ErrChanClosed;
    uint64_t seq = next_seq_++;
    q_.push_back(Item{std::move(v), seq});
    cv_.notify_all();
    if (cap_ > 0) return {};
    // unbuffered: wait until taken; withdraw the value when giving up
    e = c.wait(lk, cv_, [&] {
      m_.AssertHeld();
      return closed_ || !queued(seq);
    });
    if (!queued(seq)) return {};
    remove(seq);
    cv_.notify_all();
    return e ? e : ErrChanClosed;
  }

  // Sends only when that needs no waiting; false when full, closed, or (capacity 0) no
  // receiver is waiting.
  bool try_send(T v) EXCLUDES(m_) {
    tsa::Lock lk(m_);
    return placeNow_nolock(v);
  }

  // A value; nullopt once the channel is closed and empty; the context's error when it ends.
  errs::Result<std::optional<T>> recv(const Context& c) EXCLUDES(m_) {
    tsa::UniqueLock lk(m_);
    waiting_receivers_++;
    cv_.notify_all();
    errs::Error e = c.wait(lk, cv_, [&] {
      m_.AssertHeld();
      return closed_ || !q_.empty();
    });
    waiting_receivers_--;
    if (!q_.empty()) return std::optional<T>(pop_nolock());
    if (e) return e;
    return std::optional<T>();
  }

  // Receives without waiting; nullopt when nothing is queued (closed tells whether it is over).
  std::optional<T> try_recv(bool* closed = nullptr) EXCLUDES(m_) {
    tsa::Lock lk(m_);
    if (closed) *closed = closed_ && q_.empty();
    if (q_.empty()) return std::nullopt;
    return pop_nolock();
  }

  // Ends the channel: later sends fail, receivers drain what is queued and then see the end.
  void close() EXCLUDES(m_) {
    tsa::Lock lk(m_);
    closed_ = true;
    cv_.notify_all();
  }

  bool closed() const EXCLUDES(m_) {
    tsa::Lock lk(m_);
    return closed_;
  }
  size_t size() const EXCLUDES(m_) {
    tsa::Lock lk(m_);
    return q_.size();
  }
  size_t capacity() const { return cap_; }
  // Receivers waiting in recv right now.
  size_t waiting_receivers() const EXCLUDES(m_) {
    tsa::Lock lk(m_);
    return waiting_receivers_;
  }

 private:
  struct Item {
    T v;
    uint64_t seq;
  };
  size_t slots() const { return cap_ > 0 ? cap_ : 1; }
  // Queues v (moving it) when that needs no waiting: there is room, or, with capacity 0, a
  // receiver that already waits and is not yet spoken for. Waiting receivers take whatever is
  // queued before they give up (see recv), so such a value is handed over for sure.
  bool placeNow_nolock(T& v) REQUIRES(m_) {
    if (closed_) return false;
    if (cap_ > 0 ? q_.size() >= cap_ : waiting_receivers_ <= q_.size()) return false;
    q_.push_back(Item{std::move(v), next_seq_++});
    cv_.notify_all();
    return true;
  }
  bool queued(uint64_t seq) const REQUIRES(m_) {
    for (const Item& it : q_)
      if (it.seq == seq) return true;
    return false;
  }
  void remove(uint64_t seq) REQUIRES(m_) {
    for (auto it = q_.begin(); it != q_.end(); ++it) {
      if (it->seq == seq) {
        q_.erase(it);
        return;
      }
    }
  }
  T pop_nolock() REQUIRES(m_) {
    T v = std::move(q_.front().v);
    q_.pop_front();
    cv_.notify_all();
    return v;
  }

  const size_t cap_;
  mutable tsa::Mutex m_;
  std::condition_variable_any cv_;
  std::deque<Item> q_ GUARDED_BY(m_);
  uint64_t next_seq_ GUARDED_BY(m_) = 0;
  size_t waiting_receivers_ GUARDED_BY(m_) = 0;
  bool closed_ GUARDED_BY(m_) = false;
};

}  // namespace ctx
