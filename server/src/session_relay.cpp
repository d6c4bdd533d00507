#include "session_relay.hpp"

#include <spdlog/spdlog.h>

namespace veltrun::server {

SessionRelay::SessionRelay(SignalingState& state, ConnectionRequests& requests) : state_(state), requests_(requests) {}

bool SessionRelay::relays(std::string_view type) {
  return type == "offer" || type == "answer" || type == "ice_candidate" || type == "chat_message" ||
         type == "input_event" || type == "screen_request";
}

void SessionRelay::on_relay(Peer& sender, const Envelope& envelope, std::string_view text) {
  const std::string& target = envelope.target_id;
  const Session* session = state_.sessions.link(sender.device_id, target);
  if (session == nullptr) {
    state_.refuse(sender, envelope.type, code::kNotInSession, text::kNotInSession);
    return;
  }
  std::string out = with_sender(text, envelope.has_from_id, sender.device_id);
  const std::string& node = session->node_of(target);
  if (!node.empty()) {
    const std::size_t bytes = out.size();
    if (!state_.send_to_node(node, RelayMessage{target, sender.device_id, std::move(out)})) {
      state_.refuse(sender, envelope.type, code::kClusterUnavailable, text::kClusterUnavailable);
      return;
    }
    ++state_.metrics.relayed_messages_total;
    state_.metrics.relayed_bytes_total += bytes;
    return;
  }
  const Device* device = state_.registry.online(target);
  if (device == nullptr) return;
  const std::size_t bytes = out.size();
  if (!device->peer->send_relayed(std::move(out))) {
    // The target, or its address, holds its share of unsent bytes: it is not reading.
    spdlog::debug("relay {} -> {} refused: the target is busy", sender.device_id, target);
    state_.metrics.refuse("relay_busy");
    if (const auto now = Clock::now(); now - sender.last_rate_notice >= kNoticeInterval) {
      sender.last_rate_notice = now;
      sender.send(error_message(code::kBusy, text::kBusy));
    }
    return;
  }
  ++state_.metrics.relayed_messages_total;
  state_.metrics.relayed_bytes_total += bytes;
}

void SessionRelay::on_disconnect(Peer& peer, const nlohmann::json& msg) {
  const std::string& me = peer.device_id;
  const std::string which = string_member(msg, "sessionId");
  auto ended = state_.sessions.end_session(me, which);
  if (ended.empty() && is_device_id(which)) {
    // The client also names the peer's device id here: end everything with that device,
    // including a request it has not answered yet.
    ended = state_.sessions.end_between(me, which);
    requests_.withdraw_between(me, which);
  }
  // Nothing to end is normal: both sides send "disconnect" when a session ends.
  notify_ended(ended, me);
}

// Messages from other nodes. They come from nodes of the same deployment through Redis, but
// every one is still checked against this node's own tables before a device hears of it.
void SessionRelay::on_remote_relay(const RelayMessage& msg) {
  const Session* session = state_.sessions.link(msg.to, msg.from);
  const Device* device = state_.registry.online(msg.to);
  if (session == nullptr || device == nullptr || !session->node_of(msg.to).empty()) {
    spdlog::debug("cluster relay {} -> {} dropped: no session here", msg.from, msg.to);
    return;
  }
  // The sender is elsewhere and does not hear of a refusal; its own node counted the relay.
  if (!device->peer->send_relayed(msg.text)) state_.metrics.refuse("relay_busy");
}

void SessionRelay::on_remote_end(const EndMessage& msg) {
  for (const auto& s : state_.sessions.end_session(msg.to, msg.session_id)) {
    spdlog::info("session {} -> {} ended by {}", s.viewer, s.host, msg.by);
    if (s.node_of(msg.to).empty()) state_.deliver(msg.to, peer_disconnected(s.id, msg.by));
  }
}

void SessionRelay::end_all(const std::string& device) { notify_ended(state_.sessions.end_all(device), device); }

void SessionRelay::end_held_by(const std::string& device, const std::string& node) {
  const auto ended = state_.sessions.end_held_by(device, node);
  if (ended.empty()) return;
  spdlog::info("device {} is no longer held by node {}: {} session(s) end", device, node, ended.size());
  notify_ended(ended, device);
}

void SessionRelay::notify_ended(const std::vector<Session>& ended, const std::string& ended_by) {
  for (const auto& s : ended) {
    spdlog::info("session {} -> {} ended by {}", s.viewer, s.host, ended_by);
    const std::string& other = s.other(ended_by);
    const std::string& node = s.node_of(other);
    if (node.empty()) {
      state_.deliver(other, peer_disconnected(s.id, ended_by));
    } else {
      state_.send_to_node(node, EndMessage{s.id, other, ended_by});
    }
  }
}

}  // namespace veltrun::server
