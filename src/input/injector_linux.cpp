// The Linux choice of injector, made when the injector is created.
#include "input/injector_backends_linux.hpp"
#include "platform/display_backend.hpp"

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

}  // namespace veltrun
