#include "messages.hpp"

#include <algorithm>

namespace veltrun::server {

using nlohmann::json;

namespace {
std::string dump(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }
json info_json(const DeviceInfo& info) { return {{"hostname", info.hostname}, {"platform", info.platform}}; }
}  // namespace

bool is_device_id(std::string_view id) {
  return id.size() == 9 && std::all_of(id.begin(), id.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string string_member(const json& msg, const char* name) {
  auto it = msg.find(name);
  return (it != msg.end() && it->is_string()) ? it->get<std::string>() : std::string();
}

std::string error_message(std::string_view code, std::string_view message) {
  return dump({{"type", "error"}, {"code", code}, {"message", message}});
}

std::string register_ok(std::string_view id) { return dump({{"type", "register_ok"}, {"id", id}}); }
std::string connect_pending() { return R"({"type":"connect_pending"})"; }
std::string connect_error(std::string_view error) { return dump({{"type", "connect_error"}, {"error", error}}); }
std::string connect_rejected() { return R"({"type":"connect_rejected"})"; }
std::string connect_timeout() { return R"({"type":"connect_timeout"})"; }

std::string incoming_connection(std::string_view session_id, std::string_view from_id, const DeviceInfo& from,
                                std::string_view ip) {
  json info = info_json(from);
  info["ip"] = ip;
  return dump({{"type", "incoming_connection"}, {"sessionId", session_id}, {"fromId", from_id}, {"fromInfo", info}});
}

std::string connect_accepted(std::string_view session_id, std::string_view peer_id, const DeviceInfo& peer) {
  return dump(
      {{"type", "connect_accepted"}, {"sessionId", session_id}, {"peerId", peer_id}, {"peerInfo", info_json(peer)}});
}

std::string connect_established(std::string_view session_id, std::string_view peer_id, const DeviceInfo& peer,
                                bool unattended) {
  return dump({{"type", "connect_established"},
               {"sessionId", session_id},
               {"peerId", peer_id},
               {"peerInfo", info_json(peer)},
               {"unattended", unattended}});
}

std::string peer_disconnected(std::string_view session_id, std::string_view peer_id) {
  return dump({{"type", "peer_disconnected"}, {"sessionId", session_id}, {"peerId", peer_id}});
}

std::string with_sender(std::string_view text, json& msg, std::string_view from_id) {
  if (!msg.contains("fromId")) {
    // Common case: splice the member in before the closing brace instead of re-serialising.
    const auto close = text.find_last_of('}');
    const auto before = text.find_last_not_of(" \t\r\n", close - 1);
    const bool empty_object = text[before] == '{';
    std::string out;
    out.reserve(text.size() + 24);
    out.append(text.substr(0, close));
    out.append(empty_object ? "\"fromId\":\"" : ",\"fromId\":\"");
    out.append(from_id);  // nine digits: needs no escaping
    out.append("\"}");
    return out;
  }
  msg["fromId"] = from_id;
  return dump(msg);
}

}  // namespace veltrun::server
