#include "session/monitor_requests.hpp"

#include <string>

#include "core/log.hpp"
#include "core/peer_json.hpp"

namespace veltrun {

std::vector<Monitor> list_platform_monitors() {
  auto backend = make_monitor_backend();
  return list_monitors_or_empty(*backend);
}

Json monitor_list_message(const std::vector<Monitor>& monitors) {
  Json list = Json::array();
  for (const Monitor& m : monitors)
    list.push_back(Json{{"index", m.index}, {"name", m.name}, {"width", m.width}, {"height", m.height}});
  return Json{{"type", "monitor-list"}, {"monitors", std::move(list)}};
}

bool is_monitor_request(const Json& message) {
  if (!message.is_object()) return false;
  const auto type = message.find("type");
  if (type == message.end() || !type->is_string()) return false;
  const auto& name = type->get_ref<const std::string&>();
  return name == "get-monitors" || name == "switch-monitor";
}

std::optional<Json> monitor_list_reply(const MonitorRequests& requests) {
  const auto monitors = requests.list ? requests.list() : std::vector<Monitor>{};
  if (monitors.empty()) return std::nullopt;
  return monitor_list_message(monitors);
}

std::optional<Json> handle_monitor_request(const Json& message, const MonitorRequests& requests) {
  if (message.value("type", "") == "get-monitors") return monitor_list_reply(requests);
  const auto monitors = requests.list ? requests.list() : std::vector<Monitor>{};
  const auto index = message.find("monitorIndex");
  if (index == message.end() || !index->is_number_unsigned() || index->get<std::uint64_t>() >= monitors.size()) {
    // The member is the viewer's: its type says enough, its content is never written out.
    if (index == message.end()) {
      log::debug(log::kWebrtc, "[webrtc] switch-monitor ignored: no monitorIndex");
    } else if (index->is_number_unsigned()) {
      log::debug(log::kWebrtc, "[webrtc] switch-monitor ignored: no monitor {}", index->get<std::uint64_t>());
    } else {
      log::debug(log::kWebrtc, "[webrtc] switch-monitor ignored: monitorIndex is a {}", json_kind(*index));
    }
    return std::nullopt;
  }
  const auto selected = static_cast<std::size_t>(index->get<std::uint64_t>());
  if (requests.selected) requests.selected->store(selected);
  log::info(log::kWebrtc, "[webrtc] viewer selected monitor {}", selected);
  return std::nullopt;
}

}  // namespace veltrun
