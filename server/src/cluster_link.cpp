#include "cluster_link.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>

namespace veltrun::server {

ClusterLink::ClusterLink(const boost::asio::any_io_executor& loop, SignalingState& state, const SecretKey& key,
                         Handler& handler)
    : state_(state), handler_(handler), timer_(loop) {
  std::string node = state.config.node_id.empty() ? random_session_id().substr(0, 12) : state.config.node_id;
  ClusterState::Listener& listener = *this;
  cluster_ = std::make_unique<ClusterState>(loop, state.config, std::move(node), key, listener);
}

ClusterLink::~ClusterLink() = default;

void ClusterLink::start() {
  cluster_->start();
  schedule_tick();
}

void ClusterLink::on_cluster_message(const std::string& from_node, const ClusterMessage& msg) {
  handler_.on_node_message(from_node, msg);
}

void ClusterLink::on_cluster_up() {
  const auto ids = state_.registry.online_ids();
  spdlog::info("cluster: redis available; publishing the {} device(s) held here", ids.size());
  for (const auto& id : ids) handler_.on_device_unpublished(id);
  cluster_->heartbeat(state_.registry.online_count());
  // Other nodes re-publish their devices too: wait a presence period before judging members gone.
  check_members_after_ = Clock::now() + state_.config.presence_ttl;
}

void ClusterLink::on_cluster_down() {
  // Logged by the client once per outage; local devices and sessions carry on.
}

void ClusterLink::schedule_tick() {
  // Three refreshes per presence period: one lost round never lets a live device expire.
  timer_.expires_after(state_.config.presence_ttl / 3);
  timer_.async_wait([this](boost::system::error_code ec) {
    if (ec) return;  // cancelled: the link is going away
    tick();
    schedule_tick();
  });
}

void ClusterLink::tick() {
  if (!cluster_->available()) return;
  cluster_->heartbeat(state_.registry.online_count());
  cluster_->refresh(state_.registry.online_ids(),
                    [this](const std::vector<std::string>& missing, const std::vector<std::string>& moved) {
                      for (const auto& id : moved) handler_.on_device_moved(id);
                      for (const auto& id : missing) handler_.on_device_unpublished(id);
                    });
  if (Clock::now() < check_members_after_) return;
  std::vector<std::pair<std::string, std::string>> members;
  state_.sessions.remote_members(members);
  state_.requests.remote_members(members);
  std::sort(members.begin(), members.end());
  members.erase(std::unique(members.begin(), members.end()), members.end());
  cluster_->check_members(members, [this, members](const std::vector<std::string>& lost) {
    for (const auto& id : lost) {
      for (const auto& [member, node] : members)
        if (member == id) handler_.on_member_lost(id, node);
    }
  });
}

}  // namespace veltrun::server
