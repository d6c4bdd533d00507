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

std::string busy_message(int retry_after_ms) {
  return dump({{"type", "error"}, {"code", code::kBusy}, {"message", text::kBusy}, {"retryAfterMs", retry_after_ms}});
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
  bool start_object(std::size_t) { return enter(); }
  bool start_array(std::size_t) {
    if (depth_ == 0) return false;  // the message must be an object
    return enter();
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

  [[nodiscard]] bool too_deep() const { return too_deep_; }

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
  // Stops the scan at the first container past the limit: the rest is never read.
  bool enter() {
    if (depth_ >= kMaxNesting) {
      too_deep_ = true;
      return false;
    }
    if (depth_ == 1) clear_key();
    ++depth_;
    return true;
  }

  Envelope& out_;
  int depth_ = 0;
  bool too_deep_ = false;
  Key key_ = Key::kOther;
};

}  // namespace

std::optional<Envelope> scan_envelope(std::string_view text, ScanError* error) {
  // The JSON reader takes a NUL byte for the end of the text; JSON never contains one, and what
  // followed it would be relayed unread.
  if (text.find('\0') != std::string_view::npos) {
    if (error != nullptr) *error = ScanError::kMalformed;
    return std::nullopt;
  }
  Envelope envelope;
  EnvelopeReader reader(envelope);
  const bool ok = nlohmann::json::sax_parse(text, &reader);
  if (error != nullptr) *error = ok ? ScanError::kNone : reader.too_deep() ? ScanError::kTooDeep : ScanError::kMalformed;
  if (!ok) return std::nullopt;
  return envelope;
}

namespace {

constexpr bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The end of the string token that starts at text[at] (a quote): one past its closing quote.
std::size_t string_end(std::string_view text, std::size_t at) {
  for (std::size_t i = at + 1; i < text.size(); ++i) {
    if (text[i] == '\\') {
      ++i;
    } else if (text[i] == '"') {
      return i + 1;
    }
  }
  return text.size();
}

// The end of the value that starts at text[at]: the first ',' or closing bracket outside it.
std::size_t value_end(std::string_view text, std::size_t at) {
  int depth = 0;
  for (std::size_t i = at; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '"') {
      i = string_end(text, i) - 1;
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      if (depth == 0) return i;
      --depth;
    } else if (c == ',' && depth == 0) {
      return i;
    }
  }
  return text.size();
}

// Whether a key token (quotes included) reads "fromId", escapes decoded.
bool is_from_id_key(std::string_view token) {
  if (token.find('\\') == std::string_view::npos) return token == R"("fromId")";
  const json key = json::parse(token, nullptr, /*allow_exceptions=*/false);
  return key.is_string() && key.get_ref<const std::string&>() == "fromId";
}

void append_from_id(std::string& out, bool first, std::string_view from_id) {
  out.append(first ? "\"fromId\":\"" : ",\"fromId\":\"");
  out.append(from_id);
  out.append("\"}");
}

}  // namespace

std::string with_sender(std::string_view text, bool has_from_id, std::string_view from_id) {
  std::string out;
  out.reserve(text.size() + 24);
  if (!has_from_id) {
    // Common case: splice the member in before the closing brace.
    const auto close = text.find_last_of('}');
    const auto before = text.find_last_not_of(" \t\r\n", close - 1);
    out.append(text.substr(0, close));
    append_from_id(out, text[before] == '{', from_id);
    return out;
  }
  // Copy the top-level members except every "fromId", then add the sender's.
  std::size_t at = text.find('{') + 1;
  out.push_back('{');
  bool first = true;
  while (at < text.size()) {
    while (at < text.size() && is_space(text[at])) ++at;
    if (at >= text.size() || text[at] == '}') break;
    const std::size_t key_end = string_end(text, at);
    const std::size_t end = value_end(text, key_end);
    if (!is_from_id_key(text.substr(at, key_end - at))) {
      if (!first) out.push_back(',');
      out.append(text.substr(at, end - at));
      first = false;
    }
    at = end + 1;  // past the ',' (or the closing brace, which ends the loop)
    if (end < text.size() && text[end] == '}') break;
  }
  append_from_id(out, first, from_id);
  return out;
}

}  // namespace veltrun::server
