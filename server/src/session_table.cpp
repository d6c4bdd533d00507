#include "session_table.hpp"

namespace veltrun::server {

void SessionTable::open(Session session) {
  by_device_[session.viewer].insert(session.id);
  by_device_[session.host].insert(session.id);
  std::string id = session.id;
  sessions_.emplace(std::move(id), std::move(session));
}

const Session* SessionTable::link(const std::string& a, const std::string& b) const {
  auto it = by_device_.find(a);
  if (it == by_device_.end()) return nullptr;
  for (const auto& sid : it->second) {
    const Session& s = sessions_.at(sid);
    if (s.other(a) == b) return &s;
  }
  return nullptr;
}

const Session* SessionTable::find(const std::string& session_id) const {
  auto it = sessions_.find(session_id);
  return it == sessions_.end() ? nullptr : &it->second;
}

void SessionTable::unlink(const Session& s) {
  for (const auto* device : {&s.viewer, &s.host}) {
    auto it = by_device_.find(*device);
    if (it == by_device_.end()) continue;
    it->second.erase(s.id);
    if (it->second.empty()) by_device_.erase(it);
  }
}

std::vector<Session> SessionTable::end_where(const std::string& device, const auto& match) {
  std::vector<Session> ended;
  auto it = by_device_.find(device);
  if (it == by_device_.end()) return ended;
  for (const auto& sid : it->second) {
    const Session& s = sessions_.at(sid);
    if (match(s)) ended.push_back(s);
  }
  for (const auto& s : ended) {
    unlink(s);
    sessions_.erase(s.id);
  }
  return ended;
}

std::vector<Session> SessionTable::end_session(const std::string& member, const std::string& session_id) {
  return end_where(member, [&](const Session& s) { return s.id == session_id; });
}

std::vector<Session> SessionTable::end_between(const std::string& a, const std::string& b) {
  return end_where(a, [&](const Session& s) { return s.other(a) == b; });
}

std::vector<Session> SessionTable::end_all(const std::string& device) {
  return end_where(device, [](const Session&) { return true; });
}

std::vector<Session> SessionTable::end_held_by(const std::string& device, const std::string& node) {
  return end_where(device, [&](const Session& s) { return s.node_of(device) == node; });
}

void SessionTable::remote_members(std::vector<std::pair<std::string, std::string>>& out) const {
  for (const auto& [id, s] : sessions_) {
    if (!s.viewer_node.empty()) out.emplace_back(s.viewer, s.viewer_node);
    if (!s.host_node.empty()) out.emplace_back(s.host, s.host_node);
  }
}

}  // namespace veltrun::server
