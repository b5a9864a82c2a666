// The agent's task group: threads for work that outlives the packet that asked for it (a running
// command, a streamed file, a completion). The group owns them: a finished one is joined when the
// next starts, the rest by Join, which the owner calls before anything the tasks use goes away.
#pragma once

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/ctx/ctx.h"

namespace skiff {

class TaskGroup {
 public:
  TaskGroup() = default;
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;
  ~TaskGroup() { Join(); }

  // Runs fn on a new thread of the group; an exception escaping it is logged under name.
  void Go(std::string name, std::function<void()> fn) {
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::vector<std::thread> finished;
    wg_->add();
    {
      std::lock_guard<std::mutex> lk(m_);
      reapFinished_nolock(finished);
      // The thread holds what it needs by value: the group's counter outlives it either way.
      tasks_.push_back(Task{std::thread([name = std::move(name), fn = std::move(fn), done, wg = wg_] {
                                ctx::RunGuarded(name, fn);
                                done->store(true);
                                wg->done();
                              }),
                            done});
    }
    for (auto& t : finished) t.join();
  }

  // Waits until every task has returned, or c ends (its error then).
  errs::Error Wait(const ctx::Context& c) { return wg_->wait(c); }

  // Joins every task; a task still running is waited for.
  void Join() {
    for (;;) {
      std::list<Task> all;
      {
        std::lock_guard<std::mutex> lk(m_);
        all.swap(tasks_);
      }
      if (all.empty()) return;
      for (auto& t : all) t.th.join();
    }
  }

 private:
  struct Task {
    std::thread th;
    std::shared_ptr<std::atomic<bool>> done;
  };
  void reapFinished_nolock(std::vector<std::thread>& out) {
    for (auto it = tasks_.begin(); it != tasks_.end();) {
      if (it->done->load()) {
        out.push_back(std::move(it->th));
        it = tasks_.erase(it);
      } else {
        ++it;
      }
    }
  }

  std::shared_ptr<ctx::WaitGroup> wg_ = std::make_shared<ctx::WaitGroup>();
  std::mutex m_;
  std::list<Task> tasks_;
};

}  // namespace skiff
