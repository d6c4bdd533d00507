#pragma once
// The web view process: Chromium in app mode, driven over --remote-debugging-pipe. Nothing listens
// on a port unless a debug port is asked for explicitly (tests only).
//
// Thread: created and used on the UI thread. Ownership: the object owns the child; destroying
// it while the child still runs kills and reaps it, so no browser outlives the shell.
// Backends (find_chromium, chromium_arguments, sandbox_unavailable, browser_capture_uses_portal,
// start_browser):
// browser_launch_linux.cpp.

#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "shell/devtools_pipe.hpp"
#include "shell/native_handles.hpp"

namespace veltrun::shell {

// The first page of the app window: the window's background colour and title until the UI loads.
inline constexpr std::string_view kSplashUrl =
    "data:text/html;charset=utf-8,%3C!doctype%20html%3E%3Ctitle%3EVeltrun%3C%2Ftitle%3E"
    "%3Cbody%20style%3D%22margin:0;background:%23020617%22%3E";

struct BrowserLaunch {
  std::filesystem::path executable;
  std::filesystem::path profile_dir;
  std::string first_url;                    // the app window's first page (a splash)
  std::optional<std::uint16_t> debug_port;  // exposes DevTools on 127.0.0.1 (unsafe; tests)
  bool no_sandbox = false;                  // only where the sandbox cannot run
  bool portal_capture = false;              // the browser's screen capture asks the desktop portal
  bool quiet = true;                        // Chromium's own chatter on stdout/stderr dropped
};

// VELTRUN_CHROMIUM when set, else the platform's usual Chromium.
Result<std::filesystem::path> find_chromium();

// The command line (without the executable) for `launch`. Pure; the switches are documented in
// docs/bridge.md.
std::vector<std::string> chromium_arguments(const BrowserLaunch& launch);

// The switches every platform ends its command line with: the DevTools endpoint (development
// builds only, when `launch` asks for one) and the first page in app mode.
void append_endpoint_and_page(std::vector<std::string>& args, const BrowserLaunch& launch);

// True when the browser's sandbox cannot run for this user (root on Linux).
bool sandbox_unavailable();

// True when the browser captures the screen through the desktop portal, which then shows the
// desktop's own picker (Chromium on a Wayland session; never on Windows).
bool browser_capture_uses_portal();

// VELTRUN_WEBVIEW_DEBUG_PORT as a port, logged as unsafe; never in release builds.
std::optional<std::uint16_t> debug_port_from_env();

// Before the browser starts on `profile_dir`: its profile preferences turn translation, password
// saving and autofill off, so no translate offer or "save password" bubble shows over the app (on
// a host, over the shared screen), on a fresh profile too. Keeps every other preference.
Result<void> turn_browser_offers_off(const std::filesystem::path& profile_dir);

class BrowserProcess {
 public:
  BrowserProcess() = default;
  virtual ~BrowserProcess() = default;
  BrowserProcess(const BrowserProcess&) = delete;
  BrowserProcess& operator=(const BrowserProcess&) = delete;

  [[nodiscard]] virtual ProcessId pid() const = 0;
  // The DevTools pipe to the browser, read and written on `io`. Once; null afterwards.
  virtual std::unique_ptr<DevToolsPipe> take_pipe(boost::asio::io_context& io) = 0;
  // Calls `ended` on `io` once the browser has ended. False when the platform cannot tell; then
  // the end of the pipe is the only sign.
  virtual bool watch_exit(boost::asio::io_context& io, std::function<void()> ended) = 0;

  // Reaps the child; blocks until it has ended. Returns a description of how it ended.
  virtual std::string wait() = 0;
  // Ends the child at once and reaps it.
  virtual void kill_now() = 0;
  [[nodiscard]] virtual bool running() const = 0;
};

// Starts the browser (the backend's factory).
Result<std::unique_ptr<BrowserProcess>> start_browser(const BrowserLaunch& launch);

}  // namespace veltrun::shell
