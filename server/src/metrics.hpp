#pragma once
// Counters for /metrics (Prometheus text format). Thread: the event loop only.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

namespace veltrun::server {

struct Metrics {
  std::uint64_t connections = 0;        // open TCP connections (HTTP and WebSocket)
  std::uint64_t connections_total = 0;
  std::uint64_t websockets = 0;         // open WebSocket connections
  std::uint64_t send_queue_bytes = 0;   // unsent bytes queued, all connections (AddressSlots keeps it)
  std::uint64_t registrations_total = 0;
  std::uint64_t sessions_total = 0;
  std::uint64_t relayed_messages_total = 0;
  std::uint64_t relayed_bytes_total = 0;
  std::map<std::string, std::uint64_t, std::less<>> refusals_total;  // by reason

  void refuse(std::string_view reason);
};

// Values owned by the hub, sampled when /metrics is read.
struct HubGauges {
  std::uint64_t registered_devices = 0;  // online and registered
  std::uint64_t bound_ids = 0;           // ids bound to a device key, online or not
  std::uint64_t sessions = 0;
  std::uint64_t pending_requests = 0;
};

// This node's part in a cluster; `enabled` false on a single node (nothing is shown then).
struct ClusterGauges {
  bool enabled = false;
  std::string node_id;
  bool redis_up = false;
  std::uint64_t nodes_alive = 0;     // as of the last heartbeat
  std::uint64_t devices_online = 0;  // cluster-wide, as of the last heartbeat
  std::uint64_t messages_in = 0;
  std::uint64_t messages_out = 0;
  std::uint64_t messages_rejected = 0;  // failed their MAC or came too late
  std::uint64_t redis_errors = 0;
  std::uint64_t records_rejected = 0;  // records in Redis that failed their MAC
};

std::string render_metrics(const Metrics& m, const HubGauges& g, const ClusterGauges& c = {});

// Keeps the connection gauge right for as long as a connection object lives.
class ConnectionToken {
 public:
  explicit ConnectionToken(Metrics& m) : m_(&m) {
    ++m_->connections;
    ++m_->connections_total;
  }
  ~ConnectionToken() {
    if (m_ != nullptr) --m_->connections;
  }
  ConnectionToken(ConnectionToken&& o) noexcept : m_(o.m_) { o.m_ = nullptr; }
  ConnectionToken(const ConnectionToken&) = delete;
  ConnectionToken& operator=(const ConnectionToken&) = delete;
  ConnectionToken& operator=(ConnectionToken&&) = delete;

 private:
  Metrics* m_;
};

}  // namespace veltrun::server
