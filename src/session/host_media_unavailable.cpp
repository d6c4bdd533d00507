// Builds without the media pipeline: offering sessions cannot start, so the UI falls back to
// its own host path.
#include "session/host_media.hpp"

namespace veltrun {

HostMediaStarter default_host_media() {
  return [](HostMediaContext) -> Result<std::unique_ptr<HostMedia>> {
    return fail("screen capture is not available in this build");
  };
}

}  // namespace veltrun
