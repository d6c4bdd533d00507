#pragma once
// The browser windows the shell knows, by DevTools target, and the events waiting for their pages.
//
// Thread: UI thread. Pure bookkeeping: the shell sends what waits once a page can take it.

#include <cstddef>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/command_dispatcher.hpp"
#include "shell/native_handles.hpp"
#include "shell/page_bridge.hpp"

namespace veltrun::shell {

struct PageEvent {
  std::string name;
  Json payload;
};

struct PageWindow {
  std::string label;  // "main", "session-overlay"
  std::string target_id;
  std::string session_id;
  BridgeAccess access = BridgeAccess::none;
  std::optional<int> browser_window_id;  // the browser's own id, once asked
  std::optional<NativeWindow> native;    // once the window system has seen it
  std::deque<PageEvent> queued;          // events waiting for the page to load
};

class WindowTable {
 public:
  // Events kept per window until its page has loaded; the oldest go first.
  static constexpr std::size_t kMaxQueuedEvents = 64;

  PageWindow& add(PageWindow window);
  void erase(const std::string& target_id);

  [[nodiscard]] PageWindow* by_target(const std::string& target_id);
  [[nodiscard]] PageWindow* by_label(std::string_view label);
  [[nodiscard]] PageWindow* by_session(const std::string& session_id);

  // Queues `event` for every window with a bridge, or only for those labelled `label`; answers
  // the windows that got it.
  std::vector<PageWindow*> queue_event(std::optional<std::string_view> label, const std::string& event,
                                       const Json& payload);

 private:
  std::map<std::string, PageWindow> windows_;  // by target id
};

}  // namespace veltrun::shell
