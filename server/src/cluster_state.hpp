#pragma once
// The state the nodes of a cluster share through Redis: which node holds which device id (with
// a short expiry each node keeps refreshing), the id <-> device-key binding, the holder's
// unattended-password hash, password lock-outs, the live nodes, and one pub/sub channel per node
// for messages to devices held elsewhere. Every message carries a MAC under a key derived from
// the cluster secret and its sending time; one that fails either check is dropped and counted.
// The bindings, presence records and password hashes carry a MAC under another key from the
// secret: a record that fails it is treated as absent (a password hash as none) and counted, so
// whoever can write Redis without the secret cannot add a password to a host or take an id.
//
// Keys: veltrun:key:<id> ("<key digest>.<MAC>"), veltrun:dev:<id> (hash: node, hostname, platform,
// mac, pw, pwmac),
// veltrun:nodes (sorted set: node -> expiry), veltrun:node-devices (hash: node -> devices held),
// veltrun:fail:<who>, veltrun:lock:<who> (password lock-outs), veltrun:guess:<who> (a password check
// running on some node); channel veltrun:node:<node>.
//
// Thread: the event loop only. Every callback runs later on the loop, never inside the call
// that takes it; the awaitables complete on the loop as well. Lifetime: owned by the cluster
// link; no callback runs and no awaiting coroutine resumes after destruction (their frames are
// destroyed with the loop's pending work instead).

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "cluster_messages.hpp"
#include "config.hpp"
#include "messages.hpp"
#include "metrics.hpp"
#include "redis_client.hpp"
#include "secrets.hpp"
#include "turn_credentials.hpp"

namespace veltrun::server {

struct RemoteDevice {
  std::string node;
  DeviceInfo info;
  std::optional<std::string> password_hash;
};

// Where a device is held: `available` false when Redis could not answer; `device` empty when the
// device is offline.
struct DeviceLookup {
  bool available = false;
  std::optional<RemoteDevice> device;
};

// kNewOwner: the id was bound to nobody before (a provisional binding, see DeviceRegistry).
enum class ClusterClaim { kOwner, kNewOwner, kForeign, kUnavailable };

enum class GuessSlot { kFree, kLocked, kInFlight };

// What a node publishes about a device it holds.
struct HeldDevice {
  std::string id;
  KeyDigest key{};
  DeviceInfo info;
  std::optional<std::string> password_hash;
  std::optional<KeyDigest> moves_from{};  // the older secret's digest the id moves away from (proved)
};

class ClusterState {
 public:
  struct Listener {
    virtual ~Listener() = default;
    // An authentic, recent message from node `from_node`.
    virtual void on_cluster_message(const std::string& from_node, const ClusterMessage& msg) = 0;
    virtual void on_cluster_up() = 0;
    virtual void on_cluster_down() = 0;
  };

  // `key` authenticates the messages between nodes (derived from the cluster secret).
  ClusterState(boost::asio::any_io_executor loop, const Config& config, std::string node_id, const SecretKey& key,
               Listener& listener);
  ClusterState(const ClusterState&) = delete;
  ClusterState& operator=(const ClusterState&) = delete;

  void start();
  [[nodiscard]] const std::string& node_id() const { return node_id_; }
  [[nodiscard]] bool available() const { return redis_.up(); }

  // Binds the id to the key unless another key holds it, and on success records this node as
  // its holder (without a password). A node that held it before is told to let it go.
  [[nodiscard]] boost::asio::awaitable<ClusterClaim> claim(const HeldDevice& device);
  // Sets or clears the holder's password hash, if this node still holds the device; completes
  // once Redis has answered (true) or could not (false). A node that lost the device meanwhile
  // changes nothing.
  [[nodiscard]] boost::asio::awaitable<bool> set_password(const std::string& id,
                                                          const std::optional<std::string>& hash);
  // This node no longer holds the device.
  // `provisional`: the binding was new and never confirmed; it is kept only Config::provisional_id_hold.
  void release(const std::string& id, bool provisional = false);
  // Where the device is held.
  [[nodiscard]] boost::asio::awaitable<DeviceLookup> lookup(const std::string& id);

  // Publishes one message to a node's channel; false (logged) when it cannot go out now.
  bool send(const std::string& node, ClusterMessage msg);

  // Keeps this node's devices present. `missing`: presence expired (re-claim them); `moved`:
  // another node holds them now (let them go here).
  void refresh(const std::vector<std::string>& ids,
               const std::function<void(std::vector<std::string> missing, std::vector<std::string> moved)>& done);
  // Which of the (device, node) pairs no longer hold: the device is offline or elsewhere.
  void check_members(const std::vector<std::pair<std::string, std::string>>& members,
                     const std::function<void(std::vector<std::string> lost)>& done);
  void heartbeat(std::size_t local_devices);

  // Password lock-outs shared by all nodes (the same growth as the node's own FailureThrottle).
  // begin_guess: kFree when none of `keys` is locked and no other guess at `target` runs on any
  // node (this node's guess is then recorded until end_guess); an unanswered call counts as kFree,
  // so an outage does not lock everyone out.
  [[nodiscard]] boost::asio::awaitable<GuessSlot> begin_guess(const std::vector<std::string>& keys,
                                                              const std::string& target);
  void end_guess(const std::string& target);
  void record_failure(const std::string& key, std::chrono::milliseconds base, std::chrono::milliseconds max);
  void record_success(const std::string& key);

  [[nodiscard]] ClusterGauges gauges() const;

 private:
  void claim_step(const HeldDevice& device, std::optional<std::string> replace,
                  const std::function<void(ClusterClaim)>& done);
  [[nodiscard]] std::string binding_value(const std::string& id, const KeyDigest& key) const;
  [[nodiscard]] bool binding_authentic(const std::string& id, const std::string& value) const;
  [[nodiscard]] std::string presence_mac(const std::string& id, const std::string& node, const DeviceInfo& info) const;
  [[nodiscard]] std::string password_mac(const std::string& id, const std::string& node, const std::string& hash) const;
  void reject_record(const char* what, const std::string& id);
  void on_message(const std::string& payload);
  void reject(const char* what);
  void eval(const char* script, std::vector<std::string> keys, std::vector<std::string> args,
            RedisClient::ReplyFn done = {});

  std::string node_id_;
  SecretKey key_;
  SecretKey records_key_;  // authenticates the records in Redis
  Millis presence_ttl_;
  Millis id_reservation_;
  Millis provisional_hold_;
  Listener& listener_;
  RedisClient redis_;
  std::uint64_t nodes_alive_ = 0;
  std::uint64_t devices_online_ = 0;
  std::uint64_t messages_in_ = 0;
  std::uint64_t messages_out_ = 0;
  std::uint64_t messages_rejected_ = 0;
  std::uint64_t records_rejected_ = 0;
  std::chrono::steady_clock::time_point last_reject_log_{};
  std::chrono::steady_clock::time_point last_record_log_{};
};

}  // namespace veltrun::server
