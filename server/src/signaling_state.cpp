#include "signaling_state.hpp"

#include <spdlog/spdlog.h>

#include "cluster_state.hpp"

namespace veltrun::server {

void SignalingState::deliver(const std::string& device_id, std::string text) {
  if (const Device* d = registry.online(device_id)) d->peer->send(std::move(text));
}

// Handed out when a session starts, to its two members only: registering an id, which anyone
// can, opens no relay.
std::string SignalingState::turn_token(const std::string& session_id, const std::string& device_id) const {
  return tokens.issue(session_id, device_id, std::chrono::system_clock::now());
}

// A member's socket closing ends its sessions: its token stops working with them.
bool SignalingState::turn_allowed(const TurnGrant& grant) const {
  const Session* s = sessions.find(grant.session_id);
  return s != nullptr && (s->viewer == grant.device_id || s->host == grant.device_id);
}

void SignalingState::refuse(Peer& peer, std::string_view handler, std::string_view code, std::string_view message) {
  spdlog::debug("{} from {} ({}) refused: {}", handler, peer.device_id.empty() ? "a client" : peer.device_id, peer.ip(),
                code);
  metrics.refuse(code);
  peer.send(error_message(code, message));
}

void SignalingState::refuse_request(Peer& viewer, std::string_view reason, std::string_view message) {
  spdlog::debug("connect_request from {} ({}) refused: {}", viewer.device_id, viewer.ip(), reason);
  metrics.refuse(reason);
  viewer.send(connect_error(message));
}

bool SignalingState::send_to_node(const std::string& node, ClusterMessage message) {
  return cluster != nullptr && cluster->send(node, std::move(message));
}

}  // namespace veltrun::server
