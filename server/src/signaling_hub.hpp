#pragma once
// The signaling protocol: registration, connection requests and their answers, the relay between
// the two devices of an accepted session, and the end of sessions.
//
// In a cluster (a Redis address is configured) the same handlers reach devices held by other
// nodes through the ClusterState: the local tables keep this node's devices, its sessions and
// requests (with the node of a member held elsewhere); what they cannot answer is asked of
// Redis, and messages for remote members go to their node's channel. Without Redis the local
// tables are the whole truth and no cluster code runs.
//
// Thread: the event loop only; every entry point runs there and nothing blocks (password hashing
// runs on the PasswordHasher's workers, Redis calls are asynchronous). Lifetime: created after
// and destroyed before the loop stops running; holds the registered peers.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>

#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "binding_store.hpp"
#include "cluster_state.hpp"
#include "config.hpp"
#include "connection_requests.hpp"
#include "device_registry.hpp"
#include "messages.hpp"
#include "metrics.hpp"
#include "password_hasher.hpp"
#include "peer.hpp"
#include "session_table.hpp"
#include "throttle.hpp"
#include "turn_credentials.hpp"

namespace veltrun::server {

class SignalingHub : private ClusterState::Listener {
 public:
  SignalingHub(const Config& config, boost::asio::any_io_executor loop, PasswordHasher& hasher, Metrics& metrics,
               const TurnTokens& tokens, const SecretKey& cluster_key);
  SignalingHub(const SignalingHub&) = delete;
  SignalingHub& operator=(const SignalingHub&) = delete;
  ~SignalingHub() override;

  // Reads the id bindings saved by an earlier run (single node with a state directory) and keeps
  // saving them. The error names the file that cannot be read or written.
  Result<void> open_state();

  // Handles one received text frame. Returns false when handling continues asynchronously; the
  // hub then calls peer->resume() once done, so each connection's messages are handled in order.
  bool on_message(const std::shared_ptr<Peer>& peer, std::string_view text);
  // The connection is gone (closed, dropped or timed out).
  void on_close(const std::shared_ptr<Peer>& peer);

  [[nodiscard]] HubGauges gauges() const;
  [[nodiscard]] ClusterGauges cluster_gauges() const;

 private:
  using Json = nlohmann::json;

  // The other side of a request: a device held here (node empty) or on another node.
  struct Target {
    std::string id;
    std::string node;
    DeviceInfo info;
  };

  bool handle_register(const std::shared_ptr<Peer>& peer, const Json& msg);
  bool finish_register(const std::shared_ptr<Peer>& peer, const std::string& id, DeviceInfo info,
                       std::string password);
  bool handle_connect_request(const std::shared_ptr<Peer>& peer, const Json& msg);
  bool continue_remote_request(const std::shared_ptr<Peer>& peer, const std::string& host_id, bool available,
                               const std::optional<RemoteDevice>& host, std::string password);
  void handle_connect_response(Peer& peer, const Json& msg);
  void handle_relay(Peer& peer, const Envelope& envelope, std::string_view text);
  void handle_disconnect(Peer& peer, const Json& msg);

  struct GuessKeys {
    std::string target;  // every guess at the target
    std::string pair;    // the guesses from one source address at the target
  };
  static GuessKeys guess_keys(const Peer& viewer, const std::string& host_id);
  bool verify_password(const std::shared_ptr<Peer>& peer, const Target& host, const std::string& hash,
                       std::string password);
  // The guess at `host_id` is over (`shared`: also on the cluster's record).
  void end_guess(const std::string& host_id, bool shared);
  void clear_guess(const GuessKeys& keys);
  bool start_verify(const std::shared_ptr<Peer>& peer, const Target& host, const std::string& hash,
                    std::string password);
  void finish_password_check(Peer& viewer, const Target& host, const std::string& hash, bool match);
  void ask_host(Peer& viewer, const Device& host, const std::string& host_id);
  void ask_remote_host(Peer& viewer, const std::string& host_id, const RemoteDevice& host);
  void establish(const std::string& session_id, const std::string& viewer_id, const std::string& host_id,
                 bool unattended);
  // A session with one member held by another node; `remote_info` describes that member.
  void establish_across(Session session, const DeviceInfo& remote_info, bool unattended, bool tell_remote);
  void on_request_expired(const PendingRequest& request);

  // The device stops being reachable through this connection: its sessions end and its
  // pending requests are dropped.
  void leave(const std::string& device_id);
  void notify_ended(const std::vector<Session>& ended, const std::string& ended_by);
  void deliver(const std::string& device_id, std::string text);
  [[nodiscard]] std::string turn_token(const std::string& device_id) const;
  void refuse(Peer& peer, std::string_view code, std::string_view message);
  // Whether `peer` may bind one more new id now (the limits per device key and per address).
  bool may_bind_new_id(const Peer& peer, const KeyDigest& key, Clock::time_point now) const;
  void record_new_id(const Peer& peer, const KeyDigest& key, Clock::time_point now);
  // A connection request refused: counted under `reason`, answered with "connect_error".
  void refuse_request(Peer& viewer, std::string_view reason, std::string_view message);
  void schedule_prune();

  // --- cluster ---
  void on_cluster_message(const Json& msg) override;
  void on_cluster_up() override;
  void on_cluster_down() override;
  void on_remote_session(const Json& msg);
  void on_remote_request(const Json& msg);
  void on_remote_end(const Json& msg);
  bool send_to_node(const std::string& node, const Json& msg);
  void end_request_remotely(const PendingRequest& r, std::string reply_to_viewer);
  void republish(const std::string& id);
  void evict(const std::string& id, const char* why);
  // A member held by `node` is no longer there (its node died or it moved).
  void remote_member_lost(const std::string& id, const std::string& node);
  void schedule_cluster_tick();
  void cluster_tick();

  const Config& config_;
  boost::asio::any_io_executor loop_;
  PasswordHasher& hasher_;
  Metrics& metrics_;
  const TurnTokens& tokens_;
  DeviceRegistry registry_;
  SessionTable sessions_;
  ConnectionRequests requests_;
  FailureThrottle password_throttle_;
  std::unordered_set<std::string> guesses_in_flight_;  // targets with a password check running here
  // Per device key, by the first 8 bytes of its digest: one small entry per device bound lately
  // (two keys sharing them would only share a limit, and finding such a key for a given one
  // takes 2^64 tries).
  WindowCounter<std::uint64_t> new_ids_by_key_;
  WindowCounter<std::string> new_ids_by_address_;
  KeyedBuckets viewer_requests_;  // connection requests sent, per viewer id
  KeyedBuckets host_requests_;    // connection requests received, per host id
  boost::asio::steady_timer prune_timer_;
  std::unique_ptr<ClusterState> cluster_;  // null: a single node
  boost::asio::steady_timer cluster_timer_;
  Clock::time_point check_members_after_{};  // after Redis returns, give nodes time to re-publish
  std::unique_ptr<BindingStore> bindings_;     // null: bindings live in memory (or in Redis)
};

}  // namespace veltrun::server
