#pragma once
// The desktop shell: Chromium as the webview, windows, page bridge, desktop facilities.

#include <memory>

#include "commands/command_dispatcher.hpp"
#include "commands/shell_port.hpp"
#include "core/embedded_assets.hpp"
#include "core/result.hpp"

namespace veltrun {

class DesktopShell : public ShellPort {
 public:
  // Runs on the calling thread (which becomes the UI thread) until the main window closes,
  // serving `dispatcher`'s commands to the pages. Returns the process exit code.
  virtual int run(const CommandDispatcher& dispatcher) = 0;
};

// Creates the shell of this platform, serving `assets` (which live for the whole process) as the
// app's pages. When another instance of this user is running already, that instance is asked to
// bring its main window forward and the returned shell's run() ends at once with 0. Fails with a
// display text when the shell cannot start.
Result<std::shared_ptr<DesktopShell>> make_desktop_shell(const AssetBundle& assets);

}  // namespace veltrun
