// What pages do to their own windows through the browser (minimize, maximize, full screen, close),
// the developer tools, and the browser's id of a page's window.
#include "core/log.hpp"
#include "shell/chromium_shell.hpp"
#include "shell/ui_hop.hpp"

namespace veltrun::shell {

namespace asio = boost::asio;

bool ChromiumShell::open_devtools(std::string_view label) {
  PageWindow* window = windows_.by_label(label);
  if (!window || !pipe_) return false;
  pipe_->call("Target.openDevTools", {{"targetId", window->target_id}}, {}, [](Result<Json> r) {
    if (!r) log::warn(log::kLib, "[shell] opening the developer tools failed: {}", r.error());
  });
  return true;
}

asio::awaitable<Result<int>> ChromiumShell::browser_window(PageWindow& window) {
  if (window.browser_window_id) co_return *window.browser_window_id;
  const std::string target = window.target_id;
  Json query = {{"targetId", target}};
  auto r = co_await pipe_->request("Browser.getWindowForTarget", query);
  if (!r) co_return fail(r.error());
  const int id = r->value("windowId", 0);
  if (PageWindow* still = windows_.by_target(target)) still->browser_window_id = id;
  co_return id;
}

asio::awaitable<Result<void>> ChromiumShell::window_action(std::string_view label, WindowAction action) {
  const std::string name(label);
  auto work = [this, &name, action]() -> asio::awaitable<std::optional<Result<void>>> {
    Result<void> r = co_await window_action_on_ui(name, action);
    co_return r;
  };
  co_return co_await on_ui<Result<void>>(ui_, work);
}

asio::awaitable<Result<void>> ChromiumShell::window_action_on_ui(const std::string& label, WindowAction action) {
  PageWindow* window = windows_.by_label(label);
  if (!window) co_return fail("the window is gone");
  if (action == WindowAction::close) {
    if (window->label == kMainWindow)
      begin_shutdown(0, "the app closed its main window");
    else
      pipe_->call("Target.closeTarget", {{"targetId", window->target_id}});
    co_return Result<void>();
  }
  const std::string target = window->target_id;
  auto id = co_await browser_window(*window);
  if (!id) co_return fail(id.error());
  std::string state = "minimized";
  if (action == WindowAction::enter_fullscreen) state = "fullscreen";
  if (action == WindowAction::leave_fullscreen) state = "normal";
  if (action == WindowAction::toggle_maximize) {
    Json query = {{"windowId", *id}};
    auto bounds = co_await pipe_->request("Browser.getWindowBounds", query);
    if (!bounds) co_return fail(bounds.error());
    state = bounds->value("bounds", Json::object()).value("windowState", "") == "maximized" ? "normal" : "maximized";
  }
  Json change = {{"windowId", *id}, {"bounds", {{"windowState", state}}}};
  auto r = co_await pipe_->request("Browser.setWindowBounds", change);
  if (!r) co_return fail(r.error());
  co_return Result<void>();
}

}  // namespace veltrun::shell
