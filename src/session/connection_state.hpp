#pragma once
// The state of a peer connection, as the WebRTC stack reports it.

#include <string_view>

namespace veltrun {

enum class ConnectionState { unspecified, new_, connecting, connected, disconnected, failed, closed };

// "New", "Connecting", "Connected", ... as the connection-state log line shows them.
constexpr std::string_view connection_state_name(ConnectionState state) {
  switch (state) {
    case ConnectionState::unspecified: return "Unspecified";
    case ConnectionState::new_: return "New";
    case ConnectionState::connecting: return "Connecting";
    case ConnectionState::connected: return "Connected";
    case ConnectionState::disconnected: return "Disconnected";
    case ConnectionState::failed: return "Failed";
    case ConnectionState::closed: return "Closed";
  }
  return "Unspecified";
}

}  // namespace veltrun
