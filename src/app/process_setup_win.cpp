#include <windows.h>

#include "app/process_setup.hpp"

namespace veltrun {

void prepare_process() {
  // Per-monitor v2 where the system has it (Windows 10 1703 on); older systems keep the
  // system-wide awareness, which is still physical pixels on the primary monitor.
  if (!SetProcessDpiAwarenessContext(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2)) SetProcessDPIAware();
}

}  // namespace veltrun
