#include "tarnsrv/pkg/sstore/updatebus.h"

#include "platform/log/log.h"

namespace sstore {

void PtyDataUpdate::write_json(json::Writer& w) const { fields::WriteFields(w, *this); }

void ModelUpdate::write_json(json::Writer& w) const { fields::WriteFields(w, *this); }

void ModelUpdate::Clean() {
  if (ClientData) ClientData = sstore::Clean(ClientData.get());
}

std::vector<std::shared_ptr<SessionType>> MakeSessionsUpdateForRemote(std::string_view sessionId,
                                                                      std::shared_ptr<RemoteInstance> ri) {
  auto sess = std::make_shared<SessionType>();
  sess->SessionId = std::string(sessionId);
  sess->Remotes = std::vector<std::shared_ptr<RemoteInstance>>{std::move(ri)};
  return {sess};
}

std::shared_ptr<UpdateChan> UpdateBus::RegisterChannel(const std::string& clientId, const std::string& screenId) {
  std::lock_guard<std::mutex> lk(Lock);
  if (auto it = Channels.find(clientId); it != Channels.end()) it->second.Ch->close();
  auto ch = std::make_shared<UpdateChan>(UpdateChSize);
  Channels[clientId] = UpdateChannel{screenId, clientId, ch};
  return ch;
}

void UpdateBus::UnregisterChannel(const std::string& clientId) {
  std::lock_guard<std::mutex> lk(Lock);
  auto it = Channels.find(clientId);
  if (it == Channels.end()) return;
  it->second.Ch->close();
  Channels.erase(it);
}

void UpdateBus::SendUpdate(const UpdatePtr& update) { send({}, update); }

void UpdateBus::SendScreenUpdate(std::string_view screenId, const UpdatePtr& update) { send(screenId, update); }

void UpdateBus::send(std::string_view screenId, const UpdatePtr& update) {
  if (!update) return;
  update->Clean();
  std::lock_guard<std::mutex> lk(Lock);
  for (const auto& [id, uch] : Channels) {
    if (!uch.Match(screenId)) continue;
    // A registered queue is never closed (closing removes or replaces it under this lock), so a
    // refused offer means the queue is full.
    if (!uch.Ch->try_send(update)) tlog::Printf("[error] dropped update on updatebus uch clientid=%s\n", id);
  }
}

std::unique_ptr<UpdateBus> MakeUpdateBus() { return std::make_unique<UpdateBus>(); }

UpdateBus& MainBus() {
  static const std::unique_ptr<UpdateBus> bus = MakeUpdateBus();
  return *bus;
}

}  // namespace sstore
