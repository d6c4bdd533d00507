#include "connection_requests.hpp"

namespace veltrun::server {

ConnectionRequests::ConnectionRequests(boost::asio::any_io_executor loop, std::chrono::milliseconds timeout,
                                       ExpiredFn on_expired)
    : loop_(std::move(loop)), timeout_(timeout), on_expired_(std::move(on_expired)) {}

ConnectionRequests::~ConnectionRequests() { *alive_ = false; }

void ConnectionRequests::add(PendingRequest request) { add(std::move(request), timeout_); }

void ConnectionRequests::add(PendingRequest request, std::chrono::milliseconds timeout) {
  auto timer = std::make_unique<boost::asio::steady_timer>(loop_, timeout);
  timer->async_wait([this, alive = std::weak_ptr<bool>(alive_), id = request.session_id](boost::system::error_code ec) {
    if (ec || alive.expired()) return;  // cancelled: answered, withdrawn, or shutting down
    if (auto expired = take(id)) on_expired_(*expired);
  });
  std::string id = request.session_id;
  entries_.emplace(std::move(id), Entry{std::move(request), std::move(timer)});
}

std::optional<PendingRequest> ConnectionRequests::take(const std::string& session_id) {
  auto it = entries_.find(session_id);
  if (it == entries_.end()) return std::nullopt;
  PendingRequest request = std::move(it->second.request);
  entries_.erase(it);  // the timer's destructor cancels its wait
  return request;
}

const PendingRequest* ConnectionRequests::find(const std::string& session_id) const {
  auto it = entries_.find(session_id);
  return it == entries_.end() ? nullptr : &it->second.request;
}

bool ConnectionRequests::exists_between(const std::string& viewer, const std::string& host) const {
  for (const auto& [id, e] : entries_)
    if (e.request.viewer == viewer && e.request.host == host) return true;
  return false;
}

std::vector<PendingRequest> ConnectionRequests::take_if(const std::function<bool(const PendingRequest&)>& match) {
  std::vector<PendingRequest> taken;
  for (auto it = entries_.begin(); it != entries_.end();) {
    if (match(it->second.request)) {
      taken.push_back(std::move(it->second.request));
      it = entries_.erase(it);
    } else {
      ++it;
    }
  }
  return taken;
}

std::vector<PendingRequest> ConnectionRequests::take_involving(const std::string& device) {
  return take_if([&](const PendingRequest& r) { return r.viewer == device || r.host == device; });
}

std::vector<PendingRequest> ConnectionRequests::take_between(const std::string& viewer, const std::string& host) {
  return take_if([&](const PendingRequest& r) { return r.viewer == viewer && r.host == host; });
}

std::vector<PendingRequest> ConnectionRequests::take_held_by(const std::string& device, const std::string& node) {
  return take_if([&](const PendingRequest& r) {
    return (r.viewer == device && r.viewer_node == node) || (r.host == device && r.host_node == node);
  });
}

void ConnectionRequests::remote_members(std::vector<std::pair<std::string, std::string>>& out) const {
  for (const auto& [id, e] : entries_) {
    if (!e.request.viewer_node.empty()) out.emplace_back(e.request.viewer, e.request.viewer_node);
    if (!e.request.host_node.empty()) out.emplace_back(e.request.host, e.request.host_node);
  }
}

}  // namespace veltrun::server
