#pragma once
// Devices registering their ids: "register" (the id <-> device key binding, one live connection
// per id, the host info, the unattended password hashed off the loop), going offline, the limits
// on binding new ids, and the saved bindings of a single node. In a cluster the binding is
// decided by Redis, and a device registering on another node is let go here.
//
// Thread: the event loop only. Lifetime: owned by the hub, after the session relay and the
// connection requests (a device that leaves ends its sessions and requests).

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "binding_store.hpp"
#include "connection_requests.hpp"
#include "core/result.hpp"
#include "password_hasher.hpp"
#include "peer.hpp"
#include "session_relay.hpp"
#include "signaling_state.hpp"
#include "throttle.hpp"

namespace veltrun::server {

class Registration {
 public:
  Registration(SignalingState& state, PasswordHasher& hasher, SessionRelay& relay, ConnectionRequests& requests);
  ~Registration();
  Registration(const Registration&) = delete;
  Registration& operator=(const Registration&) = delete;

  // Reads the id bindings saved by an earlier run (single node with a state directory) and keeps
  // saving them. The error names the file that cannot be read or written.
  Result<void> open_state();

  // "register": answers "register_ok" once the registration (and its password) is in effect.
  [[nodiscard]] boost::asio::awaitable<void> on_register(std::shared_ptr<Peer> peer, nlohmann::json msg);
  // The connection is gone: its device goes offline.
  void on_close(const std::shared_ptr<Peer>& peer);

  // Cluster: closes the device's connection here (it registered elsewhere, or its id is bound to
  // another key).
  void evict(const std::string& id, const char* why);
  // Cluster: publishes a device held here again (Redis came back, or its presence lapsed).
  [[nodiscard]] boost::asio::awaitable<void> republish(std::string id);

  void prune(Clock::time_point now);

 private:
  // What an id is bound to: the device's public key (proved by its signature of this connection's
  // challenge) or, for an older device, the digest of its secret.
  struct DeviceCredential {
    KeyDigest key{};
    std::string public_key;               // base64; empty for an older device
    std::optional<KeyDigest> moves_from;  // the older secret's digest, sent once to move its id
  };
  // The credential of a "register", or nothing when it was answered here (refused, or a
  // challenge sent for the device to sign).
  std::optional<DeviceCredential> prove_device_key(Peer& peer, const nlohmann::json& msg, const std::string& id);
  // Single node: an id bound to `from` is bound to `to` from now on.
  void move_binding(const std::string& id, const KeyDigest& from, const KeyDigest& to, Clock::time_point now);
  // The id is this key's: attach the connection and put the password in effect.
  [[nodiscard]] boost::asio::awaitable<void> complete(std::shared_ptr<Peer> peer, std::string id, DeviceInfo info,
                                                      std::string password);
  // The device stops being reachable through this connection: its sessions end and its
  // pending requests are dropped.
  void leave(const std::string& device_id);
  // Whether `peer` may try to register `id` with `key` now; answers "id_limit" when not.
  [[nodiscard]] bool may_try_id(Peer& peer, const std::string& id, const KeyDigest& key);
  // Answers "id_taken", counted against the connection and its address.
  void refuse_taken(Peer& peer, const std::string& id);
  // Queues the hash of a registration's password, within the device's own budget; nothing when
  // the budget or the hashers have no room.
  [[nodiscard]] std::optional<boost::asio::awaitable<std::optional<std::string>>> hash_password(const Peer& peer,
                                                                                                const std::string& id,
                                                                                                std::string password);
  // Whether `peer` may bind one more new id now (the limits per device key and per address).
  [[nodiscard]] bool may_bind_new_id(const Peer& peer, const KeyDigest& key, Clock::time_point now) const;
  void record_new_id(const Peer& peer, const KeyDigest& key, Clock::time_point now);

  SignalingState& state_;
  PasswordHasher& hasher_;
  SessionRelay& relay_;
  ConnectionRequests& requests_;
  // Per device key, by the first 8 bytes of its digest: one small entry per device bound lately
  // (two keys sharing them would only share a limit, and finding such a key for a given one
  // takes 2^64 tries).
  WindowCounter<std::uint64_t> new_ids_by_key_;
  WindowCounter<std::string> new_ids_by_address_;
  WindowCounter<std::string> taken_ids_by_address_;  // "id_taken" answers
  KeyedBuckets hashes_by_device_;                    // password hashes, per device id
  std::unique_ptr<BindingStore> bindings_;  // null: bindings live in memory (or in Redis)
};

}  // namespace veltrun::server
