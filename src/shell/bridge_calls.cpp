// The page bridge at run time: calls from pages, checked and handed to the dispatcher with the
// calling window, their answers, and events delivered to pages (queued until a page has loaded).
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>

#include "core/log.hpp"
#include "shell/chromium_shell.hpp"

namespace veltrun::shell {

namespace asio = boost::asio;

void ChromiumShell::on_binding_called(const std::string& session, const Json& params) {
  if (params.value("name", std::string()) != kBindingName) return;
  PageWindow* window = windows_.by_session(session);
  if (!window) return;
  const int context = params.value("executionContextId", 0);
  auto call = parse_call(params.value("payload", std::string()));
  if (!call) {
    log::warn(log::kLib, "[shell] unreadable bridge call dropped: {}", call.error());
    return;
  }
  const auto caller = contexts_.find(session, context);
  if (auto allowed = check_caller(caller, window->access, window->target_id, asset_server_.origin(), call->command);
      !allowed) {
    log::warn(log::kLib, "[shell] refused {} from {} ({})", call->command, window->label,
              caller ? caller->origin : std::string("unknown context"));
    return answer(session, context, call->id, fail(allowed.error()));
  }
  // Answers may come from a runtime thread; they are sent from the UI thread.
  auto reply = [this, session, context, id = call->id](Result<Json> result) {
    asio::dispatch(ui_,
                   [this, session, context, id, result = std::move(result)] { answer(session, context, id, result); });
  };
  dispatcher_->invoke(call->command, call->args, runtime_.get_executor(), std::move(reply), Caller{window->label});
}

void ChromiumShell::answer(const std::string& session, int context, std::uint64_t id, const Result<Json>& result) {
  if (!pipe_ || !pipe_->open()) return;
  pipe_->call("Runtime.evaluate", {{"expression", reply_expression(id, result)}, {"contextId", context}}, session);
}

void ChromiumShell::deliver(std::optional<std::string_view> label, const std::string& event, const Json& payload) {
  for (PageWindow* window : windows_.queue_event(label, event, payload)) flush_queued(*window);
}

void ChromiumShell::flush_queued(PageWindow& window) {
  const auto context = contexts_.main_context(window.session_id, window.target_id, asset_server_.origin());
  if (!context || !pipe_ || !pipe_->open()) return;  // sent once the page has loaded
  for (const PageEvent& event : window.queued) {
    pipe_->call("Runtime.evaluate",
                {{"expression", event_expression(event.name, event.payload)}, {"contextId", *context}},
                window.session_id);
  }
  window.queued.clear();
}

Result<void> ChromiumShell::emit_all(std::string_view event, const Json& payload) {
  asio::post(ui_, [this, e = std::string(event), payload] { deliver(std::nullopt, e, payload); });
  return {};
}

Result<void> ChromiumShell::emit_to(std::string_view label, std::string_view event, const Json& payload) {
  asio::post(ui_, [this, l = std::string(label), e = std::string(event), payload] { deliver(l, e, payload); });
  return {};
}

}  // namespace veltrun::shell
