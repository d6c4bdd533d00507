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
  if (value == "mutter") return DisplayBackend::mutter;
  if (value == "portal") return DisplayBackend::portal;
  return std::nullopt;
}

DisplayBackend choose_display_backend(std::string_view override_value, std::string_view session_type,
                                      std::string_view wayland_display, const std::function<bool()>& mutter_on_bus) {
  if (auto chosen = parse_display_backend(override_value)) return *chosen;
  const bool wayland =
      override_value == "wayland" || session_type == "wayland" || (session_type.empty() && !wayland_display.empty());
  if (!wayland) return DisplayBackend::x11;
  return mutter_on_bus() ? DisplayBackend::mutter : DisplayBackend::portal;
}

DisplayBackend display_backend() {
  const std::string_view override_value = env(kDisplayBackendVariable);
  if (!override_value.empty() && override_value != "auto" && override_value != "wayland" &&
      !parse_display_backend(override_value)) {
    log::warn(log::kLib, "[platform] {}={} is no backend (x11, mutter, portal, wayland, auto): chosen by the session",
              kDisplayBackendVariable, override_value);
  }
  return choose_display_backend(override_value, env("XDG_SESSION_TYPE"), env("WAYLAND_DISPLAY"),
                                &mutter_remote_desktop_on_bus);
}

std::string_view display_backend_name(DisplayBackend backend) {
  switch (backend) {
    case DisplayBackend::x11: return "x11";
    case DisplayBackend::mutter: return "mutter";
    case DisplayBackend::portal: return "portal";
  }
  return "x11";
}

}  // namespace veltrun
