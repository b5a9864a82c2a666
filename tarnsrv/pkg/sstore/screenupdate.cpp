#include "tarnsrv/pkg/sstore/screenupdate.h"

#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <memory>
#include <string>
#include <unordered_set>

#include "platform/ctx/ctx.h"
#include "platform/log/log.h"
#include "platform/tsa/thread_annotations.h"
#include "tarnsrv/pkg/dbutil/dbutil.h"

namespace sstore {

namespace {

// The wake-up between inserters and the writer. The writer waits on cv under cvLock (the lock
// that comes before the transaction gate). Inserters run inside transactions and so must never
// take cvLock: they only mark a wake-up as pending, and a task of this object's own delivers it
// under cvLock. The task is started on the first notify and joined when the object goes.
class UpdateWriterWakeup {
 public:
  ~UpdateWriterWakeup() { Stop(); }

  void Notify() EXCLUDES(m_) {
    tsa::Lock lk(m_);
    pending_ = true;
    if (!task_) {
      auto g = std::make_unique<ctx::TaskGroup>();
      // One that cannot start now starts once a thread is free and delivers the pending mark: the
      // writer is not left asleep over queued updates until some later insert.
      g->GoEventually("update writer wakeup", [this, stop = g->context()] { deliver(stop); });
      task_ = std::move(g);
    }
    mcv_.notify_one();
  }

  void Stop() EXCLUDES(m_) {
    std::unique_ptr<ctx::TaskGroup> t;
    {
      tsa::Lock lk(m_);
      t = std::move(task_);
    }
    t.reset();  // stops the task and joins it
  }

  // The writer's side: holds cvLock from each count until it waits.
  errs::Error WaitForData(const ctx::Context& c) EXCLUDES(cvLock_) {
    tsa::UniqueLock lk(cvLock_);
    while (true) {
      auto n = CountScreenUpdates(ctx::Context());
      if (!n.ok()) {
        tlog::Printf("ERROR getting screen update count (sleeping): %v", n.error());
      } else if (*n > 0) {
        return {};
      }
      uint64_t seen = signals_;
      errs::Error e = c.wait(lk, cv_, [&] {
        cvLock_.AssertHeld();
        return signals_ != seen;
      });
      if (e) return e;
    }
  }

 private:
  void deliver(const ctx::Context& stop) EXCLUDES(m_, cvLock_) {
    tsa::UniqueLock lk(m_);
    while (true) {
      // the loop checks pending_ and the stop itself
      (void)stop.wait(lk, mcv_, [&] {
        m_.AssertHeld();
        return pending_;
      });
      if (!pending_) return;  // stop requested and nothing left to deliver
      pending_ = false;
      lk.unlock();
      {
        tsa::Lock g(cvLock_);
        signals_++;
        cv_.notify_one();
      }
      lk.lock();
    }
  }

  // updateWriterCVar and its lock.
  tsa::Mutex cvLock_;
  std::condition_variable_any cv_;
  uint64_t signals_ GUARDED_BY(cvLock_) = 0;

  // The delivering task and its pending mark (a leaf lock, held only for a flag).
  tsa::Mutex m_;
  std::condition_variable_any mcv_;
  bool pending_ GUARDED_BY(m_) = false;
  std::unique_ptr<ctx::TaskGroup> task_ GUARDED_BY(m_);  // declared last: joined before the members it uses go
};

UpdateWriterWakeup& wakeup() {
  static UpdateWriterWakeup w;
  return w;
}

// The screens last read as not web-shared, kept while the handle's change stamp stays the same:
// every output piece asks, and a read transaction per piece is most of what the question costs.
// Any write through the handle (a share mode set, a screen purged or made, and every other row
// changed) moves the stamp and empties the set, so the answer is the one a transaction would
// give at that moment.
class NotSharedCache {
 public:
  bool Has(const sqldb::DB::Stamp& st, std::string_view screenId) EXCLUDES(m_) {
    tsa::Lock lk(m_);
    return st.conn != 0 && st == stamp_ && ids_.count(std::string(screenId)) > 0;
  }
  void Add(const sqldb::DB::Stamp& st, std::string_view screenId) EXCLUDES(m_) {
    if (st.conn == 0) return;
    tsa::Lock lk(m_);
    if (!(st == stamp_) || ids_.size() >= kMaxIds) {
      ids_.clear();
      stamp_ = st;
    }
    ids_.insert(std::string(screenId));
  }

 private:
  static constexpr size_t kMaxIds = 256;
  tsa::Mutex m_;  // a leaf lock
  sqldb::DB::Stamp stamp_ GUARDED_BY(m_);
  std::unordered_set<std::string> ids_ GUARDED_BY(m_);
};

NotSharedCache& notShared() {
  static NotSharedCache cache;
  return cache;
}

}  // namespace

bool IsWebShare(txgate::TxGate* tx, std::string_view screenId) {
  return tx->GetString("SELECT sharemode FROM screen WHERE screenid = ?", std::string(screenId)) == ShareModeWeb;
}

void insertScreenUpdate(txgate::TxGate* tx, std::string_view screenId, std::string_view updateType) {
  if (tx->Err) return;
  if (screenId.empty()) {
    tx->SetErr(errs::New("invalid screen-update, screenid is empty"));
    return;
  }
  tx->Exec("INSERT INTO screenupdate (screenid, lineid, updatetype, updatets) VALUES (?, ?, ?, ?)",
           std::string(screenId), std::string(), std::string(updateType), ctx::NowMs());
  NotifyUpdateWriter();
}

void insertScreenLineUpdate(txgate::TxGate* tx, std::string_view screenId, std::string_view lineId,
                            std::string_view updateType) {
  if (tx->Err) return;
  if (screenId.empty()) {
    tx->SetErr(errs::New("invalid screen-update, screenid is empty"));
    return;
  }
  if (lineId.empty()) {
    tx->SetErr(errs::New("invalid screen-update, lineid is empty"));
    return;
  }
  std::string sid(screenId), lid(lineId), ut(updateType);
  if (ut == UpdateType_LineNew || ut == UpdateType_LineDel) {
    tx->Exec("DELETE FROM screenupdate WHERE screenid = ? AND lineid = ?", sid, lid);
  }
  const char* ins = "INSERT INTO screenupdate (screenid, lineid, updatetype, updatets) VALUES (?, ?, ?, ?)";
  tx->Exec(ins, sid, lid, ut, ctx::NowMs());
  if (ut == UpdateType_LineNew) tx->Exec(ins, sid, lid, std::string(UpdateType_PtyPos), ctx::NowMs());
  NotifyUpdateWriter();
}

void insertScreenDelUpdate(txgate::TxGate* tx, std::string_view screenId) {
  std::string sid(screenId);
  tx->Exec("DELETE FROM screenupdate WHERE screenid = ?", sid);
  tx->Exec("DELETE FROM webptypos WHERE screenid = ?", sid);
  insertScreenUpdate(tx, screenId, UpdateType_ScreenDel);
}

errs::Error MaybeInsertPtyPosUpdate(const ctx::Context& c, std::string_view screenId, std::string_view lineId) {
  // Inside a caller's transaction the question is asked there; only top-level calls use the cache.
  std::shared_ptr<sqldb::DB> db;
  if (txgate::FromContext(c) == nullptr) {
    if (auto h = dbutil::GetDB(c); h.ok()) db = *h;
  }
  if (db && notShared().Has(db->ChangeStamp(), screenId)) return {};
  return dbutil::WithTx(c, [&](txgate::TxGate* tx) {
    if (IsWebShare(tx, screenId)) {
      insertScreenLineUpdate(tx, screenId, lineId, UpdateType_PtyPos);
    } else if (db && !tx->Err) {
      // Read while the transaction holds the handle, so no write comes between the answer and
      // its stamp.
      notShared().Add(db->ChangeStamp(), screenId);
    }
    return errs::Error();
  });
}

errs::Result<std::vector<std::shared_ptr<ScreenUpdateType>>> GetScreenUpdates(const ctx::Context& c, int64_t maxNum) {
  std::vector<std::shared_ptr<ScreenUpdateType>> out;
  errs::Error err = dbutil::WithTx(c, [&](txgate::TxGate* tx) {
    std::vector<ScreenUpdateType> rows;
    tx->Select(rows, "SELECT * FROM screenupdate ORDER BY updateid LIMIT ?", maxNum);
    for (auto& r : rows) out.push_back(std::make_shared<ScreenUpdateType>(std::move(r)));
    return errs::Error();
  });
  if (err) return err;
  return out;
}

errs::Error RemoveScreenUpdate(const ctx::Context& c, int64_t updateId) {
  if (updateId < 0) return {};
  return dbutil::WithTx(c, [&](txgate::TxGate* tx) {
    tx->Exec("DELETE FROM screenupdate WHERE updateid = ?", updateId);
    return errs::Error();
  });
}

errs::Error RemoveScreenUpdates(const ctx::Context& c, const std::vector<int64_t>& updateIds) {
  return dbutil::WithTx(c, [&](txgate::TxGate* tx) {
    tx->Exec("DELETE FROM screenupdate WHERE updateid IN (SELECT value FROM json_each(?))",
             dbutil::QuickJsonArr(updateIds));
    return errs::Error();
  });
}

errs::Result<int64_t> CountScreenUpdates(const ctx::Context& c) {
  int64_t n = 0;
  errs::Error err = dbutil::WithTx(c, [&](txgate::TxGate* tx) {
    n = tx->GetInt64("SELECT count(*) FROM screenupdate");
    return errs::Error();
  });
  if (err) return err;
  return n;
}

errs::Result<int64_t> GetWebPtyPos(const ctx::Context& c, std::string_view screenId, std::string_view lineId) {
  int64_t pos = 0;
  errs::Error err = dbutil::WithTx(c, [&](txgate::TxGate* tx) {
    pos = tx->GetInt64("SELECT ptypos FROM webptypos WHERE screenid = ? AND lineid = ?", std::string(screenId),
                       std::string(lineId));
    return errs::Error();
  });
  if (err) return err;
  return pos;
}

errs::Error SetWebPtyPos(const ctx::Context& c, std::string_view screenId, std::string_view lineId, int64_t ptyPos) {
  return dbutil::WithTx(c, [&](txgate::TxGate* tx) {
    std::string sid(screenId), lid(lineId);
    if (tx->Exists("SELECT screenid FROM webptypos WHERE screenid = ? AND lineid = ?", sid, lid)) {
      tx->Exec("UPDATE webptypos SET ptypos = ? WHERE screenid = ? AND lineid = ?", ptyPos, sid, lid);
    } else {
      tx->Exec("INSERT INTO webptypos (screenid, lineid, ptypos) VALUES (?, ?, ?)", sid, lid, ptyPos);
    }
    return errs::Error();
  });
}

errs::Error DeleteWebPtyPos(const ctx::Context& c, std::string_view screenId, std::string_view lineId) {
  std::string line = errs::sprintf("del webptypos %s:%s\n", screenId, lineId);
  (void)!::write(STDOUT_FILENO, line.data(), line.size());
  return dbutil::WithTx(c, [&](txgate::TxGate* tx) {
    tx->Exec("DELETE FROM webptypos WHERE screenid = ? AND lineid = ?", std::string(screenId), std::string(lineId));
    return errs::Error();
  });
}

void NotifyUpdateWriter() { wakeup().Notify(); }

errs::Error UpdateWriterCheckMoreData(const ctx::Context& c) { return wakeup().WaitForData(c); }

void StopUpdateWriterNotifier() { wakeup().Stop(); }

}  // namespace sstore
