#pragma once
// Device ids and who owns them. An id belongs to the device key that registered it first; at most
// one live connection per id. Bindings of offline ids are kept for the reservation period.
//
// A new binding is provisional until its device has stayed registered for the confirm time or
// has come back on another connection: probing an id binds it only while the prober stays.
// Once offline, a provisional binding is kept for the hold time and then forgotten; while it is
// kept (online or not) no other key can take it.
// Thread: the event loop only.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "messages.hpp"
#include "peer.hpp"
#include "secrets.hpp"
#include "throttle.hpp"

namespace veltrun::server {

struct Device {
  KeyDigest key{};
  std::optional<std::string> password_hash;  // Argon2id string; none when no password is registered
  DeviceInfo info;
  std::shared_ptr<Peer> peer;                // the live connection, null when offline
  Clock::time_point last_seen{};
  bool provisional = false;  // see the top of the file
  bool attached = false;     // has had a live connection since it was bound
  Clock::time_point bound_at{};
};

class DeviceRegistry {
 public:
  enum class Claim { kNew, kOwner, kForeign };

  DeviceRegistry(Clock::duration confirm_time, Clock::duration hold) : confirm_time_(confirm_time), hold_(hold) {}

  // Forgets `id`'s binding if it is provisional and offline for longer than the hold time.
  void expire(const std::string& id, Clock::time_point now);

  // Binds `id` to `key` if it is free; tells whether `key` owns it.
  Claim claim(const std::string& id, const KeyDigest& key, Clock::time_point now);
  // Whether `key` owns `id` here, without binding it (kNew: unknown here).
  [[nodiscard]] Claim check(const std::string& id, const KeyDigest& key) const;
  // Binds `id` to `key` whatever it was bound to (the cluster decided); `provisional` when the id
  // was bound to nobody before.
  void bind(const std::string& id, const KeyDigest& key, Clock::time_point now, bool provisional = false);
  // Whether `id`'s binding here is still provisional.
  [[nodiscard]] bool provisional(const std::string& id) const;
  [[nodiscard]] std::vector<std::string> online_ids() const;

  [[nodiscard]] Device* find(const std::string& id);
  // The device only when it is online.
  [[nodiscard]] Device* online(const std::string& id);

  // Makes `peer` the live connection of `id` (claimed before); returns the connection it replaces.
  std::shared_ptr<Peer> attach(const std::string& id, std::shared_ptr<Peer> peer, Clock::time_point now);
  // Marks `id` offline when `peer` is still its connection; false otherwise.
  bool detach(const std::string& id, const Peer& peer, Clock::time_point now);

  // Forgets offline bindings unseen for longer than `reservation` (provisional ones: the hold time).
  void prune(Clock::time_point now, Clock::duration reservation);

  // An offline binding read back from disk at start.
  void restore(const std::string& id, const KeyDigest& key, Clock::time_point last_seen);
  // Calls `f(id, key, last_seen, online)` for every binding. (Provisional ones too: a server that
  // stops closes its connections first, and what it writes last must still hold them.)
  template <class F>
  void for_each_binding(F&& f) const {
    for (const auto& [id, d] : devices_) f(id, d.key, d.last_seen, d.peer != nullptr);
  }
  // Grows whenever a binding or its age changes (what the binding store saves).
  [[nodiscard]] std::uint64_t changes() const { return changes_; }

  [[nodiscard]] std::size_t online_count() const { return online_; }
  [[nodiscard]] std::size_t bound_count() const { return devices_.size(); }

 private:
  [[nodiscard]] bool expired(const Device& d, Clock::time_point now) const {
    return d.provisional && !d.peer && now - d.last_seen >= hold_;
  }

  Clock::duration confirm_time_;
  Clock::duration hold_;
  std::unordered_map<std::string, Device> devices_;
  std::size_t online_ = 0;
  std::uint64_t changes_ = 0;
};

}  // namespace veltrun::server
