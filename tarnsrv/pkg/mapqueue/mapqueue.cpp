#include "tarnsrv/pkg/mapqueue/mapqueue.h"

#include <utility>

#include "platform/ctx/ctx.h"

namespace mapqueue {

MapQueue::MapQueue(size_t queueSize) : queueSize_(queueSize) {}

std::unique_ptr<MapQueue> MakeMapQueue(size_t queueSize) { return std::make_unique<MapQueue>(queueSize); }

MapQueue::~MapQueue() {
  {
    tsa::UniqueLock lk(lock_);
    // Workers end by themselves once their queues are empty.
    idle_.wait(lk, [&] {
      lock_.AssertHeld();
      return m_.empty();
    });
  }
  workers_.Join();
}

errs::Error MapQueue::Enqueue(const std::string& key, std::function<void()> fn) {
  tsa::Lock lk(lock_);
  auto [it, made] = m_.try_emplace(key);
  MQEntry& e = it->second;
  if (e.queue.size() >= queueSize_) {
    return errs::errorf("cannot enqueue: %v", errs::New("input queue full"));
  }
  e.queue.push_back(std::move(fn));
  if (made) {
    // The worker's first step takes the lock, so it finds its entry complete. It may use this:
    // the destructor waits for every worker. Started under the lock, so no job is queued behind
    // a worker that did not start; the group only joins workers that have returned here.
    if (errs::Error started = workers_.Go("MQEntry worker", [this, key] { runWorker(key); })) {
      m_.erase(it);
      return errs::errorf("cannot enqueue: %v", started);
    }
  }
  return {};
}

void MapQueue::runWorker(const std::string& key) {
  tsa::UniqueLock lk(lock_);
  for (;;) {
    auto it = m_.find(key);
    MQEntry& e = it->second;
    if (e.queue.empty()) {
      // Nothing waits: go away. A later job for this key makes a new entry with a new worker.
      m_.erase(it);
      idle_.notify_all();
      return;
    }
    std::function<void()> fn = std::move(e.queue.front());
    e.queue.pop_front();
    lk.unlock();
    (void)ctx::RunGuarded("MQEntry runFn", fn);  // it logs a failure itself
    fn = nullptr;  // the job's captures go before the lock is taken again
    lk.lock();
  }
}

size_t MapQueue::NumActiveKeys() const {
  tsa::Lock lk(lock_);
  return m_.size();
}

}  // namespace mapqueue
