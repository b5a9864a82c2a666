// A keyed serial executor: per key a bounded queue of jobs and one worker thread that runs them
// in arrival order, one at a time. A key's worker starts with its first waiting job and ends when
// the queue is empty, so idle keys hold no thread; the MapQueue's task group joins every worker.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "platform/ctx/ctx.h"
#include "platform/errs/errs.h"
#include "platform/tsa/thread_annotations.h"

namespace mapqueue {

class MapQueue {
 public:
  // queueSize: how many jobs may wait per key (the one running is not counted).
  explicit MapQueue(size_t queueSize);
  // Lets the workers finish the jobs already queued, then joins them. Enqueue must not race
  // with destruction.
  ~MapQueue();
  MapQueue(const MapQueue&) = delete;
  MapQueue& operator=(const MapQueue&) = delete;

  // Queues fn to run after the key's earlier jobs; never waits. A full queue refuses the job
  // with "cannot enqueue: input queue full", a worker that cannot start with "cannot enqueue: "
  // and the reason. An exception escaping fn is logged with its stack and the key's next job
  // still runs.
  errs::Error Enqueue(const std::string& key, std::function<void()> fn) EXCLUDES(lock_);

  size_t QueueSize() const { return queueSize_; }
  // Keys that have a worker right now (waiting or running jobs).
  size_t NumActiveKeys() const EXCLUDES(lock_);

 private:
  struct MQEntry {
    std::deque<std::function<void()>> queue;
  };
  void runWorker(const std::string& key) EXCLUDES(lock_);

  const size_t queueSize_;
  mutable tsa::Mutex lock_;
  std::condition_variable_any idle_;  // an entry went away
  std::map<std::string, MQEntry> m_ GUARDED_BY(lock_);  // only keys with a worker
  ctx::TaskGroup workers_;  // declared last: its workers use the members above
};

std::unique_ptr<MapQueue> MakeMapQueue(size_t queueSize);

}  // namespace mapqueue
