#pragma once
// The page side of the command bridge: the script every app page gets before its own scripts
// run (it defines window.__VELTRUN__), the record of each page's JavaScript contexts, the rule
// for which context may invoke commands, and the expressions that carry replies and events back.
//
// Thread: UI thread. Pure bookkeeping; the shell sends what it builds over the DevTools pipe.

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "commands/command_dispatcher.hpp"
#include "core/result.hpp"

namespace veltrun::shell {

// What a window's pages may do through the bridge.
enum class BridgeAccess {
  invoke,       // commands, platform operations and events (the main window)
  listen_only,  // events only (the session overlay)
  none,         // no bridge at all (pages the shell does not serve)
};

// One JavaScript context, as the web view reported it.
struct PageContext {
  std::string origin;
  std::string frame_id;
  bool is_default = false;  // the page's own world, not an isolated one
};

// One call read from a page.
struct BridgeCall {
  std::uint64_t id = 0;
  std::string command;
  Json args;
};

// The name of the private binding the script captures and removes before page scripts run.
inline constexpr std::string_view kBindingName = "__veltrunPost";

// The script injected into every document of every served window.
std::string bridge_script(std::string_view app_origin);

// Reads a binding payload; an error when it is not a well-formed call.
Result<BridgeCall> parse_call(std::string_view payload);

// Decides whether a call from `context` (unknown when the context was never reported) in a window
// granting `access`, whose main frame is `main_frame_id`, may run. The error is the rejection text.
Result<void> check_caller(const std::optional<PageContext>& context, BridgeAccess access,
                          std::string_view main_frame_id, std::string_view app_origin, std::string_view command);

// Expressions evaluated in a page context to answer a call and to deliver an event.
std::string reply_expression(std::uint64_t id, const Result<Json>& result);
std::string event_expression(std::string_view event, const Json& payload);

// The contexts of every attached page session.
class ContextTable {
 public:
  void created(const std::string& session, const Json& context);  // Runtime.executionContextCreated
  void destroyed(const std::string& session, int id);
  void cleared(const std::string& session);
  void forget(const std::string& session);

  [[nodiscard]] std::optional<PageContext> find(const std::string& session, int id) const;
  // The default context of `frame_id` whose origin is `origin`, if the page has one now.
  [[nodiscard]] std::optional<int> main_context(const std::string& session, std::string_view frame_id,
                                                std::string_view origin) const;
  // The newest default context of `frame_id`, whatever its origin.
  [[nodiscard]] std::optional<int> newest_default(const std::string& session, std::string_view frame_id) const;

 private:
  std::map<std::string, std::map<int, PageContext>> sessions_;
};

}  // namespace veltrun::shell
