#include "session/session_service.hpp"

#include "core/log.hpp"
#include "input/input_events.hpp"

namespace veltrun {
namespace {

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

boost::asio::awaitable<Result<void>> handle_offer(const SessionEnvironment& env, OfferIn offer) {
  SignalEmit emit = env.make_emitter();
  auto servers = co_await env.fetch_ice();
  auto session =
      co_await HostSession::answer_offer(std::move(servers), offer.from_id, std::move(offer.sdp), std::move(emit));
  if (!session) co_return fail(session.error());
  co_await store(*env.slot, std::move(*session));
  co_return Result<void>();
}

boost::asio::awaitable<Result<void>> handle_answer(const SessionEnvironment& env, AnswerIn answer) {
  auto lock = co_await env.slot->lock();
  if (!lock.session()) co_return fail("no active session");
  co_return co_await lock.session()->apply_answer(std::move(answer.sdp));
}

boost::asio::awaitable<Result<void>> handle_candidate(const SessionEnvironment& env, const CandidateIn& in) {
  auto lock = co_await env.slot->lock();
  if (!lock.session()) co_return fail("no active session");
  if (!in.candidate) co_return fail("invalid ICE candidate: " + in.candidate.error());
  co_return lock.session()->add_remote_candidate(*in.candidate);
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
  hooks.on_transfer_message = env.on_transfer_message;
  hooks.on_transfer_open = env.on_transfer_open;
  auto session = co_await HostSession::start(HostSessionConfig{}, std::move(servers), std::move(peer_id),
                                             std::move(emit), env.monitor_index, std::move(hooks));
  if (!session) co_return fail("start_host_session: " + session.error());
  if (env.download_folder && env.on_file_event) (*session)->receive_files(env.download_folder, env.on_file_event);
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

boost::asio::awaitable<Result<void>> send_to_viewer(const SessionEnvironment& env, std::string peer_id, Json message) {
  std::shared_ptr<HostSession> session;
  {
    auto lock = co_await env.slot->lock();
    session = lock.session();
  }
  // Not under the slot's lock: the send may wait for the viewer.
  if (!session || session->closed() || session->peer_id() != peer_id)
    co_return fail("no native session with peer " + peer_id);
  co_return co_await session->send_transfer(std::move(message));
}

boost::asio::awaitable<Result<void>> decide_file(const SessionEnvironment& env, std::string peer_id,
                                                 std::string transfer_id, bool accept) {
  std::shared_ptr<HostSession> session;
  {
    auto lock = co_await env.slot->lock();
    session = lock.session();
  }
  if (!session || session->closed() || session->peer_id() != peer_id)
    co_return fail("no native session with peer " + peer_id);
  session->decide_file(transfer_id, accept);
  co_return Result<void>();
}

boost::asio::awaitable<Result<void>> set_session_rights(const SessionEnvironment& env, std::string peer_id,
                                                        SessionRights rights) {
  std::shared_ptr<HostSession> session;
  {
    auto lock = co_await env.slot->lock();
    session = lock.session();
  }
  if (!session || session->closed() || session->peer_id() != peer_id)
    co_return fail("no native session with peer " + peer_id);
  session->set_rights(rights);
  co_return Result<void>();
}

boost::asio::awaitable<Result<void>> signaling_in(const SessionEnvironment& env, Json msg) {
  const auto type = msg.is_object() ? msg.find("type") : msg.end();
  log::debug(log::kLib, "[signaling-in] type={}",
             type != msg.end() && type->is_string() ? type->get_ref<const std::string&>() : std::string());
  auto read = read_signaling_message(msg);
  if (!read) co_return fail(read.error());
  if (auto* offer = std::get_if<OfferIn>(&*read)) co_return co_await handle_offer(env, std::move(*offer));
  if (auto* answer = std::get_if<AnswerIn>(&*read)) co_return co_await handle_answer(env, std::move(*answer));
  if (auto* candidate = std::get_if<CandidateIn>(&*read)) co_return co_await handle_candidate(env, *candidate);
  log::warn(log::kLib, "[signaling-in] unhandled type={}", std::get<OtherIn>(*read).type);
  co_return Result<void>();
}

}  // namespace veltrun
