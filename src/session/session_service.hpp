#pragma once
// The two session commands' work: `start_host_session` and the signaling relay `signaling_in`.
// Each call runs as its own coroutine on the runtime; calls may overlap. `env` must outlive the
// call; everything else is taken by value. The slot's lock
// serialises answers and candidates with each other and with storing a new session.

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"
#include "session/host_session.hpp"
#include "session/session_slot.hpp"

namespace veltrun {

struct SessionEnvironment {
  std::shared_ptr<SessionSlot> slot;
  std::shared_ptr<std::atomic<std::size_t>> monitor_index;  // AppState's selected-monitor cell
  std::function<SignalEmit()> make_emitter;                 // one emitter per command call
  std::function<boost::asio::awaitable<std::vector<IceServer>>()> fetch_ice;
  HostMediaStarter media = default_host_media();
  InputHandler input;  // empty: the input module's handler
  std::function<std::vector<Monitor>()> list_monitors;  // empty: the platform's monitors
  std::function<void()> release_input;                  // empty: the input module's release
  // An offering session closed itself (see HostSessionHooks::on_closed).
  std::function<void(const std::string& peer_id, std::string_view reason)> on_closed;
  std::chrono::milliseconds disconnected_grace{0};  // 0: kDisconnectedGrace
  // The viewer's clipboard and file messages for the page (see HostSessionHooks).
  TransferHandler on_transfer_message;
  std::function<void(const std::string& peer_id)> on_transfer_open;
  // Files the viewer sends, received by the app when both are set (HostSession::receive_files).
  std::function<std::filesystem::path()> download_folder;
  std::function<void(const std::string& peer_id, Json event)> on_file_event;
};

// Starts an offering session for `peer_id` and stores it; the previous session is closed.
// Errors read "start_host_session: " + the cause; the slot then keeps its content.
boost::asio::awaitable<Result<void>> start_host_session(const SessionEnvironment& env, std::string peer_id);

// Closes the slot's session, when there is one and `peer_id` is empty or its peer, and empties
// the slot; then releases whatever input is still held down (either host path may have pressed
// it). True when a session was closed.
boost::asio::awaitable<bool> stop_host_session(const SessionEnvironment& env, std::string peer_id);

// Sends the page's clipboard or file message to the viewer of the slot's session, which must be
// `peer_id`'s; answers once the channel can take more (HostSession::send_transfer). Errors:
// "no native session with peer <id>", or the channel's.
boost::asio::awaitable<Result<void>> send_to_viewer(const SessionEnvironment& env, std::string peer_id, Json message);

// What the viewer of `peer_id`'s session may do from now on (HostSession::set_rights). Errors:
// "no native session with peer <id>".
boost::asio::awaitable<Result<void>> set_session_rights(const SessionEnvironment& env, std::string peer_id,
                                                        SessionRights rights);

// One inbound signaling message ("offer", "answer", "ice_candidate"; others are logged and
// ignored). Error texts: "offer missing fromId/sdp", "no active session", "invalid ICE
// candidate: " + the decoder's message, or the WebRTC stack's own text.
// The user's answer about a file the viewer of `peer_id`'s session offers. Errors: "no native
// session with peer <id>".
boost::asio::awaitable<Result<void>> decide_file(const SessionEnvironment& env, std::string peer_id,
                                                 std::string transfer_id, bool accept);

boost::asio::awaitable<Result<void>> signaling_in(const SessionEnvironment& env, Json msg);

}  // namespace veltrun
