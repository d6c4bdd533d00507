// The Linux choice of capture source, made when a capture starts.
#include "media/capture_backends_linux.hpp"
#include "platform/display_backend.hpp"

namespace veltrun {

CaptureSourceFactory platform_capture_source_factory() {
  switch (display_backend()) {
    case DisplayBackend::mutter:
    case DisplayBackend::portal: return wayland_capture_source_factory();
    case DisplayBackend::x11: break;
  }
  return x11_capture_source_factory();
}

}  // namespace veltrun
