#pragma once
// The injectors of the Linux desktops; `make_injector()` and `make_direct_key_sender()` pick one
// by the display backend (platform/display_backend.hpp).

#include <memory>

#include "input/injector.hpp"

namespace veltrun {

// X11: XTest on the display's own connection.
Result<std::unique_ptr<Injector>> make_x11_injector();
std::unique_ptr<DirectKeySender> make_x11_direct_key_sender();

// GNOME on Wayland: the shared remote-desktop session of the compositor.
Result<std::unique_ptr<Injector>> make_wayland_injector();
std::unique_ptr<DirectKeySender> make_wayland_direct_key_sender();

}  // namespace veltrun
