#include "cluster_messages.hpp"

#include <optional>

namespace veltrun::server {

using nlohmann::json;

namespace {

json info_json(const DeviceInfo& info) {
  json out = {{"hostname", info.hostname}, {"platform", info.platform}};
  if (!info.public_key.empty()) out["publicKey"] = info.public_key;
  return out;
}

// Reads the members of one message, noting the first one that is missing or of another type
// (that one reads as empty; the message is then dropped).
class Reader {
 public:
  explicit Reader(const json& wire) : wire_(wire) {}

  std::string text(const char* name) { return text_in(wire_, name, name); }
  bool flag(const char* name) {
    const auto it = wire_.find(name);
    if (it != wire_.end() && it->is_boolean()) return it->get<bool>();
    note(name, "a boolean");
    return false;
  }
  DeviceInfo info() {
    const auto it = wire_.find("info");
    if (it == wire_.end() || !it->is_object()) {
      note("info", "an object");
      return {};
    }
    // No key from an older node, or for an older device.
    const auto key = it->find("publicKey");
    return {text_in(*it, "hostname", "info.hostname"), text_in(*it, "platform", "info.platform"),
            key != it->end() && key->is_string() ? key->get<std::string>() : std::string()};
  }
  [[nodiscard]] const std::string& error() const { return error_; }

 private:
  std::string text_in(const json& object, const char* name, const char* path) {
    const auto it = object.find(name);
    if (it != object.end() && it->is_string()) return it->get<std::string>();
    note(path, "a string");
    return {};
  }
  void note(const char* path, const char* expected) {
    if (error_.empty()) error_ = std::string("member '") + path + "' is missing or not " + expected;
  }

  const json& wire_;
  std::string error_;
};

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

Result<ClusterMessage> parse_cluster_message(const json& wire) {
  Reader read(wire);
  const std::string kind = read.text("k");
  std::optional<ClusterMessage> message;
  if (kind == RelayMessage::kKind) {
    message = RelayMessage{read.text("to"), read.text("from"), read.text("t")};
  } else if (kind == RequestMessage::kKind) {
    message = RequestMessage{read.text("sid"), read.text("from"), read.text("to"), read.info(), read.text("ip")};
  } else if (kind == RequestEndMessage::kKind) {
    message = RequestEndMessage{read.text("sid"), read.text("t")};
  } else if (kind == SessionMessage::kKind) {
    message = SessionMessage{read.text("sid"), read.text("viewer"), read.text("host"),
                             read.text("to"),  read.info(),         read.flag("unattended")};
  } else if (kind == EndMessage::kKind) {
    message = EndMessage{read.text("sid"), read.text("to"), read.text("by")};
  } else if (kind == EvictMessage::kKind) {
    message = EvictMessage{read.text("id")};
  }
  if (!read.error().empty()) return fail(read.error());
  if (!message) return fail("unknown kind '" + kind.substr(0, 40) + "'");
  return std::move(*message);
}

}  // namespace veltrun::server
