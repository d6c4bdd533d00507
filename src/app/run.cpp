#include "app/run.hpp"

#include <cstdio>
#include <iostream>
#include <string_view>
#include <thread>

#include "app/process_setup.hpp"
#include "commands/command_context.hpp"
#include "commands/command_dispatcher.hpp"
#include "core/embedded_assets.hpp"
#include "core/log.hpp"
#include "input/input_events.hpp"
#include "media/openh264_search.hpp"
#include "shell/desktop_shell.hpp"

namespace veltrun {
namespace {

constexpr std::string_view kHelp =
    "Veltrun — fast & lightweight remote desktop control\n"
    "\n"
    "Usage: veltrun [--help] [--version]\n"
    "\n"
    "Opens the Veltrun window. Devices meet through a signaling server by a nine-digit id;\n"
    "one shares its screen (host), the other sees and controls it (viewer).\n"
    "A second start brings the running window forward.\n"
    "\n"
    "Environment:\n"
    "  VELTRUN_LOG        log filter: a level (error, warn, info, debug, trace) or\n"
    "                     target=level, comma-separated (e.g. info,veltrun_lib::capture=debug);\n"
    "                     unset: errors only. Lines go to standard error.\n"
    "  VELTRUN_LOG_STYLE  log colours: always, never, or automatic (the default)\n"
    "  VELTRUN_CHROMIUM   the Chromium executable to use as the window's web view\n"
    "  VELTRUN_DISPLAY_BACKEND\n"
    "                     how the native host reaches the desktop: x11, mutter (GNOME on Wayland,\n"
    "                     no dialog), portal (other Wayland desktops through the desktop portal:\n"
    "                     asks once, then remembers), wayland (mutter when GNOME's remote desktop\n"
    "                     is on the session bus, the portal otherwise) or auto (the default:\n"
    "                     wayland when XDG_SESSION_TYPE is wayland, or is unset and\n"
    "                     WAYLAND_DISPLAY is set; x11 otherwise)\n"
    "  VELTRUN_WEBVIEW_DEBUG_PORT\n"
    "                     for end-to-end tests only: exposes the web view's DevTools endpoint on\n"
    "                     127.0.0.1 at this port. Unsafe: any local program can then drive the app.\n";

}  // namespace

int run(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--version" || arg == "-V") {
      std::cout << "Veltrun " << VELTRUN_VERSION << '\n';
      return 0;
    }
    if (arg == "--help" || arg == "-h") {
      std::cout << kHelp;
      return 0;
    }
  }

  prepare_process();
  if (auto ok = log::init_from_env(); !ok) {
    std::cerr << "fatal: " << ok.error() << '\n';
    return 1;
  }

  auto shell = make_desktop_shell(ui_assets());
  if (!shell) {
    std::cerr << "error while running the application: " << shell.error() << '\n';
    return 1;
  }

  CommandContext context;
  context.state = std::make_shared<AppState>();
  context.monitors = make_monitor_backend();
  context.shell = *shell;
  int code = 0;
  {
    CommandDispatcher dispatcher;
    register_commands(dispatcher, context);
    // The library search (file checks, a trial load) runs while the window starts; a session
    // asks for the library only long after. Joined before the dispatcher goes.
    std::jthread openh264([] { locate_and_register_openh264(current_search_roots(), system_probe()); });
    code = (*shell)->run(dispatcher);
  }
  // The window is gone: a hosted session ends with it (the last holder of the session slot is
  // the state once the command handlers are gone), then injected input is given back.
  context.state.reset();
  release_input_injection();
  return code;
}

}  // namespace veltrun
