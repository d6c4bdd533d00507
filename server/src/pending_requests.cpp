#include "pending_requests.hpp"

namespace veltrun::server {

PendingRequests::PendingRequests(boost::asio::any_io_executor loop, std::chrono::milliseconds timeout,
                                 ExpiredFn on_expired)
    : loop_(std::move(loop)), timeout_(timeout), on_expired_(std::move(on_expired)) {}

PendingRequests::~PendingRequests() { *alive_ = false; }

void PendingRequests::add(PendingRequest request) { add(std::move(request), timeout_); }

void PendingRequests::add(PendingRequest request, std::chrono::milliseconds timeout) {
  if (entries_.contains(request.session_id)) return;  // a repeated request from another node
  auto timer = std::make_unique<boost::asio::steady_timer>(loop_, timeout);
  timer->async_wait([this, alive = std::weak_ptr<bool>(alive_), id = request.session_id](boost::system::error_code ec) {
    if (ec || alive.expired()) return;  // cancelled: answered, withdrawn, or shutting down
    if (auto expired = take(id)) on_expired_(*expired);
  });
  std::string id = request.session_id;
  by_device_.emplace(request.viewer, id);
  if (request.host != request.viewer) by_device_.emplace(request.host, id);
  entries_.emplace(std::move(id), Entry{std::move(request), std::move(timer)});
}

void PendingRequests::unindex(const std::string& device, const std::string& session_id) {
  auto [first, last] = by_device_.equal_range(device);
  for (auto it = first; it != last; ++it) {
    if (it->second == session_id) {
      by_device_.erase(it);
      return;
    }
  }
}

std::optional<PendingRequest> PendingRequests::take(const std::string& session_id) {
  auto it = entries_.find(session_id);
  if (it == entries_.end()) return std::nullopt;
  PendingRequest request = std::move(it->second.request);
  entries_.erase(it);  // the timer's destructor cancels its wait
  unindex(request.viewer, session_id);
  if (request.host != request.viewer) unindex(request.host, session_id);
  return request;
}

const PendingRequest* PendingRequests::find(const std::string& session_id) const {
  auto it = entries_.find(session_id);
  return it == entries_.end() ? nullptr : &it->second.request;
}

std::vector<std::string> PendingRequests::ids_of(const std::string& device,
                                                 const std::function<bool(const PendingRequest&)>& match) const {
  std::vector<std::string> ids;
  auto [first, last] = by_device_.equal_range(device);
  for (auto it = first; it != last; ++it) {
    if (const PendingRequest* r = find(it->second); r != nullptr && match(*r)) ids.push_back(it->second);
  }
  return ids;
}

std::vector<PendingRequest> PendingRequests::take_ids(const std::vector<std::string>& ids) {
  std::vector<PendingRequest> taken;
  taken.reserve(ids.size());
  for (const auto& id : ids) {
    if (auto r = take(id)) taken.push_back(std::move(*r));
  }
  return taken;
}

bool PendingRequests::exists_between(const std::string& viewer, const std::string& host) const {
  return !ids_of(viewer, [&](const PendingRequest& r) { return r.viewer == viewer && r.host == host; }).empty();
}

std::size_t PendingRequests::count_for_host(const std::string& host) const {
  return ids_of(host, [&](const PendingRequest& r) { return r.host == host; }).size();
}

std::vector<PendingRequest> PendingRequests::take_involving(const std::string& device) {
  return take_ids(ids_of(device, [](const PendingRequest&) { return true; }));
}

std::vector<PendingRequest> PendingRequests::take_between(const std::string& viewer, const std::string& host) {
  return take_ids(ids_of(viewer, [&](const PendingRequest& r) { return r.viewer == viewer && r.host == host; }));
}

std::vector<PendingRequest> PendingRequests::take_held_by(const std::string& device, const std::string& node) {
  return take_ids(ids_of(device, [&](const PendingRequest& r) {
    return (r.viewer == device && r.viewer_node == node) || (r.host == device && r.host_node == node);
  }));
}

void PendingRequests::remote_members(std::vector<std::pair<std::string, std::string>>& out) const {
  for (const auto& [id, e] : entries_) {
    if (!e.request.viewer_node.empty()) out.emplace_back(e.request.viewer, e.request.viewer_node);
    if (!e.request.host_node.empty()) out.emplace_back(e.request.host, e.request.host_node);
  }
}

}  // namespace veltrun::server
