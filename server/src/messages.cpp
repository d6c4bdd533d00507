#include "messages.hpp"

// Vector string scans where the target has them (every x86-64 does).
#if defined(__SSE2__) && !defined(RAPIDJSON_SSE2)
#define RAPIDJSON_SSE2
#endif
#include <rapidjson/reader.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

namespace veltrun::server {

using nlohmann::json;

namespace {
// NUL bytes after the scan's copy of a text.
constexpr std::size_t kScanPadding = 32;

// Whether the reader's vector string scan may read `text`: ASCII (valid UTF-8, so the encoding
// check it cannot do is not needed) without the control bytes 0x1A..0x1F, which that scan lets
// through inside strings (its bound is a few off) while JSON refuses them everywhere.
// Eight bytes at a time, since this runs over every message.
bool fast_scan_safe(std::string_view text) {
  constexpr auto safe = [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b < 0x1A || (b >= 0x20 && b < 0x80);
  };
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHighBits = 0x80 * kOnes;
  std::size_t i = 0;
  for (; i + 8 <= text.size(); i += 8) {
    std::uint64_t word = 0;
    std::memcpy(&word, text.data() + i, 8);
    if ((word & kHighBits) != 0) return false;
    // Some byte below 0x20 (exact for ASCII): look closer.
    if (((word - 0x20 * kOnes) & ~word & kHighBits) != 0 && !std::all_of(text.begin() + static_cast<std::ptrdiff_t>(i),
                                                                         text.begin() + static_cast<std::ptrdiff_t>(i + 8), safe))
      return false;
  }
  return std::all_of(text.begin() + static_cast<std::ptrdiff_t>(i), text.end(), safe);
}

std::string dump(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }
json info_json(const DeviceInfo& info) {
  json out = {{"hostname", info.hostname}, {"platform", info.platform}};
  if (!info.public_key.empty()) out["publicKey"] = info.public_key;
  return out;
}

}  // namespace

bool is_device_id(std::string_view id) {
  return id.size() == 9 && std::all_of(id.begin(), id.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string string_member(const json& msg, const char* name) {
  auto it = msg.find(name);
  return (it != msg.end() && it->is_string()) ? it->get<std::string>() : std::string();
}

std::optional<std::string> bounded_string_member(const json& msg, const char* name, std::size_t max) {
  auto it = msg.find(name);
  if (it == msg.end() || it->is_null()) return std::string();
  if (!it->is_string() || it->get_ref<const std::string&>().size() > max) return std::nullopt;
  return it->get<std::string>();
}

std::string error_message(std::string_view code, std::string_view message) {
  return dump({{"type", "error"}, {"code", code}, {"message", message}});
}

std::string busy_message(int retry_after_ms) {
  return dump({{"type", "error"}, {"code", code::kBusy}, {"message", text::kBusy}, {"retryAfterMs", retry_after_ms}});
}

std::string register_ok(std::string_view id) { return dump({{"type", "register_ok"}, {"id", id}}); }
std::string register_challenge(std::string_view challenge) {
  return dump({{"type", "register_challenge"}, {"challenge", challenge}});
}
std::string connect_pending(std::string_view host_key) {
  if (host_key.empty()) return R"({"type":"connect_pending"})";
  return dump({{"type", "connect_pending"}, {"hostKey", host_key}});
}
std::string host_key(std::string_view host_id, std::string_view key) {
  return dump({{"type", "host_key"}, {"hostId", host_id}, {"hostKey", key}});
}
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

// SAX handler: checks the text is one object and keeps the top-level routing members. The
// reader validates the syntax and the UTF-8; the handler adds what it leaves open (see below).
class EnvelopeReader : public rapidjson::BaseReaderHandler<rapidjson::UTF8<>, EnvelopeReader> {
 public:
  using Size = rapidjson::SizeType;
  explicit EnvelopeReader(Envelope& out) : out_(out) {}

  bool Null() { return value(); }
  bool Bool(bool) { return value(); }
  bool Int(int) { return value(); }
  bool Uint(unsigned) { return value(); }
  bool Int64(std::int64_t) { return value(); }
  bool Uint64(std::uint64_t) { return value(); }
  // A number too large for a double is no number (every reader the clients use agrees).
  bool Double(double d) { return std::isfinite(d) && value(); }
  bool String(const char* s, Size n, bool) {
    if (depth_ == 0 || !unicode(s, n)) return false;
    if (depth_ == 1) {
      if (key_ == Member::kType) out_.type.assign(s, n);
      if (key_ == Member::kTarget) out_.target_id.assign(s, n);
    }
    return true;
  }
  bool StartObject() { return enter(); }
  bool StartArray() {
    if (depth_ == 0) return false;  // the message must be an object
    return enter();
  }
  bool EndObject(Size) { return --depth_, true; }
  bool EndArray(Size) { return --depth_, true; }
  bool Key(const char* s, Size n, bool) {
    if (!unicode(s, n)) return false;
    if (depth_ != 1) return true;
    const std::string_view k(s, n);
    key_ = k == "type" ? Member::kType : k == "targetId" ? Member::kTarget : Member::kOther;
    if (k == "fromId") out_.has_from_id = true;
    return true;
  }

  [[nodiscard]] bool too_deep() const { return too_deep_; }

 private:
  enum class Member { kType, kTarget, kOther };
  // The reader checks raw UTF-8 and paired high surrogates, but decodes an escaped lone low
  // surrogate ("\udc00") to the bytes ED B0..BF, which no valid UTF-8 contains: refused here.
  static bool unicode(const char* s, Size n) {
    for (const char* p = s; (p = static_cast<const char*>(std::memchr(p, 0xED, static_cast<std::size_t>(s + n - p)))) != nullptr; ++p) {
      if (p + 1 < s + n && static_cast<unsigned char>(p[1]) >= 0xA0) return false;
    }
    return true;
  }
  // A later non-string value for a routing member replaces an earlier string (the last one wins,
  // as for every JSON reader the clients use).
  void clear_key() {
    if (key_ == Member::kType) out_.type.clear();
    if (key_ == Member::kTarget) out_.target_id.clear();
  }
  bool value() {
    if (depth_ == 0) return false;
    if (depth_ == 1) clear_key();
    return true;
  }
  // Stops the scan at the first container past the limit: the rest is never read (and the
  // reader's recursion stays as shallow as the limit).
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
  Member key_ = Member::kOther;
};

}  // namespace

std::optional<Envelope> scan_envelope(std::string_view text, ScanError* error) {
  // The reader takes a NUL byte for the end of the text; JSON never contains one, and what
  // followed it would be relayed unread.
  if (text.find('\0') != std::string_view::npos) {
    if (error != nullptr) *error = ScanError::kMalformed;
    return std::nullopt;
  }
  // A leading byte-order mark was always let through (and relayed as it came).
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  Envelope envelope;
  EnvelopeReader handler(envelope);
  // The reader decodes strings in place, in a copy (the text itself is relayed as it came):
  // no allocation beyond the copy. The copy ends in NUL bytes, which end the reader's input and
  // keep its vector scans, which read whole aligned blocks, within the copy.
  std::string copy;
  copy.reserve(text.size() + kScanPadding);
  copy.append(text);
  copy.append(kScanPadding - 1, '\0');
  rapidjson::InsituStringStream in(copy.data());
  rapidjson::Reader reader;
  constexpr unsigned kInsitu = rapidjson::kParseInsituFlag;
  // What the clients send takes the fast way.
  const bool ok = fast_scan_safe(text) ? !reader.Parse<kInsitu>(in, handler).IsError()
                                 : !reader.Parse<kInsitu | rapidjson::kParseValidateEncodingFlag>(in, handler).IsError();
  if (error != nullptr) *error = ok ? ScanError::kNone : handler.too_deep() ? ScanError::kTooDeep : ScanError::kMalformed;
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
