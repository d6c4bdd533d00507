// The session overlay: a page window the main page opens as a popup, made undecorated, above
// others, never focused and click-through (but for its stop button) by the window system, and
// placed in physical pixels.
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cctype>
#include <chrono>
#include <cmath>
#include <string>

#include "commands/overlay_placement.hpp"
#include "core/log.hpp"
#include "shell/chromium_shell.hpp"
#include "shell/ui_hop.hpp"

namespace veltrun::shell {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

constexpr auto kOverlayTimeout = 10s;
// overlay.html's own title, which its window keeps once found.
constexpr std::string_view kOverlayTitle = "Veltrun — Session";

// A parameter of the page's fragment (the asset server never sees it): letters and digits as
// they are, every other byte as %XX.
std::string fragment_value(std::string_view text) {
  static constexpr std::string_view kHex = "0123456789ABCDEF";
  std::string out;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (std::isalnum(byte) != 0) {
      out += c;
    } else {
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 15];
    }
  }
  return out;
}

}  // namespace

asio::awaitable<bool> ChromiumShell::window_exists(std::string_view label) {
  const std::string name(label);
  auto work = [this, &name]() -> asio::awaitable<std::optional<bool>> {
    co_return windows_.by_label(name) != nullptr || (name == kOverlayWindow && overlay_pending_.has_value());
  };
  co_return co_await on_ui<bool>(ui_, work);
}

asio::awaitable<std::optional<ScreenInfo>> ChromiumShell::primary_monitor() {
  auto work = [this]() -> asio::awaitable<std::optional<std::optional<ScreenInfo>>> {
    if (!window_system_) co_return std::optional<ScreenInfo>();
    auto m = window_system_->primary_monitor();
    if (!m) co_return std::optional<ScreenInfo>();
    co_return std::optional<ScreenInfo>(ScreenInfo{m->x, m->y, m->width, m->height, scale_});
  };
  co_return co_await on_ui<std::optional<ScreenInfo>>(ui_, work);
}

asio::awaitable<Result<void>> ChromiumShell::create_overlay_window(std::optional<WindowPoint> position, Json init) {
  auto work = [this, position, &init]() -> asio::awaitable<std::optional<Result<void>>> {
    Result<void> r = co_await create_overlay_on_ui(position, init);
    co_return r;
  };
  co_return co_await on_ui<Result<void>>(ui_, work);
}

asio::awaitable<Result<void>> ChromiumShell::create_overlay_on_ui(std::optional<WindowPoint> position,
                                                                  const Json& init) {
  if (windows_.by_label(kOverlayWindow) || overlay_pending_)
    co_return fail("a window labelled " + std::string(kOverlayWindow) + " already exists");
  PageWindow* main = windows_.by_label(kMainWindow);
  const auto context =
      main ? contexts_.main_context(main->session_id, main->target_id, asset_server_.origin()) : std::nullopt;
  if (!context || stopping_) co_return fail("the main window is not ready");

  asio::steady_timer wake(ui_);
  overlay_pending_ = PendingOverlay{{}, std::nullopt, &wake};
  // The browser shows windows of its own too (the bar of a screen being shared): the overlay's is
  // the one its page titles with a name only this overlay has, and then keeps the page's title.
  const std::string marker =
      "veltrun-overlay-" + std::to_string(browser_->pid()) + "-" + std::to_string(++overlays_opened_);
  window_system_->when_window_titled(browser_->pid(), marker, [this](NativeWindow w) {
    if (!overlay_pending_) return;
    overlay_pending_->native = w;
    // Before anything else: the window must not keep the focus it may have been given.
    (void)window_system_->make_overlay(w);
    window_system_->pin_title(w, std::string(kOverlayTitle));
    if (overlay_pending_->wake) overlay_pending_->wake->cancel();
  });

  std::string features =
      "popup,noopener,noreferrer,width=" + std::to_string(kOverlayWidth) + ",height=" + std::to_string(kOverlayHeight);
  if (position) {
    features += ",left=" + std::to_string(std::lround(position->x / scale_)) +
                ",top=" + std::to_string(std::lround(position->y / scale_));
  }
  // The page shows the session from its first frame: role and peer ride in its address.
  const std::string url = asset_server_.url_of("/overlay.html") + "#window=" + marker +
                          "&role=" + fragment_value(init.value("role", std::string())) +
                          "&peer=" + fragment_value(init.value("peerName", std::string()));
  const std::string expression = "window.open(" + Json(url).dump() + ", '_blank', " + Json(features).dump() + "), true";
  Json open = {{"expression", expression}, {"contextId", *context}, {"userGesture", true}};
  auto opened = co_await pipe_->request("Runtime.evaluate", open, main->session_id);
  // The window may have been found while the page was opening it: wait only when it was not.
  if (opened && !opened->contains("exceptionDetails") && !overlay_pending_->native) {
    wake.expires_after(kOverlayTimeout);
    boost::system::error_code ec;
    co_await wake.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  PendingOverlay pending = std::move(*overlay_pending_);
  overlay_pending_.reset();
  PageWindow* overlay = windows_.by_target(pending.target_id);
  if (!opened || opened->contains("exceptionDetails") || !pending.native || !overlay) {
    window_system_->cancel_waits();
    if (!pending.target_id.empty()) {
      windows_.erase(pending.target_id);
      pipe_->call("Target.closeTarget", {{"targetId", pending.target_id}});
    }
    if (!opened) co_return fail(opened.error());
    co_return fail("the overlay window did not appear");
  }
  overlay->native = pending.native;
  log::info(log::kLib, "[overlay] window created");
  co_return Result<void>{};
}

asio::awaitable<Result<void>> ChromiumShell::move_window(std::string_view label, WindowPoint position) {
  const std::string name(label);
  auto work = [this, &name, position]() -> asio::awaitable<std::optional<Result<void>>> {
    PageWindow* window = windows_.by_label(name);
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
  co_return co_await on_ui<Result<void>>(ui_, work);
}

asio::awaitable<Result<void>> ChromiumShell::set_ignore_cursor_events(std::string_view label) {
  const std::string name(label);
  auto work = [this, &name]() -> asio::awaitable<std::optional<Result<void>>> {
    PageWindow* window = windows_.by_label(name);
    if (!window || !window->native) co_return Result<void>(fail("no window labelled " + name));
    std::optional<WindowArea> clickable;
    if (name == kOverlayWindow) {
      const auto px = [this](int logical) { return static_cast<int>(std::lround(logical * scale_)); };
      clickable = WindowArea{px(kOverlayStopButton.x), px(kOverlayStopButton.y), px(kOverlayStopButton.width),
                             px(kOverlayStopButton.height)};
    }
    co_return window_system_->set_click_through(*window->native, clickable);
  };
  co_return co_await on_ui<Result<void>>(ui_, work);
}

asio::awaitable<Result<void>> ChromiumShell::show_window(std::string_view label) {
  const std::string name(label);
  auto work = [this, &name]() -> asio::awaitable<std::optional<Result<void>>> {
    PageWindow* window = windows_.by_label(name);
    if (!window || !window->native || !window_system_->exists(*window->native))
      co_return Result<void>(fail("no window labelled " + name));
    co_return Result<void>();
  };
  co_return co_await on_ui<Result<void>>(ui_, work);
}

void ChromiumShell::close_window(std::string_view label) {
  PageWindow* window = windows_.by_label(label);
  if (!window) return;
  if (label == kMainWindow) return begin_shutdown(0, "the main window was closed");
  const std::string target = window->target_id;
  windows_.erase(target);  // gone for the commands at once; the browser follows
  pipe_->call("Target.closeTarget", {{"targetId", target}});
}

}  // namespace veltrun::shell
