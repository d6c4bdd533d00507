#include "shell/chromium_shell.hpp"

#include <X11/keysym.h>

#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <iostream>
#include <thread>

#include "commands/overlay_placement.hpp"
#include "core/build_flags.hpp"
#include "core/log.hpp"
#include "platform/xdg_dirs.hpp"
#include "shell/content_security_policy.hpp"
#include "shell/opener.hpp"

namespace veltrun::shell {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

constexpr int kMainWidth = 1180;
constexpr int kMainHeight = 720;
constexpr int kMainMinWidth = 880;
constexpr int kMainMinHeight = 620;
constexpr std::string_view kMainTitle = "Veltrun";
constexpr auto kShutdownGrace = 10s;
constexpr auto kOverlayTimeout = 10s;
constexpr std::size_t kMaxQueuedEvents = 64;

std::optional<std::uint16_t> debug_port_from_env() {
  const char* text = std::getenv("VELTRUN_WEBVIEW_DEBUG_PORT");  // NOLINT(concurrency-mt-unsafe)
  if (!text || !*text) return std::nullopt;
  if constexpr (!kDevelopmentBuild) {
    // Anyone on the machine could drive the app through it: release builds never open it.
    log::error(log::kLib, "[shell] VELTRUN_WEBVIEW_DEBUG_PORT is refused: release builds have no DevTools endpoint");
    return std::nullopt;
  }
  char* end = nullptr;
  const long port = std::strtol(text, &end, 10);
  if (*end != '\0' || port < 1 || port > 65535) {
    log::warn(log::kLib, "[shell] ignoring VELTRUN_WEBVIEW_DEBUG_PORT={}: not a port number", text);
    return std::nullopt;
  }
  log::warn(log::kLib, "[shell] the web view's DevTools endpoint is open on 127.0.0.1:{}: any local process can "
                       "control the app through it",
            port);
  return static_cast<std::uint16_t>(port);
}

const std::string* string_arg(const Json& args, std::string_view name) {
  if (!args.is_object()) return nullptr;
  auto it = args.find(name);
  return it != args.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

std::string bad_arg(std::string_view command, std::string_view name, std::string_view expected) {
  return "invalid args `" + std::string(name) + "` for command `" + std::string(command) + "`: expected " +
         std::string(expected);
}

}  // namespace

ChromiumShell::ChromiumShell(const AssetBundle& assets, std::unique_ptr<InstanceListener> instance,
                             std::filesystem::path chromium)
    : assets_(assets),
      instance_(std::move(instance)),
      chromium_(std::move(chromium)),
      asset_server_(assets_, build_endpoints().app_origin, content_security_policy(build_endpoints())),
      runtime_(std::max(2U, std::thread::hardware_concurrency())),
      signals_(ui_, SIGINT, SIGTERM, SIGHUP),
      kill_timer_(ui_),
      autostart_(current_executable()),
      bridge_script_(bridge_script(asset_server_.origin())) {}

ChromiumShell::~ChromiumShell() {
  runtime_.stop();
  runtime_.join();
}

template <class T, class Work>
asio::awaitable<T> ChromiumShell::on_ui(const Work& work) {
  // `work` captures only references and pointers into the caller's frame, which outlives it; the
  // optional gives the answer the empty state co_spawn needs.
  auto operation = asio::co_spawn(ui_, work, asio::use_awaitable);
  std::optional<T> result = co_await std::move(operation);
  co_return std::move(*result);
}

// ---------------------------------------------------------------- start-up and exit

int ChromiumShell::run(const CommandDispatcher& dispatcher) {
  dispatcher_ = &dispatcher;
  asio::co_spawn(ui_, start(), [this](std::exception_ptr e) {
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
  // is set up while it starts. Only the X connection comes before it, to see its first window.
  auto x11 = X11Windows::open(ui_);
  if (!x11) co_return fatal(x11.error());
  x11_ = std::move(*x11);

  BrowserLaunch launch;
  launch.executable = chromium_;
  launch.profile_dir = veltrun_data_dir() / "webview";
  launch.first_url = kSplashUrl;
  launch.debug_port = debug_port_from_env();
  launch.no_sandbox = geteuid() == 0;
  launch.quiet = !log::enabled(log::kLib, log::Level::debug);
  std::error_code ec;
  std::filesystem::create_directories(launch.profile_dir, ec);
  if (auto off = turn_translation_off(launch.profile_dir); !off)
    log::warn(log::kLib, "[shell] translation stays on in the web view: {}", off.error());
  auto browser = BrowserProcess::start(launch);
  if (!browser) co_return fatal("cannot start the web view: " + browser.error());
  browser_.emplace(std::move(*browser));
  // The app window is the browser's first window to be mapped.
  x11_->when_new_window(browser_->pid(), [this](XWindow w) { on_main_x_window(w); });

  // The host's user can always end a session, even while the viewer drives pointer and keyboard.
  x11_->grab_key(XK_q, ControlMask | Mod1Mask | ShiftMask, [this] {
    log::info(log::kLib, "[shortcut] Ctrl+Alt+Shift+Q: ending the hosted session");
    if (auto sent = emit_to(kMainWindow, "host-stop-requested", Json{{"source", "shortcut"}}); !sent)
      log::warn(log::kLib, "[shortcut] not delivered: {}", sent.error());
  });
  if (auto clipboard = Clipboard::open(ui_)) clipboard_ = std::move(*clipboard);
  else log::warn(log::kLib, "[clipboard] clipboard text is not available: {}", clipboard.error());

  pipe_ = std::make_unique<DevToolsPipe>(ui_, browser_->take_to_browser(), browser_->take_from_browser());
  pipe_->start([this](std::string_view method, const Json& params,
                      const std::string& session) { on_event(method, params, session); },
               [this](std::string reason) { on_pipe_closed(reason); });
  watch_browser_exit();

  // Serving must be in place before the first navigation to the app origin.
  // (Parameters are built outside co_await expressions: GCC 12 cannot keep initializer lists there.)
  Json fetch = {{"patterns", asset_server_.fetch_patterns()}};
  if (auto r = co_await pipe_->request("Fetch.enable", fetch); !r)
    co_return fatal("the web view refused request interception: " + r.error());
#ifdef VELTRUN_DEV_BUILD
  // Development builds talk to a signaling server on loopback, which Chromium's local network
  // checks block unless the app origin is allowed (not remembered across launches).
  pipe_->call("Browser.setPermission", {{"permission", {{"name", "loopback-network"}}},
                                        {"setting", "granted"},
                                        {"origin", asset_server_.origin()}},
              {}, [](Result<Json> r) {
                if (!r) log::warn(log::kLib, "[shell] loopback access not granted: {}", r.error());
              });
#endif
  pipe_->call("Target.setDiscoverTargets", {{"discover", true}});
  pipe_->call("Target.setAutoAttach", {{"autoAttach", true}, {"waitForDebuggerOnStart", true}, {"flatten", true}});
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
  if (x11_) x11_->cancel_waits();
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
  if (!browser_exit_) on_browser_ended();  // no pidfd: reap now
}

void ChromiumShell::watch_browser_exit() {
  UniqueFd fd = browser_->take_exit_fd();
  if (!fd.valid()) return;
  browser_exit_ = std::make_unique<asio::posix::stream_descriptor>(ui_, fd.release());
  browser_exit_->async_wait(asio::posix::stream_descriptor::wait_read, [this](boost::system::error_code ec) {
    if (ec) return;
    if (!stopping_) fatal("the web view ended unexpectedly");
    on_browser_ended();
  });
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

// ---------------------------------------------------------------- DevTools events

void ChromiumShell::on_event(std::string_view method, const Json& params, const std::string& session) {
  if (method == "Fetch.requestPaused") return on_request_paused(params);
  if (method == "Runtime.bindingCalled") return on_binding_called(session, params);
  if (method == "Runtime.executionContextCreated") return on_context_created(session, params.value("context", Json()));
  if (method == "Runtime.executionContextDestroyed")
    return contexts_.destroyed(session, params.value("executionContextId", 0));
  if (method == "Runtime.executionContextsCleared") return contexts_.cleared(session);
  if (method == "Target.attachedToTarget") return on_attached(params);
  if (method == "Target.detachedFromTarget") {
    contexts_.forget(params.value("sessionId", std::string()));
    return on_target_gone(params.value("targetId", std::string()));
  }
  if (method == "Target.targetDestroyed") return on_target_gone(params.value("targetId", std::string()));
  if (method == "Target.targetCrashed") {
    const std::string target = params.value("targetId", std::string());
    if (auto it = windows_.find(target); it != windows_.end()) {
      log::error(log::kLib, "[shell] the page of window {} crashed; reloading it", it->second.label);
      pipe_->call("Page.reload", Json::object(), it->second.session_id);
    }
  }
}

void ChromiumShell::on_request_paused(const Json& params) {
  const std::string id = params.value("requestId", std::string());
  const Json request = params.value("request", Json::object());
  const AssetDecision d = asset_server_.decide(request.value("url", std::string()), request.value("method", "GET"),
                                               params.value("resourceType", std::string()));
  switch (d.kind) {
    case AssetDecision::Kind::fulfill:
      pipe_->call("Fetch.fulfillRequest",
                  {{"requestId", id}, {"responseCode", d.status}, {"responseHeaders", d.headers}, {"body", d.body_base64}});
      return;
    case AssetDecision::Kind::pass: pipe_->call("Fetch.continueRequest", {{"requestId", id}}); return;
  }
}

void ChromiumShell::set_up_page(const std::string& session, BridgeAccess access) {
  // Sent back to back: the target waits for the debugger until the last one, and waiting for
  // each reply in between stalls it.
  pipe_->call("Page.enable", Json::object(), session);
  if (access != BridgeAccess::none) {
    pipe_->call("Runtime.addBinding", {{"name", kBindingName}}, session);
    pipe_->call("Page.addScriptToEvaluateOnNewDocument", {{"source", bridge_script_}, {"runImmediately", true}},
                session);
  }
  pipe_->call("Emulation.setDefaultBackgroundColorOverride", {{"color", {{"r", 2}, {"g", 6}, {"b", 23}, {"a", 1}}}},
              session);
  pipe_->call("Runtime.enable", Json::object(), session);
  pipe_->call("Runtime.runIfWaitingForDebugger", Json::object(), session);
}

void ChromiumShell::on_attached(const Json& params) {
  const std::string session = params.value("sessionId", std::string());
  const Json info = params.value("targetInfo", Json::object());
  const std::string type = info.value("type", std::string());
  const std::string target = info.value("targetId", std::string());
  const std::string url = info.value("url", std::string());
  if (type != "page" || url.starts_with("devtools://")) {
    pipe_->call("Runtime.runIfWaitingForDebugger", Json::object(), session);
    return;
  }
  PageWindow window;
  window.target_id = target;
  window.session_id = session;
  if (!main_seen_) {
    main_seen_ = true;
    window.label = std::string(kMainWindow);
    window.access = BridgeAccess::invoke;
    window.x_window = main_x_window_;
  } else if (overlay_pending_ && overlay_pending_->target_id.empty()) {
    overlay_pending_->target_id = target;
    window.label = std::string(kOverlayWindow);
    window.access = BridgeAccess::listen_only;
  } else {
    // Windows the app did not ask for (a page's own window.open) are not kept.
    log::warn(log::kLib, "[shell] closing a window the app did not open ({})", url.substr(0, 200));
    pipe_->call("Runtime.runIfWaitingForDebugger", Json::object(), session);
    pipe_->call("Target.closeTarget", {{"targetId", target}});
    return;
  }
  const BridgeAccess access = window.access;
  windows_[target] = std::move(window);
  set_up_page(session, access);
}

void ChromiumShell::on_target_gone(const std::string& target_id) {
  auto it = windows_.find(target_id);
  if (it == windows_.end()) return;
  const std::string label = it->second.label;
  windows_.erase(it);
  log::info(log::kLib, "[shell] window {} closed", label);
  if (label == kMainWindow) begin_shutdown(0, "the main window was closed");
}

void ChromiumShell::on_context_created(const std::string& session, const Json& context) {
  contexts_.created(session, context);
  PageWindow* window = find_session(session);
  if (!window) return;
  const Json aux = context.value("auxData", Json::object());
  const bool main_frame = aux.value("isDefault", false) && aux.value("frameId", std::string()) == window->target_id;
  if (!main_frame) return;
  if (window->label == kMainWindow && !main_loaded_) {
    main_loaded_ = true;
    asio::co_spawn(ui_, size_and_load_main(session, context.value("id", 0)), asio::detached);
    return;
  }
  flush_queued(*window);
}

// ---------------------------------------------------------------- the main window

asio::awaitable<void> ChromiumShell::size_and_load_main(std::string session, int context) {
  // The splash page tells how much the window adds around the page and the screen's work area.
  const std::string probe =
      "JSON.stringify([devicePixelRatio, outerWidth - innerWidth, outerHeight - innerHeight, screen.availLeft, "
      "screen.availTop, screen.availWidth, screen.availHeight])";
  Result<Json> r = fail("no context");
  for (int attempt = 0; attempt < 5 && !r; ++attempt) {
    // The first context can be the window's initial empty document, replaced by the splash page's
    // while we ask: ask again in the newest one.
    if (attempt > 0) {
      const PageWindow* main = find_label(kMainWindow);
      const auto newest = main ? contexts_.newest_default(session, main->target_id) : std::nullopt;
      if (!newest) break;
      context = *newest;
    }
    Json params = {{"expression", probe}, {"contextId", context}, {"returnByValue", true}};
    r = co_await pipe_->request("Runtime.evaluate", params, session);
  }
  PageWindow* main = find_label(kMainWindow);
  if (r && main) {
    const Json v = Json::parse(r->value("result", Json::object()).value("value", std::string("[]")), nullptr, false);
    if (v.is_array() && v.size() == 7) {
      scale_ = v[0].get<double>() > 0 ? v[0].get<double>() : 1.0;
      const int frame_w = std::max(0, v[1].get<int>()), frame_h = std::max(0, v[2].get<int>());
      const int width = kMainWidth + frame_w, height = kMainHeight + frame_h;
      const int left = v[3].get<int>() + std::max(0, (v[5].get<int>() - width) / 2);
      const int top = v[4].get<int>() + std::max(0, (v[6].get<int>() - height) / 2);
      main_min_size_ = std::make_pair(static_cast<int>(std::lround((kMainMinWidth + frame_w) * scale_)),
                                      static_cast<int>(std::lround((kMainMinHeight + frame_h) * scale_)));
      if (main->x_window) x11_->pin_min_size(*main->x_window, main_min_size_->first, main_min_size_->second);
      if (auto id = co_await browser_window(*main)) {
        pipe_->call("Browser.setWindowBounds",
                    {{"windowId", *id}, {"bounds", {{"left", left}, {"top", top}, {"width", width}, {"height", height}}}});
      }
    }
  } else if (!r) {
    log::warn(log::kLib, "[shell] could not measure the main window: {}", r.error());
  }
  if (!main) co_return;
  log::info(log::kLib, "[shell] loading the app");
  pipe_->call("Page.navigate", {{"url", asset_server_.url_of("/index.html")}}, session);
}

void ChromiumShell::on_main_x_window(XWindow w) {
  main_x_window_ = w;
  if (PageWindow* main = find_label(kMainWindow)) main->x_window = w;
  // The window's title is the app's, whatever the page calls itself.
  x11_->pin_title(w, std::string(kMainTitle));
  if (main_min_size_) x11_->pin_min_size(w, main_min_size_->first, main_min_size_->second);
}

void ChromiumShell::bring_main_forward() {
  PageWindow* main = find_label(kMainWindow);
  log::info(log::kLib, "[shell] another start asked for the main window");
  if (!main) return;
  asio::co_spawn(
      ui_,
      [this, target = main->target_id]() -> asio::awaitable<void> {
        PageWindow* w = find_label(kMainWindow);
        if (!w || w->target_id != target) co_return;
        if (auto id = co_await browser_window(*w)) {
          Json query = {{"windowId", *id}};
          auto bounds = co_await pipe_->request("Browser.getWindowBounds", query);
          if (bounds && bounds->value("bounds", Json::object()).value("windowState", "") == "minimized") {
            Json restore = {{"windowId", *id}, {"bounds", {{"windowState", "normal"}}}};
            co_await pipe_->request("Browser.setWindowBounds", restore);
          }
        }
        w = find_label(kMainWindow);
        if (w && w->x_window) x11_->activate(*w->x_window);
      },
      asio::detached);
}

// ---------------------------------------------------------------- the bridge

void ChromiumShell::on_binding_called(const std::string& session, const Json& params) {
  if (params.value("name", std::string()) != kBindingName) return;
  PageWindow* window = find_session(session);
  if (!window) return;
  const int context = params.value("executionContextId", 0);
  auto call = parse_call(params.value("payload", std::string()));
  if (!call) {
    log::warn(log::kLib, "[shell] unreadable bridge call dropped: {}", call.error());
    return;
  }
  const auto caller = contexts_.find(session, context);
  if (auto allowed = check_caller(caller, window->access, window->target_id, asset_server_.origin(), call->command);
      !allowed) {
    log::warn(log::kLib, "[shell] refused {} from {} ({})", call->command, window->label,
              caller ? caller->origin : std::string("unknown context"));
    return answer(session, context, call->id, fail(allowed.error()));
  }
  // Answers may come from a runtime thread; they are sent from the UI thread.
  Reply reply = [this, session, context, id = call->id](Result<Json> result) {
    asio::dispatch(ui_, [this, session, context, id, result = std::move(result)] {
      answer(session, context, id, result);
    });
  };
  if (call->command.starts_with("platform."))
    return run_platform_operation(*window, call->command, call->args, std::move(reply));
  dispatcher_->invoke(call->command, call->args, runtime_.get_executor(), std::move(reply));
}

void ChromiumShell::answer(const std::string& session, int context, std::uint64_t id, const Result<Json>& result) {
  if (!pipe_ || !pipe_->open()) return;
  pipe_->call("Runtime.evaluate", {{"expression", reply_expression(id, result)}, {"contextId", context}}, session);
}

void ChromiumShell::run_platform_operation(PageWindow& window, const std::string& command, const Json& args,
                                           Reply reply) {
  auto from_void = [](Result<void> r) -> Result<Json> {
    if (!r) return fail(r.error());
    return Json(nullptr);
  };
  if (command == "platform.clipboard.read_text") {
    if (!clipboard_) return reply(fail("the clipboard is not available"));
    return clipboard_->read_text([reply](Result<std::string> text) {
      if (!text) return reply(fail(text.error()));
      reply(Json(*text));
    });
  }
  if (command == "platform.clipboard.write_text") {
    const std::string* text = string_arg(args, "text");
    if (!text) return reply(fail(bad_arg(command, "text", "a string")));
    if (!clipboard_) return reply(fail("the clipboard is not available"));
    return reply(from_void(clipboard_->write_text(*text)));
  }
  if (command == "platform.opener.open_url") {
    const std::string* url = string_arg(args, "url");
    if (!url) return reply(fail(bad_arg(command, "url", "a string")));
    return reply(from_void(open_url(*url)));
  }
  if (command == "platform.autostart.is_enabled") {
    auto enabled = autostart_.is_enabled();
    if (!enabled) return reply(fail(enabled.error()));
    return reply(Json(*enabled));
  }
  if (command == "platform.autostart.enable") return reply(from_void(autostart_.enable()));
  if (command == "platform.autostart.disable") return reply(from_void(autostart_.disable()));
  if (command.starts_with("platform.window.")) return window_operation(window, command, args, std::move(reply));
  reply(fail(not_found_error(command)));
}

void ChromiumShell::window_operation(const PageWindow& window, const std::string& command, const Json& args,
                                     Reply reply) {
  if (command == "platform.window.close") {
    if (window.label == kMainWindow) begin_shutdown(0, "the app closed its main window");
    else pipe_->call("Target.closeTarget", {{"targetId", window.target_id}});
    return reply(Json(nullptr));
  }
  std::optional<bool> fullscreen;
  if (command == "platform.window.set_fullscreen") {
    auto value = args.is_object() ? args.find("value") : args.end();
    if (!args.is_object() || value == args.end() || !value->is_boolean())
      return reply(fail(bad_arg(command, "value", "a boolean")));
    fullscreen = value->get<bool>();
  } else if (command != "platform.window.minimize" && command != "platform.window.toggle_maximize") {
    return reply(fail(not_found_error(command)));
  }
  asio::co_spawn(
      ui_,
      [this, target = window.target_id, command, fullscreen, reply]() -> asio::awaitable<void> {
        auto it = windows_.find(target);
        if (it == windows_.end()) co_return reply(fail("the window is gone"));
        auto id = co_await browser_window(it->second);
        if (!id) co_return reply(fail(id.error()));
        std::string state = "minimized";
        if (fullscreen) state = *fullscreen ? "fullscreen" : "normal";
        if (command == "platform.window.toggle_maximize") {
          Json query = {{"windowId", *id}};
          auto bounds = co_await pipe_->request("Browser.getWindowBounds", query);
          if (!bounds) co_return reply(fail(bounds.error()));
          state = bounds->value("bounds", Json::object()).value("windowState", "") == "maximized" ? "normal"
                                                                                                   : "maximized";
        }
        Json change = {{"windowId", *id}, {"bounds", {{"windowState", state}}}};
        auto r = co_await pipe_->request("Browser.setWindowBounds", change);
        if (!r) co_return reply(fail(r.error()));
        reply(Json(nullptr));
      },
      asio::detached);
}

void ChromiumShell::deliver(std::optional<std::string_view> label, const std::string& event, const Json& payload) {
  for (auto& [target, window] : windows_) {
    if (window.access == BridgeAccess::none || (label && window.label != *label)) continue;
    window.queued.emplace_back(event, payload);
    if (window.queued.size() > kMaxQueuedEvents) window.queued.pop_front();
    flush_queued(window);
  }
}

void ChromiumShell::flush_queued(PageWindow& window) {
  const auto context = contexts_.main_context(window.session_id, window.target_id, asset_server_.origin());
  if (!context || !pipe_ || !pipe_->open()) return;  // sent once the page has loaded
  for (auto& [event, payload] : window.queued) {
    pipe_->call("Runtime.evaluate", {{"expression", event_expression(event, payload)}, {"contextId", *context}},
                window.session_id);
  }
  window.queued.clear();
}

// ---------------------------------------------------------------- ShellPort

bool ChromiumShell::open_devtools(std::string_view label) {
  PageWindow* window = find_label(label);
  if (!window || !pipe_) return false;
  pipe_->call("Target.openDevTools", {{"targetId", window->target_id}}, {}, [](Result<Json> r) {
    if (!r) log::warn(log::kLib, "[shell] opening the developer tools failed: {}", r.error());
  });
  return true;
}

Result<void> ChromiumShell::emit_all(std::string_view event, const Json& payload) {
  asio::post(ui_, [this, e = std::string(event), payload] { deliver(std::nullopt, e, payload); });
  return {};
}

Result<void> ChromiumShell::emit_to(std::string_view label, std::string_view event, const Json& payload) {
  asio::post(ui_, [this, l = std::string(label), e = std::string(event), payload] { deliver(l, e, payload); });
  return {};
}

Result<void> ChromiumShell::notify(std::string_view title, std::string_view message) {
  // The UI thread never waits for the notification service.
  if (!notifier_.post(std::string(title), std::string(message))) return fail("too many notifications at once");
  return {};
}

Result<void> ChromiumShell::set_auto_launch(bool enabled) {
  return enabled ? autostart_.enable() : autostart_.disable();
}

asio::awaitable<bool> ChromiumShell::window_exists(std::string_view label) {
  const std::string name(label);
  auto work = [this, &name]() -> asio::awaitable<std::optional<bool>> {
    co_return find_label(name) != nullptr || (name == kOverlayWindow && overlay_pending_.has_value());
  };
  co_return co_await on_ui<bool>(work);
}

asio::awaitable<Result<std::vector<std::string>>> ChromiumShell::clipboard_files() {
  using Paths = Result<std::vector<std::string>>;
  auto work = [this]() -> asio::awaitable<std::optional<Paths>> {
    if (!clipboard_) co_return Paths(fail("the clipboard is not available"));
    // The clipboard answers through a callback on this thread; the handler is shared because the
    // callback type must be copyable.
    co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(std::optional<Paths>)>(
        [this](auto handler) {
          auto shared = std::make_shared<decltype(handler)>(std::move(handler));
          clipboard_->read_files([shared](Paths paths) { (*shared)(std::optional<Paths>(std::move(paths))); });
        },
        asio::use_awaitable);
  };
  co_return co_await on_ui<Paths>(work);
}

asio::awaitable<Result<void>> ChromiumShell::offer_clipboard_files(const std::vector<std::string>& paths) {
  auto work = [this, &paths]() -> asio::awaitable<std::optional<Result<void>>> {
    if (!clipboard_) co_return Result<void>(fail("the clipboard is not available"));
    co_return clipboard_->write_files(paths);
  };
  co_return co_await on_ui<Result<void>>(work);
}

asio::awaitable<std::optional<ScreenInfo>> ChromiumShell::primary_monitor() {
  auto work = [this]() -> asio::awaitable<std::optional<std::optional<ScreenInfo>>> {
    if (!x11_) co_return std::optional<ScreenInfo>();
    auto m = x11_->primary_monitor();
    if (!m) co_return std::optional<ScreenInfo>();
    co_return std::optional<ScreenInfo>(ScreenInfo{m->x, m->y, m->width, m->height, scale_});
  };
  co_return co_await on_ui<std::optional<ScreenInfo>>(work);
}

asio::awaitable<Result<void>> ChromiumShell::create_overlay_window(std::optional<WindowPoint> position) {
  auto work = [this, position]() -> asio::awaitable<std::optional<Result<void>>> {
    Result<void> r = co_await create_overlay_on_ui(position);
    co_return r;
  };
  co_return co_await on_ui<Result<void>>(work);
}

asio::awaitable<Result<void>> ChromiumShell::create_overlay_on_ui(std::optional<WindowPoint> position) {
  if (find_label(kOverlayWindow) || overlay_pending_)
    co_return fail("a window labelled " + std::string(kOverlayWindow) + " already exists");
  PageWindow* main = find_label(kMainWindow);
  const auto context =
      main ? contexts_.main_context(main->session_id, main->target_id, asset_server_.origin()) : std::nullopt;
  if (!context || stopping_) co_return fail("the main window is not ready");

  asio::steady_timer wake(ui_);
  overlay_pending_ = PendingOverlay{{}, std::nullopt, &wake};
  // The overlay is the next window the browser maps.
  x11_->when_new_window(browser_->pid(), [this](XWindow w) {
    if (!overlay_pending_) return;
    overlay_pending_->x_window = w;
    // Before anything else: the window must not keep the focus it may have been given.
    (void)x11_->make_overlay(w);
    x11_->never_focus(w);
    if (overlay_pending_->wake) overlay_pending_->wake->cancel();
  });

  std::string features = "popup,noopener,noreferrer,width=" + std::to_string(kOverlayWidth) +
                         ",height=" + std::to_string(kOverlayHeight);
  if (position) {
    features += ",left=" + std::to_string(std::lround(position->x / scale_)) +
                ",top=" + std::to_string(std::lround(position->y / scale_));
  }
  const std::string expression = "window.open(" + Json(asset_server_.url_of("/overlay.html")).dump() + ", '_blank', " +
                                 Json(features).dump() + "), true";
  Json open = {{"expression", expression}, {"contextId", *context}, {"userGesture", true}};
  auto opened = co_await pipe_->request("Runtime.evaluate", open, main->session_id);
  if (opened && !opened->contains("exceptionDetails")) {
    wake.expires_after(kOverlayTimeout);
    boost::system::error_code ec;
    co_await wake.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  PendingOverlay pending = std::move(*overlay_pending_);
  overlay_pending_.reset();
  auto it = windows_.find(pending.target_id);
  if (!opened || opened->contains("exceptionDetails") || !pending.x_window || it == windows_.end()) {
    x11_->cancel_waits();
    if (!pending.target_id.empty()) {
      windows_.erase(pending.target_id);
      pipe_->call("Target.closeTarget", {{"targetId", pending.target_id}});
    }
    if (!opened) co_return fail(opened.error());
    co_return fail("the overlay window did not appear");
  }
  it->second.x_window = pending.x_window;
  log::info(log::kLib, "[overlay] window created");
  co_return Result<void>{};
}

asio::awaitable<Result<int>> ChromiumShell::browser_window(PageWindow& window) {
  if (window.browser_window_id) co_return *window.browser_window_id;
  const std::string target = window.target_id;
  Json query = {{"targetId", target}};
  auto r = co_await pipe_->request("Browser.getWindowForTarget", query);
  if (!r) co_return fail(r.error());
  const int id = r->value("windowId", 0);
  if (auto it = windows_.find(target); it != windows_.end()) it->second.browser_window_id = id;
  co_return id;
}

asio::awaitable<Result<void>> ChromiumShell::move_window(std::string_view label, WindowPoint position) {
  const std::string name(label);
  auto work = [this, &name, position]() -> asio::awaitable<std::optional<Result<void>>> {
    PageWindow* window = find_label(name);
    if (!window) co_return Result<void>(fail("no window labelled " + name));
    auto id = co_await browser_window(*window);
    if (!id) co_return Result<void>(fail(id.error()));
    Json bounds = {{"left", std::lround(position.x / scale_)}, {"top", std::lround(position.y / scale_)}};
    if (name == kOverlayWindow) {
      bounds["width"] = kOverlayWidth;
      bounds["height"] = kOverlayHeight;
    }
    const Json change = {{"windowId", *id}, {"bounds", bounds}};
    auto r = co_await pipe_->request("Browser.setWindowBounds", change);
    if (!r) co_return Result<void>(fail(r.error()));
    co_return Result<void>();
  };
  co_return co_await on_ui<Result<void>>(work);
}

asio::awaitable<Result<void>> ChromiumShell::set_ignore_cursor_events(std::string_view label) {
  const std::string name(label);
  auto work = [this, &name]() -> asio::awaitable<std::optional<Result<void>>> {
    PageWindow* window = find_label(name);
    if (!window || !window->x_window) co_return Result<void>(fail("no window labelled " + name));
    std::optional<X11Windows::Area> clickable;
    if (name == kOverlayWindow) {
      const auto px = [this](int logical) { return static_cast<int>(std::lround(logical * scale_)); };
      clickable = X11Windows::Area{px(kOverlayStopButton.x), px(kOverlayStopButton.y), px(kOverlayStopButton.width),
                                   px(kOverlayStopButton.height)};
    }
    co_return x11_->set_click_through(*window->x_window, clickable);
  };
  co_return co_await on_ui<Result<void>>(work);
}

asio::awaitable<Result<void>> ChromiumShell::show_window(std::string_view label) {
  const std::string name(label);
  auto work = [this, &name]() -> asio::awaitable<std::optional<Result<void>>> {
    PageWindow* window = find_label(name);
    if (!window || !window->x_window || !x11_->exists(*window->x_window))
      co_return Result<void>(fail("no window labelled " + name));
    co_return Result<void>();
  };
  co_return co_await on_ui<Result<void>>(work);
}

void ChromiumShell::close_window(std::string_view label) {
  PageWindow* window = find_label(label);
  if (!window) return;
  if (label == kMainWindow) return begin_shutdown(0, "the main window was closed");
  const std::string target = window->target_id;
  windows_.erase(target);  // gone for the commands at once; the browser follows
  pipe_->call("Target.closeTarget", {{"targetId", target}});
}

PageWindow* ChromiumShell::find_label(std::string_view label) {
  for (auto& [target, window] : windows_) {
    if (window.label == label) return &window;
  }
  return nullptr;
}

PageWindow* ChromiumShell::find_session(const std::string& session) {
  for (auto& [target, window] : windows_) {
    if (window.session_id == session) return &window;
  }
  return nullptr;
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
  auto chromium = shell::find_chromium();
  if (!chromium) return fail(chromium.error());
  return std::shared_ptr<DesktopShell>(std::make_shared<shell::ChromiumShell>(
      assets, std::move(std::get<std::unique_ptr<shell::InstanceListener>>(*instance)), std::move(*chromium)));
}

}  // namespace veltrun
