#pragma once
// Accepted sessions after their start: the relay of "offer", "answer", "ice_candidate",
// "chat_message", "input_event" and "screen_request" between the two members (also when one is
// held by another node), and the end of sessions ("disconnect", a member leaving, a member's
// node losing it).
//
// The relay is the server's hot path: it reads only the envelope scan_envelope found and copies
// the client's text once, with the sender's id spliced in.
//
// Thread: the event loop only. Lifetime: owned by the hub, after the shared state and the
// connection requests.

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "cluster_messages.hpp"
#include "connection_requests.hpp"
#include "messages.hpp"
#include "peer.hpp"
#include "signaling_state.hpp"

namespace veltrun::server {

class SessionRelay {
 public:
  SessionRelay(SignalingState& state, ConnectionRequests& requests);

  // Whether `type` is one of the relayed message types.
  static bool relays(std::string_view type);
  // A relayed type: forwarded to `targetId` with `fromId` set, only inside an accepted session.
  void on_relay(Peer& sender, const Envelope& envelope, std::string_view text);
  // "disconnect": ends the named session, or everything between the sender and the named device.
  void on_disconnect(Peer& peer, const nlohmann::json& msg);

  // From another node: a relayed message for a device held here; a session's end.
  void on_remote_relay(const RelayMessage& msg);
  void on_remote_end(const EndMessage& msg);

  // Ends every session of the device (it left).
  void end_all(const std::string& device);
  // `device`, held by `node`, is gone from there: its sessions as that node's member end.
  void end_held_by(const std::string& device, const std::string& node);

 private:
  // Tells the other member of each ended session (here or through its node).
  void notify_ended(const std::vector<Session>& ended, const std::string& ended_by);

  SignalingState& state_;
  ConnectionRequests& requests_;
};

}  // namespace veltrun::server
