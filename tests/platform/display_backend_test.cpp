// The choice of desktop backend from the session and the override.
#include <gtest/gtest.h>

#include "platform/display_backend.hpp"

namespace veltrun {
namespace {

struct Case {
  const char* override_value;
  const char* session_type;
  const char* wayland_display;
  DisplayBackend expected;
};

TEST(DisplayBackend, FollowsTheSessionUnlessOverridden) {
  const Case cases[] = {
      {"", "x11", "", DisplayBackend::x11},
      {"", "wayland", "wayland-0", DisplayBackend::mutter},
      {"", "wayland", "", DisplayBackend::mutter},    // the session type decides
      {"", "", "wayland-0", DisplayBackend::mutter},  // no session type: the socket decides
      {"", "x11", "wayland-0", DisplayBackend::x11},  // an X11 session with a nested compositor
      {"", "tty", "", DisplayBackend::x11},
      {"", "", "", DisplayBackend::x11},
      {"x11", "wayland", "wayland-0", DisplayBackend::x11},
      {"mutter", "x11", "", DisplayBackend::mutter},
      {"wayland", "", "", DisplayBackend::mutter},
      {"auto", "wayland", "", DisplayBackend::mutter},
      {"auto", "x11", "", DisplayBackend::x11},
      {"X11", "wayland", "", DisplayBackend::mutter},  // names are exact: unknown means auto
      {"gnome", "x11", "", DisplayBackend::x11},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("override '") + c.override_value + "', session '" + c.session_type + "', display '" +
                 c.wayland_display + "'");
    EXPECT_EQ(choose_display_backend(c.override_value, c.session_type, c.wayland_display), c.expected);
  }
}

}  // namespace
}  // namespace veltrun
