#pragma once
// The signaling protocol: registration, connection requests and their answers, the relay between
// the two devices of an accepted session, and the end of sessions.
//
// Thread: the event loop only; every entry point runs there and nothing blocks (password hashing
// runs on the PasswordHasher's workers). Lifetime: created after and destroyed before the loop
// stops running; holds the registered peers.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>

#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "config.hpp"
#include "connection_requests.hpp"
#include "device_registry.hpp"
#include "messages.hpp"
#include "metrics.hpp"
#include "password_hasher.hpp"
#include "peer.hpp"
#include "session_table.hpp"
#include "throttle.hpp"

namespace veltrun::server {

class SignalingHub {
 public:
  SignalingHub(const Config& config, boost::asio::any_io_executor loop, PasswordHasher& hasher, Metrics& metrics);
  SignalingHub(const SignalingHub&) = delete;
  SignalingHub& operator=(const SignalingHub&) = delete;

  // Handles one received text frame. Returns false when handling continues asynchronously; the
  // hub then calls peer->resume() once done, so each connection's messages are handled in order.
  bool on_message(const std::shared_ptr<Peer>& peer, std::string_view text);
  // The connection is gone (closed, dropped or timed out).
  void on_close(const std::shared_ptr<Peer>& peer);

  [[nodiscard]] HubGauges gauges() const;

 private:
  using Json = nlohmann::json;

  bool handle_register(const std::shared_ptr<Peer>& peer, const Json& msg);
  bool handle_connect_request(const std::shared_ptr<Peer>& peer, const Json& msg);
  void handle_connect_response(Peer& peer, const Json& msg);
  void handle_relay(Peer& peer, const Envelope& envelope, std::string_view text);
  void handle_disconnect(Peer& peer, const Json& msg);

  bool verify_password(const std::shared_ptr<Peer>& peer, const std::string& host_id, const std::string& hash,
                       std::string password);
  void finish_password_check(Peer& viewer, const std::string& host_id, const std::string& hash, bool match);
  void ask_host(Peer& viewer, const Device& host, const std::string& host_id);
  void establish(const std::string& session_id, const std::string& viewer_id, const std::string& host_id,
                 bool unattended);
  void on_request_expired(const PendingRequest& request);

  // The device stops being reachable through this connection: its sessions end and its
  // pending requests are dropped.
  void leave(const std::string& device_id);
  void notify_ended(const std::vector<Session>& ended, const std::string& ended_by);
  void deliver(const std::string& device_id, std::string text);
  void refuse(Peer& peer, std::string_view code, std::string_view message);
  void schedule_prune();

  const Config& config_;
  boost::asio::any_io_executor loop_;
  PasswordHasher& hasher_;
  Metrics& metrics_;
  DeviceRegistry registry_;
  SessionTable sessions_;
  ConnectionRequests requests_;
  FailureThrottle password_throttle_;
  boost::asio::steady_timer prune_timer_;
};

}  // namespace veltrun::server
