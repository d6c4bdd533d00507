// The main window: its size and place from the splash page's measurements, its fixed title and
// minimum size, and bringing it forward when another start asks.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <cmath>

#include "core/log.hpp"
#include "shell/chromium_shell.hpp"

namespace veltrun::shell {
namespace {

namespace asio = boost::asio;

constexpr int kMainWidth = 1180;
constexpr int kMainHeight = 720;
constexpr int kMainMinWidth = 880;
constexpr int kMainMinHeight = 620;
constexpr std::string_view kMainTitle = "Veltrun";

}  // namespace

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
      const PageWindow* main = windows_.by_label(kMainWindow);
      const auto newest = main ? contexts_.newest_default(session, main->target_id) : std::nullopt;
      if (!newest) break;
      context = *newest;
    }
    Json params = {{"expression", probe}, {"contextId", context}, {"returnByValue", true}};
    r = co_await pipe_->request("Runtime.evaluate", params, session);
  }
  PageWindow* main = windows_.by_label(kMainWindow);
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
      if (main->native) window_system_->pin_min_size(*main->native, main_min_size_->first, main_min_size_->second);
      if (auto id = co_await browser_window(*main)) {
        pipe_->call(
            "Browser.setWindowBounds",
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

void ChromiumShell::on_main_native_window(NativeWindow w) {
  main_native_ = w;
  if (PageWindow* main = windows_.by_label(kMainWindow)) main->native = w;
  // The window's title is the app's, whatever the page calls itself.
  window_system_->pin_title(w, std::string(kMainTitle));
  if (main_min_size_) window_system_->pin_min_size(w, main_min_size_->first, main_min_size_->second);
}

void ChromiumShell::bring_main_forward() {
  PageWindow* main = windows_.by_label(kMainWindow);
  log::info(log::kLib, "[shell] another start asked for the main window");
  if (!main) return;
  asio::co_spawn(
      ui_,
      [this, target = main->target_id]() -> asio::awaitable<void> {
        PageWindow* w = windows_.by_label(kMainWindow);
        if (!w || w->target_id != target) co_return;
        if (auto id = co_await browser_window(*w)) {
          Json query = {{"windowId", *id}};
          auto bounds = co_await pipe_->request("Browser.getWindowBounds", query);
          if (bounds && bounds->value("bounds", Json::object()).value("windowState", "") == "minimized") {
            Json restore = {{"windowId", *id}, {"bounds", {{"windowState", "normal"}}}};
            co_await pipe_->request("Browser.setWindowBounds", restore);
          }
        }
        w = windows_.by_label(kMainWindow);
        if (w && w->native) window_system_->activate(*w->native);
      },
      asio::detached);
}

}  // namespace veltrun::shell
