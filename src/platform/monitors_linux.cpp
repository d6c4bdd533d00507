// The Linux choice of monitor backend.
#include "platform/display_backend.hpp"
#include "platform/monitor_backends_linux.hpp"

namespace veltrun {

std::unique_ptr<MonitorBackend> make_monitor_backend() {
  switch (display_backend()) {
    case DisplayBackend::mutter: return make_mutter_monitor_backend();
    case DisplayBackend::portal: return make_portal_monitor_backend();
    case DisplayBackend::x11: break;
  }
  return make_x11_monitor_backend();
}

}  // namespace veltrun
