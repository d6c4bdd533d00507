#pragma once
// ICE server configuration of native host sessions: the TURN-credential service request, its
// fallback, and the conversion of browser-style entries into the URLs webrtcbin takes.
// Stateless; every function may run on any thread. Credentials are never logged.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace veltrun {

// One entry in the browser's RTCIceServer shape.
struct IceServer {
  std::vector<std::string> urls;  // stun:, stuns:, turn: or turns: URLs, in the service's order
  std::string username;           // empty for STUN
  std::string credential;         // empty for STUN

  bool operator==(const IceServer&) const = default;
};

struct IceServiceConfig {
  std::string endpoint;  // GET URL of the TURN-credential service
  std::chrono::milliseconds timeout{5000};  // the whole request; expiry counts as a failed fetch
  // The token the signaling server gave this session's members, sent as "Authorization: Bearer";
  // the service answers only while that session runs. Empty: no header. Never logged.
  std::string token;
};

// The latest token the UI passed on from the signaling server, shared by the session commands
// and their credential requests. Thread-safe.
class TurnTokenHolder {
 public:
  void set(std::string token);
  [[nodiscard]] std::string get() const;

 private:
  mutable std::mutex mutex_;
  std::string token_;
};

// The build's service endpoint and time limit.
IceServiceConfig default_ice_service();

// The STUN-only list used whenever the service gives nothing usable.
std::vector<IceServer> fallback_ice_servers();

// Reads a service answer body. An error is a body that is not JSON (the decoder's message);
// nullopt means JSON without a usable "iceServers" array.
Result<std::optional<std::vector<IceServer>>> parse_ice_servers(std::string_view body);

// Asks the service for ICE servers; never fails: on any failure it logs a warning and answers
// the fallback list. Runs the blocking HTTP request on a thread it owns and joins; the calling
// coroutine is suspended meanwhile.
boost::asio::awaitable<std::vector<IceServer>> fetch_ice_servers(IceServiceConfig config = default_ice_service());

// What webrtcbin takes: one "stun://host:port" and any number of "turn(s)://user:pass@host:port"
// with URL-escaped credentials. These strings carry secrets: never log them.
struct StackIceServers {
  std::optional<std::string> stun;
  std::vector<std::string> turn;
};

// Fails on a URL of another scheme, without a host, or a TURN URL without username and credential.
// Only the first STUN URL is used (webrtcbin takes one STUN server).
Result<StackIceServers> to_stack_ice_servers(const std::vector<IceServer>& servers);

// Percent-escapes everything outside RFC 3986's unreserved characters.
std::string uri_escape(std::string_view text);

}  // namespace veltrun
