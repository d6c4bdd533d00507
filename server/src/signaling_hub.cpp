#include "signaling_hub.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>

#include "messages.hpp"
#include "secrets.hpp"

namespace veltrun::server {

namespace {

constexpr std::size_t kMaxPasswordBytes = 256;
constexpr std::size_t kMaxInfoBytes = 256;
constexpr auto kPruneInterval = std::chrono::hours(1);
constexpr auto kRateNoticeInterval = std::chrono::seconds(1);

bool is_relayed_type(std::string_view type) {
  return type == "offer" || type == "answer" || type == "ice_candidate" || type == "chat_message" ||
         type == "input_event" || type == "screen_request";
}

// Optional string member: nullopt when present with another type or longer than `max`.
std::optional<std::string> bounded_string(const nlohmann::json& msg, const char* name, std::size_t max) {
  auto it = msg.find(name);
  if (it == msg.end() || it->is_null()) return std::string();
  if (!it->is_string() || it->get_ref<const std::string&>().size() > max) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

SignalingHub::SignalingHub(const Config& config, boost::asio::any_io_executor loop, PasswordHasher& hasher,
                           Metrics& metrics)
    : config_(config),
      loop_(loop),
      hasher_(hasher),
      metrics_(metrics),
      requests_(loop, config.connect_timeout, [this](const PendingRequest& r) { on_request_expired(r); }),
      password_throttle_(config.throttle_base, config.throttle_max),
      prune_timer_(loop) {
  schedule_prune();
}

void SignalingHub::schedule_prune() {
  prune_timer_.expires_after(kPruneInterval);
  prune_timer_.async_wait([this](boost::system::error_code ec) {
    if (ec) return;
    const auto now = Clock::now();
    registry_.prune(now, config_.id_reservation);
    password_throttle_.prune(now);
    schedule_prune();
  });
}

HubGauges SignalingHub::gauges() const {
  return {registry_.online_count(), registry_.bound_count(), sessions_.size(), requests_.size()};
}

bool SignalingHub::on_message(const std::shared_ptr<Peer>& peer, std::string_view text) {
  const auto now = Clock::now();
  if (!peer->bucket.take(now)) {
    metrics_.refuse(code::kRateLimited);
    if (now - peer->last_rate_notice >= kRateNoticeInterval) {
      peer->last_rate_notice = now;
      peer->send(error_message(code::kRateLimited, text::kRateLimited));
    }
    return true;
  }
  auto envelope = scan_envelope(text);
  if (!envelope || envelope->type.empty()) {
    refuse(*peer, code::kMalformed, text::kMalformed);
    return true;
  }
  const std::string& type = envelope->type;
  if (type != "register" && peer->device_id.empty()) {
    refuse(*peer, code::kNotRegistered, text::kNotRegistered);
    return true;
  }
  if (is_relayed_type(type)) {
    handle_relay(*peer, *envelope, text);
    return true;
  }
  // Control messages are rare: read them whole (the text is known to be a valid object).
  const Json msg = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (type == "register") return handle_register(peer, msg);
  if (type == "connect_request") return handle_connect_request(peer, msg);
  if (type == "connect_response") {
    handle_connect_response(*peer, msg);
  } else if (type == "disconnect") {
    handle_disconnect(*peer, msg);
  } else {
    refuse(*peer, code::kUnknownType, text::kUnknownType);
  }
  return true;
}

// --- registration -------------------------------------------------------------------------

bool SignalingHub::handle_register(const std::shared_ptr<Peer>& peer, const Json& msg) {
  const std::string id = string_member(msg, "id");
  if (!is_device_id(id)) {
    refuse(*peer, code::kBadDeviceId, text::kBadDeviceId);
    return true;
  }
  const std::string key = string_member(msg, "deviceKey");
  if (!is_acceptable_device_key(key)) {
    refuse(*peer, code::kBadDeviceKey, text::kBadDeviceKey);
    return true;
  }
  auto password = bounded_string(msg, "password", kMaxPasswordBytes);
  auto hostname = bounded_string(msg, "hostname", kMaxInfoBytes);
  auto platform = bounded_string(msg, "platform", kMaxInfoBytes);
  if (!password || !hostname || !platform) {
    refuse(*peer, code::kBadField, text::kBadField);
    return true;
  }

  const auto now = Clock::now();
  if (registry_.claim(id, digest_device_key(key), now) == DeviceRegistry::Claim::kForeign) {
    spdlog::warn("register refused: id {} belongs to another device key (from {})", id, peer->ip());
    refuse(*peer, code::kIdTaken, text::kIdTaken);
    return true;
  }

  if (!peer->device_id.empty() && peer->device_id != id) {
    if (registry_.detach(peer->device_id, *peer, now)) leave(peer->device_id);
  }
  if (auto previous = registry_.attach(id, peer, now); previous && previous != peer) {
    spdlog::info("device {} registered again from {}; closing its older connection", id, peer->ip());
    leave(id);
    previous->device_id.clear();
    previous->close(CloseKind::kReplaced);
  }
  peer->device_id = id;
  const std::uint64_t generation = ++peer->registration;
  Device& device = *registry_.find(id);
  device.info = DeviceInfo{std::move(*hostname), std::move(*platform)};
  // The old password stops working at once; a new one works from "register_ok" on.
  device.password_hash.reset();
  ++metrics_.registrations_total;

  if (password->empty()) {
    spdlog::info("device {} registered from {}", id, peer->ip());
    peer->send(register_ok(id));
    return true;
  }
  const bool queued = hasher_.hash(std::move(*password), [this, weak = std::weak_ptr<Peer>(peer), id,
                                                          generation](std::optional<std::string> hash) {
    auto p = weak.lock();
    if (!p) return;
    Device* d = registry_.online(id);
    if (p->registration == generation && d != nullptr && d->peer == p) {
      if (hash) {
        d->password_hash = std::move(hash);
        spdlog::info("device {} registered from {} with an unattended password", id, p->ip());
        p->send(register_ok(id));
      } else {
        refuse(*p, code::kBusy, text::kBusy);
      }
    }
    p->resume();
  });
  if (!queued) {
    refuse(*peer, code::kBusy, text::kBusy);
    return true;
  }
  return false;
}

// --- connection requests -------------------------------------------------------------------

bool SignalingHub::handle_connect_request(const std::shared_ptr<Peer>& peer, const Json& msg) {
  const std::string& viewer_id = peer->device_id;
  if (msg.contains("fromId") && string_member(msg, "fromId") != viewer_id) {
    refuse(*peer, code::kSenderMismatch, text::kSenderMismatch);
    return true;
  }
  auto password = bounded_string(msg, "password", kMaxPasswordBytes);
  if (!password) {
    refuse(*peer, code::kBadField, text::kBadField);
    return true;
  }
  std::string host_id = string_member(msg, "toId");
  std::erase(host_id, ' ');

  peer->send(connect_pending());
  if (!is_device_id(host_id)) {
    metrics_.refuse("bad_target");
    peer->send(connect_error(text::kBadDeviceId));
    return true;
  }
  if (host_id == viewer_id) {
    metrics_.refuse("self_connect");
    peer->send(connect_error(text::kSelfConnect));
    return true;
  }
  const Device* host = registry_.online(host_id);
  if (host == nullptr) {
    metrics_.refuse("target_offline");
    peer->send(connect_error(""));  // the client shows its own "offline" text for an empty error
    return true;
  }
  if (requests_.exists_between(viewer_id, host_id)) {
    metrics_.refuse("already_requested");
    peer->send(connect_error(text::kAlreadyRequested));
    return true;
  }
  if (!password->empty() && host->password_hash) {
    return verify_password(peer, host_id, *host->password_hash, std::move(*password));
  }
  ask_host(*peer, *host, host_id);
  return true;
}

bool SignalingHub::verify_password(const std::shared_ptr<Peer>& peer, const std::string& host_id,
                                   const std::string& hash, std::string password) {
  const auto now = Clock::now();
  const std::string target_key = "target:" + host_id;
  const std::string source_key = "source:" + peer->ip();
  if (password_throttle_.locked_for(target_key, now) > Clock::duration::zero() ||
      password_throttle_.locked_for(source_key, now) > Clock::duration::zero()) {
    metrics_.refuse("password_throttled");
    peer->send(connect_error(text::kTooManyAttempts));
    return true;
  }
  const bool queued = hasher_.verify(hash, std::move(password),
                                     [this, weak = std::weak_ptr<Peer>(peer), viewer_id = peer->device_id, host_id,
                                      hash](bool match) {
                                       auto p = weak.lock();
                                       if (!p) return;
                                       if (p->device_id == viewer_id) finish_password_check(*p, host_id, hash, match);
                                       p->resume();
                                     });
  if (!queued) {
    metrics_.refuse(code::kBusy);
    peer->send(connect_error(text::kBusy));
    return true;
  }
  return false;
}

void SignalingHub::finish_password_check(Peer& viewer, const std::string& host_id, const std::string& hash,
                                         bool match) {
  const Device* host = registry_.online(host_id);
  // The host may have left or changed its password while the check ran.
  if (host == nullptr || host->password_hash != hash) {
    metrics_.refuse("target_offline");
    viewer.send(connect_error(""));
    return;
  }
  const std::string target_key = "target:" + host_id;
  const std::string source_key = "source:" + viewer.ip();
  if (!match) {
    const auto now = Clock::now();
    password_throttle_.record_failure(target_key, now);
    password_throttle_.record_failure(source_key, now);
    metrics_.refuse("wrong_password");
    spdlog::warn("wrong password for {} from {} ({})", host_id, viewer.device_id, viewer.ip());
    viewer.send(connect_error(text::kWrongPassword));
    return;
  }
  password_throttle_.record_success(target_key);
  password_throttle_.record_success(source_key);
  establish(random_session_id(), viewer.device_id, host_id, /*unattended=*/true);
}

void SignalingHub::ask_host(Peer& viewer, const Device& host, const std::string& host_id) {
  PendingRequest request{random_session_id(), viewer.device_id, host_id};
  const Device* me = registry_.find(viewer.device_id);
  host.peer->send(incoming_connection(request.session_id, viewer.device_id, me->info, viewer.ip()));
  spdlog::info("connection request {} -> {}", viewer.device_id, host_id);
  requests_.add(std::move(request));
}

void SignalingHub::handle_connect_response(Peer& peer, const Json& msg) {
  const std::string session_id = string_member(msg, "sessionId");
  auto accepted_it = msg.find("accepted");
  if (accepted_it == msg.end() || !accepted_it->is_boolean()) {
    refuse(peer, code::kBadField, text::kBadField);
    return;
  }
  const bool accepted = accepted_it->get<bool>();
  const PendingRequest* pending = requests_.find(session_id);
  if (pending == nullptr || pending->host != peer.device_id) {
    // A refusal that comes too late needs no answer; a late acceptance must not look successful.
    if (accepted) refuse(peer, code::kRequestExpired, text::kRequestExpired);
    return;
  }
  const PendingRequest request = *requests_.take(session_id);
  if (registry_.online(request.viewer) == nullptr) {
    if (accepted) refuse(peer, code::kRequestExpired, text::kRequestExpired);
    return;
  }
  if (accepted) {
    establish(request.session_id, request.viewer, request.host, /*unattended=*/false);
  } else {
    spdlog::info("connection request {} -> {} refused by the host", request.viewer, request.host);
    deliver(request.viewer, connect_rejected());
  }
}

void SignalingHub::on_request_expired(const PendingRequest& request) {
  spdlog::info("connection request {} -> {} timed out", request.viewer, request.host);
  metrics_.refuse("request_timeout");
  deliver(request.viewer, connect_timeout());
}

void SignalingHub::establish(const std::string& session_id, const std::string& viewer_id, const std::string& host_id,
                             bool unattended) {
  const Device* viewer = registry_.online(viewer_id);
  const Device* host = registry_.online(host_id);
  sessions_.open(Session{session_id, viewer_id, host_id});
  ++metrics_.sessions_total;
  spdlog::info("session {} -> {} started{}", viewer_id, host_id, unattended ? " (unattended)" : "");
  viewer->peer->send(connect_accepted(session_id, host_id, host->info));
  host->peer->send(connect_established(session_id, viewer_id, viewer->info, unattended));
}

// --- relay and session end -----------------------------------------------------------------

void SignalingHub::handle_relay(Peer& peer, const Envelope& envelope, std::string_view text) {
  const std::string& target = envelope.target_id;
  if (!sessions_.linked(peer.device_id, target)) {
    spdlog::debug("relay {} -> {} refused: no session", peer.device_id, target);
    refuse(peer, code::kNotInSession, text::kNotInSession);
    return;
  }
  std::string out = with_sender(text, envelope.has_from_id, peer.device_id);
  ++metrics_.relayed_messages_total;
  metrics_.relayed_bytes_total += out.size();
  deliver(target, std::move(out));
}

void SignalingHub::handle_disconnect(Peer& peer, const Json& msg) {
  const std::string& me = peer.device_id;
  const std::string which = string_member(msg, "sessionId");
  auto ended = sessions_.end_session(me, which);
  if (ended.empty() && is_device_id(which)) {
    // The client also names the peer's device id here: end everything with that device,
    // including a request it has not answered yet.
    ended = sessions_.end_between(me, which);
    requests_.take_between(me, which);
  }
  // Nothing to end is normal: both sides send "disconnect" when a session ends.
  notify_ended(ended, me);
}

void SignalingHub::on_close(const std::shared_ptr<Peer>& peer) {
  if (peer->device_id.empty()) return;
  if (registry_.detach(peer->device_id, *peer, Clock::now())) {
    spdlog::info("device {} went offline", peer->device_id);
    leave(peer->device_id);
  }
  peer->device_id.clear();
}

void SignalingHub::leave(const std::string& device_id) {
  notify_ended(sessions_.end_all(device_id), device_id);
  for (const auto& r : requests_.take_involving(device_id)) {
    if (r.host == device_id) deliver(r.viewer, connect_error(""));
  }
}

void SignalingHub::notify_ended(const std::vector<Session>& ended, const std::string& ended_by) {
  for (const auto& s : ended) {
    spdlog::info("session {} -> {} ended by {}", s.viewer, s.host, ended_by);
    deliver(s.other(ended_by), peer_disconnected(s.id, ended_by));
  }
}

void SignalingHub::deliver(const std::string& device_id, std::string text) {
  if (const Device* d = registry_.online(device_id)) d->peer->send(std::move(text));
}

void SignalingHub::refuse(Peer& peer, std::string_view reason, std::string_view message) {
  metrics_.refuse(reason);
  peer.send(error_message(reason, message));
}

}  // namespace veltrun::server
