#include "cluster_messages.hpp"

namespace veltrun::server {

using nlohmann::json;

namespace {

json info_json(const DeviceInfo& info) { return {{"hostname", info.hostname}, {"platform", info.platform}}; }

DeviceInfo info_member(const json& wire) {
  const auto it = wire.find("info");
  if (it == wire.end() || !it->is_object()) return {};
  return {string_member(*it, "hostname"), string_member(*it, "platform")};
}

json encode(RelayMessage m) {
  return {{"k", m.kKind}, {"to", std::move(m.to)}, {"from", std::move(m.from)}, {"t", std::move(m.text)}};
}
json encode(RequestMessage m) {
  return {{"k", m.kKind},          {"sid", std::move(m.session_id)}, {"from", std::move(m.from)},
          {"to", std::move(m.to)}, {"info", info_json(m.info)},      {"ip", std::move(m.ip)}};
}
json encode(RequestEndMessage m) {
  return {{"k", m.kKind}, {"sid", std::move(m.session_id)}, {"t", std::move(m.reply)}};
}
json encode(SessionMessage m) {
  return {{"k", m.kKind},
          {"sid", std::move(m.session_id)},
          {"viewer", std::move(m.viewer)},
          {"host", std::move(m.host)},
          {"to", std::move(m.to)},
          {"info", info_json(m.info)},
          {"unattended", m.unattended}};
}
json encode(EndMessage m) {
  return {{"k", m.kKind}, {"sid", std::move(m.session_id)}, {"to", std::move(m.to)}, {"by", std::move(m.by)}};
}
json encode(EvictMessage m) { return {{"k", m.kKind}, {"id", std::move(m.id)}}; }

}  // namespace

json to_json(ClusterMessage message) {
  return std::visit([](auto& m) { return encode(std::move(m)); }, message);
}

std::optional<ClusterMessage> parse_cluster_message(const json& wire) {
  const std::string kind = string_member(wire, "k");
  const auto s = [&wire](const char* name) { return string_member(wire, name); };
  if (kind == RelayMessage::kKind) return RelayMessage{s("to"), s("from"), s("t")};
  if (kind == RequestMessage::kKind) return RequestMessage{s("sid"), s("from"), s("to"), info_member(wire), s("ip")};
  if (kind == RequestEndMessage::kKind) return RequestEndMessage{s("sid"), s("t")};
  if (kind == SessionMessage::kKind) {
    const auto unattended = wire.find("unattended");
    return SessionMessage{
        s("sid"), s("viewer"),       s("host"),
        s("to"),  info_member(wire), unattended != wire.end() && unattended->is_boolean() && unattended->get<bool>()};
  }
  if (kind == EndMessage::kKind) return EndMessage{s("sid"), s("to"), s("by")};
  if (kind == EvictMessage::kKind) return EvictMessage{s("id")};
  return std::nullopt;
}

}  // namespace veltrun::server
