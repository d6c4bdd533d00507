#pragma once
// Accepted sessions: which two devices may exchange relayed messages.
// Thread: the event loop only.

#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace veltrun::server {

struct Session {
  std::string id;
  std::string viewer;
  std::string host;
  // In a cluster: the node holding each member when it is not this one; empty = here.
  std::string viewer_node;
  std::string host_node;

  [[nodiscard]] const std::string& other(const std::string& device) const { return device == viewer ? host : viewer; }
  [[nodiscard]] const std::string& node_of(const std::string& device) const {
    return device == viewer ? viewer_node : host_node;
  }
};

class SessionTable {
 public:
  void open(Session session);
  // Whether an accepted session joins the two devices.
  [[nodiscard]] bool linked(const std::string& a, const std::string& b) const { return link(a, b) != nullptr; }
  // The session joining the two devices, or null. Valid until the table changes.
  [[nodiscard]] const Session* link(const std::string& a, const std::string& b) const;
  // The session of that id, or null. Valid until the table changes.
  [[nodiscard]] const Session* find(const std::string& session_id) const;

  // Each returns the sessions it ended.
  std::vector<Session> end_session(const std::string& member, const std::string& session_id);
  std::vector<Session> end_between(const std::string& a, const std::string& b);
  std::vector<Session> end_all(const std::string& device);
  // Ends the device's sessions in which it is held by `node`.
  std::vector<Session> end_held_by(const std::string& device, const std::string& node);
  // Appends (device, node) for every member held by another node.
  void remote_members(std::vector<std::pair<std::string, std::string>>& out) const;

  [[nodiscard]] std::size_t size() const { return sessions_.size(); }

 private:
  std::vector<Session> end_where(const std::string& device, const auto& match);
  void unlink(const Session& s);

  std::unordered_map<std::string, Session> sessions_;
  std::unordered_map<std::string, std::unordered_set<std::string>> by_device_;  // device -> session ids
};

}  // namespace veltrun::server
