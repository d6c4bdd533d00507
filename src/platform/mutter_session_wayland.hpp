#pragma once
// The GNOME (Mutter) remote-desktop session that capture and input share on a Wayland session:
// a RemoteDesktop session with its ScreenCast session, one monitor stream per monitor, started
// without any dialog. Input goes to the session's streams; each stream's PipeWire node carries
// that monitor's picture. Closing the session's bus connection ends it in the compositor.
//
// Thread: any; calls are serialised inside. No GIO type crosses this header.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "platform/monitors.hpp"

namespace veltrun::mutter {

struct StreamInfo {
  std::string connector;      // the monitor's connector, MonitorOutput::output_name
  std::string path;           // the stream's object path, which input events name
  std::uint32_t node_id = 0;  // the PipeWire node that carries the monitor's picture
  DesktopRect rect;           // the monitor on the desktop when the session started
};

// Evdev button codes, as the session's pointer-button call takes them.
inline constexpr std::int32_t kButtonLeft = 0x110;
inline constexpr std::int32_t kButtonRight = 0x111;
inline constexpr std::int32_t kButtonMiddle = 0x112;

enum class Axis : std::uint32_t { vertical = 0, horizontal = 1 };

class RemoteSession {
 public:
  // The process's session: the running one, or a new one when there is none, it has closed, or
  // it lacks a stream for `connector` (a monitor added since it started). Lives while any holder
  // keeps it; the last holder's release stops it.
  static Result<std::shared_ptr<RemoteSession>> shared(std::string_view connector = {});

  ~RemoteSession();
  RemoteSession(const RemoteSession&) = delete;
  RemoteSession& operator=(const RemoteSession&) = delete;

  [[nodiscard]] std::vector<StreamInfo> streams() const;
  [[nodiscard]] std::optional<StreamInfo> stream_for(std::string_view connector) const;
  // The stream whose monitor holds `point`'s desktop position, or nothing.
  [[nodiscard]] std::optional<StreamInfo> stream_at(std::int32_t x, std::int32_t y) const;

  // Whether the compositor has closed the session (or left the bus); a closed session takes no
  // more input and carries no more pictures.
  [[nodiscard]] bool closed();

  // Input: sent in order, without waiting for the compositor's answer. Positions are in the
  // stream's pixels (0, 0 its top left corner).
  void pointer_motion_absolute(const StreamInfo& stream, double x, double y);
  void pointer_button(std::int32_t evdev_button, bool pressed);
  void pointer_axis_discrete(Axis axis, std::int32_t steps);
  void keyboard_keysym(std::uint32_t keysym, bool pressed);

 private:
  struct Impl;
  explicit RemoteSession(std::unique_ptr<Impl> impl);
  static Result<std::shared_ptr<RemoteSession>> create();

  std::unique_ptr<Impl> impl_;
};

}  // namespace veltrun::mutter
