// The shell's start-up and exit: the platform parts, the browser process and its pipe, signals,
// a clean browser close, and the exit code.
#include "shell/chromium_shell.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <csignal>
#include <iostream>

#include "core/build_flags.hpp"
#include "core/cpu_cores.hpp"
#include "core/log.hpp"
#include "platform/received_file.hpp"
#include "platform/user_folders.hpp"
#include "shell/content_security_policy.hpp"

namespace veltrun::shell {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

constexpr auto kShutdownGrace = 10s;

}  // namespace

ChromiumShell::ChromiumShell(const AssetBundle& assets, std::unique_ptr<InstanceListener> instance,
                             std::filesystem::path chromium)
    : assets_(assets),
      instance_(std::move(instance)),
      chromium_(std::move(chromium)),
      asset_server_(assets_, build_endpoints().app_origin, content_security_policy(build_endpoints())),
      runtime_(std::max(2U, usable_cpu_cores())),
      signals_(ui_, SIGINT, SIGTERM),
      kill_timer_(ui_),
      notifications_(make_notifier()),
      autostart_(make_autostart(current_executable())),
      bridge_script_(bridge_script(asset_server_.origin())) {
#ifdef SIGHUP
  signals_.add(SIGHUP);  // the terminal went away
#endif
}

ChromiumShell::~ChromiumShell() {
  runtime_.stop();
  runtime_.join();
  // Its socket lives on ui_, which is declared (and so destroyed) after it: closed first.
  instance_.reset();
}

int ChromiumShell::run(const CommandDispatcher& dispatcher) {
  dispatcher_ = &dispatcher;
  asio::co_spawn(ui_, start(), [this](const std::exception_ptr& e) {
    if (e) fatal("the shell failed to start");
  });
  ui_.run();
  runtime_.stop();
  runtime_.join();
  return exit_code_;
}

asio::awaitable<void> ChromiumShell::start() {
  signals_.async_wait([this](boost::system::error_code ec, int signal) {
    if (!ec) begin_shutdown(0, signal == SIGINT ? "interrupted" : "asked to end");
  });
  instance_->start(ui_, [this] { bring_main_forward(); });

  if constexpr (!kDevelopmentBuild) {
    if (const auto unset = placeholder_endpoints(build_endpoints()); !unset.empty()) {
      std::string names;
      for (const auto& name : unset) names += (names.empty() ? "" : ", ") + name;
      co_return fatal("this build has no service endpoints (" + names +
                      " still the .invalid placeholders); configure it with them, see docs/operations.md");
    }
  }
  // The browser's start takes most of the time to the first window: it goes first, and the rest
  // is set up while it starts. Only the window system comes before it, to see its first window.
  auto window_system = WindowSystem::open(ui_);
  if (!window_system) co_return fatal(window_system.error());
  window_system_ = std::move(*window_system);
  if (auto started = start_browser_process(); !started) co_return fatal(started.error());

  // The host's user can always end a session, even while the viewer drives pointer and keyboard.
  window_system_->grab_shortcut({.letter = 'q', .ctrl = true, .alt = true, .shift = true}, [this] {
    log::info(log::kLib, "[shortcut] Ctrl+Alt+Shift+Q: ending the hosted session");
    if (auto sent = emit_to(kMainWindow, "host-stop-requested", Json{{"source", "shortcut"}}); !sent)
      log::warn(log::kLib, "[shortcut] not delivered: {}", sent.error());
  });
  if (auto clipboard = Clipboard::open(ui_)) clipboard_ = std::move(*clipboard);
  else log::warn(log::kLib, "[clipboard] clipboard text is not available: {}", clipboard.error());

  pipe_ = browser_->take_pipe(ui_);
  pipe_->start([this](std::string_view method, const Json& params,
                      const std::string& session) { on_event(method, params, session); },
               [this](const std::string& reason) { on_pipe_closed(reason); });
  watching_exit_ = browser_->watch_exit(ui_, [this] {
    if (!stopping_) fatal("the web view ended unexpectedly");
    on_browser_ended();
  });

  // Serving must be in place before the first navigation to the app origin.
  // (Parameters are built outside co_await expressions: GCC 12 cannot keep initializer lists there.)
  Json fetch = {{"patterns", asset_server_.fetch_patterns()}};
  if (auto r = co_await pipe_->request("Fetch.enable", fetch); !r)
    co_return fatal("the web view refused request interception: " + r.error());
#ifdef VELTRUN_DEV_BUILD
  // Development builds talk to a signaling server on loopback, which Chromium's local network
  // checks block unless the app origin is allowed (not remembered across launches).
  pipe_->call(
      "Browser.setPermission",
      {{"permission", {{"name", "loopback-network"}}}, {"setting", "granted"}, {"origin", asset_server_.origin()}}, {},
      [](const Result<Json>& r) {
        if (!r) log::warn(log::kLib, "[shell] loopback access not granted: {}", r.error());
      });
#endif
  pipe_->call("Target.setDiscoverTargets", {{"discover", true}});
  pipe_->call("Target.setAutoAttach", {{"autoAttach", true}, {"waitForDebuggerOnStart", true}, {"flatten", true}});
}

Result<void> ChromiumShell::start_browser_process() {
  BrowserLaunch launch;
  launch.executable = chromium_;
  launch.profile_dir = veltrun_data_dir() / "webview";
  launch.first_url = kSplashUrl;
  launch.debug_port = debug_port_from_env();
  launch.no_sandbox = sandbox_unavailable();
  launch.portal_capture = browser_capture_uses_portal();
  launch.quiet = !log::enabled(log::kLib, log::Level::debug);
  // The profile holds the app's stored state: no other user of the machine may read it.
  for (const auto& dir : {veltrun_data_dir(), launch.profile_dir})
    if (auto made = create_private_folder(dir); !made) log::warn(log::kLib, "[shell] {}", made.error());
  if (auto off = turn_browser_offers_off(launch.profile_dir); !off)
    log::warn(log::kLib, "[shell] translation and password saving stay on in the web view: {}", off.error());
  auto browser = start_browser(launch);
  if (!browser) return fail("cannot start the web view: " + browser.error());
  browser_ = std::move(*browser);
  // The app window is the browser's first window to be shown.
  window_system_->when_new_window(browser_->pid(), [this](NativeWindow w) { on_main_native_window(w); });
  return {};
}

void ChromiumShell::fatal(const std::string& text) {
  if (stopping_ && exit_code_ != 0) return;
  std::cerr << "error while running the application: " << text << '\n';
  log::error(log::kLib, "[shell] {}", text);
  exit_code_ = 1;
  const bool was_stopping = stopping_;
  stopping_ = true;
  if (was_stopping) return;
  if (pipe_ && pipe_->open()) {
    pipe_->call("Browser.close");
    kill_timer_.expires_after(kShutdownGrace);
    kill_timer_.async_wait([this](boost::system::error_code ec) {
      if (!ec) on_browser_ended();
    });
    return;
  }
  on_browser_ended();
}

void ChromiumShell::begin_shutdown(int exit_code, std::string_view why) {
  if (stopping_) return;
  stopping_ = true;
  exit_code_ = exit_code;
  log::info(log::kLib, "[shell] closing: {}", why);
  if (window_system_) window_system_->cancel_waits();
  if (!pipe_ || !pipe_->open()) return on_browser_ended();
  // A clean browser exit writes the profile (localStorage included) to disk.
  pipe_->call("Browser.close");
  kill_timer_.expires_after(kShutdownGrace);
  kill_timer_.async_wait([this](boost::system::error_code ec) {
    if (ec) return;
    log::warn(log::kLib, "[shell] the web view did not close in time; ending it");
    on_browser_ended();
  });
}

void ChromiumShell::on_pipe_closed(const std::string& reason) {
  if (!stopping_) fatal("the web view ended unexpectedly (DevTools pipe " + reason + ")");
  if (!watching_exit_) on_browser_ended();  // nothing else tells when it ends: reap now
}

void ChromiumShell::on_browser_ended() {
  if (browser_ended_) return;
  browser_ended_ = true;
  if (browser_ && browser_->running()) {
    if (!stopping_ || kill_timer_.expiry() <= std::chrono::steady_clock::now()) browser_->kill_now();
    const std::string how = browser_->wait();
    log::info(log::kLib, "[shell] web view ended ({})", how);
  }
  kill_timer_.cancel();
  signals_.cancel();
  ui_.stop();
}

// What a second start gets: the running instance was asked to show its window, so this one
// opens nothing and ends at once.
class HandedOverShell final : public DesktopShell {
 public:
  int run(const CommandDispatcher&) override { return 0; }
  bool open_devtools(std::string_view) override { return false; }
  Result<void> emit_all(std::string_view, const Json&) override { return fail("no windows"); }
  Result<void> emit_to(std::string_view, std::string_view, const Json&) override { return fail("no windows"); }
  Result<void> notify(std::string_view, std::string_view) override { return fail("not running"); }
  Result<void> set_auto_launch(bool) override { return fail("not running"); }
};

}  // namespace veltrun::shell

namespace veltrun {

Result<std::shared_ptr<DesktopShell>> make_desktop_shell(const AssetBundle& assets) {
  auto instance = shell::acquire_single_instance(shell::instance_socket_path());
  if (!instance) return fail("single instance check failed: " + instance.error());
  if (std::holds_alternative<shell::AlreadyRunning>(*instance)) {
    return std::shared_ptr<DesktopShell>(std::make_shared<shell::HandedOverShell>());
  }
  // Only this instance receives files now: a part file in the download folder is a crashed run's.
  if (const std::size_t stale = remove_stale_part_files(download_folder()); stale != 0)
    log::info(log::kLib, "[shell] removed {} part file(s) an earlier run left in the download folder", stale);
  auto chromium = shell::find_chromium();
  if (!chromium) return fail(chromium.error());
  return std::shared_ptr<DesktopShell>(std::make_shared<shell::ChromiumShell>(
      assets, std::move(std::get<std::unique_ptr<shell::InstanceListener>>(*instance)), std::move(*chromium)));
}

}  // namespace veltrun
