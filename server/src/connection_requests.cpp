#include "connection_requests.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>

#include "client_address.hpp"
#include "cluster_state.hpp"
#include "messages.hpp"
#include "secrets.hpp"

namespace veltrun::server {

namespace {
// A viewer's node waits this much longer than the host's node, whose deadline decides.
constexpr auto kRemoteRequestGrace = std::chrono::seconds(3);
// An address that has asked a host for a dialog counts as asking it again for this long.
constexpr auto kAskedLately = std::chrono::minutes(10);
}  // namespace

ConnectionRequests::ConnectionRequests(SignalingState& state, PasswordGate& gate)
    : state_(state),
      gate_(gate),
      viewer_requests_(state.config.viewer_request_rate / 60.0, state.config.viewer_request_burst),
      pair_requests_(state.config.host_request_rate / 60.0, state.config.host_request_burst),
      host_dialogs_(state.config.host_dialog_rate / 60.0, state.config.host_dialog_burst),
      asked_lately_(1, kAskedLately) {}

void ConnectionRequests::prune(Clock::time_point now) {
  viewer_requests_.prune(now);
  pair_requests_.prune(now);
  host_dialogs_.prune(now);
  asked_lately_.prune(now);
}

std::string ConnectionRequests::pair_key(const std::string& address, const std::string& host_id) {
  return address + ">" + host_id;
}

bool ConnectionRequests::take_pair_budget(Peer& viewer, const std::string& host_id) {
  if (pair_requests_.take(pair_key(viewer.address_key(), host_id), Clock::now())) return true;
  state_.refuse_request(viewer, "request_rate", text::kTooManyRequests);
  return false;
}

boost::asio::awaitable<void> ConnectionRequests::on_connect_request(std::shared_ptr<Peer> viewer, nlohmann::json msg) {
  const std::string viewer_id = viewer->device_id;
  if (msg.contains("fromId") && string_member(msg, "fromId") != viewer_id) {
    state_.refuse(*viewer, "connect_request", code::kSenderMismatch, text::kSenderMismatch);
    co_return;
  }
  auto password = bounded_string_member(msg, "password", kMaxPasswordBytes);
  if (!password) {
    state_.refuse(*viewer, "connect_request", code::kBadField, text::kBadField);
    co_return;
  }
  std::string host_id = string_member(msg, "toId");
  std::erase(host_id, ' ');

  // The viewer shows the code it compares with the host's user while it waits; a host held on
  // another node is named by its key in the answer instead.
  const Device* known = is_device_id(host_id) ? state_.registry.online(host_id) : nullptr;
  viewer->send(connect_pending(known != nullptr ? std::string_view(known->info.public_key) : std::string_view()));
  if (!is_device_id(host_id)) {
    state_.refuse_request(*viewer, "bad_target", text::kBadDeviceId);
    co_return;
  }
  if (host_id == viewer_id) {
    state_.refuse_request(*viewer, "self_connect", text::kSelfConnect);
    co_return;
  }
  // The viewer's own budget; the one per (address, host) is taken once the host is known, so
  // nobody spends a budget that is not theirs (see take_pair_budget and may_ask).
  if (!viewer_requests_.take(viewer_id, Clock::now())) {
    state_.refuse_request(*viewer, "request_rate", text::kTooManyRequests);
    co_return;
  }
  const Device* host = state_.registry.online(host_id);
  if (host == nullptr && state_.cluster != nullptr) {
    co_await ask_remote(std::move(viewer), std::move(host_id), std::move(*password));
    co_return;
  }
  if (host == nullptr) {
    state_.refuse_request(*viewer, "target_offline", "");  // the client shows its own "offline" text for an empty error
    co_return;
  }
  if (!take_pair_budget(*viewer, host_id)) co_return;
  if (state_.requests.exists_between(viewer_id, host_id)) {
    state_.refuse_request(*viewer, "already_requested", text::kAlreadyRequested);
    co_return;
  }
  if (!password->empty() && host->password_hash) {
    Target target{host_id, "", host->info};
    std::string hash = *host->password_hash;
    co_await check_password(std::move(viewer), std::move(target), std::move(hash), std::move(*password));
    co_return;
  }
  if (!may_ask(viewer->address_key(), host_id)) {
    state_.refuse_request(*viewer, "request_rate", text::kTooManyRequests);
    co_return;
  }
  ask_host(*viewer, *host, host_id);
}

// The dialogs on the host's screen from all viewers together are bounded, but the bound binds
// only addresses that have asked this host lately: one that has not still gets through, so a few
// addresses that use up the host's dialogs do not shut out everyone else. A password check makes
// no dialog and never counts here.
bool ConnectionRequests::may_ask(const std::string& address, const std::string& host_id) {
  const auto now = Clock::now();
  const std::string key = pair_key(address, host_id);
  const bool first = asked_lately_.allows(key, now);
  asked_lately_.record(key, now);
  return host_dialogs_.take(host_id, now) || first;
}

// The host is not held here: ask the cluster where it is.
boost::asio::awaitable<void> ConnectionRequests::ask_remote(std::shared_ptr<Peer> viewer, std::string host_id,
                                                            std::string password) {
  ClusterState& cluster = *state_.cluster;
  if (!cluster.available()) {
    state_.refuse_request(*viewer, code::kClusterUnavailable, text::kClusterUnavailable);
    co_return;
  }
  const std::string viewer_id = viewer->device_id;
  const DeviceLookup found = co_await cluster.lookup(host_id);
  if (viewer->device_id != viewer_id) co_return;  // gone or replaced meanwhile
  if (!found.available) {
    state_.refuse_request(*viewer, code::kClusterUnavailable, text::kClusterUnavailable);
    co_return;
  }
  // A presence record naming this node is stale: the device is not here.
  const auto& host = found.device;
  if (!host || host->node == cluster.node_id()) {
    state_.refuse_request(*viewer, "target_offline", "");
    co_return;
  }
  if (!take_pair_budget(*viewer, host_id)) co_return;
  if (state_.requests.exists_between(viewer_id, host_id)) {
    state_.refuse_request(*viewer, "already_requested", text::kAlreadyRequested);
    co_return;
  }
  if (!password.empty() && host->password_hash) {
    // Named, not a braced temporary in the co_await expression (GCC 12 would destroy it twice).
    Target target{host_id, host->node, host->info};
    co_await check_password(std::move(viewer), std::move(target), *host->password_hash, std::move(password));
    co_return;
  }
  ask_remote_host(*viewer, host_id, *host);
}

boost::asio::awaitable<void> ConnectionRequests::check_password(std::shared_ptr<Peer> viewer, Target host,
                                                                std::string hash, std::string password) {
  const std::string viewer_id = viewer->device_id;
  const GateVerdict verdict = co_await gate_.check(viewer, host.id, hash, std::move(password));
  if (viewer->device_id != viewer_id) co_return;  // gone or replaced meanwhile
  switch (verdict) {
    case GateVerdict::kLocked: state_.refuse_request(*viewer, "password_throttled", text::kTooManyAttempts); break;
    case GateVerdict::kInFlight: state_.refuse_request(*viewer, "password_in_flight", text::kTooManyAttempts); break;
    case GateVerdict::kBusy: state_.refuse_request(*viewer, code::kBusy, text::kBusy); break;
    case GateVerdict::kMatch:
    case GateVerdict::kMismatch: answer_password(*viewer, host, hash, verdict == GateVerdict::kMatch); break;
    case GateVerdict::kAbandoned: break;
  }
}

void ConnectionRequests::answer_password(Peer& viewer, const Target& target, const std::string& hash, bool match) {
  const std::string& host_id = target.id;
  if (target.node.empty()) {
    const Device* host = state_.registry.online(host_id);
    // The host may have left or changed its password while the check ran.
    if (host == nullptr || host->password_hash != hash) {
      state_.refuse_request(viewer, "target_offline", "");
      return;
    }
  }
  if (!match) {
    state_.metrics.refuse("wrong_password");
    spdlog::warn("wrong password for {} from {} ({})", host_id, viewer.device_id, viewer.ip());
    viewer.send(connect_error(text::kWrongPassword));
    return;
  }
  if (target.node.empty()) {
    establish(random_session_id(), viewer.device_id, host_id, /*unattended=*/true);
  } else {
    Session session{random_session_id(), viewer.device_id, host_id, "", target.node};
    establish_across(std::move(session), target.info, /*unattended=*/true, /*tell_remote=*/true);
  }
}

void ConnectionRequests::ask_host(Peer& viewer, const Device& host, const std::string& host_id) {
  PendingRequest request{random_session_id(), viewer.device_id, host_id, "", "", {}};
  const Device* me = state_.registry.find(viewer.device_id);
  host.peer->send(incoming_connection(request.session_id, viewer.device_id, me->info, viewer.ip()));
  spdlog::info("connection request {} -> {}", viewer.device_id, host_id);
  state_.requests.add(std::move(request));
}

void ConnectionRequests::ask_remote_host(Peer& viewer, const std::string& host_id, const RemoteDevice& host) {
  PendingRequest request{random_session_id(), viewer.device_id, host_id, "", host.node, {}};
  const Device* me = state_.registry.find(viewer.device_id);
  if (!state_.send_to_node(host.node,
                           RequestMessage{request.session_id, viewer.device_id, host_id, me->info, viewer.ip()})) {
    state_.refuse_request(viewer, code::kClusterUnavailable, text::kClusterUnavailable);
    return;
  }
  spdlog::info("connection request {} -> {} (node {})", viewer.device_id, host_id, host.node);
  // What connect_pending could not say yet: the key the host proved on its node.
  if (!host.info.public_key.empty()) viewer.send(host_key(host_id, host.info.public_key));
  state_.requests.add(std::move(request), state_.config.connect_timeout + kRemoteRequestGrace);
}

void ConnectionRequests::on_connect_response(Peer& peer, const nlohmann::json& msg) {
  const std::string session_id = string_member(msg, "sessionId");
  auto accepted_it = msg.find("accepted");
  if (accepted_it == msg.end() || !accepted_it->is_boolean()) {
    state_.refuse(peer, "connect_response", code::kBadField, text::kBadField);
    return;
  }
  const bool accepted = accepted_it->get<bool>();
  const PendingRequest* pending = state_.requests.find(session_id);
  if (pending == nullptr || pending->host != peer.device_id) {
    // A refusal that comes too late needs no answer; a late acceptance must not look successful.
    if (accepted) state_.refuse(peer, "connect_response", code::kRequestExpired, text::kRequestExpired);
    return;
  }
  const PendingRequest request = *state_.requests.take(session_id);
  if (!request.viewer_node.empty()) {
    if (accepted) {
      Session session{request.session_id, request.viewer, request.host, request.viewer_node, ""};
      establish_across(std::move(session), request.viewer_info, /*unattended=*/false, /*tell_remote=*/true);
    } else {
      spdlog::info("connection request {} -> {} refused by the host", request.viewer, request.host);
      end_remotely(request, connect_rejected());
    }
    return;
  }
  if (state_.registry.online(request.viewer) == nullptr) {
    if (accepted) state_.refuse(peer, "connect_response", code::kRequestExpired, text::kRequestExpired);
    return;
  }
  if (accepted) {
    establish(request.session_id, request.viewer, request.host, /*unattended=*/false);
  } else {
    spdlog::info("connection request {} -> {} refused by the host", request.viewer, request.host);
    state_.deliver(request.viewer, connect_rejected());
  }
}

void ConnectionRequests::on_expired(const PendingRequest& request) {
  if (!request.host_node.empty()) {
    // The host's node decides and should have said so; answer the viewer all the same.
    spdlog::info("connection request {} -> {} got no word from node {}", request.viewer, request.host,
                 request.host_node);
    state_.deliver(request.viewer, connect_timeout());
    state_.send_to_node(request.host_node, RequestEndMessage{request.session_id, ""});
    return;
  }
  spdlog::info("connection request {} -> {} timed out", request.viewer, request.host);
  state_.metrics.refuse("request_timeout");
  if (!request.viewer_node.empty()) {
    end_remotely(request, connect_timeout());
    return;
  }
  state_.deliver(request.viewer, connect_timeout());
}

void ConnectionRequests::establish(const std::string& session_id, const std::string& viewer_id,
                                   const std::string& host_id, bool unattended) {
  const Device* viewer = state_.registry.online(viewer_id);
  const Device* host = state_.registry.online(host_id);
  state_.sessions.open(Session{session_id, viewer_id, host_id, "", ""});
  ++state_.metrics.sessions_total;
  spdlog::info("session {} -> {} started{}", viewer_id, host_id, unattended ? " (unattended)" : "");
  viewer->peer->send(connect_accepted(session_id, host_id, host->info, state_.turn_token(session_id, viewer_id)));
  host->peer->send(
      connect_established(session_id, viewer_id, viewer->info, unattended, state_.turn_token(session_id, host_id)));
}

void ConnectionRequests::establish_across(Session session, const DeviceInfo& remote_info, bool unattended,
                                          bool tell_remote) {
  const bool viewer_here = session.viewer_node.empty();
  const std::string& local_id = viewer_here ? session.viewer : session.host;
  const std::string& remote_node = viewer_here ? session.host_node : session.viewer_node;
  const Device* local = state_.registry.online(local_id);
  if (local == nullptr) {
    state_.send_to_node(remote_node, EndMessage{session.id, session.other(local_id), local_id});
    return;
  }
  if (tell_remote && (state_.cluster == nullptr || !state_.cluster->available())) {
    // The other side would never hear of it: no half-open session.
    state_.metrics.refuse(code::kClusterUnavailable);
    spdlog::debug("session {} -> {} not started: cluster unavailable", session.viewer, session.host);
    local->peer->send(viewer_here ? connect_error(text::kClusterUnavailable)
                                  : error_message(code::kClusterUnavailable, text::kClusterUnavailable));
    return;
  }
  spdlog::info("session {} -> {} started{} (node {})", session.viewer, session.host, unattended ? " (unattended)" : "",
               remote_node);
  ++state_.metrics.sessions_total;
  if (viewer_here) {
    local->peer->send(connect_accepted(session.id, session.host, remote_info, state_.turn_token(session.id, local_id)));
  } else {
    local->peer->send(connect_established(session.id, session.viewer, remote_info, unattended,
                                          state_.turn_token(session.id, local_id)));
  }
  if (tell_remote) {
    state_.send_to_node(remote_node, SessionMessage{session.id, session.viewer, session.host, session.other(local_id),
                                                    local->info, unattended});
  }
  state_.sessions.open(std::move(session));
}

void ConnectionRequests::end_remotely(const PendingRequest& request, std::string reply) {
  state_.send_to_node(request.viewer_node, RequestEndMessage{request.session_id, std::move(reply)});
}

void ConnectionRequests::on_remote_request(const std::string& node, const RequestMessage& msg) {
  PendingRequest request{msg.session_id, msg.from, msg.to, node, "", msg.info};
  if (request.session_id.empty() || request.viewer_node.empty() || !is_device_id(request.viewer)) {
    spdlog::debug("cluster request from node {} dropped: incomplete", node);
    return;
  }
  const Device* host = state_.registry.online(request.host);
  if (host == nullptr) {
    spdlog::debug("connection request {} -> {} (from node {}) refused: target_offline", request.viewer, request.host,
                  node);
    end_remotely(request, connect_error(""));
    return;
  }
  if (!may_ask(address_key(msg.ip, state_.config.ipv6_prefix), request.host)) {
    state_.metrics.refuse("request_rate");
    spdlog::debug("connection request {} -> {} (from node {}) refused: request_rate", request.viewer, request.host,
                  node);
    end_remotely(request, connect_error(text::kTooManyRequests));
    return;
  }
  host->peer->send(incoming_connection(request.session_id, request.viewer, request.viewer_info, msg.ip));
  spdlog::info("connection request {} -> {} (from node {})", request.viewer, request.host, request.viewer_node);
  state_.requests.add(std::move(request));
}

void ConnectionRequests::on_remote_request_end(const RequestEndMessage& msg) {
  auto request = state_.requests.take(msg.session_id);
  if (request && !msg.reply.empty() && request->viewer_node.empty()) state_.deliver(request->viewer, msg.reply);
}

void ConnectionRequests::on_remote_session(const std::string& node, const SessionMessage& msg) {
  if (msg.session_id.empty() || node.empty() || (msg.to != msg.viewer && msg.to != msg.host)) {
    spdlog::debug("cluster session from node {} dropped: incomplete", node);
    return;
  }
  const bool viewer_here = msg.to == msg.viewer;
  if (viewer_here && !msg.unattended && !state_.requests.take(msg.session_id)) {
    // The request ran out or was withdrawn here first: the host's side must end again.
    spdlog::debug("session {} -> {} (node {}) refused: request_expired", msg.viewer, msg.host, node);
    state_.send_to_node(node, EndMessage{msg.session_id, msg.host, msg.viewer});
    return;
  }
  Session session{msg.session_id, msg.viewer, msg.host, viewer_here ? "" : node, viewer_here ? node : ""};
  establish_across(std::move(session), msg.info, msg.unattended, /*tell_remote=*/false);
}

void ConnectionRequests::withdraw_all(const std::string& device) {
  for (const auto& r : state_.requests.take_involving(device)) {
    if (r.host == device) {
      if (r.viewer_node.empty()) {
        state_.deliver(r.viewer, connect_error(""));
      } else {
        end_remotely(r, connect_error(""));
      }
    } else if (!r.host_node.empty()) {
      state_.send_to_node(r.host_node, RequestEndMessage{r.session_id, ""});
    }
  }
}

void ConnectionRequests::withdraw_between(const std::string& viewer, const std::string& host) {
  for (const auto& r : state_.requests.take_between(viewer, host)) {
    if (!r.host_node.empty()) state_.send_to_node(r.host_node, RequestEndMessage{r.session_id, ""});
  }
}

void ConnectionRequests::drop_held_by(const std::string& device, const std::string& node) {
  const auto requests = state_.requests.take_held_by(device, node);
  if (requests.empty()) return;
  spdlog::info("device {} is no longer held by node {}: {} request(s) end", device, node, requests.size());
  for (const auto& r : requests) {
    if (r.host == device && r.viewer_node.empty()) state_.deliver(r.viewer, connect_error(""));
  }
}

}  // namespace veltrun::server
