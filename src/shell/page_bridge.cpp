#include "shell/page_bridge.hpp"

#include "commands/shell_port.hpp"
#include "core/peer_json.hpp"

namespace veltrun::shell {
namespace {

// Runs in every frame's page world before any page script. It takes the binding away from the
// page (so only this closure can call it), and defines the API only in documents of the app
// origin. Events that arrive before anyone listens are kept (a few per name) and handed to the
// first listener, so a page that subscribes late still sees the latest state.
constexpr std::string_view kScript = R"JS((() => {
  const post = globalThis.__veltrunPost;
  try { delete globalThis.__veltrunPost; } catch (e) { /* not configurable: left in place */ }
  // self.origin, not location.origin: a sandboxed frame has the app's URL but an opaque origin.
  if (typeof post !== 'function' || globalThis.origin !== __ORIGIN__ || globalThis.__VELTRUN__) return;
  const pending = new Map();
  const listeners = new Map();
  const unheard = new Map();
  let nextId = 1;
  const call = (handler, payload) => {
    try { handler(payload); } catch (e) { console.error('[platform] event handler failed:', e); }
  };
  const deliver = (event, payload) => {
    const set = listeners.get(event);
    if (set && set.size) { for (const h of [...set]) call(h, payload); return; }
    const queue = unheard.get(event) || [];
    queue.push(payload);
    if (queue.length > 32) queue.shift();
    unheard.set(event, queue);
  };
  const dispatch = (m) => {
    if (!m || typeof m !== 'object') return;
    if (m.kind === 'reply') {
      const p = pending.get(m.id);
      if (!p) return;
      pending.delete(m.id);
      if (m.ok) p.resolve(m.value === undefined ? null : m.value); else p.reject(String(m.value));
    } else if (m.kind === 'event') {
      deliver(String(m.event), m.payload === undefined ? null : m.payload);
    }
  };
  Object.defineProperty(globalThis, '__veltrunDispatch', { value: dispatch });
  const api = {
    invoke(command, args) {
      return new Promise((resolve, reject) => {
        if (typeof command !== 'string') { reject('invoke: the command name must be a string'); return; }
        const id = nextId++;
        pending.set(id, { resolve, reject });
        try {
          post(JSON.stringify({ id, command, args: args === undefined || args === null ? {} : args }));
        } catch (e) {
          pending.delete(id);
          reject(String((e && e.message) || e));
        }
      });
    },
    listen(event, handler) {
      if (typeof event !== 'string' || typeof handler !== 'function')
        return Promise.reject('listen: an event name and a handler function are needed');
      let set = listeners.get(event);
      if (!set) { set = new Set(); listeners.set(event, set); }
      const h = (payload) => handler(payload);
      set.add(h);
      const queued = unheard.get(event);
      if (queued) {
        unheard.delete(event);
        queueMicrotask(() => { for (const p of queued) call(h, p); });
      }
      return Promise.resolve(() => { set.delete(h); });
    },
  };
  Object.defineProperty(globalThis, '__VELTRUN__', { value: Object.freeze(api), enumerable: true });
  // Links that would open a new window open in the default handler instead.
  const external = /^(https?:|mailto:|tel:)/i;
  document.addEventListener('click', (e) => {
    const link = e.target instanceof Element ? e.target.closest('a') : null;
    if (!link || link.target !== '_blank' || typeof link.href !== 'string' || !external.test(link.href)) return;
    e.preventDefault();
    api.invoke('platform.opener.open_url', { url: link.href })
      .catch((err) => console.warn('[platform] opening a link failed:', err));
  }, true);
  // The page's fullscreen (a button, F11) is the window's: while a page counts as captured (focus
  // emulation, a capture of the tab) the web view keeps it inside the window as it is. Leaving it
  // (Esc too) gives the size back.
  if (globalThis.top === globalThis) {
    document.addEventListener('fullscreenchange', () => {
      api.invoke('platform.window.set_fullscreen', { value: !!document.fullscreenElement })
        .catch((err) => console.warn('[platform] fullscreen failed:', err));
    });
  }
})();
)JS";

}  // namespace

std::string bridge_script(std::string_view app_origin) {
  std::string script(kScript);
  const std::string token = "__ORIGIN__";
  const std::string origin = Json(std::string(app_origin)).dump();
  if (auto at = script.find(token); at != std::string::npos) script.replace(at, token.size(), origin);
  return script;
}

Result<BridgeCall> parse_call(std::string_view payload) {
  // The page relays what peers send (signaling messages), so its calls are read as peer JSON.
  Json message = parse_peer_json(payload);
  if (message.is_discarded() || !message.is_object()) return fail("the call is not a JSON object nested at most 32 deep");
  const auto id = message.find("id");
  const auto command = message.find("command");
  if (id == message.end() || !id->is_number_unsigned() || command == message.end() || !command->is_string())
    return fail("the call has no id or command");
  BridgeCall call;
  call.id = id->get<std::uint64_t>();
  call.command = command->get<std::string>();
  auto args = message.find("args");
  call.args = args != message.end() ? *args : Json::object();
  return call;
}

Result<void> check_caller(const std::optional<PageContext>& context, BridgeAccess access,
                          std::string_view main_frame_id, std::string_view app_origin, std::string_view command) {
  const std::string refused = "command " + std::string(command) + " is not allowed from this page";
  if (access == BridgeAccess::listen_only && command != kOverlayStopCommand)
    return fail(refused + " (this window may only listen to events)");
  if ((access != BridgeAccess::invoke && access != BridgeAccess::listen_only) || !context) return fail(refused);
  if (!context->is_default || context->origin != app_origin || context->frame_id != main_frame_id)
    return fail(refused);
  return {};
}

std::string reply_expression(std::uint64_t id, const Result<Json>& result) {
  Json message = {{"kind", "reply"}, {"id", id}, {"ok", result.has_value()}};
  message["value"] = result ? result.value() : Json(result.error());
  return "globalThis.__veltrunDispatch?.(" + message.dump(-1, ' ', false, Json::error_handler_t::replace) + ")";
}

std::string event_expression(std::string_view event, const Json& payload) {
  const Json message = {{"kind", "event"}, {"event", event}, {"payload", payload}};
  return "globalThis.__veltrunDispatch?.(" + message.dump(-1, ' ', false, Json::error_handler_t::replace) + ")";
}

void ContextTable::created(const std::string& session, const Json& context) {
  if (!context.is_object() || !context.contains("id") || !context["id"].is_number_integer()) return;
  PageContext c;
  c.origin = context.value("origin", std::string());
  if (auto aux = context.find("auxData"); aux != context.end() && aux->is_object()) {
    c.frame_id = aux->value("frameId", std::string());
    c.is_default = aux->value("isDefault", false);
  }
  sessions_[session][context["id"].get<int>()] = std::move(c);
}

void ContextTable::destroyed(const std::string& session, int id) {
  if (auto it = sessions_.find(session); it != sessions_.end()) it->second.erase(id);
}

void ContextTable::cleared(const std::string& session) {
  if (auto it = sessions_.find(session); it != sessions_.end()) it->second.clear();
}

void ContextTable::forget(const std::string& session) { sessions_.erase(session); }

std::optional<PageContext> ContextTable::find(const std::string& session, int id) const {
  auto s = sessions_.find(session);
  if (s == sessions_.end()) return std::nullopt;
  auto c = s->second.find(id);
  if (c == s->second.end()) return std::nullopt;
  return c->second;
}

std::optional<int> ContextTable::main_context(const std::string& session, std::string_view frame_id,
                                              std::string_view origin) const {
  auto s = sessions_.find(session);
  if (s == sessions_.end()) return std::nullopt;
  for (const auto& [id, c] : s->second) {
    if (c.is_default && c.frame_id == frame_id && c.origin == origin) return id;
  }
  return std::nullopt;
}

std::optional<int> ContextTable::newest_default(const std::string& session, std::string_view frame_id) const {
  auto s = sessions_.find(session);
  if (s == sessions_.end()) return std::nullopt;
  std::optional<int> newest;
  for (const auto& [id, c] : s->second) {
    if (c.is_default && c.frame_id == frame_id) newest = id;  // ids grow, and the map is ordered
  }
  return newest;
}

}  // namespace veltrun::shell
