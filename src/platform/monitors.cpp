#include "platform/monitors.hpp"

#include "core/log.hpp"

namespace veltrun {

Result<std::vector<Monitor>> enumerate_monitors(MonitorBackend& backend) {
  auto outputs = backend.list();
  if (!outputs) return fail(outputs.error());
  std::vector<Monitor> monitors;
  monitors.reserve(outputs->size());
  for (auto& out : *outputs) {
    Monitor m;
    m.index = monitors.size();
    m.source_id = "screen:" + std::to_string(m.index) + ":0";
    m.name = m.index == 0 ? std::string("주 모니터") : "모니터 " + std::to_string(m.index + 1);
    m.desktop_rect = out.rect;
    // Computed in 64 bits so a malformed rectangle cannot wrap around.
    const auto w = std::int64_t{out.rect.right} - out.rect.left;
    const auto h = std::int64_t{out.rect.bottom} - out.rect.top;
    m.width = w > 0 ? static_cast<std::uint32_t>(w) : 0;
    m.height = h > 0 ? static_cast<std::uint32_t>(h) : 0;
    m.primary = m.index == 0;
    m.output_name = std::move(out.output_name);
    m.refresh_hz = out.refresh_hz;
    monitors.push_back(std::move(m));
  }
  return monitors;
}

std::vector<Monitor> list_monitors_or_empty(MonitorBackend& backend) {
  auto monitors = enumerate_monitors(backend);
  if (!monitors) {
    log::warn(log::kCapture, "[capture] Display::all failed: {}", monitors.error());
    return {};
  }
  return std::move(monitors).value();
}

std::shared_ptr<std::atomic<std::size_t>> selected_monitor_cell() {
  static const auto cell = std::make_shared<std::atomic<std::size_t>>(0);
  return cell;
}

std::atomic<std::size_t>& active_monitor_index() { return *selected_monitor_cell(); }

}  // namespace veltrun
