// Session overlay commands: a small always-on-top, click-through status window driven by the UI.
#include <algorithm>
#include <cmath>
#include <limits>

#include "commands/command_context.hpp"
#include "commands/overlay_placement.hpp"
#include "core/log.hpp"

namespace veltrun {
namespace {

namespace asio = boost::asio;

std::int32_t to_i32(double v) {
  if (std::isnan(v)) return 0;
  constexpr double kMin = std::numeric_limits<std::int32_t>::min();
  constexpr double kMax = std::numeric_limits<std::int32_t>::max();
  return static_cast<std::int32_t>(std::clamp(std::trunc(v), kMin, kMax));
}

std::int32_t add_saturating(std::int32_t a, std::int32_t b) {
  const auto sum = static_cast<std::int64_t>(a) + b;
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(sum, std::numeric_limits<std::int32_t>::min(),
                                                            std::numeric_limits<std::int32_t>::max()));
}

asio::awaitable<CommandResult> overlay_show(std::shared_ptr<ShellPort> shell, Json args) {
  const std::string role = args.at("role").get<std::string>();
  const std::string peer = args.at("peerName").get<std::string>();
  log::info(log::kLib, "[overlay] show role={} peer={}", role, peer);
  if (!shell) co_return fail("overlay build failed: no window system");

  if (!co_await shell->window_exists(kOverlayWindow)) {
    // The position is known before the window exists, so it appears where it belongs.
    const auto screen = co_await shell->primary_monitor();
    const std::optional<WindowPoint> position =
        screen ? std::optional<WindowPoint>(overlay_position(*screen)) : std::nullopt;
    const Json init = {{"role", role}, {"peerName", peer}};
    if (auto created = co_await shell->create_overlay_window(position, init); !created) {
      std::string text = "overlay build failed: " + created.error();
      log::error(log::kLib, "[overlay] {}", text);
      co_return fail(std::move(text));
    }
    if (position) (void)co_await shell->move_window(kOverlayWindow, *position);
    if (auto r = co_await shell->set_ignore_cursor_events(kOverlayWindow); !r)
      log::warn(log::kLib, "[overlay] set_ignore_cursor_events failed: {}", r.error());
    if (auto r = co_await shell->show_window(kOverlayWindow); !r)
      log::warn(log::kLib, "[overlay] show failed: {}", r.error());
  }
  if (auto r = shell->emit_to(kOverlayWindow, "session-init", Json{{"role", role}, {"peerName", peer}}); !r)
    log::warn(log::kLib, "[overlay] emit session-init failed: {}", r.error());
  co_return Json(nullptr);
}

}  // namespace

WindowPoint overlay_position(const ScreenInfo& screen) {
  const double s = screen.scale > 0 ? screen.scale : 1.0;
  const double x = std::max(0.0, screen.width / s - kOverlayWidth - 16) * s;
  const double y = std::max(0.0, screen.height / s - kOverlayHeight - 64) * s;
  // The primary monitor need not sit at the desktop origin on every platform.
  return {add_saturating(to_i32(x), screen.x), add_saturating(to_i32(y), screen.y)};
}

void register_overlay_commands(CommandDispatcher& dispatcher, const CommandContext& context) {
  auto shell = context.shell;
  dispatcher.add_async("overlay_show", {{"role", ArgType::text}, {"peerName", ArgType::text}},
                       [shell](Json args) { return overlay_show(shell, std::move(args)); });
  dispatcher.add_ui("overlay_update",
                    {{"latencyMs", ArgType::u32}, {"durationSecs", ArgType::u64}, {"lowLatency", ArgType::boolean}},
                    [shell](const Json& args) -> CommandResult {
                      // Nobody receives it while no overlay exists; failures change nothing visible.
                      if (shell)
                        (void)shell->emit_to(kOverlayWindow, "session-stats",
                                             Json{{"latencyMs", args.at("latencyMs")},
                                                  {"durationSecs", args.at("durationSecs")},
                                                  {"lowLatency", args.at("lowLatency")}});
                      return Json(nullptr);
                    });
  // The overlay's stop button; the main window ends the session it hosts.
  dispatcher.add_ui(std::string(kOverlayStopCommand), {}, [shell](const Json&) -> CommandResult {
    log::info(log::kLib, "[overlay] stop button: ending the hosted session");
    if (!shell) return fail("no window system");
    if (auto sent = shell->emit_to(kMainWindow, "host-stop-requested", Json{{"source", "overlay"}}); !sent)
      return fail(sent.error());
    return Json(nullptr);
  });
  dispatcher.add_ui("overlay_hide", {}, [shell](const Json&) -> CommandResult {
    if (shell) shell->close_window(kOverlayWindow);
    return Json(nullptr);
  });
}

}  // namespace veltrun
