#pragma once
// What commands need from the desktop shell (windows, events, desktop facilities). The shell
// implements it; tests use fakes.

#include <string_view>

#include "commands/command_dispatcher.hpp"
#include "core/result.hpp"

namespace veltrun {

inline constexpr std::string_view kMainWindow = "main";
inline constexpr std::string_view kOverlayWindow = "session-overlay";

class ShellPort {
 public:
  virtual ~ShellPort() = default;

  // UI thread. Opens the developer tools of the window `label`; false when no such window exists.
  virtual bool open_devtools(std::string_view label) = 0;

  // Any thread. Delivers `event` to every page of every window (and native subscribers).
  virtual Result<void> emit_all(std::string_view event, const Json& payload) = 0;
  // Any thread. Delivers `event` to the pages of the window `label` only.
  virtual Result<void> emit_to(std::string_view label, std::string_view event, const Json& payload) = 0;

  // UI thread. Desktop facilities; errors are the facility's display text.
  virtual Result<void> notify(std::string_view title, std::string_view message) = 0;
  virtual Result<void> set_auto_launch(bool enabled) = 0;
};

}  // namespace veltrun
