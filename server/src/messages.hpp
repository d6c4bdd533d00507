#pragma once
// The server's side of the signaling wire form: one JSON object per text frame, `type` first.
// Builders for every message the server sends, and the checks for fields it receives.

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace veltrun::server {

struct DeviceInfo {
  std::string hostname;
  std::string platform;
  std::string public_key{};  // base64 Ed25519 key the device proved at registration; empty for an older device
};

// Texts shown to users by the clients (Korean, like every visible text of the product).
namespace text {
inline constexpr std::string_view kMalformed = "잘못된 메시지입니다";
inline constexpr std::string_view kUnknownType = "알 수 없는 메시지 유형입니다";
inline constexpr std::string_view kNotRegistered = "먼저 장치를 등록해야 합니다";
inline constexpr std::string_view kBadDeviceId = "장치 ID는 숫자 9자리여야 합니다";
inline constexpr std::string_view kBadDeviceKey = "장치 키가 없거나 올바르지 않습니다";
inline constexpr std::string_view kIdTaken = "이 ID는 다른 장치에 등록되어 있습니다";
inline constexpr std::string_view kBadField = "메시지 필드가 올바르지 않습니다";
inline constexpr std::string_view kSenderMismatch = "보낸 장치 ID가 등록된 ID와 다릅니다";
inline constexpr std::string_view kNotInSession = "연결된 세션이 없는 상대에게는 보낼 수 없습니다";
inline constexpr std::string_view kRateLimited = "메시지를 너무 빨리 보내고 있습니다";
inline constexpr std::string_view kBusy = "서버가 바쁩니다. 잠시 후 다시 시도하세요";
inline constexpr std::string_view kRequestExpired = "연결 요청이 만료되었습니다";
inline constexpr std::string_view kWrongPassword = "비밀번호가 올바르지 않습니다";
inline constexpr std::string_view kTooManyAttempts = "비밀번호 시도가 너무 많습니다. 잠시 후 다시 시도하세요";
inline constexpr std::string_view kSelfConnect = "자기 자신에게는 연결할 수 없습니다";
inline constexpr std::string_view kAlreadyRequested = "이미 연결 요청을 보냈습니다";
inline constexpr std::string_view kClusterUnavailable = "다른 서버 노드에 연결할 수 없습니다. 잠시 후 다시 시도하세요";
inline constexpr std::string_view kTooDeep = "메시지의 중첩이 너무 깊습니다";
inline constexpr std::string_view kIdLimit = "새 ID를 너무 많이 등록했습니다. 나중에 다시 시도하세요";
inline constexpr std::string_view kTooManyRequests = "연결 요청이 너무 많습니다. 잠시 후 다시 시도하세요";
inline constexpr std::string_view kBadSignature = "장치 키 서명이 올바르지 않습니다";
}  // namespace text

// Machine-readable `code` members of "error" messages (tests and logs use them).
namespace code {
inline constexpr std::string_view kMalformed = "malformed";
inline constexpr std::string_view kUnknownType = "unknown_type";
inline constexpr std::string_view kNotRegistered = "not_registered";
inline constexpr std::string_view kBadDeviceId = "bad_device_id";
inline constexpr std::string_view kBadDeviceKey = "bad_device_key";
inline constexpr std::string_view kIdTaken = "id_taken";
inline constexpr std::string_view kBadField = "bad_field";
inline constexpr std::string_view kSenderMismatch = "sender_mismatch";
inline constexpr std::string_view kNotInSession = "not_in_session";
inline constexpr std::string_view kRateLimited = "rate_limited";
inline constexpr std::string_view kBusy = "busy";
inline constexpr std::string_view kRequestExpired = "request_expired";
inline constexpr std::string_view kClusterUnavailable = "cluster_unavailable";
inline constexpr std::string_view kTooDeep = "too_deep";
inline constexpr std::string_view kIdLimit = "id_limit";
inline constexpr std::string_view kBadSignature = "bad_signature";
}  // namespace code

// Longest password and host info fields a client may send.
inline constexpr std::size_t kMaxPasswordBytes = 256;
inline constexpr std::size_t kMaxInfoBytes = 256;

// Nine ASCII digits.
bool is_device_id(std::string_view id);
// A string member, or empty when absent or not a string.
std::string string_member(const nlohmann::json& msg, const char* name);
// An optional string member: empty when absent or null; nothing when it has another type or is
// longer than `max` bytes.
std::optional<std::string> bounded_string_member(const nlohmann::json& msg, const char* name, std::size_t max);

std::string error_message(std::string_view code, std::string_view message);
// "busy" for a registration the password hashers cannot take now; the client registers again
// after `retry_after_ms`.
std::string busy_message(int retry_after_ms);
std::string register_ok(std::string_view id);
// "register_challenge": what a device with a signing key signs in its next "register".
std::string register_challenge(std::string_view challenge);
// `host_key`: the host's public key when this node knows it (left out when empty).
std::string connect_pending(std::string_view host_key = {});
// To a waiting viewer whose host is held on another node: the key that host registered with.
std::string host_key(std::string_view host_id, std::string_view key);
std::string connect_error(std::string_view error);
std::string connect_rejected();
std::string connect_timeout();
std::string incoming_connection(std::string_view session_id, std::string_view from_id, const DeviceInfo& from,
                                std::string_view ip);
// `turn_token`: the member's proof for GET /api/turn-credential while the session lasts (left
// out when empty).
std::string connect_accepted(std::string_view session_id, std::string_view peer_id, const DeviceInfo& peer,
                             std::string_view turn_token = {});
std::string connect_established(std::string_view session_id, std::string_view peer_id, const DeviceInfo& peer,
                                bool unattended, std::string_view turn_token = {});
std::string peer_disconnected(std::string_view session_id, std::string_view peer_id);

// Objects and arrays nest at most this deep in a client message (the message itself is level 1).
// Every recursive step over a document (serialising, copying, comparing) is then bounded too.
inline constexpr int kMaxNesting = 32;

// The top-level members that route a message, read while validating the whole text as one
// JSON object, without building the document (the relay path handles most of the traffic).
struct Envelope {
  std::string type;       // empty when missing or not a string
  std::string target_id;  // empty when missing or not a string
  bool has_from_id = false;
};
enum class ScanError { kNone, kMalformed, kTooDeep };
// Nothing when the text is not one JSON object nested at most kMaxNesting deep; `error` (when
// given) then says which.
std::optional<Envelope> scan_envelope(std::string_view text, ScanError* error = nullptr);

// The relayed copy of a client message: the same object with `fromId` set to the sender's
// registered id (a `fromId` the client put there itself is removed). The client's text is
// copied, never re-serialised. `text` must be what scan_envelope accepted; `from_id` needs no
// escaping (a device id).
std::string with_sender(std::string_view text, bool has_from_id, std::string_view from_id);

}  // namespace veltrun::server
