#pragma once
// What the signaling handlers share: the tables of devices, accepted sessions and waiting
// requests, the counters, the cluster when there is one, and the ways to answer a device.
//
// Thread: the event loop only. Lifetime: owned by the hub, created before and destroyed after
// every handler module.

#include <boost/asio/any_io_executor.hpp>

#include <string>
#include <string_view>

#include "cluster_messages.hpp"
#include "config.hpp"
#include "device_registry.hpp"
#include "metrics.hpp"
#include "peer.hpp"
#include "pending_requests.hpp"
#include "session_table.hpp"
#include "turn_credentials.hpp"

namespace veltrun::server {

class ClusterState;

struct SignalingState {
  SignalingState(const Config& settings, const boost::asio::any_io_executor& executor, Metrics& counters,
                 const TurnTokens& turn_tokens, PendingRequests::ExpiredFn on_expired)
      : config(settings),
        loop(executor),
        metrics(counters),
        tokens(turn_tokens),
        registry(settings.id_confirm_time, settings.provisional_id_hold),
        requests(executor, settings.connect_timeout, std::move(on_expired)) {}

  const Config& config;
  boost::asio::any_io_executor loop;
  Metrics& metrics;
  const TurnTokens& tokens;
  DeviceRegistry registry;
  SessionTable sessions;
  PendingRequests requests;
  ClusterState* cluster = nullptr;  // null: a single node

  // Sends `text` to the device if it is online here.
  void deliver(const std::string& device_id, std::string text);
  // A fresh token for GET /api/turn-credential, good while the session lasts.
  [[nodiscard]] std::string turn_token(const std::string& session_id, const std::string& device_id) const;
  // Whether the grant's session still runs here with the grant's device as a member.
  [[nodiscard]] bool turn_allowed(const TurnGrant& grant) const;
  // Answers a message that `handler` refuses with an "error" of `code`; counted and logged.
  void refuse(Peer& peer, std::string_view handler, std::string_view code, std::string_view message);
  // Answers a refused connection request with "connect_error" `message`; counted under
  // `reason` and logged.
  void refuse_request(Peer& viewer, std::string_view reason, std::string_view message);
  // Publishes to another node; false (and nothing sent) on a single node or while Redis is away.
  bool send_to_node(const std::string& node, ClusterMessage message);
};

}  // namespace veltrun::server
