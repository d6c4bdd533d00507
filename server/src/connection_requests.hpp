#pragma once
// Connection requests from a viewer to a host, up to the start of the session: "connect_request"
// and its checks (target, rate limits, the password gate), the host's "connect_response", the
// request's deadline, and the same steps for a viewer or host held by another node of a cluster.
//
// Thread: the event loop only. Lifetime: owned by the hub, after the shared state and the gate.

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "cluster_messages.hpp"
#include "password_gate.hpp"
#include "peer.hpp"
#include "signaling_state.hpp"
#include "throttle.hpp"

namespace veltrun::server {

struct Device;
struct RemoteDevice;
struct DeviceLookup;

class ConnectionRequests {
 public:
  ConnectionRequests(SignalingState& state, PasswordGate& gate);

  // "connect_request" from a registered viewer: "connect_pending", then exactly one outcome.
  [[nodiscard]] boost::asio::awaitable<void> on_connect_request(std::shared_ptr<Peer> viewer, nlohmann::json msg);
  // "connect_response" from the asked host.
  void on_connect_response(Peer& host, const nlohmann::json& msg);
  // The request's deadline passed without an answer.
  void on_expired(const PendingRequest& request);

  // From another node: a request for a host held here, the end of a request, a session started
  // there with a member held here.
  void on_remote_request(const std::string& node, const RequestMessage& msg);
  void on_remote_request_end(const RequestEndMessage& msg);
  void on_remote_session(const std::string& node, const SessionMessage& msg);

  // The device left: its requests are withdrawn, and a viewer waiting on it is told.
  void withdraw_all(const std::string& device);
  // The viewer's requests to the host are withdrawn ("disconnect" naming the host).
  void withdraw_between(const std::string& viewer, const std::string& host);
  // `device`, held by `node`, is gone from there: requests with it as that node's member end.
  void drop_held_by(const std::string& device, const std::string& node);

  void prune(Clock::time_point now);

 private:
  // The other side of a request: a device held here (node empty) or on another node.
  struct Target {
    std::string id;
    std::string node;
    DeviceInfo info;
  };

  [[nodiscard]] boost::asio::awaitable<void> ask_remote(std::shared_ptr<Peer> viewer, std::string host_id,
                                                        std::string password);
  [[nodiscard]] boost::asio::awaitable<void> check_password(std::shared_ptr<Peer> viewer, Target host, std::string hash,
                                                            std::string password);
  void answer_password(Peer& viewer, const Target& host, const std::string& hash, bool match);
  void ask_host(Peer& viewer, const Device& host, const std::string& host_id);
  void ask_remote_host(Peer& viewer, const std::string& host_id, const RemoteDevice& host);
  void establish(const std::string& session_id, const std::string& viewer_id, const std::string& host_id,
                 bool unattended);
  // A session with one member held by another node; `remote_info` describes that member.
  void establish_across(Session session, const DeviceInfo& remote_info, bool unattended, bool tell_remote);
  static std::string pair_key(const std::string& address, const std::string& host_id);
  // Takes one request from the viewer's budget for (its address, `host_id`); refuses the request
  // when it is empty.
  bool take_pair_budget(Peer& viewer, const std::string& host_id);
  // Whether the host may be shown one more dialog from `address` now.
  bool may_ask(const std::string& address, const std::string& host_id);
  // Ends a request whose viewer is held by another node, which passes `reply` on.
  void end_remotely(const PendingRequest& request, std::string reply);

  SignalingState& state_;
  PasswordGate& gate_;
  KeyedBuckets viewer_requests_;  // connection requests sent, per viewer id
  KeyedBuckets pair_requests_;    // connection requests sent, per (viewer address, host id)
  KeyedBuckets host_dialogs_;     // requests the host was asked to answer, per host id
  WindowCounter<std::string> asked_lately_;  // dialogs, per (viewer address, host id)
};

}  // namespace veltrun::server
