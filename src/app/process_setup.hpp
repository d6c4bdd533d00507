#pragma once
// What the process sets up about itself before anything else runs.
// Backends: process_setup_linux.cpp, process_setup_win.cpp.

namespace veltrun {

// Windows: per-monitor DPI awareness (monitor sizes, window bounds and GDI capture in physical
// pixels). Linux: nothing.
void prepare_process();

}  // namespace veltrun
