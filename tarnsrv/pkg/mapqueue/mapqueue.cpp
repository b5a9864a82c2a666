#include "tarnsrv/pkg/mapqueue/mapqueue.h"

#include <system_error>
#include <utility>

#include "platform/ctx/ctx.h"

namespace mapqueue {

MapQueue::MapQueue(size_t queueSize) : queueSize_(queueSize) {}

std::unique_ptr<MapQueue> MakeMapQueue(size_t queueSize) { return std::make_unique<MapQueue>(queueSize); }

MapQueue::~MapQueue() {
  std::vector<std::thread> done;
  {
    std::unique_lock<std::mutex> lk(lock_);
    // Workers end by themselves once their queues are empty; each hands its handle over first.
    idle_.wait(lk, [&] { return m_.empty(); });
    done = std::move(finished_);
  }
  for (auto& t : done) t.join();
}

std::vector<std::thread> MapQueue::takeFinished_nolock() {
  std::vector<std::thread> done;
  done.swap(finished_);
  return done;
}

errs::Error MapQueue::Enqueue(const std::string& key, std::function<void()> fn) {
  std::vector<std::thread> done;
  {
    std::lock_guard<std::mutex> lk(lock_);
    auto [it, made] = m_.try_emplace(key);
    MQEntry& e = it->second;
    if (e.queue.size() >= queueSize_) {
      return errs::errorf("cannot enqueue: %v", errs::New("input queue full"));
    }
    e.queue.push_back(std::move(fn));
    if (made) {
      // The worker's first step takes the lock, so it finds its handle already stored. It may
      // use this: the destructor waits for every worker.
      try {
        e.worker = std::thread([this, key] { runWorker(key); });
      } catch (const std::system_error& ex) {
        m_.erase(it);
        return errs::errorf("cannot enqueue: %v", ex.what());
      }
    }
    done = takeFinished_nolock();
  }
  // Ended workers are past their last use of the lock; joining them is only their return.
  for (auto& t : done) t.join();
  return {};
}

void MapQueue::runWorker(const std::string& key) {
  std::unique_lock<std::mutex> lk(lock_);
  for (;;) {
    auto it = m_.find(key);
    MQEntry& e = it->second;
    if (e.queue.empty()) {
      // Nothing waits: hand the own handle to whoever joins next and go away. A later job for
      // this key makes a new entry with a new worker.
      finished_.push_back(std::move(e.worker));
      m_.erase(it);
      idle_.notify_all();
      return;
    }
    std::function<void()> fn = std::move(e.queue.front());
    e.queue.pop_front();
    lk.unlock();
    ctx::RunGuarded("MQEntry runFn", fn);
    fn = nullptr;  // the job's captures go before the lock is taken again
    lk.lock();
  }
}

size_t MapQueue::NumActiveKeys() const {
  std::lock_guard<std::mutex> lk(lock_);
  return m_.size();
}

}  // namespace mapqueue
