#include "device_registry.hpp"

namespace veltrun::server {

DeviceRegistry::Claim DeviceRegistry::claim(const std::string& id, const KeyDigest& key, Clock::time_point now) {
  auto [it, inserted] = devices_.try_emplace(id);
  if (inserted) {
    it->second.key = key;
    it->second.last_seen = now;
    it->second.provisional = true;
    it->second.bound_at = now;
    ++changes_;
    return Claim::kNew;
  }
  return same_digest(it->second.key, key) ? Claim::kOwner : Claim::kForeign;
}

DeviceRegistry::Claim DeviceRegistry::check(const std::string& id, const KeyDigest& key) const {
  auto it = devices_.find(id);
  if (it == devices_.end()) return Claim::kNew;
  return same_digest(it->second.key, key) ? Claim::kOwner : Claim::kForeign;
}

void DeviceRegistry::expire(const std::string& id, Clock::time_point now) {
  auto it = devices_.find(id);
  if (it == devices_.end() || !expired(it->second, now)) return;
  devices_.erase(it);
  ++changes_;
}

void DeviceRegistry::bind(const std::string& id, const KeyDigest& key, Clock::time_point now, bool provisional) {
  Device& d = devices_[id];
  d.key = key;
  d.last_seen = now;
  d.provisional = provisional;  // the cluster decided
  if (provisional) d.bound_at = now;
  ++changes_;
}

bool DeviceRegistry::provisional(const std::string& id) const {
  const auto it = devices_.find(id);
  return it != devices_.end() && it->second.provisional;
}

std::vector<std::string> DeviceRegistry::online_ids() const {
  std::vector<std::string> ids;
  ids.reserve(online_);
  for (const auto& [id, d] : devices_)
    if (d.peer) ids.push_back(id);
  return ids;
}

Device* DeviceRegistry::find(const std::string& id) {
  auto it = devices_.find(id);
  return it == devices_.end() ? nullptr : &it->second;
}

Device* DeviceRegistry::online(const std::string& id) {
  Device* d = find(id);
  return (d != nullptr && d->peer) ? d : nullptr;
}

std::shared_ptr<Peer> DeviceRegistry::attach(const std::string& id, std::shared_ptr<Peer> peer, Clock::time_point now) {
  Device& d = devices_.at(id);
  if (!d.peer) ++online_;
  // Back on another connection: a device that really uses its id.
  if (d.attached && d.peer != peer) d.provisional = false;
  d.attached = true;
  d.last_seen = now;
  ++changes_;
  return std::exchange(d.peer, std::move(peer));
}

bool DeviceRegistry::detach(const std::string& id, const Peer& peer, Clock::time_point now) {
  Device* d = find(id);
  if (d == nullptr || d->peer.get() != &peer) return false;
  d->peer.reset();
  d->last_seen = now;
  if (now - d->bound_at >= confirm_time_) d->provisional = false;
  // The password stops working while the device is away; it registers it again on return.
  d->password_hash.reset();
  --online_;
  ++changes_;
  return true;
}

void DeviceRegistry::prune(Clock::time_point now, Clock::duration reservation) {
  if (std::erase_if(devices_, [&](const auto& kv) {
        return expired(kv.second, now) || (!kv.second.peer && now - kv.second.last_seen > reservation);
      }) > 0)
    ++changes_;
}

void DeviceRegistry::restore(const std::string& id, const KeyDigest& key, Clock::time_point last_seen) {
  Device& d = devices_[id];
  d.key = key;
  d.last_seen = last_seen;
}

}  // namespace veltrun::server
