#include "platform/display_backend.hpp"

#include <cstdlib>

#include "core/log.hpp"

namespace veltrun {
namespace {

std::string_view env(const char* name) {
  const char* value = std::getenv(name);
  return value ? std::string_view(value) : std::string_view();
}

}  // namespace

std::optional<DisplayBackend> parse_display_backend(std::string_view value) {
  if (value == "x11") return DisplayBackend::x11;
  if (value == "mutter" || value == "wayland") return DisplayBackend::mutter;
  return std::nullopt;
}

DisplayBackend choose_display_backend(std::string_view override_value, std::string_view session_type,
                                      std::string_view wayland_display) {
  if (auto chosen = parse_display_backend(override_value)) return *chosen;
  const bool wayland = session_type == "wayland" || (session_type.empty() && !wayland_display.empty());
  return wayland ? DisplayBackend::mutter : DisplayBackend::x11;
}

DisplayBackend display_backend() {
  const std::string_view override_value = env(kDisplayBackendVariable);
  if (!override_value.empty() && override_value != "auto" && !parse_display_backend(override_value)) {
    log::warn(log::kLib, "[platform] {}={} is no backend (x11, mutter, wayland, auto): chosen by the session",
              kDisplayBackendVariable, override_value);
  }
  return choose_display_backend(override_value, env("XDG_SESSION_TYPE"), env("WAYLAND_DISPLAY"));
}

std::string_view display_backend_name(DisplayBackend backend) {
  switch (backend) {
    case DisplayBackend::x11: return "x11";
    case DisplayBackend::mutter: return "mutter";
  }
  return "x11";
}

}  // namespace veltrun
