#pragma once
// One WebSocket client as the signaling hub sees it, independent of the transport (ws or wss).
// Thread: the event loop only. Lifetime: shared; the transport keeps it alive while its socket
// is open and the hub while the peer is registered.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "throttle.hpp"

namespace veltrun::server {

enum class CloseKind {
  kReplaced,  // the same device registered again on a newer socket
  kTryAgain,  // the node cannot register anyone now (cluster state unreachable): reconnect later
  kRegisterTimeout,  // no device registered in time after the socket opened
};

// Notices of refusals a client may cause many times a second ("rate_limited", a relay's "busy")
// go to it at most this often.
inline constexpr auto kNoticeInterval = std::chrono::seconds(1);

class Peer {
 public:
  virtual ~Peer() = default;
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  // Queues one text frame. A peer too far behind is disconnected instead.
  virtual void send(std::string text) = 0;
  // Queues one relayed frame unless the peer, its address or all connections together hold
  // their share of unsent bytes already; false (nothing queued) then.
  virtual bool send_relayed(std::string text) = 0;
  // Starts a graceful close; the hub's on_close follows later.
  virtual void close(CloseKind kind) = 0;
  // The connection has ended (the hub's on_close has run or is about to).
  [[nodiscard]] virtual bool closed() const = 0;

  [[nodiscard]] const std::string& ip() const { return ip_; }
  // The key of per-address limits (client_address.hpp's address_key of ip()).
  [[nodiscard]] virtual const std::string& address_key() const = 0;

  // Hub state for this connection.
  std::string device_id;          // empty until registered
  std::uint64_t registration = 0; // bumped on every register, to drop stale async results
  std::size_t taken_ids = 0;      // "id_taken" answers on this connection
  TokenBucket bucket;  // messages (the limits: Config::message_rate and message_burst)
  TokenBucket bytes;   // bytes of those messages (Config::byte_rate and byte_burst)
  Clock::time_point last_rate_notice{};  // of the last kNoticeInterval-limited notice
  std::string register_challenge;        // what a signing device proves its key with; empty until asked

 protected:
  Peer(std::string ip, TokenBucket rate, TokenBucket byte_rate)
      : bucket(rate), bytes(byte_rate), ip_(std::move(ip)) {}

 private:
  std::string ip_;
};

}  // namespace veltrun::server
