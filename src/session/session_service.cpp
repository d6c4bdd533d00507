#include "session/session_service.hpp"

#include "core/log.hpp"
#include "input/input_events.hpp"

namespace veltrun {
namespace {

std::string string_member(const Json& msg, const char* key) {
  if (!msg.is_object()) return {};
  const auto it = msg.find(key);
  return (it != msg.end() && it->is_string()) ? it->get<std::string>() : std::string();
}

// Stores `session` and sends its offer or answer, then closes the one it replaced. The description
// goes out only once the session is in the slot: an answer or candidate that the peer sends back
// at once would otherwise find the slot empty, or apply to the replaced session.
boost::asio::awaitable<void> store(SessionSlot& slot, std::shared_ptr<HostSession> session) {
  std::shared_ptr<HostSession> previous;
  {
    auto lock = co_await slot.lock();
    previous = lock.replace(session);
  }
  session->send_description();
  if (previous) previous->close();
}

boost::asio::awaitable<Result<void>> handle_offer(const SessionEnvironment& env, const Json& msg) {
  const std::string from_id = string_member(msg, "fromId");
  std::string sdp = string_member(msg, "sdp");
  if (from_id.empty() || sdp.empty()) co_return fail("offer missing fromId/sdp");
  SignalEmit emit = env.make_emitter();
  auto servers = co_await env.fetch_ice();
  auto session = co_await HostSession::answer_offer(std::move(servers), from_id, std::move(sdp), std::move(emit));
  if (!session) co_return fail(session.error());
  co_await store(*env.slot, std::move(*session));
  co_return Result<void>();
}

boost::asio::awaitable<Result<void>> handle_answer(const SessionEnvironment& env, const Json& msg) {
  std::string sdp = string_member(msg, "sdp");
  auto lock = co_await env.slot->lock();
  if (!lock.session()) co_return fail("no active session");
  co_return co_await lock.session()->apply_answer(std::move(sdp));
}

boost::asio::awaitable<Result<void>> handle_candidate(const SessionEnvironment& env, const Json& msg) {
  const auto it = msg.find("candidate");
  const Json candidate = it != msg.end() ? *it : Json();
  auto lock = co_await env.slot->lock();
  if (!lock.session()) co_return fail("no active session");
  auto decoded = decode_candidate(candidate);
  if (!decoded) co_return fail("invalid ICE candidate: " + decoded.error());
  co_return lock.session()->add_remote_candidate(*decoded);
}

}  // namespace

boost::asio::awaitable<Result<void>> start_host_session(const SessionEnvironment& env, std::string peer_id) {
  SignalEmit emit = env.make_emitter();
  auto servers = co_await env.fetch_ice();
  HostSessionHooks hooks;
  hooks.media = env.media;
  hooks.input = env.input;
  hooks.list_monitors = env.list_monitors;
  hooks.blocking_executor = env.slot->blocking_executor();
  hooks.release_input = env.release_input;
  hooks.on_closed = env.on_closed;
  hooks.disconnected_grace = env.disconnected_grace;
  auto session = co_await HostSession::start(HostSessionConfig{}, std::move(servers), std::move(peer_id),
                                             std::move(emit), env.monitor_index, std::move(hooks));
  if (!session) co_return fail("start_host_session: " + session.error());
  co_await store(*env.slot, std::move(*session));
  co_return Result<void>();
}

boost::asio::awaitable<bool> stop_host_session(const SessionEnvironment& env, std::string peer_id) {
  std::shared_ptr<HostSession> stopped;
  {
    auto lock = co_await env.slot->lock();
    if (lock.session() && (peer_id.empty() || lock.session()->peer_id() == peer_id)) stopped = lock.replace(nullptr);
  }
  const bool closed = stopped && !stopped->closed();
  if (stopped) stopped->close();
  if (env.release_input) env.release_input();
  else release_held_input();
  log::info(log::kLib, "[webrtc] stop_host_session: {}", closed ? "session closed" : "no running session");
  co_return closed;
}

boost::asio::awaitable<Result<void>> signaling_in(const SessionEnvironment& env, Json msg) {
  const std::string type = string_member(msg, "type");
  log::debug(log::kLib, "[signaling-in] type={}", type);
  if (type == "offer") co_return co_await handle_offer(env, msg);
  if (type == "answer") co_return co_await handle_answer(env, msg);
  if (type == "ice_candidate") co_return co_await handle_candidate(env, msg);
  log::warn(log::kLib, "[signaling-in] unhandled type={}", type);
  co_return Result<void>();
}

}  // namespace veltrun
