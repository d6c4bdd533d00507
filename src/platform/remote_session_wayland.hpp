#pragma once
// The remote-desktop session that capture and input share on a Wayland session: one stream per
// monitor, whose PipeWire node carries that monitor's picture, and the session's virtual pointer
// and keyboard. Made by GNOME's own interfaces (no dialog) or by the desktop portal (asks once,
// then restores). Ending the session's bus connection ends it in the compositor.
//
// Thread: any; calls are serialised inside. No GIO type crosses this header.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "platform/monitors.hpp"

namespace veltrun::wayland {

struct StreamInfo {
  std::string connector;      // the monitor's connector, MonitorOutput::output_name
  std::string path;           // the stream's object path, which GNOME's input events name
  std::uint32_t node_id = 0;  // the PipeWire node that carries the monitor's picture
  DesktopRect rect;           // the monitor on the desktop when the session started
};

// Evdev button codes, as the pointer-button calls take them.
inline constexpr std::int32_t kButtonLeft = 0x110;
inline constexpr std::int32_t kButtonRight = 0x111;
inline constexpr std::int32_t kButtonMiddle = 0x112;

enum class Axis : std::uint32_t { vertical = 0, horizontal = 1 };

class RemoteSession {
 public:
  // The process's session (the display backend picks GNOME's or the portal's): the running one,
  // or a new one when there is none, it has closed, or it lacks a stream for `connector` (a
  // monitor added since it started). Lives while any holder keeps it; the last release stops it.
  static Result<std::shared_ptr<RemoteSession>> shared(std::string_view connector = {});

  virtual ~RemoteSession() = default;
  RemoteSession(const RemoteSession&) = delete;
  RemoteSession& operator=(const RemoteSession&) = delete;

  [[nodiscard]] const std::vector<StreamInfo>& streams() const { return streams_; }
  [[nodiscard]] std::optional<StreamInfo> stream_for(std::string_view connector) const;
  // The stream whose monitor holds the desktop position, or nothing.
  [[nodiscard]] std::optional<StreamInfo> stream_at(std::int32_t x, std::int32_t y) const;

  // Whether the compositor has closed the session (or left the bus); a closed session takes no
  // more input and carries no more pictures.
  [[nodiscard]] virtual bool closed() = 0;

  // Whether the session has a pointer and a keyboard; false where the desktop offers no input
  // or the user granted none (pictures still flow, input is dropped).
  [[nodiscard]] virtual bool input_available() const { return true; }

  // The PipeWire connection the streams' nodes are reachable on: a descriptor the caller owns,
  // or -1 for the user's default PipeWire daemon.
  [[nodiscard]] virtual Result<int> open_pipewire_remote() { return -1; }

  // The newest picture a consumer of the stream on `node_id` received, kept for the next
  // consumer: the compositor sends a picture only when the monitor changes, so a capture that
  // joins while another one runs (a session replacing another) would otherwise get nothing on a
  // still screen. Opaque here: the capture source knows its type.
  void keep_picture(std::uint32_t node_id, std::shared_ptr<const void> picture) {
    std::lock_guard lock(pictures_mutex_);
    pictures_[node_id] = std::move(picture);
  }
  [[nodiscard]] std::shared_ptr<const void> kept_picture(std::uint32_t node_id) {
    std::lock_guard lock(pictures_mutex_);
    const auto found = pictures_.find(node_id);
    return found == pictures_.end() ? nullptr : found->second;
  }

  // Input: sent in order, without waiting for the compositor's answer. Positions are in the
  // stream's pixels (0, 0 its top left corner).
  virtual void pointer_motion_absolute(const StreamInfo& stream, double x, double y) = 0;
  virtual void pointer_button(std::int32_t evdev_button, bool pressed) = 0;
  virtual void pointer_axis_discrete(Axis axis, std::int32_t steps) = 0;
  virtual void keyboard_keysym(std::uint32_t keysym, bool pressed) = 0;

 protected:
  RemoteSession() = default;
  void set_streams(std::vector<StreamInfo> streams) { streams_ = std::move(streams); }

 private:
  std::vector<StreamInfo> streams_;
  std::mutex pictures_mutex_;
  std::map<std::uint32_t, std::shared_ptr<const void>> pictures_;
};

// GNOME's session (platform/mutter_session_wayland.cpp).
Result<std::shared_ptr<RemoteSession>> make_mutter_session();
// The desktop portal's session (platform/portal_session_wayland.cpp).
Result<std::shared_ptr<RemoteSession>> make_portal_session();

}  // namespace veltrun::wayland
