// The Linux choice of injector, made when the injector is created.
#include "input/injector_backends_linux.hpp"
#include "platform/display_backend.hpp"
#include "platform/remote_session_wayland.hpp"

namespace veltrun {

Result<std::unique_ptr<Injector>> make_injector() {
  switch (display_backend()) {
    case DisplayBackend::mutter:
    case DisplayBackend::portal: return make_wayland_injector();
    case DisplayBackend::x11: break;
  }
  return make_x11_injector();
}

std::unique_ptr<DirectKeySender> make_direct_key_sender() {
  switch (display_backend()) {
    case DisplayBackend::mutter:
    case DisplayBackend::portal: return make_wayland_direct_key_sender();
    case DisplayBackend::x11: break;
  }
  return make_x11_direct_key_sender();
}

DesktopInput probe_desktop_input() {
  // X11 and GNOME always take input; only a portal may grant none.
  if (display_backend() != DisplayBackend::portal) return {};
  auto session = wayland::RemoteSession::shared();
  if (!session) return {};  // capture reports the failure; input is tried again with the next event
  const bool available = (*session)->input_available();
  return {available, std::move(session).value()};
}

}  // namespace veltrun
