/*
 * Hands each update to the queues of the clients it concerns. A send cleans the update, takes the
 * bus lock and offers the same shared object to every matching queue, which decides under its own
 * lock whether to queue it, drop output or end. Since several queues may hold that one object, it
 * must not be changed after it is sent. Readers take only their queue's lock, so a slow client
 * doesn't hold up the bus.
 */
#include "tarnsrv/pkg/sstore/updatebus.h"

#include <algorithm>

#include "platform/log/log.h"

namespace sstore {

void PtyDataUpdate::write_json(json::Writer& w) const { fields::WriteFields(w, *this); }

void ModelUpdate::write_json(json::Writer& w) const { fields::WriteFields(w, *this); }

void ModelUpdate::Clean() {
  // The pointer is swapped for a cleaned copy, so other holders of the record keep theirs
  // unmasked. The qualifier is needed because this method hides the free function.
  if (ClientData) ClientData = sstore::Clean(ClientData.get());
}

std::vector<std::shared_ptr<SessionType>> MakeSessionsUpdateForRemote(std::string_view sessionId,
                                                                      std::shared_ptr<RemoteInstance> ri) {
  auto sess = std::make_shared<SessionType>();
  sess->SessionId = std::string(sessionId);
  sess->Remotes = std::vector<std::shared_ptr<RemoteInstance>>{std::move(ri)};
  return {sess};
}

UpdateChan::Offered UpdateChan::offer(const UpdatePtr& u) {
  Offered r;
  tsa::Lock lk(m_);
  // The result stays all zero, neither queued nor dropped, so the bus logs nothing for such a
  // client.
  if (closed_ || muted_) return r;
  bool isOutput = u->UpdateType() == "pty";
  // Not an equality test, because model updates can grow the queue past cap_.
  if (q_.size() >= cap_) {
    if (isOutput) {
      r.Dropped = 1;
      return r;
    }
    // A change of state is never dropped: the oldest output piece makes room for it.
    auto piece = std::find_if(q_.begin(), q_.end(), [](const UpdatePtr& q) { return q->UpdateType() == "pty"; });
    // Erasing in place keeps the order of the rest. With a capacity of 100 the queue goes to 99
    // and back to 100. If no output is queued and the limit isn't reached, control falls through
    // and the queue grows.
    if (piece != q_.end()) {
      q_.erase(piece);
      r.Dropped = 1;
    } else if (q_.size() >= UpdateChMaxModel) {
      // So far behind that only reading the whole state again helps.
      r.Dropped = static_cast<int>(q_.size()) + 1;
      r.Overflowed = true;
      q_.clear();
      overflowed_ = true;
      closed_ = true;
      cv_.notify_all();
      return r;
    }
  }
  q_.push_back(u);
  r.Queued = true;
  r.Size = q_.size();
  cv_.notify_all();
  return r;
}

errs::Result<std::optional<UpdatePtr>> UpdateChan::recv(const ctx::Context& c) {
  tsa::UniqueLock lk(m_);
  errs::Error e = c.wait(lk, cv_, [&] {
    // The predicate runs with the lock held, but the thread-safety analysis can't see that inside
    // a lambda, hence the assertion.
    m_.AssertHeld();
    return closed_ || !q_.empty();
  });
  // Looked at before the error, so an update that is already queued is delivered even if the
  // context has ended.
  if (!q_.empty()) {
    UpdatePtr u = std::move(q_.front());
    q_.pop_front();
    return std::optional<UpdatePtr>(std::move(u));
  }
  if (e) return e;
  return std::optional<UpdatePtr>();
}

std::optional<UpdatePtr> UpdateChan::try_recv(bool* closed) {
  tsa::Lock lk(m_);
  // Worked out before the pop: taking the last update of a closed queue still reports false, and
  // the next call reports true.
  if (closed) *closed = closed_ && q_.empty();
  if (q_.empty()) return std::nullopt;
  UpdatePtr u = std::move(q_.front());
  q_.pop_front();
  return u;
}

void UpdateChan::close() {
  tsa::Lock lk(m_);
  // Queued updates stay for the reader, unlike on overflow, which clears them.
  closed_ = true;
  cv_.notify_all();
}

void UpdateChan::SetMuted(bool muted) {
  tsa::Lock lk(m_);
  // Updates queued earlier stay and can still be received.
  muted_ = muted;
}

bool UpdateChan::Muted() const {
  tsa::Lock lk(m_);
  return muted_;
}

bool UpdateChan::closed() const {
  tsa::Lock lk(m_);
  return closed_;
}

bool UpdateChan::Overflowed() const {
  tsa::Lock lk(m_);
  return overflowed_;
}

size_t UpdateChan::size() const {
  tsa::Lock lk(m_);
  return q_.size();
}

void UpdateBus::logDropped_nolock(UpdateChannel& uch) {
  if (uch.Dropped == 0) return;
  tlog::Printf("[error] dropped update on updatebus uch clientid=%s (%d dropped)\n", uch.ClientId, uch.Dropped);
  // Zero also tells send that the next drop begins a new burst.
  uch.Dropped = 0;
}

std::shared_ptr<UpdateChan> UpdateBus::RegisterChannel(const std::string& clientId, const std::string& screenId) {
  tsa::Lock lk(Lock);
  if (auto it = Channels.find(clientId); it != Channels.end()) {
    logDropped_nolock(it->second);
    // The old reader holds its own reference, so its queue outlives the map entry replaced below.
    it->second.Ch->close();
  }
  auto ch = std::make_shared<UpdateChan>(UpdateChSize);
  Channels[clientId] = UpdateChannel{screenId, clientId, ch};
  return ch;
}

void UpdateBus::UnregisterChannel(const std::string& clientId) {
  tsa::Lock lk(Lock);
  auto it = Channels.find(clientId);
  if (it == Channels.end()) return;
  logDropped_nolock(it->second);
  it->second.Ch->close();
  Channels.erase(it);
}

void UpdateBus::SendUpdate(const UpdatePtr& update) { send({}, update); }

void UpdateBus::SendScreenUpdate(std::string_view screenId, const UpdatePtr& update) { send(screenId, update); }

void UpdateBus::send(std::string_view screenId, const UpdatePtr& update) {
  if (!update) return;
  // Done before the first offer, since a reader may take the update as soon as it is queued.
  update->Clean();
  tsa::Lock lk(Lock);
  auto now = std::chrono::steady_clock::now();
  for (auto it = Channels.begin(); it != Channels.end();) {
    UpdateChannel& uch = it->second;
    if (!uch.Match(screenId)) {
      ++it;
      continue;
    }
    UpdateChan::Offered r = uch.Ch->offer(update);
    if (r.Overflowed) {
      // Added to drops not yet logged, so 5 earlier ones and 1001 now are reported as 1006.
      // Logging must come before the erase, which destroys uch.
      uch.Dropped += r.Dropped;
      logDropped_nolock(uch);
      tlog::Printf("[error] updatebus uch clientid=%s overflowed, the client must read its state again\n", uch.ClientId);
      it = Channels.erase(it);
      continue;
    }
    // The burst's start is stamped at its first drop. It ends once the queue is at most half full
    // after an offer, 50 of 100, so a client hovering near full doesn't cause a log line per drop.
    if (r.Dropped > 0) {
      if (uch.Dropped == 0) uch.DroppedSince = now;
      uch.Dropped += r.Dropped;
      // A burst that goes on is still reported now and then.
      if (now - uch.DroppedSince >= std::chrono::seconds(10)) logDropped_nolock(uch);
    } else if (r.Queued && r.Size <= uch.Ch->capacity() / 2) {
      logDropped_nolock(uch);  // the client has caught up: the burst is over
    }
    ++it;
  }
}

std::unique_ptr<UpdateBus> MakeUpdateBus() { return std::make_unique<UpdateBus>(); }

UpdateBus& MainBus() {
  // A local static is initialised once even if several threads make the first call together.
  static const std::unique_ptr<UpdateBus> bus = MakeUpdateBus();
  return *bus;
}

}  // namespace sstore
