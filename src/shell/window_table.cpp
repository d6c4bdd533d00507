#include "shell/window_table.hpp"

namespace veltrun::shell {

PageWindow& WindowTable::add(PageWindow window) {
  const std::string target = window.target_id;
  return windows_[target] = std::move(window);
}

void WindowTable::erase(const std::string& target_id) { windows_.erase(target_id); }

PageWindow* WindowTable::by_target(const std::string& target_id) {
  auto it = windows_.find(target_id);
  return it == windows_.end() ? nullptr : &it->second;
}

PageWindow* WindowTable::by_label(std::string_view label) {
  for (auto& [target, window] : windows_) {
    if (window.label == label) return &window;
  }
  return nullptr;
}

PageWindow* WindowTable::by_session(const std::string& session_id) {
  for (auto& [target, window] : windows_) {
    if (window.session_id == session_id) return &window;
  }
  return nullptr;
}

std::vector<PageWindow*> WindowTable::queue_event(std::optional<std::string_view> label, const std::string& event,
                                                  const Json& payload) {
  std::vector<PageWindow*> got;
  for (auto& [target, window] : windows_) {
    if (window.access == BridgeAccess::none || (label && window.label != *label)) continue;
    window.queued.push_back({event, payload});
    if (window.queued.size() > kMaxQueuedEvents) window.queued.pop_front();
    got.push_back(&window);
  }
  return got;
}

}  // namespace veltrun::shell
