#pragma once
// The Linux desktop shell: one Chromium process in app mode as the web view, driven over the
// DevTools pipe; X11 for what the web view cannot do itself.
//
// Threads: run() makes the calling thread the UI thread; it runs the io_context that owns the
// pipe, the X connection, the single-instance listener and every window. Asynchronous commands run
// on `runtime_`, a thread pool owned here and joined before run() returns. ShellPort methods
// marked "any thread" post to the UI thread; the awaitables hop to it and back.
// Lifetime: created by make_desktop_shell(); the webview process never outlives it.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "shell/asset_server.hpp"
#include "shell/autostart.hpp"
#include "shell/browser_process.hpp"
#include "shell/clipboard.hpp"
#include "shell/desktop_shell.hpp"
#include "shell/devtools_pipe.hpp"
#include "shell/notifications.hpp"
#include "shell/page_bridge.hpp"
#include "shell/single_instance.hpp"
#include "shell/window_x11.hpp"

namespace veltrun::shell {

// One browser window the shell knows, by its DevTools target.
struct PageWindow {
  std::string label;  // "main", "session-overlay"
  std::string target_id;
  std::string session_id;
  BridgeAccess access = BridgeAccess::none;
  std::optional<int> browser_window_id;
  std::optional<XWindow> x_window;
  std::deque<std::pair<std::string, Json>> queued;  // events waiting for the page to load
};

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

  boost::asio::awaitable<bool> window_exists(std::string_view label) override;
  boost::asio::awaitable<std::optional<ScreenInfo>> primary_monitor() override;
  boost::asio::awaitable<Result<void>> create_overlay_window(std::optional<WindowPoint> position) override;
  boost::asio::awaitable<Result<void>> move_window(std::string_view label, WindowPoint position) override;
  boost::asio::awaitable<Result<void>> set_ignore_cursor_events(std::string_view label) override;
  boost::asio::awaitable<Result<void>> show_window(std::string_view label) override;
  void close_window(std::string_view label) override;
  boost::asio::awaitable<Result<std::vector<std::string>>> clipboard_files() override;
  boost::asio::awaitable<Result<void>> offer_clipboard_files(const std::vector<std::string>& paths) override;

 private:
  using Reply = std::function<void(Result<Json>)>;

  // Start-up and exit.
  boost::asio::awaitable<void> start();
  void fatal(const std::string& text);
  void begin_shutdown(int exit_code, std::string_view why);
  void on_pipe_closed(const std::string& reason);
  void watch_browser_exit();
  void on_browser_ended();

  // DevTools events.
  void on_event(std::string_view method, const Json& params, const std::string& session);
  void on_request_paused(const Json& params);
  void on_attached(const Json& params);
  void on_target_gone(const std::string& target_id);
  void on_context_created(const std::string& session, const Json& context);
  void set_up_page(const std::string& session, BridgeAccess access);

  // The main window.
  boost::asio::awaitable<void> size_and_load_main(std::string session, int context);
  void on_main_x_window(XWindow w);
  void bring_main_forward();

  // The bridge.
  void on_binding_called(const std::string& session, const Json& params);
  void answer(const std::string& session, int context, std::uint64_t id, const Result<Json>& result);
  void run_platform_operation(PageWindow& window, const std::string& command, const Json& args, Reply reply);
  void window_operation(const PageWindow& window, const std::string& command, const Json& args, Reply reply);
  void deliver(std::optional<std::string_view> label, const std::string& event, const Json& payload);
  void flush_queued(PageWindow& window);

  // Windows.
  PageWindow* find_label(std::string_view label);
  PageWindow* find_session(const std::string& session);
  boost::asio::awaitable<Result<int>> browser_window(PageWindow& window);
  boost::asio::awaitable<Result<void>> create_overlay_on_ui(std::optional<WindowPoint> position);
  // Runs `work` (a coroutine lambda answering std::optional<T>) on the UI thread and resumes
  // the caller with its answer.
  template <class T, class Work>
  boost::asio::awaitable<T> on_ui(const Work& work);

  const AssetBundle& assets_;
  std::unique_ptr<InstanceListener> instance_;
  std::filesystem::path chromium_;
  AssetServer asset_server_;
  boost::asio::io_context ui_;
  boost::asio::thread_pool runtime_;
  boost::asio::signal_set signals_;
  boost::asio::steady_timer kill_timer_;
  const CommandDispatcher* dispatcher_ = nullptr;

  std::optional<BrowserProcess> browser_;
  std::unique_ptr<DevToolsPipe> pipe_;
  std::unique_ptr<boost::asio::posix::stream_descriptor> browser_exit_;
  std::unique_ptr<X11Windows> x11_;
  std::unique_ptr<Clipboard> clipboard_;
  Notifier notifier_;
  Autostart autostart_;

  std::map<std::string, PageWindow> windows_;  // by target id
  ContextTable contexts_;
  std::string bridge_script_;
  bool main_seen_ = false;
  bool main_loaded_ = false;
  double scale_ = 1.0;
  std::optional<std::pair<int, int>> main_min_size_;  // physical pixels, once known
  std::optional<XWindow> main_x_window_;              // may be mapped before its target attaches

  struct PendingOverlay {
    std::string target_id;
    std::optional<XWindow> x_window;
    boost::asio::steady_timer* wake = nullptr;
  };
  std::optional<PendingOverlay> overlay_pending_;

  bool stopping_ = false;
  bool browser_ended_ = false;
  int exit_code_ = 0;
};

}  // namespace veltrun::shell
