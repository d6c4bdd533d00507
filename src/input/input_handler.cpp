#include "input/input_handler.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>

#include "core/log.hpp"
#include "input/key_table.hpp"

namespace veltrun {
namespace {

constexpr int kMaxNotches = 15;
constexpr double kWheelUnitsPerNotch = 40.0;
// Used when the monitors cannot be listed.
constexpr std::uint32_t kFallbackWidth = 1920;
constexpr std::uint32_t kFallbackHeight = 1080;

const Json* member(const Json& event, const char* name) {
  if (!event.is_object()) return nullptr;
  const auto it = event.find(name);
  return it == event.end() ? nullptr : &*it;
}

// Any JSON number as a double. NaN (only the compact form can carry it) counts as missing, as it
// does once the event has travelled as JSON text.
std::optional<double> number(const Json& event, const char* name) {
  const Json* value = member(event, name);
  if (!value || !value->is_number()) return std::nullopt;
  const auto d = value->get<double>();
  if (std::isnan(d)) return std::nullopt;
  return d;
}

std::string_view text(const Json& event, const char* name) {
  const Json* value = member(event, name);
  return value && value->is_string() ? std::string_view(value->get_ref<const std::string&>()) : std::string_view();
}

// Button numbers of the page: 1 middle, 2 secondary; everything else, including numbers that are
// not non-negative integers, is the main button.
MouseButton button_of(const Json& event) {
  const Json* value = member(event, "button");
  if (!value || !value->is_number_integer()) return MouseButton::left;
  if (!value->is_number_unsigned() && value->get<std::int64_t>() < 0) return MouseButton::left;
  switch (value->get<std::uint64_t>()) {
    case 1: return MouseButton::middle;
    case 2: return MouseButton::right;
    default: return MouseButton::left;
  }
}

std::int32_t saturate(double v) {
  constexpr auto kMin = std::numeric_limits<std::int32_t>::min();
  constexpr auto kMax = std::numeric_limits<std::int32_t>::max();
  if (!(v > kMin)) return kMin;  // NaN too, though callers never pass it
  if (v >= kMax) return kMax;
  return static_cast<std::int32_t>(v);  // truncates toward zero
}

// The part of the desktop that the viewer's picture shows: the selected monitor.
struct Area {
  std::int32_t left = 0;
  std::int32_t top = 0;
  std::uint32_t width = kFallbackWidth;
  std::uint32_t height = kFallbackHeight;
};

Area selected_area(MonitorBackend& backend) {
  const auto monitors = enumerate_monitors(backend);
  if (!monitors || monitors->empty()) return {};
  std::size_t i = active_monitor_index().load();
  if (i >= monitors->size()) i = 0;
  const Monitor& m = (*monitors)[i];
  return {m.desktop_rect.left, m.desktop_rect.top, m.width, m.height};
}

// A fraction of the monitor's extent as a desktop coordinate. Fraction 1 lands on the last
// column rather than one past it, which would be the neighbouring monitor.
std::int32_t from_fraction(double fraction, std::int32_t origin, std::uint32_t extent) {
  double offset = std::trunc(std::clamp(fraction, 0.0, 1.0) * extent);
  if (extent > 0) offset = std::min(offset, static_cast<double>(extent - 1));
  return saturate(origin + offset);
}

// Pixels of the picture as the viewer saw it, placed on the monitor; not clamped.
std::int32_t from_pixels(std::optional<double> pixels, std::int32_t origin) {
  return saturate(static_cast<double>(origin) + saturate(pixels.value_or(0.0)));
}

DesktopPoint position_of(const Json& event, MonitorBackend& monitors) {
  const Area area = selected_area(monitors);
  const auto nx = number(event, "nx");
  const auto ny = number(event, "ny");
  if (nx && ny) return {from_fraction(*nx, area.left, area.width), from_fraction(*ny, area.top, area.height)};
  return {from_pixels(number(event, "x"), area.left), from_pixels(number(event, "y"), area.top)};
}

// round(delta / 40), halves away from zero, limited to the notch range.
int notches(std::optional<double> delta) {
  if (!delta) return 0;
  const double n = std::round(*delta / kWheelUnitsPerNotch);
  return static_cast<int>(std::clamp(n, double{-kMaxNotches}, double{kMaxNotches}));
}

}  // namespace

InputHandler::InputHandler(std::unique_ptr<MonitorBackend> monitors, InjectorFactory make_injector,
                           std::unique_ptr<DirectKeySender> direct_keys)
    : monitors_(std::move(monitors)), make_injector_(std::move(make_injector)), direct_keys_(std::move(direct_keys)) {}

void InputHandler::handle(const Json& event) {
  const std::string_view type = text(event, "eventType");
  if (type == "mousemove") return pointer(event, false);
  if (type == "mousedown") return pointer(event, true);
  if (type == "mouseup") return release_button(event);
  if (type == "wheel") return wheel(event);
  if (type == "keydown") return key(event, KeyDirection::press);
  if (type == "keyup") return key(event, KeyDirection::release);
  log::trace(log::kInput, "[input] unknown event type: {}", type);
}

void InputHandler::pointer(const Json& event, bool press) {
  with_injector([&](Injector& injector) {
    injector.move_to(position_of(event, *monitors_));
    if (press) injector.button(button_of(event), KeyDirection::press);
  });
}

void InputHandler::release_button(const Json& event) {
  with_injector([&](Injector& injector) { injector.button(button_of(event), KeyDirection::release); });
}

void InputHandler::wheel(const Json& event) {
  with_injector([&](Injector& injector) {
    if (const int v = notches(number(event, "deltaY")); v != 0) injector.scroll(v, ScrollAxis::vertical);
    if (const int h = notches(number(event, "deltaX")); h != 0) injector.scroll(h, ScrollAxis::horizontal);
  });
}

void InputHandler::key(const Json& event, KeyDirection direction) {
  if (const auto ime = input_method_key(text(event, "key"), text(event, "code"))) {
    return send_direct(*ime, direction);
  }
  const KeyTarget target = key_target(text(event, "key"));
  if (std::holds_alternative<std::monostate>(target)) {
    log::debug(log::kInput, "[input] no key for the name '{}'", text(event, "key"));
    return;
  }
  with_injector([&](Injector& injector) {
    if (const auto* vk = std::get_if<VirtualKey>(&target)) injector.key(*vk, direction);
    if (const auto* c = std::get_if<char32_t>(&target)) injector.character(*c, direction);
  });
}

void InputHandler::send_direct(VirtualKey key, KeyDirection direction) {
  std::lock_guard lock(direct_mutex_);
  const int sent = direct_keys_->send(key, direction);
  // A failed release is forgotten too: sent again at the session's end, it would fail alike.
  if (direction == KeyDirection::release)
    direct_held_.erase(key);
  else if (sent == 1)
    direct_held_.insert(key);
  if (sent == 1) {
    const char* word = direction == KeyDirection::press ? "down" : "up";
    log::debug(log::kInput, "[input] sent VK 0x{:X} {}", code_of(key), word);
  } else {
    log::warn(log::kInput, "[input] SendInput VK 0x{:X} returned {}", code_of(key), sent);
  }
}

void InputHandler::with_injector(const std::function<void(Injector&)>& use) {
  std::lock_guard lock(injector_mutex_);
  if (!injector_) {
    auto made = make_injector_();
    if (!made) {
      if (made.error() != last_injector_failure_) {
        log::warn(log::kInput, "[input] input injection unavailable: {}", made.error());
        last_injector_failure_ = made.error();
      }
      return;
    }
    injector_ = std::move(made).value();
    last_injector_failure_.clear();
  }
  use(*injector_);
}

void InputHandler::release_direct() {
  std::lock_guard lock(direct_mutex_);
  for (const VirtualKey key : direct_held_) direct_keys_->send(key, KeyDirection::release);
  direct_held_.clear();
}

void InputHandler::release_held() {
  release_direct();
  std::lock_guard lock(injector_mutex_);
  if (injector_) injector_->release_held();
}

void InputHandler::release_injector() {
  release_direct();
  std::unique_ptr<Injector> released;
  {
    std::lock_guard lock(injector_mutex_);
    released = std::move(injector_);
  }
  // Destroyed outside the lock: it talks to the X server on the way out.
}

}  // namespace veltrun
