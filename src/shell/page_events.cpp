// DevTools events: requests to serve, pages that attach and go, and the JavaScript contexts the
// bridge checks its callers against.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "core/log.hpp"
#include "shell/chromium_shell.hpp"

namespace veltrun::shell {

namespace asio = boost::asio;

void ChromiumShell::on_event(std::string_view method, const Json& params, const std::string& session) {
  if (method == "Fetch.requestPaused") return on_request_paused(params);
  if (method == "Runtime.bindingCalled") return on_binding_called(session, params);
  if (method == "Runtime.executionContextCreated") return on_context_created(session, params.value("context", Json()));
  if (method == "Runtime.executionContextDestroyed")
    return contexts_.destroyed(session, params.value("executionContextId", 0));
  if (method == "Runtime.executionContextsCleared") return contexts_.cleared(session);
  if (method == "Target.attachedToTarget") return on_attached(params);
  if (method == "Target.detachedFromTarget") {
    contexts_.forget(params.value("sessionId", std::string()));
    return on_target_gone(params.value("targetId", std::string()));
  }
  if (method == "Target.targetDestroyed") return on_target_gone(params.value("targetId", std::string()));
  if (method == "Target.targetCrashed") {
    const std::string target = params.value("targetId", std::string());
    if (const PageWindow* window = windows_.by_target(target)) {
      log::error(log::kLib, "[shell] the page of window {} crashed; reloading it", window->label);
      pipe_->call("Page.reload", Json::object(), window->session_id);
    }
  }
}

void ChromiumShell::on_request_paused(const Json& params) {
  const std::string id = params.value("requestId", std::string());
  const Json request = params.value("request", Json::object());
  const AssetDecision d = asset_server_.decide(request.value("url", std::string()), request.value("method", "GET"),
                                               params.value("resourceType", std::string()));
  switch (d.kind) {
    case AssetDecision::Kind::fulfill:
      pipe_->call(
          "Fetch.fulfillRequest",
          {{"requestId", id}, {"responseCode", d.status}, {"responseHeaders", d.headers}, {"body", d.body_base64}});
      return;
    case AssetDecision::Kind::pass: pipe_->call("Fetch.continueRequest", {{"requestId", id}}); return;
  }
}

void ChromiumShell::set_up_page(const std::string& session, BridgeAccess access) {
  // Sent back to back: the target waits for the debugger until the last one, and waiting for
  // each reply in between stalls it.
  pipe_->call("Page.enable", Json::object(), session);
  if (access != BridgeAccess::none) {
    pipe_->call("Runtime.addBinding", {{"name", kBindingName}}, session);
    pipe_->call("Page.addScriptToEvaluateOnNewDocument", {{"source", bridge_script_}, {"runImmediately", true}},
                session);
  }
  pipe_->call("Emulation.setDefaultBackgroundColorOverride", {{"color", {{"r", 2}, {"g", 6}, {"b", 23}, {"a", 1}}}},
              session);
  pipe_->call("Runtime.enable", Json::object(), session);
  pipe_->call("Runtime.runIfWaitingForDebugger", Json::object(), session);
}

void ChromiumShell::on_attached(const Json& params) {
  const std::string session = params.value("sessionId", std::string());
  const Json info = params.value("targetInfo", Json::object());
  const std::string type = info.value("type", std::string());
  const std::string target = info.value("targetId", std::string());
  const std::string url = info.value("url", std::string());
  if (type != "page" || url.starts_with("devtools://")) {
    pipe_->call("Runtime.runIfWaitingForDebugger", Json::object(), session);
    return;
  }
  PageWindow window;
  window.target_id = target;
  window.session_id = session;
  if (!main_seen_) {
    main_seen_ = true;
    window.label = std::string(kMainWindow);
    window.access = BridgeAccess::invoke;
    window.native = main_native_;
  } else if (overlay_pending_ && overlay_pending_->target_id.empty()) {
    overlay_pending_->target_id = target;
    window.label = std::string(kOverlayWindow);
    window.access = BridgeAccess::listen_only;
  } else {
    // Windows the app did not ask for (a page's own window.open) are not kept.
    log::warn(log::kLib, "[shell] closing a window the app did not open ({})", url.substr(0, 200));
    pipe_->call("Runtime.runIfWaitingForDebugger", Json::object(), session);
    pipe_->call("Target.closeTarget", {{"targetId", target}});
    return;
  }
  const BridgeAccess access = window.access;
  windows_.add(std::move(window));
  set_up_page(session, access);
}

void ChromiumShell::on_target_gone(const std::string& target_id) {
  const PageWindow* window = windows_.by_target(target_id);
  if (!window) return;
  const std::string label = window->label;
  windows_.erase(target_id);
  log::info(log::kLib, "[shell] window {} closed", label);
  if (label == kMainWindow) begin_shutdown(0, "the main window was closed");
}

void ChromiumShell::on_context_created(const std::string& session, const Json& context) {
  contexts_.created(session, context);
  PageWindow* window = windows_.by_session(session);
  if (!window) return;
  const Json aux = context.value("auxData", Json::object());
  const bool main_frame = aux.value("isDefault", false) && aux.value("frameId", std::string()) == window->target_id;
  if (!main_frame) return;
  if (window->label == kMainWindow && !main_loaded_) {
    main_loaded_ = true;
    asio::co_spawn(ui_, size_and_load_main(session, context.value("id", 0)), asio::detached);
    return;
  }
  flush_queued(*window);
}

}  // namespace veltrun::shell
