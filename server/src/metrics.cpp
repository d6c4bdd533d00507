#include "metrics.hpp"

#include <sstream>

namespace veltrun::server {

void Metrics::refuse(std::string_view reason) {
  auto it = refusals_total.find(reason);
  if (it == refusals_total.end()) it = refusals_total.emplace(std::string(reason), 0).first;
  ++it->second;
}

namespace {
void metric(std::ostringstream& out, const char* name, const char* kind, const char* help, std::uint64_t value) {
  out << "# HELP " << name << ' ' << help << "\n# TYPE " << name << ' ' << kind << '\n' << name << ' ' << value << '\n';
}
}  // namespace

std::string render_metrics(const Metrics& m, const HubGauges& g, const ClusterGauges& c) {
  std::ostringstream out;
  metric(out, "veltrun_connections", "gauge", "Open TCP connections.", m.connections);
  metric(out, "veltrun_connections_total", "counter", "Accepted TCP connections.", m.connections_total);
  metric(out, "veltrun_websocket_connections", "gauge", "Open WebSocket connections.", m.websockets);
  metric(out, "veltrun_send_queue_bytes", "gauge", "Bytes queued for clients, not sent yet.", m.send_queue_bytes);
  metric(out, "veltrun_registered_devices", "gauge", "Devices online and registered.", g.registered_devices);
  metric(out, "veltrun_bound_ids", "gauge", "Device ids bound to a device key.", g.bound_ids);
  metric(out, "veltrun_registrations_total", "counter", "Successful registrations.", m.registrations_total);
  metric(out, "veltrun_sessions", "gauge", "Accepted sessions in progress.", g.sessions);
  metric(out, "veltrun_sessions_total", "counter", "Sessions accepted.", m.sessions_total);
  metric(out, "veltrun_pending_requests", "gauge", "Connection requests waiting for the host.", g.pending_requests);
  metric(out, "veltrun_relayed_messages_total", "counter", "Messages relayed between peers.", m.relayed_messages_total);
  metric(out, "veltrun_relayed_bytes_total", "counter", "Bytes relayed between peers.", m.relayed_bytes_total);
  out << "# HELP veltrun_refusals_total Requests refused, by reason.\n# TYPE veltrun_refusals_total counter\n";
  for (const auto& [reason, count] : m.refusals_total)
    out << "veltrun_refusals_total{reason=\"" << reason << "\"} " << count << '\n';
  if (c.enabled) {
    out << "# HELP veltrun_cluster_node This node's id in the cluster.\n# TYPE veltrun_cluster_node gauge\n"
        << "veltrun_cluster_node{node=\"" << c.node_id << "\"} 1\n";
    metric(out, "veltrun_cluster_redis_up", "gauge", "Whether this node's link to Redis works (1) or not (0).", c.redis_up ? 1 : 0);
    metric(out, "veltrun_cluster_nodes_alive", "gauge", "Nodes whose heartbeat is current.", c.nodes_alive);
    metric(out, "veltrun_cluster_devices_online", "gauge", "Devices registered on any node.", c.devices_online);
    metric(out, "veltrun_cluster_messages_in_total", "counter", "Messages received from other nodes.", c.messages_in);
    metric(out, "veltrun_cluster_messages_out_total", "counter", "Messages sent to other nodes.", c.messages_out);
    metric(out, "veltrun_cluster_messages_rejected_total", "counter",
           "Messages from the cluster channel dropped: wrong MAC, unreadable, too old or malformed.",
           c.messages_rejected);
    metric(out, "veltrun_cluster_records_rejected_total", "counter",
           "Records read from Redis and ignored: bindings, presence or password hashes without a valid MAC.",
           c.records_rejected);
    metric(out, "veltrun_cluster_redis_errors_total", "counter", "Redis links lost or refused.", c.redis_errors);
  }
  return out.str();
}

}  // namespace veltrun::server
