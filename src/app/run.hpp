#pragma once

namespace veltrun {

// The whole native process: logging, the OpenH264 search, shared state, commands and the
// desktop shell's event loop. Returns the exit code once the main window has closed.
int run(int argc, char** argv);

}  // namespace veltrun
