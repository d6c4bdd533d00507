#pragma once
// The desktop shell: one Chromium process in app mode as the web view, driven over the DevTools
// pipe; the platform's window system, clipboard, notifications, start at log-in and single
// instance behind their interfaces for what the web view cannot do itself.
//
// The class is split by concern over several files: chromium_shell.cpp (start-up and exit),
// page_events.cpp (DevTools events, attaching pages), main_window.cpp (sizing and raising the main
// window), bridge_calls.cpp (page calls and events), overlay_window.cpp (the session overlay),
// window_operations.cpp (what pages do to their windows, desktop facilities).
//
// Threads: run() makes the calling thread the UI thread; it runs the io_context that owns the
// pipe, the window system, the single-instance listener and every window. Asynchronous commands
// run on `runtime_`, a thread pool owned here and joined before run() returns. ShellPort methods
// marked "any thread" post to the UI thread; the awaitables hop to it and back (ui_hop.hpp).
// Lifetime: created by make_desktop_shell(); the webview process never outlives it.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "shell/asset_server.hpp"
#include "shell/autostart.hpp"
#include "shell/browser_process.hpp"
#include "shell/clipboard.hpp"
#include "shell/desktop_shell.hpp"
#include "shell/devtools_pipe.hpp"
#include "shell/notifier.hpp"
#include "shell/page_bridge.hpp"
#include "shell/single_instance.hpp"
#include "shell/window_system.hpp"
#include "shell/window_table.hpp"

namespace veltrun::shell {

class ChromiumShell final : public DesktopShell {
 public:
  ChromiumShell(const AssetBundle& assets, std::unique_ptr<InstanceListener> instance, std::filesystem::path chromium);
  ~ChromiumShell() override;
  ChromiumShell(const ChromiumShell&) = delete;
  ChromiumShell& operator=(const ChromiumShell&) = delete;

  int run(const CommandDispatcher& dispatcher) override;

  bool open_devtools(std::string_view label) override;
  Result<void> emit_all(std::string_view event, const Json& payload) override;
  Result<void> emit_to(std::string_view label, std::string_view event, const Json& payload) override;
  Result<void> notify(std::string_view title, std::string_view message) override;
  Result<void> set_auto_launch(bool enabled) override;
  Result<bool> auto_launch_enabled() override;
  Result<void> open_url(std::string_view url) override;
  Result<void> set_clipboard_text(std::string text) override;
  boost::asio::awaitable<Result<std::string>> clipboard_text() override;
  boost::asio::awaitable<Result<void>> window_action(std::string_view label, WindowAction action) override;

  boost::asio::awaitable<bool> window_exists(std::string_view label) override;
  boost::asio::awaitable<std::optional<ScreenInfo>> primary_monitor() override;
  boost::asio::awaitable<Result<void>> create_overlay_window(std::optional<WindowPoint> position, Json init) override;
  boost::asio::awaitable<Result<void>> move_window(std::string_view label, WindowPoint position) override;
  boost::asio::awaitable<Result<void>> set_ignore_cursor_events(std::string_view label) override;
  boost::asio::awaitable<Result<void>> show_window(std::string_view label) override;
  void close_window(std::string_view label) override;
  boost::asio::awaitable<Result<std::vector<std::string>>> clipboard_files() override;
  boost::asio::awaitable<Result<void>> offer_clipboard_files(const std::vector<std::string>& paths) override;

 private:
  // Start-up and exit (chromium_shell.cpp).
  boost::asio::awaitable<void> start();
  Result<void> start_browser_process();
  void fatal(const std::string& text);
  void begin_shutdown(int exit_code, std::string_view why);
  void on_pipe_closed(const std::string& reason);
  void on_browser_ended();

  // DevTools events (page_events.cpp).
  void on_event(std::string_view method, const Json& params, const std::string& session);
  void on_request_paused(const Json& params);
  void on_attached(const Json& params);
  void on_target_gone(const std::string& target_id);
  void on_context_created(const std::string& session, const Json& context);
  void set_up_page(const std::string& session, BridgeAccess access);

  // The main window (main_window.cpp).
  boost::asio::awaitable<void> size_and_load_main(std::string session, int context);
  void on_main_native_window(NativeWindow w);
  void bring_main_forward();

  // The bridge (bridge_calls.cpp).
  void on_binding_called(const std::string& session, const Json& params);
  void answer(const std::string& session, int context, std::uint64_t id, const Result<Json>& result);
  void deliver(std::optional<std::string_view> label, const std::string& event, const Json& payload);
  void flush_queued(PageWindow& window);

  // Windows (overlay_window.cpp, window_operations.cpp).
  boost::asio::awaitable<Result<int>> browser_window(PageWindow& window);
  boost::asio::awaitable<Result<void>> create_overlay_on_ui(std::optional<WindowPoint> position, const Json& init);
  boost::asio::awaitable<Result<void>> window_action_on_ui(const std::string& label, WindowAction action);

  const AssetBundle& assets_;
  std::unique_ptr<InstanceListener> instance_;
  std::filesystem::path chromium_;
  AssetServer asset_server_;
  boost::asio::io_context ui_;
  boost::asio::thread_pool runtime_;
  boost::asio::signal_set signals_;
  boost::asio::steady_timer kill_timer_;
  const CommandDispatcher* dispatcher_ = nullptr;

  std::unique_ptr<BrowserProcess> browser_;
  std::unique_ptr<DevToolsPipe> pipe_;
  bool watching_exit_ = false;
  std::unique_ptr<WindowSystem> window_system_;
  std::unique_ptr<Clipboard> clipboard_;
  NotificationQueue notifications_;
  std::unique_ptr<Autostart> autostart_;

  WindowTable windows_;
  ContextTable contexts_;
  std::string bridge_script_;
  bool main_seen_ = false;
  bool main_loaded_ = false;
  double scale_ = 1.0;
  std::optional<std::pair<int, int>> main_min_size_;  // physical pixels, once known
  std::optional<NativeWindow> main_native_;           // may be shown before its target attaches

  struct PendingOverlay {
    std::string target_id;
    std::optional<NativeWindow> native;
    boost::asio::steady_timer* wake = nullptr;
  };
  std::optional<PendingOverlay> overlay_pending_;
  std::uint64_t overlays_opened_ = 0;  // numbers each overlay's window title

  bool stopping_ = false;
  bool browser_ended_ = false;
  int exit_code_ = 0;
};

}  // namespace veltrun::shell
