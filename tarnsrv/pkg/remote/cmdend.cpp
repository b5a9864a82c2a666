// The one task that stores the command ends the store refused.
#include "tarnsrv/pkg/remote/cmdend.h"

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <map>

#include "platform/ctx/ctx.h"
#include "platform/log/log.h"
#include "platform/tsa/thread_annotations.h"
#include "tarnsrv/pkg/remote/remote.h"

namespace remote {

namespace {

using Clock = std::chrono::steady_clock;

// The ends waiting to be stored, and the task that tries them, which runs while any waits: one
// timed wait for the earliest due end, never a thread per command. The task belongs to the
// registry's group, which the shutdown stops before the database closes.
class CmdEndStore {
 public:
  static CmdEndStore& get() {
    static CmdEndStore* s = new CmdEndStore();  // lives for the process; its task is joined
    return *s;
  }

  void add(const CommandKey& ck, std::string what, CmdEndStoreFn fn) EXCLUDES(m_) {
    tsa::Lock lk(m_);
    if (pending_.count(ck)) return;
    const Clock::time_point due = Clock::now() + CmdEndRetryFirstWait;
    pending_.emplace(ck, Entry{std::move(what), std::move(fn), 1, CmdEndRetryFirstWait, due});
    ++changes_;
    cv_.notify_all();
    if (running_) return;
    // A task that cannot start now starts once a thread is free (or runs at the shutdown's join,
    // which gives up what is left): an end is never left without one.
    Store& s = GlobalStore();
    running_ = true;
    s.Tasks.GoEventually("storeCmdEnds", [this, stop = s.Tasks.context()] { run(stop); });
  }

  bool pending(const CommandKey& ck) EXCLUDES(m_) {
    tsa::Lock lk(m_);
    return pending_.count(ck) > 0;
  }

 private:
  struct Entry {
    std::string What;
    CmdEndStoreFn Store;
    int Tries = 0;  // made so far, the first (by whoever handed the end over) included
    Clock::duration Wait{};
    Clock::time_point Due{};
  };

  void run(const ctx::Context& stop) EXCLUDES(m_) {
    tsa::UniqueLock lk(m_);
    for (;;) {
      if (stop.done()) {
        giveUp_nolock();
        running_ = false;
        return;
      }
      if (pending_.empty()) {
        running_ = false;
        return;
      }
      auto next = std::min_element(pending_.begin(), pending_.end(),
                                   [](const auto& a, const auto& b) { return a.second.Due < b.second.Due; });
      const Clock::time_point now = Clock::now();
      if (next->second.Due > now) {
        // A new end may be due sooner than this one: its arrival ends the wait too.
        const uint64_t seen = changes_;
        bool timedOut = false;
        (void)stop.wait_for(
            lk, cv_, next->second.Due - now,
            [&] {
              m_.AssertHeld();
              return changes_ != seen;
            },
            &timedOut);
        continue;
      }
      // The entry stays while it is tried (so it still counts as pending); only this task
      // removes entries.
      const CommandKey ck = next->first;
      CmdEndStoreFn store = next->second.Store;
      lk.unlock();
      CmdEndTry t;
      if (errs::Error e = ctx::RunGuarded("storeCmdEnds", [&] { t = store(); })) t = CmdEndTry{{}, e.message()};
      lk.lock();
      auto it = pending_.find(ck);
      Entry& e = it->second;
      e.Tries++;
      if (t.Err) {
        e.Wait = std::min<Clock::duration>(e.Wait * 2, CmdEndRetryMaxWait);
        e.Due = Clock::now() + e.Wait;
        continue;
      }
      if (t.Moot.empty())
        tlog::Printf("[tarn] stored the %s of command %s after %d tries\n", e.What, ck, e.Tries);
      else
        tlog::Printf("[tarn] the %s of command %s is not stored: %s\n", e.What, ck, t.Moot);
      pending_.erase(it);
    }
  }

  // The server stops: what is still waiting is left to the next start, which hangs up every
  // command the store still has running.
  void giveUp_nolock() REQUIRES(m_) {
    if (pending_.empty()) return;
    std::string keys;
    for (const auto& [ck, e] : pending_) keys += (keys.empty() ? "" : ", ") + e.What + " of " + ck.str();
    tlog::Printf("[error] %d command ends were not stored before the server stopped (%s); the next start hangs "
                 "those commands up\n",
                 static_cast<int64_t>(pending_.size()), keys);
    pending_.clear();
  }

  tsa::Mutex m_;
  std::condition_variable_any cv_;
  std::map<CommandKey, Entry> pending_ GUARDED_BY(m_);
  uint64_t changes_ GUARDED_BY(m_) = 0;  // counts adds, so the task's wait sees one
  bool running_ GUARDED_BY(m_) = false;
};

}  // namespace

void StoreCmdEndLater(const base::CommandKey& ck, std::string what, CmdEndStoreFn store) {
  CmdEndStore::get().add(ck, std::move(what), std::move(store));
}

bool CmdEndPending(const base::CommandKey& ck) { return CmdEndStore::get().pending(ck); }

}  // namespace remote
