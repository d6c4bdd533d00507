#pragma once
// Connection requests waiting for the host's answer, each with its own deadline.
// Thread: the event loop only. Lifetime: owns the timers; destroying it cancels them, and
// `on_expired` is never called after destruction.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "messages.hpp"

namespace veltrun::server {

struct PendingRequest {
  std::string session_id;
  std::string viewer;
  std::string host;
  // In a cluster: the node holding each side when it is not this one; empty = here.
  std::string viewer_node;
  std::string host_node;
  DeviceInfo viewer_info;  // kept for a viewer held elsewhere
};

class PendingRequests {
 public:
  using ExpiredFn = std::function<void(const PendingRequest&)>;
  PendingRequests(boost::asio::any_io_executor loop, std::chrono::milliseconds timeout, ExpiredFn on_expired);
  ~PendingRequests();
  PendingRequests(const PendingRequests&) = delete;
  PendingRequests& operator=(const PendingRequests&) = delete;

  void add(PendingRequest request);
  // The same with its own deadline.
  void add(PendingRequest request, std::chrono::milliseconds timeout);
  // Removes and returns the request (its deadline no longer fires).
  std::optional<PendingRequest> take(const std::string& session_id);
  [[nodiscard]] const PendingRequest* find(const std::string& session_id) const;
  [[nodiscard]] bool exists_between(const std::string& viewer, const std::string& host) const;
  // Removes every request the device takes part in / every request from viewer to host.
  std::vector<PendingRequest> take_involving(const std::string& device);
  std::vector<PendingRequest> take_between(const std::string& viewer, const std::string& host);
  // Removes every request in which `device` is held by `node`.
  std::vector<PendingRequest> take_held_by(const std::string& device, const std::string& node);
  // Appends (device, node) for every side held by another node.
  void remote_members(std::vector<std::pair<std::string, std::string>>& out) const;

  [[nodiscard]] std::size_t size() const { return entries_.size(); }
  // Requests waiting for `host`'s answer.
  [[nodiscard]] std::size_t count_for_host(const std::string& host) const;

 private:
  struct Entry {
    PendingRequest request;
    std::unique_ptr<boost::asio::steady_timer> timer;
  };
  // The session ids of the requests `device` takes part in that match.
  std::vector<std::string> ids_of(const std::string& device,
                                  const std::function<bool(const PendingRequest&)>& match) const;
  std::vector<PendingRequest> take_ids(const std::vector<std::string>& ids);
  void unindex(const std::string& device, const std::string& session_id);

  boost::asio::any_io_executor loop_;
  std::chrono::milliseconds timeout_;
  ExpiredFn on_expired_;
  std::unordered_map<std::string, Entry> entries_;
  // Device id -> session ids of its requests (as viewer and as host), so that nothing scans
  // every request.
  std::unordered_multimap<std::string, std::string> by_device_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace veltrun::server
