#pragma once
// The HTTP side of opening a WebSocket: which upgrade requests are acceptable, and the
// Sec-WebSocket-Accept answer to a client's key.

#include <optional>
#include <string>
#include <string_view>

namespace veltrun::server::ws {

enum class UpgradeCheck {
  kOk,
  kBadRequest,       // a missing or malformed Sec-WebSocket-Key (HTTP 400)
  kUnsupportedVersion,  // not version 13 (HTTP 426 with "Sec-WebSocket-Version: 13")
};

// The checks beyond "GET with Connection: upgrade and Upgrade: websocket".
[[nodiscard]] UpgradeCheck check_upgrade(std::string_view version, std::string_view key);

// base64(SHA-1(key + the protocol's GUID)); the key must be 16 bytes in base64.
[[nodiscard]] std::optional<std::string> accept_key(std::string_view key);

}  // namespace veltrun::server::ws
