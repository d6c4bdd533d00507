#pragma once
// The messages one node of a cluster sends another through its Redis channel, one struct per
// kind. On the wire each is a JSON object whose member "k" names the kind; ClusterState adds the
// sender's node id ("node"), its clock ("at", unix ms) and a MAC before publishing, and checks
// all three before a message is read here. Reading is strict: every member the kind names must be
// there with its type (a string, an object, a boolean), or the message is dropped; the receiving
// handler still checks the values against its own tables.
//
// docs/protocol.md ("Cluster") lists the kinds and what a node does with each.

#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "core/result.hpp"
#include "messages.hpp"

namespace veltrun::server {

// "relay": a relayed client message for a device held by the receiver.
struct RelayMessage {
  static constexpr std::string_view kKind = "relay";
  std::string to;    // the device the message is for
  std::string from;  // its sender, held by the sending node
  std::string text;  // "t": the message as the device receives it (already carrying fromId)
};

// "request": a viewer held by the sender asks a host held by the receiver. The viewer's node is
// the sender's "node".
struct RequestMessage {
  static constexpr std::string_view kKind = "request";
  std::string session_id;  // "sid"
  std::string from;        // the viewer
  std::string to;          // the host
  DeviceInfo info;         // the viewer's hostname and platform
  std::string ip;          // the viewer's address, shown to the host
};

// "request_end": a request between the two nodes is over without a session. Sent by either side;
// the viewer's node passes `reply` on to the viewer.
struct RequestEndMessage {
  static constexpr std::string_view kKind = "request_end";
  std::string session_id;  // "sid"
  std::string reply;       // "t": a complete server message for the viewer; empty: tell nothing
};

// "session": the sender started a session with a member held by the receiver, which answers its
// own member (connect_accepted or connect_established). The other member's node is the
// sender's "node".
struct SessionMessage {
  static constexpr std::string_view kKind = "session";
  std::string session_id;  // "sid"
  std::string viewer;
  std::string host;
  std::string to;           // the member held by the receiver (viewer or host)
  DeviceInfo info;          // the sender's member
  bool unattended = false;  // opened by the host's password rather than the host's answer
};

// "end": a session with a member held by the receiver ended.
struct EndMessage {
  static constexpr std::string_view kKind = "end";
  std::string session_id;  // "sid"
  std::string to;          // the member held by the receiver
  std::string by;          // the member that ended it
};

// "evict": the device registered on the sender; the receiver closes its connection there.
struct EvictMessage {
  static constexpr std::string_view kKind = "evict";
  std::string id;
};

using ClusterMessage =
    std::variant<RelayMessage, RequestMessage, RequestEndMessage, SessionMessage, EndMessage, EvictMessage>;

// The wire object ("k" and the kind's members, without "node" and "at").
nlohmann::json to_json(ClusterMessage message);
// The message, or why it cannot be read: an unknown kind, or a member missing or of another type.
Result<ClusterMessage> parse_cluster_message(const nlohmann::json& wire);

}  // namespace veltrun::server
