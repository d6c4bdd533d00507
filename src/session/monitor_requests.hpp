#pragma once
// The viewer's monitor requests on a native session's "input" channel: "get-monitors" is
// answered with "monitor-list" (also sent when the channel opens), "switch-monitor" selects the
// monitor that the capture follows. Everything else on the channel is input.

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "core/json.hpp"
#include "platform/monitors.hpp"

namespace veltrun {

struct MonitorRequests {
  std::function<std::vector<Monitor>()> list;          // the host's monitors, in index order
  std::shared_ptr<std::atomic<std::size_t>> selected;  // AppState's selected-monitor cell
};

// The platform's monitors (an empty list when they cannot be listed).
std::vector<Monitor> list_platform_monitors();

// {"type": "monitor-list", "monitors": [{index, name, width, height}, ...]}
Json monitor_list_message(const std::vector<Monitor>& monitors);

// The "monitor-list" message for the host's monitors; nothing when none can be listed.
std::optional<Json> monitor_list_reply(const MonitorRequests& requests);

// Whether `message` is a monitor request.
bool is_monitor_request(const Json& message);

// Carries out a monitor request; returns the message to send back, if any. A switch to an index
// that is not a listed monitor changes nothing.
std::optional<Json> handle_monitor_request(const Json& message, const MonitorRequests& requests);

}  // namespace veltrun
