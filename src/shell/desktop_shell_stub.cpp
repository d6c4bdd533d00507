// Placeholder until the Chromium shell lands: reports what is missing.
#include "shell/desktop_shell.hpp"

namespace veltrun {

Result<std::shared_ptr<DesktopShell>> make_desktop_shell() {
  return fail("the desktop window is not available in this build yet");
}

}  // namespace veltrun
