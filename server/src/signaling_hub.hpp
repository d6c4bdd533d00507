#pragma once
// The signaling protocol's entry point: checks each received message's limits and envelope and
// routes it by type to the module that handles it, and routes messages from other nodes of a
// cluster the same way.
//
//   register                          -> Registration
//   connect_request, connect_response -> ConnectionRequests (passwords: PasswordGate)
//   relayed types, disconnect         -> SessionRelay
//   other nodes (cluster mode)        -> ClusterLink, then the modules above
//
// Without a Redis address the local tables are the whole truth and no cluster code runs.
//
// Thread: the event loop only; every entry point runs there and nothing blocks (password hashing
// runs on the PasswordHasher's workers, Redis calls are asynchronous). Lifetime: created after
// and destroyed before the loop stops running; holds the registered peers.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "cluster_link.hpp"
#include "config.hpp"
#include "connection_requests.hpp"
#include "core/result.hpp"
#include "metrics.hpp"
#include "password_gate.hpp"
#include "password_hasher.hpp"
#include "peer.hpp"
#include "registration.hpp"
#include "secrets.hpp"
#include "session_relay.hpp"
#include "signaling_state.hpp"
#include "turn_credentials.hpp"

namespace veltrun::server {

class SignalingHub : private ClusterLink::Handler {
 public:
  SignalingHub(const Config& config, const boost::asio::any_io_executor& loop, PasswordHasher& hasher, Metrics& metrics,
               const TurnTokens& tokens, const SecretKey& cluster_key);
  SignalingHub(const SignalingHub&) = delete;
  SignalingHub& operator=(const SignalingHub&) = delete;
  ~SignalingHub() override;

  // Reads the id bindings saved by an earlier run (single node with a state directory) and keeps
  // saving them. The error names the file that cannot be read or written.
  Result<void> open_state() { return registration_.open_state(); }

  // Handles one received text frame. Most messages are handled before this returns (nothing is
  // returned); one that waits for the password hashers or the cluster comes back as the
  // awaitable that finishes it. The connection runs that to its end before it hands over its
  // next message, so each connection's messages are handled in order.
  [[nodiscard]] std::optional<boost::asio::awaitable<void>> on_message(const std::shared_ptr<Peer>& peer,
                                                                       std::string_view text);
  // The connection is gone (closed, dropped or timed out).
  void on_close(const std::shared_ptr<Peer>& peer) { registration_.on_close(peer); }

  // Whether a TURN token's session still runs with its device as a member.
  [[nodiscard]] bool turn_allowed(const TurnGrant& grant) const { return state_.turn_allowed(grant); }
  [[nodiscard]] HubGauges gauges() const;
  [[nodiscard]] ClusterGauges cluster_gauges() const;

 private:
  // Whether the message fits the sender's rate limits; answers "rate_limited" when not.
  bool within_limits(Peer& peer, std::string_view text);
  void schedule_prune();
  // Runs work that nothing waits for (cluster upkeep); its failure is logged.
  void spawn(boost::asio::awaitable<void> work, const char* what);

  void on_node_message(const std::string& node, const ClusterMessage& msg) override;
  void on_device_unpublished(const std::string& id) override;
  void on_device_moved(const std::string& id) override;
  void on_member_lost(const std::string& id, const std::string& node) override;

  SignalingState state_;
  PasswordGate gate_;
  ConnectionRequests requests_;
  SessionRelay relay_;
  Registration registration_;
  boost::asio::steady_timer prune_timer_;
  std::unique_ptr<ClusterLink> link_;  // null: a single node
};

}  // namespace veltrun::server
