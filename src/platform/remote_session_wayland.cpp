#include "platform/remote_session_wayland.hpp"

#include <mutex>

#include "platform/display_backend.hpp"

namespace veltrun::wayland {

Result<std::shared_ptr<RemoteSession>> RemoteSession::shared(std::string_view connector) {
  // One session for the process: the compositor lets only the connection that made a session
  // drive it, and capture and input must use the same one. Held weakly: it ends with its users.
  static std::mutex mutex;
  static std::weak_ptr<RemoteSession> current;
  std::lock_guard lock(mutex);
  if (auto session = current.lock()) {
    if (!session->closed() && (connector.empty() || session->stream_for(connector))) return session;
  }
  auto made = display_backend() == DisplayBackend::portal ? make_portal_session() : make_mutter_session();
  if (made) current = *made;
  return made;
}

std::optional<StreamInfo> RemoteSession::stream_for(std::string_view connector) const {
  for (const auto& stream : streams_) {
    if (stream.connector == connector) return stream;
  }
  return std::nullopt;
}

std::optional<StreamInfo> RemoteSession::stream_at(std::int32_t x, std::int32_t y) const {
  for (const auto& stream : streams_) {
    const DesktopRect& r = stream.rect;
    if (x >= r.left && x < r.right && y >= r.top && y < r.bottom) return stream;
  }
  return std::nullopt;
}

}  // namespace veltrun::wayland
