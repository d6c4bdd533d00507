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

std::string register_ok(std::string_view id, std::string_view turn_token) {
  json msg = {{"type", "register_ok"}, {"id", id}};
  if (!turn_token.empty()) msg["turnToken"] = turn_token;
  return dump(msg);
}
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

std::string connect_accepted(std::string_view session_id, std::string_view peer_id, const DeviceInfo& peer,
                             std::string_view turn_token) {
  json msg = {{"type", "connect_accepted"}, {"sessionId", session_id}, {"peerId", peer_id}, {"peerInfo", info_json(peer)}};
  if (!turn_token.empty()) msg["turnToken"] = turn_token;
  return dump(msg);
}

std::string connect_established(std::string_view session_id, std::string_view peer_id, const DeviceInfo& peer,
                                bool unattended, std::string_view turn_token) {
  json msg = {{"type", "connect_established"},
              {"sessionId", session_id},
              {"peerId", peer_id},
              {"peerInfo", info_json(peer)},
              {"unattended", unattended}};
  if (!turn_token.empty()) msg["turnToken"] = turn_token;
  return dump(msg);
}

std::string peer_disconnected(std::string_view session_id, std::string_view peer_id) {
  return dump({{"type", "peer_disconnected"}, {"sessionId", session_id}, {"peerId", peer_id}});
}

namespace {

// SAX handler: checks the text is one object and keeps the top-level routing members.
class EnvelopeReader {
 public:
  using Json = nlohmann::json;
  explicit EnvelopeReader(Envelope& out) : out_(out) {}

  bool null() { return value(); }
  bool boolean(bool) { return value(); }
  bool number_integer(Json::number_integer_t) { return value(); }
  bool number_unsigned(Json::number_unsigned_t) { return value(); }
  bool number_float(Json::number_float_t, const Json::string_t&) { return value(); }
  bool binary(Json::binary_t&) { return value(); }
  bool string(Json::string_t& v) {
    if (depth_ == 0) return false;
    if (depth_ == 1) {
      if (key_ == Key::kType) out_.type = std::move(v);
      if (key_ == Key::kTarget) out_.target_id = std::move(v);
    }
    return true;
  }
  bool start_object(std::size_t) {
    if (depth_ == 1) clear_key();
    ++depth_;
    return true;
  }
  bool start_array(std::size_t) {
    if (depth_ == 0) return false;  // the message must be an object
    if (depth_ == 1) clear_key();
    ++depth_;
    return true;
  }
  bool end_object() { return --depth_, true; }
  bool end_array() { return --depth_, true; }
  bool key(Json::string_t& k) {
    if (depth_ != 1) return true;
    key_ = k == "type" ? Key::kType : k == "targetId" ? Key::kTarget : Key::kOther;
    if (k == "fromId") out_.has_from_id = true;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

 private:
  enum class Key { kType, kTarget, kOther };
  // A later non-string value for a routing member replaces an earlier string (the last one wins,
  // as for every JSON reader the clients use).
  void clear_key() {
    if (key_ == Key::kType) out_.type.clear();
    if (key_ == Key::kTarget) out_.target_id.clear();
  }
  bool value() {
    if (depth_ == 0) return false;
    if (depth_ == 1) clear_key();
    return true;
  }

  Envelope& out_;
  int depth_ = 0;
  Key key_ = Key::kOther;
};

}  // namespace

std::optional<Envelope> scan_envelope(std::string_view text) {
  Envelope envelope;
  EnvelopeReader reader(envelope);
  if (!nlohmann::json::sax_parse(text, &reader)) return std::nullopt;
  return envelope;
}

std::string with_sender(std::string_view text, bool has_from_id, std::string_view from_id) {
  if (!has_from_id) {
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
  json msg = json::parse(text);
  msg["fromId"] = from_id;
  return dump(msg);
}

}  // namespace veltrun::server
