#pragma once
// The webview process: Debian's Chromium in app mode, driven over --remote-debugging-pipe
// (it reads commands on its fd 3 and writes replies on its fd 4). Nothing listens on a port
// unless a debug port is asked for explicitly (tests only).
//
// Thread: created and used on the UI thread. Ownership: the object owns the child; destroying
// it while the child still runs kills and reaps it, so no browser outlives the shell.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "shell/unique_fd.hpp"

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
  bool no_sandbox = false;                  // only when running as root
  bool quiet = true;                        // Chromium's own stderr chatter to /dev/null
};

// VELTRUN_CHROMIUM when set, else the first of chromium, chromium-browser, google-chrome on PATH.
Result<std::filesystem::path> find_chromium();

// The command line (without the executable) for `launch`. Pure; the switches are documented in
// docs/bridge.md.
std::vector<std::string> chromium_arguments(const BrowserLaunch& launch);

// Before the browser starts on `profile_dir`: its profile preferences turn translation off, so no
// translate offer shows over the app, on a fresh profile too. Keeps every other preference.
Result<void> turn_translation_off(const std::filesystem::path& profile_dir);

class BrowserProcess {
 public:
  static Result<BrowserProcess> start(const BrowserLaunch& launch);

  BrowserProcess(BrowserProcess&& other) noexcept;
  BrowserProcess& operator=(BrowserProcess&&) = delete;
  BrowserProcess(const BrowserProcess&) = delete;
  BrowserProcess& operator=(const BrowserProcess&) = delete;
  ~BrowserProcess();

  [[nodiscard]] pid_t pid() const { return pid_; }
  // The pipe ends: commands go into `to_browser`, replies and events come from `from_browser`.
  UniqueFd take_to_browser() { return std::move(to_browser_); }
  UniqueFd take_from_browser() { return std::move(from_browser_); }
  // Becomes readable when the child has ended (a pidfd); invalid on kernels without pidfds.
  UniqueFd take_exit_fd() { return std::move(exit_fd_); }

  // Reaps the child; blocks until it has ended. Returns a description of how it ended.
  std::string wait();
  // Ends the child at once (SIGKILL) and reaps it.
  void kill_now();
  [[nodiscard]] bool running() const { return pid_ > 0; }

 private:
  BrowserProcess(pid_t pid, UniqueFd to, UniqueFd from, UniqueFd exit_fd);
  pid_t pid_ = -1;
  UniqueFd to_browser_, from_browser_, exit_fd_;
};

}  // namespace veltrun::shell
