#pragma once
// This node's part in a cluster (a Redis address is configured): it owns the ClusterState,
// hands every message from another node to the hub, and keeps this node's record current: a
// heartbeat and a presence refresh three times per presence period, devices published again
// when Redis returns or their presence lapsed, let go when another node holds them now, and
// sessions and requests with members on other nodes checked for members that are gone.
//
// Thread: the event loop only. Lifetime: owned by the hub, created after its handler modules and
// destroyed before them; no handler call comes after destruction.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>

#include <memory>
#include <string>

#include "cluster_messages.hpp"
#include "cluster_state.hpp"
#include "secrets.hpp"
#include "signaling_state.hpp"

namespace veltrun::server {

class ClusterLink : private ClusterState::Listener {
 public:
  // What the link asks of the hub.
  struct Handler {
    virtual ~Handler() = default;
    // An authentic message from node `node`.
    virtual void on_node_message(const std::string& node, const ClusterMessage& msg) = 0;
    // A device held here is not published (Redis returned, or its presence lapsed): publish it.
    virtual void on_device_unpublished(const std::string& id) = 0;
    // A device held here is held by another node now.
    virtual void on_device_moved(const std::string& id) = 0;
    // A session or request member recorded as held by `node` is not there any more.
    virtual void on_member_lost(const std::string& id, const std::string& node) = 0;
  };

  ClusterLink(const boost::asio::any_io_executor& loop, SignalingState& state, const SecretKey& key, Handler& handler);
  ~ClusterLink() override;
  ClusterLink(const ClusterLink&) = delete;
  ClusterLink& operator=(const ClusterLink&) = delete;

  // Connects to Redis and starts the periodic work.
  void start();
  [[nodiscard]] ClusterState& cluster() { return *cluster_; }
  [[nodiscard]] ClusterGauges gauges() const { return cluster_->gauges(); }

 private:
  void on_cluster_message(const std::string& from_node, const ClusterMessage& msg) override;
  void on_cluster_up() override;
  void on_cluster_down() override;
  void schedule_tick();
  void tick();

  SignalingState& state_;
  Handler& handler_;
  std::unique_ptr<ClusterState> cluster_;
  boost::asio::steady_timer timer_;
  Clock::time_point check_members_after_{};  // after Redis returns, give nodes time to re-publish
};

}  // namespace veltrun::server
