// The choice of desktop backend from the session and the override.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "platform/display_backend.hpp"

namespace veltrun {
namespace {

struct Case {
  const char* override_value;
  const char* session_type;
  const char* wayland_display;
  bool mutter_on_bus;
  DisplayBackend expected;
};

TEST(DisplayBackend, FollowsTheSessionUnlessOverridden) {
  const Case cases[] = {
      {"", "x11", "", true, DisplayBackend::x11},
      {"", "wayland", "wayland-0", true, DisplayBackend::mutter},
      {"", "wayland", "wayland-0", false, DisplayBackend::portal},  // not GNOME: the portal
      {"", "wayland", "", true, DisplayBackend::mutter},            // the session type decides
      {"", "", "wayland-0", true, DisplayBackend::mutter},          // no session type: the socket decides
      {"", "", "wayland-0", false, DisplayBackend::portal},
      {"", "x11", "wayland-0", true, DisplayBackend::x11},  // an X11 session with a nested compositor
      {"", "tty", "", false, DisplayBackend::x11},
      {"", "", "", false, DisplayBackend::x11},
      {"x11", "wayland", "wayland-0", true, DisplayBackend::x11},
      {"mutter", "x11", "", false, DisplayBackend::mutter},
      {"portal", "wayland", "", true, DisplayBackend::portal},  // the portal even on GNOME
      {"portal", "x11", "", false, DisplayBackend::portal},
      {"wayland", "", "", true, DisplayBackend::mutter},
      {"wayland", "x11", "", false, DisplayBackend::portal},
      {"auto", "wayland", "", true, DisplayBackend::mutter},
      {"auto", "wayland", "", false, DisplayBackend::portal},
      {"auto", "x11", "", true, DisplayBackend::x11},
      {"X11", "wayland", "", true, DisplayBackend::mutter},  // names are exact: unknown means auto
      {"gnome", "x11", "", true, DisplayBackend::x11},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("override '") + c.override_value + "', session '" + c.session_type + "', display '" +
                 c.wayland_display + "'");
    bool asked = false;
    const auto probe = [&] {
      asked = true;
      return c.mutter_on_bus;
    };
    EXPECT_EQ(choose_display_backend(c.override_value, c.session_type, c.wayland_display, probe), c.expected);
    // The bus is asked only to pick between the Wayland backends.
    const bool wayland_pick = c.expected != DisplayBackend::x11 && std::string_view(c.override_value) != "mutter" &&
                              std::string_view(c.override_value) != "portal";
    EXPECT_EQ(asked, wayland_pick);
  }
}

}  // namespace
}  // namespace veltrun
