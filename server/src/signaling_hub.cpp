#include "signaling_hub.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cstring>

#include "messages.hpp"
#include "secrets.hpp"

namespace veltrun::server {

namespace {

constexpr std::size_t kMaxPasswordBytes = 256;
constexpr std::size_t kMaxInfoBytes = 256;
constexpr auto kPruneInterval = std::chrono::hours(1);
constexpr auto kRateNoticeInterval = std::chrono::seconds(1);
constexpr int kBusyRetryMs = 2000;
// A viewer's node waits this much longer than the host's node, whose deadline decides.
constexpr auto kRemoteRequestGrace = std::chrono::seconds(3);

nlohmann::json info_json(const DeviceInfo& info) { return {{"hostname", info.hostname}, {"platform", info.platform}}; }
DeviceInfo info_from(const nlohmann::json& j) {
  return {string_member(j, "hostname"), string_member(j, "platform")};
}

std::uint64_t key_tag(const KeyDigest& key) {
  std::uint64_t tag = 0;
  std::memcpy(&tag, key.data(), sizeof tag);
  return tag;
}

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
                           Metrics& metrics, const TurnTokens& tokens, const SecretKey& cluster_key)
    : config_(config),
      loop_(loop),
      hasher_(hasher),
      metrics_(metrics),
      tokens_(tokens),
      requests_(loop, config.connect_timeout, [this](const PendingRequest& r) { on_request_expired(r); }),
      password_throttle_(config.throttle_base, config.throttle_max),
      new_ids_by_key_(config.new_ids_per_key, config.id_binding_period),
      new_ids_by_address_(config.new_ids_per_address, config.id_binding_period),
      viewer_requests_(config.viewer_request_rate / 60.0, config.viewer_request_burst),
      host_requests_(config.host_request_rate / 60.0, config.host_request_burst),
      prune_timer_(loop),
      cluster_timer_(loop) {
  schedule_prune();
  if (!config.redis_host.empty()) {
    std::string node = config.node_id.empty() ? random_session_id().substr(0, 12) : config.node_id;
    ClusterState::Listener& listener = *this;
    cluster_ = std::make_unique<ClusterState>(loop, config, std::move(node), cluster_key, listener);
    cluster_->start();
    schedule_cluster_tick();
  }
}

SignalingHub::~SignalingHub() = default;

Result<void> SignalingHub::open_state() {
  if (cluster_) return {};  // the cluster keeps its bindings in Redis
  if (config_.state_dir.empty()) {
    spdlog::warn("no state directory (--state-dir): id bindings are forgotten when the server stops");
    return {};
  }
  auto store = BindingStore::open(loop_, config_.state_dir, registry_);
  if (!store) return fail(store.error());
  bindings_ = std::move(*store);
  return {};
}

void SignalingHub::schedule_prune() {
  prune_timer_.expires_after(kPruneInterval);
  prune_timer_.async_wait([this](boost::system::error_code ec) {
    if (ec) return;
    const auto now = Clock::now();
    registry_.prune(now, config_.id_reservation);
    password_throttle_.prune(now);
    new_ids_by_key_.prune(now);
    new_ids_by_address_.prune(now);
    viewer_requests_.prune(now);
    host_requests_.prune(now);
    schedule_prune();
  });
}

HubGauges SignalingHub::gauges() const {
  return {registry_.online_count(), registry_.bound_count(), sessions_.size(), requests_.size()};
}

ClusterGauges SignalingHub::cluster_gauges() const { return cluster_ ? cluster_->gauges() : ClusterGauges{}; }

bool SignalingHub::on_message(const std::shared_ptr<Peer>& peer, std::string_view text) {
  const auto now = Clock::now();
  const bool counted = peer->bucket.take(config_.message_limit(), now);
  const bool within_bytes = counted && peer->bytes.take(config_.byte_limit(), now, static_cast<double>(text.size()));
  if (!within_bytes) {
    // A message refused for its bytes does not also use up one of the sender's messages.
    if (counted) peer->bucket.give_back(config_.message_limit());
    metrics_.refuse(code::kRateLimited);
    if (now - peer->last_rate_notice >= kRateNoticeInterval) {
      peer->last_rate_notice = now;
      peer->send(error_message(code::kRateLimited, text::kRateLimited));
    }
    return true;
  }
  ScanError error = ScanError::kNone;
  auto envelope = scan_envelope(text, &error);
  if (error == ScanError::kTooDeep) {
    refuse(*peer, code::kTooDeep, text::kTooDeep);
    return true;
  }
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
  // Control messages are rare: read them whole (the text is known to be a valid object, nested
  // no deeper than the limit).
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

  DeviceInfo info{std::move(*hostname), std::move(*platform)};
  const KeyDigest digest = digest_device_key(key);
  if (!cluster_) {
    const auto now = Clock::now();
    const bool is_new = registry_.check(id, digest) == DeviceRegistry::Claim::kNew;
    if (is_new && !may_bind_new_id(*peer, digest, now)) {
      spdlog::warn("register refused: too many new ids from {}", peer->ip());
      refuse(*peer, code::kIdLimit, text::kIdLimit);
      return true;
    }
    if (is_new) record_new_id(*peer, digest, now);
    if (registry_.claim(id, digest, now) == DeviceRegistry::Claim::kForeign) {
      spdlog::warn("register refused: id {} belongs to another device key (from {})", id, peer->ip());
      refuse(*peer, code::kIdTaken, text::kIdTaken);
      return true;
    }
    return finish_register(peer, id, std::move(info), std::move(*password));
  }
  if (!cluster_->available()) {
    // Without Redis only a device this node already knows by its key may register; Redis hears
    // of it when it returns.
    switch (registry_.check(id, digest)) {
      case DeviceRegistry::Claim::kForeign:
        refuse(*peer, code::kIdTaken, text::kIdTaken);
        return true;
      case DeviceRegistry::Claim::kNew:
        // An unregistered socket is of no use to the client: let it reconnect, maybe elsewhere.
        refuse(*peer, code::kClusterUnavailable, text::kClusterUnavailable);
        peer->close(CloseKind::kTryAgain);
        return true;
      case DeviceRegistry::Claim::kOwner:
        return finish_register(peer, id, std::move(info), std::move(*password));
    }
  }
  HeldDevice held{id, digest, info, std::nullopt};
  // Nothing else holds an unregistered connection while it waits: the callback keeps it.
  cluster_->claim(held, [this, p = peer, id, digest, info = std::move(info),
                         password = std::move(*password)](ClusterClaim claim) mutable {
    if (p->closed()) {
      // Gone while Redis answered: do not leave it looking present here.
      if (registry_.online(id) == nullptr) cluster_->release(id);
      return;
    }
    bool done = true;
    if (claim == ClusterClaim::kForeign) {
      spdlog::warn("register refused: id {} belongs to another device key (from {})", id, p->ip());
      refuse(*p, code::kIdTaken, text::kIdTaken);
    } else if (claim == ClusterClaim::kUnavailable) {
      refuse(*p, code::kClusterUnavailable, text::kClusterUnavailable);
      p->close(CloseKind::kTryAgain);
    } else {
      registry_.bind(id, digest, Clock::now());
      done = finish_register(p, id, std::move(info), std::move(password));
    }
    if (done) p->resume();
  });
  return false;
}

bool SignalingHub::finish_register(const std::shared_ptr<Peer>& peer, const std::string& id, DeviceInfo info,
                                   std::string password) {
  const auto now = Clock::now();
  if (!peer->device_id.empty() && peer->device_id != id) {
    if (registry_.detach(peer->device_id, *peer, now)) {
      leave(peer->device_id);
      if (cluster_) cluster_->release(peer->device_id);
    }
  }
  if (auto previous = registry_.attach(id, peer, now); previous && previous != peer) {
    spdlog::info("device {} registered again from {}; closing its older connection", id, peer->ip());
    leave(id);
    previous->device_id.clear();
    previous->close(CloseKind::kReplaced);
  } else if (cluster_ && !previous) {
    // Moved here from another node: what this node held with it there is over.
    leave(id);
  }
  peer->device_id = id;
  const std::uint64_t generation = ++peer->registration;
  Device& device = *registry_.find(id);
  device.info = std::move(info);
  // The old password stops working at once; a new one works from "register_ok" on.
  device.password_hash.reset();
  ++metrics_.registrations_total;

  if (password.empty()) {
    spdlog::info("device {} registered from {}", id, peer->ip());
    peer->send(register_ok(id, turn_token(id)));
    return true;
  }
  const bool queued = hasher_.hash(peer->ip(), std::move(password), [this, weak = std::weak_ptr<Peer>(peer), id,
                                                         generation](std::optional<std::string> hash) {
    auto p = weak.lock();
    if (!p) return;
    Device* d = registry_.online(id);
    if (p->registration == generation && d != nullptr && d->peer == p) {
      if (hash) {
        d->password_hash = hash;
        spdlog::info("device {} registered from {} with an unattended password", id, p->ip());
        if (cluster_ && cluster_->available()) {
          // Viewers on other nodes check the password against Redis' copy: answer once it is there.
          cluster_->set_password(id, hash, [this, weak, id, generation] {
            auto q = weak.lock();
            if (!q) return;
            if (q->registration == generation && q->device_id == id) q->send(register_ok(id, turn_token(id)));
            q->resume();
          });
          return;
        }
        p->send(register_ok(id, turn_token(id)));
      } else {
        refuse(*p, code::kBusy, text::kBusy);
      }
    }
    p->resume();
  });
  if (!queued) {
    // The device is registered, without its password: the client registers again shortly.
    metrics_.refuse(code::kBusy);
    peer->send(busy_message(kBusyRetryMs));
    return true;
  }
  return false;
}

bool SignalingHub::may_bind_new_id(const Peer& peer, const KeyDigest& key, Clock::time_point now) const {
  return new_ids_by_key_.allows(key_tag(key), now) &&
         new_ids_by_address_.allows(peer.ip(), now);
}

void SignalingHub::record_new_id(const Peer& peer, const KeyDigest& key, Clock::time_point now) {
  new_ids_by_key_.record(key_tag(key), now);
  new_ids_by_address_.record(peer.ip(), now);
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
    refuse_request(*peer, "bad_target", text::kBadDeviceId);
    return true;
  }
  if (host_id == viewer_id) {
    refuse_request(*peer, "self_connect", text::kSelfConnect);
    return true;
  }
  // Neither one viewer nor many together can bury a host in requests (each one is a dialog on
  // the host's screen).
  const auto now = Clock::now();
  if (!viewer_requests_.take(viewer_id, now) || !host_requests_.take(host_id, now)) {
    refuse_request(*peer, "request_rate", text::kTooManyRequests);
    return true;
  }
  const Device* host = registry_.online(host_id);
  if (host == nullptr && cluster_) {
    if (!cluster_->available()) {
      refuse_request(*peer, code::kClusterUnavailable, text::kClusterUnavailable);
      return true;
    }
    cluster_->lookup(host_id, [this, weak = std::weak_ptr<Peer>(peer), viewer_id, host_id,
                               password = std::move(*password)](bool available,
                                                                std::optional<RemoteDevice> remote) mutable {
      auto p = weak.lock();
      if (!p) return;
      bool done = true;
      if (p->device_id == viewer_id) done = continue_remote_request(p, host_id, available, remote, std::move(password));
      if (done) p->resume();
    });
    return false;
  }
  if (host == nullptr) {
    refuse_request(*peer, "target_offline", "");  // the client shows its own "offline" text for an empty error
    return true;
  }
  if (requests_.exists_between(viewer_id, host_id)) {
    refuse_request(*peer, "already_requested", text::kAlreadyRequested);
    return true;
  }
  if (!password->empty() && host->password_hash) {
    return verify_password(peer, Target{host_id, "", host->info}, *host->password_hash, std::move(*password));
  }
  ask_host(*peer, *host, host_id);
  return true;
}

bool SignalingHub::continue_remote_request(const std::shared_ptr<Peer>& peer, const std::string& host_id,
                                           bool available, const std::optional<RemoteDevice>& host,
                                           std::string password) {
  if (!available) {
    refuse_request(*peer, code::kClusterUnavailable, text::kClusterUnavailable);
    return true;
  }
  // A presence record naming this node is stale: the device is not here.
  if (!host || host->node == cluster_->node_id()) {
    refuse_request(*peer, "target_offline", "");
    return true;
  }
  if (requests_.exists_between(peer->device_id, host_id)) {
    refuse_request(*peer, "already_requested", text::kAlreadyRequested);
    return true;
  }
  if (!password.empty() && host->password_hash) {
    return verify_password(peer, Target{host_id, host->node, host->info}, *host->password_hash, std::move(password));
  }
  ask_remote_host(*peer, host_id, *host);
  return true;
}

// Lock-outs are kept per (source address, target) and per target. A success clears only the
// two keys of its own target, so a guesser cannot reset what it earned elsewhere by logging in
// to a device of its own.
SignalingHub::GuessKeys SignalingHub::guess_keys(const Peer& viewer, const std::string& host_id) {
  return {"target:" + host_id, "pair:" + viewer.ip() + ">" + host_id};
}

bool SignalingHub::verify_password(const std::shared_ptr<Peer>& peer, const Target& host, const std::string& hash,
                                   std::string password) {
  const auto now = Clock::now();
  const GuessKeys keys = guess_keys(*peer, host.id);
  if (password_throttle_.locked_for(keys.target, now) > Clock::duration::zero() ||
      password_throttle_.locked_for(keys.pair, now) > Clock::duration::zero()) {
    refuse_request(*peer, "password_throttled", text::kTooManyAttempts);
    return true;
  }
  // One guess per target at a time: parallel guesses would all pass the lock-out check above
  // before the first of them failed.
  if (!guesses_in_flight_.insert(host.id).second) {
    refuse_request(*peer, "password_in_flight", text::kTooManyAttempts);
    return true;
  }
  if (cluster_ && cluster_->available()) {
    // Lock-outs earned and guesses running on other nodes count here too.
    cluster_->begin_guess({keys.target, keys.pair}, host.id,
                          [this, weak = std::weak_ptr<Peer>(peer), viewer_id = peer->device_id, host, hash,
                           password = std::move(password)](GuessSlot slot) mutable {
                            auto p = weak.lock();
                            if (!p || p->device_id != viewer_id || slot != GuessSlot::kFree) {
                              end_guess(host.id, slot == GuessSlot::kFree);
                              if (p && p->device_id == viewer_id) {
                                refuse_request(*p, slot == GuessSlot::kLocked ? "password_throttled" : "password_in_flight",
                                               text::kTooManyAttempts);
                              }
                              if (p) p->resume();
                              return;
                            }
                            if (start_verify(p, host, hash, std::move(password))) p->resume();
                          });
    return false;
  }
  return start_verify(peer, host, hash, std::move(password));
}

void SignalingHub::end_guess(const std::string& host_id, bool shared) {
  guesses_in_flight_.erase(host_id);
  if (shared && cluster_) cluster_->end_guess(host_id);
}

bool SignalingHub::start_verify(const std::shared_ptr<Peer>& peer, const Target& host, const std::string& hash,
                                std::string password) {
  const GuessKeys keys = guess_keys(*peer, host.id);
  const bool shared = cluster_ != nullptr;
  const bool queued = hasher_.verify(peer->ip(), hash, std::move(password),
                                     [this, weak = std::weak_ptr<Peer>(peer), viewer_id = peer->device_id, host,
                                      hash, keys, shared](bool match) {
                                       // Ends even when the viewer has gone meanwhile.
                                       end_guess(host.id, shared);
                                       if (match) clear_guess(keys);
                                       auto p = weak.lock();
                                       if (!p) return;
                                       if (p->device_id == viewer_id) finish_password_check(*p, host, hash, match);
                                       p->resume();
                                     });
  if (!queued) {
    end_guess(host.id, shared);
    refuse_request(*peer, code::kBusy, text::kBusy);
    return true;
  }
  // Counted as a failure before it is checked; a match takes it back. A guess whose check never
  // finishes (the server stops) has still been counted.
  const auto now = Clock::now();
  for (const auto* key : {&keys.target, &keys.pair}) {
    password_throttle_.record_failure(*key, now);
    if (cluster_) cluster_->record_failure(*key, config_.throttle_base, config_.throttle_max);
  }
  return false;
}

void SignalingHub::clear_guess(const GuessKeys& keys) {
  for (const auto* key : {&keys.target, &keys.pair}) {
    password_throttle_.record_success(*key);
    if (cluster_) cluster_->record_success(*key);
  }
}

void SignalingHub::finish_password_check(Peer& viewer, const Target& target, const std::string& hash, bool match) {
  const std::string& host_id = target.id;
  if (target.node.empty()) {
    const Device* host = registry_.online(host_id);
    // The host may have left or changed its password while the check ran.
    if (host == nullptr || host->password_hash != hash) {
      refuse_request(viewer, "target_offline", "");
      return;
    }
  }
  if (!match) {
    metrics_.refuse("wrong_password");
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

void SignalingHub::ask_host(Peer& viewer, const Device& host, const std::string& host_id) {
  PendingRequest request{random_session_id(), viewer.device_id, host_id, "", "", {}};
  const Device* me = registry_.find(viewer.device_id);
  host.peer->send(incoming_connection(request.session_id, viewer.device_id, me->info, viewer.ip()));
  spdlog::info("connection request {} -> {}", viewer.device_id, host_id);
  requests_.add(std::move(request));
}

void SignalingHub::ask_remote_host(Peer& viewer, const std::string& host_id, const RemoteDevice& host) {
  PendingRequest request{random_session_id(), viewer.device_id, host_id, "", host.node, {}};
  const Device* me = registry_.find(viewer.device_id);
  const bool sent = send_to_node(host.node, {{"k", "request"},
                                             {"sid", request.session_id},
                                             {"from", viewer.device_id},
                                             {"to", host_id},
                                             {"info", info_json(me->info)},
                                             {"ip", viewer.ip()}});
  if (!sent) {
    refuse_request(viewer, code::kClusterUnavailable, text::kClusterUnavailable);
    return;
  }
  spdlog::info("connection request {} -> {} (node {})", viewer.device_id, host_id, host.node);
  requests_.add(std::move(request), config_.connect_timeout + kRemoteRequestGrace);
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
  if (!request.viewer_node.empty()) {
    if (accepted) {
      Session session{request.session_id, request.viewer, request.host, request.viewer_node, ""};
      establish_across(std::move(session), request.viewer_info, /*unattended=*/false, /*tell_remote=*/true);
    } else {
      spdlog::info("connection request {} -> {} refused by the host", request.viewer, request.host);
      end_request_remotely(request, connect_rejected());
    }
    return;
  }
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
  if (!request.host_node.empty()) {
    // The host's node decides and should have said so; answer the viewer all the same.
    spdlog::info("connection request {} -> {} got no word from node {}", request.viewer, request.host,
                 request.host_node);
    deliver(request.viewer, connect_timeout());
    send_to_node(request.host_node, {{"k", "request_end"}, {"sid", request.session_id}, {"t", ""}});
    return;
  }
  spdlog::info("connection request {} -> {} timed out", request.viewer, request.host);
  metrics_.refuse("request_timeout");
  if (!request.viewer_node.empty()) {
    end_request_remotely(request, connect_timeout());
    return;
  }
  deliver(request.viewer, connect_timeout());
}

void SignalingHub::establish(const std::string& session_id, const std::string& viewer_id, const std::string& host_id,
                             bool unattended) {
  const Device* viewer = registry_.online(viewer_id);
  const Device* host = registry_.online(host_id);
  sessions_.open(Session{session_id, viewer_id, host_id, "", ""});
  ++metrics_.sessions_total;
  spdlog::info("session {} -> {} started{}", viewer_id, host_id, unattended ? " (unattended)" : "");
  viewer->peer->send(connect_accepted(session_id, host_id, host->info, turn_token(viewer_id)));
  host->peer->send(connect_established(session_id, viewer_id, viewer->info, unattended, turn_token(host_id)));
}

void SignalingHub::establish_across(Session session, const DeviceInfo& remote_info, bool unattended,
                                    bool tell_remote) {
  const bool viewer_here = session.viewer_node.empty();
  const std::string& local_id = viewer_here ? session.viewer : session.host;
  const std::string& remote_node = viewer_here ? session.host_node : session.viewer_node;
  const Device* local = registry_.online(local_id);
  if (local == nullptr) {
    send_to_node(remote_node, {{"k", "end"}, {"sid", session.id}, {"to", session.other(local_id)}, {"by", local_id}});
    return;
  }
  if (tell_remote && !cluster_->available()) {
    // The other side would never hear of it: no half-open session.
    metrics_.refuse(code::kClusterUnavailable);
    local->peer->send(viewer_here ? connect_error(text::kClusterUnavailable)
                                  : error_message(code::kClusterUnavailable, text::kClusterUnavailable));
    return;
  }
  spdlog::info("session {} -> {} started{} (node {})", session.viewer, session.host, unattended ? " (unattended)" : "",
               remote_node);
  ++metrics_.sessions_total;
  if (viewer_here) {
    local->peer->send(connect_accepted(session.id, session.host, remote_info, turn_token(local_id)));
  } else {
    local->peer->send(connect_established(session.id, session.viewer, remote_info, unattended, turn_token(local_id)));
  }
  if (tell_remote) {
    send_to_node(remote_node, {{"k", "session"},
                               {"sid", session.id},
                               {"viewer", session.viewer},
                               {"host", session.host},
                               {"to", session.other(local_id)},
                               {"info", info_json(local->info)},
                               {"unattended", unattended}});
  }
  sessions_.open(std::move(session));
}

// --- relay and session end -----------------------------------------------------------------

void SignalingHub::handle_relay(Peer& peer, const Envelope& envelope, std::string_view text) {
  const std::string& target = envelope.target_id;
  const Session* session = sessions_.link(peer.device_id, target);
  if (session == nullptr) {
    spdlog::debug("relay {} -> {} refused: no session", peer.device_id, target);
    refuse(peer, code::kNotInSession, text::kNotInSession);
    return;
  }
  std::string out = with_sender(text, envelope.has_from_id, peer.device_id);
  const std::string& node = session->node_of(target);
  if (!node.empty()) {
    const std::size_t bytes = out.size();
    if (!send_to_node(node, {{"k", "relay"}, {"to", target}, {"from", peer.device_id}, {"t", std::move(out)}})) {
      refuse(peer, code::kClusterUnavailable, text::kClusterUnavailable);
      return;
    }
    ++metrics_.relayed_messages_total;
    metrics_.relayed_bytes_total += bytes;
    return;
  }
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
    for (const auto& r : requests_.take_between(me, which)) {
      if (!r.host_node.empty()) send_to_node(r.host_node, {{"k", "request_end"}, {"sid", r.session_id}, {"t", ""}});
    }
  }
  // Nothing to end is normal: both sides send "disconnect" when a session ends.
  notify_ended(ended, me);
}

void SignalingHub::on_close(const std::shared_ptr<Peer>& peer) {
  if (peer->device_id.empty()) return;
  if (registry_.detach(peer->device_id, *peer, Clock::now())) {
    spdlog::info("device {} went offline", peer->device_id);
    leave(peer->device_id);
    if (cluster_) cluster_->release(peer->device_id);
  }
  peer->device_id.clear();
}

void SignalingHub::leave(const std::string& device_id) {
  notify_ended(sessions_.end_all(device_id), device_id);
  for (const auto& r : requests_.take_involving(device_id)) {
    if (r.host == device_id) {
      if (r.viewer_node.empty()) {
        deliver(r.viewer, connect_error(""));
      } else {
        end_request_remotely(r, connect_error(""));
      }
    } else if (!r.host_node.empty()) {
      send_to_node(r.host_node, {{"k", "request_end"}, {"sid", r.session_id}, {"t", ""}});
    }
  }
}

void SignalingHub::notify_ended(const std::vector<Session>& ended, const std::string& ended_by) {
  for (const auto& s : ended) {
    spdlog::info("session {} -> {} ended by {}", s.viewer, s.host, ended_by);
    const std::string& other = s.other(ended_by);
    const std::string& node = s.node_of(other);
    if (node.empty()) {
      deliver(other, peer_disconnected(s.id, ended_by));
    } else {
      send_to_node(node, {{"k", "end"}, {"sid", s.id}, {"to", other}, {"by", ended_by}});
    }
  }
}

// Handed out again whenever a session starts: a device registered for days still gets
// credentials right before it builds a peer connection.
std::string SignalingHub::turn_token(const std::string& device_id) const {
  return tokens_.issue(device_id, std::chrono::system_clock::now());
}

void SignalingHub::deliver(const std::string& device_id, std::string text) {
  if (const Device* d = registry_.online(device_id)) d->peer->send(std::move(text));
}

void SignalingHub::refuse(Peer& peer, std::string_view reason, std::string_view message) {
  metrics_.refuse(reason);
  peer.send(error_message(reason, message));
}

void SignalingHub::refuse_request(Peer& viewer, std::string_view reason, std::string_view message) {
  metrics_.refuse(reason);
  viewer.send(connect_error(message));
}

// --- cluster -------------------------------------------------------------------------------

bool SignalingHub::send_to_node(const std::string& node, const Json& msg) {
  if (cluster_ && cluster_->send(node, msg)) return true;
  spdlog::debug("cluster message to node {} dropped: redis unavailable", node);
  return false;
}

void SignalingHub::end_request_remotely(const PendingRequest& r, std::string reply_to_viewer) {
  send_to_node(r.viewer_node, {{"k", "request_end"}, {"sid", r.session_id}, {"t", std::move(reply_to_viewer)}});
}

// Messages from other nodes. They come from nodes of the same deployment through Redis, but
// every one is still checked against this node's own tables before a device hears of it.
void SignalingHub::on_cluster_message(const Json& msg) {
  const std::string kind = string_member(msg, "k");
  if (kind == "relay") {
    const std::string to = string_member(msg, "to");
    const std::string from = string_member(msg, "from");
    const Session* session = sessions_.link(to, from);
    const Device* device = registry_.online(to);
    if (session == nullptr || device == nullptr || !session->node_of(to).empty()) {
      spdlog::debug("cluster relay {} -> {} dropped: no session here", from, to);
      return;
    }
    device->peer->send(string_member(msg, "t"));
  } else if (kind == "request") {
    on_remote_request(msg);
  } else if (kind == "request_end") {
    auto request = requests_.take(string_member(msg, "sid"));
    const std::string reply = string_member(msg, "t");
    if (request && !reply.empty() && request->viewer_node.empty()) deliver(request->viewer, reply);
  } else if (kind == "session") {
    on_remote_session(msg);
  } else if (kind == "end") {
    on_remote_end(msg);
  } else if (kind == "evict") {
    evict(string_member(msg, "id"), "registered on another node");
  } else {
    spdlog::warn("cluster: unknown message kind '{}'", kind);
  }
}

void SignalingHub::on_remote_request(const Json& msg) {
  PendingRequest request{string_member(msg, "sid"), string_member(msg, "from"), string_member(msg, "to"), "", "", {}};
  request.viewer_node = string_member(msg, "node");
  auto info = msg.find("info");
  if (info != msg.end() && info->is_object()) request.viewer_info = info_from(*info);
  if (request.session_id.empty() || request.viewer_node.empty() || !is_device_id(request.viewer)) return;
  const Device* host = registry_.online(request.host);
  if (host == nullptr) {
    end_request_remotely(request, connect_error(""));
    return;
  }
  if (!host_requests_.take(request.host, Clock::now())) {
    metrics_.refuse("request_rate");
    end_request_remotely(request, connect_error(text::kTooManyRequests));
    return;
  }
  host->peer->send(incoming_connection(request.session_id, request.viewer, request.viewer_info, string_member(msg, "ip")));
  spdlog::info("connection request {} -> {} (from node {})", request.viewer, request.host, request.viewer_node);
  requests_.add(std::move(request));
}

void SignalingHub::on_remote_session(const Json& msg) {
  const std::string sid = string_member(msg, "sid");
  const std::string viewer = string_member(msg, "viewer");
  const std::string host = string_member(msg, "host");
  const std::string to = string_member(msg, "to");
  const std::string node = string_member(msg, "node");
  const bool unattended = msg.value("unattended", false);
  if (sid.empty() || node.empty() || (to != viewer && to != host)) return;
  const bool viewer_here = to == viewer;
  if (viewer_here && !unattended && !requests_.take(sid)) {
    // The request ran out or was withdrawn here first: the host's side must end again.
    send_to_node(node, {{"k", "end"}, {"sid", sid}, {"to", host}, {"by", viewer}});
    return;
  }
  Session session{sid, viewer, host, viewer_here ? "" : node, viewer_here ? node : ""};
  const auto info = msg.find("info");
  establish_across(std::move(session), info != msg.end() && info->is_object() ? info_from(*info) : DeviceInfo{},
                   unattended, /*tell_remote=*/false);
}

void SignalingHub::on_remote_end(const Json& msg) {
  const std::string sid = string_member(msg, "sid");
  const std::string to = string_member(msg, "to");
  const std::string by = string_member(msg, "by");
  for (const auto& s : sessions_.end_session(to, sid)) {
    spdlog::info("session {} -> {} ended by {}", s.viewer, s.host, by);
    if (s.node_of(to).empty()) deliver(to, peer_disconnected(s.id, by));
  }
}

void SignalingHub::evict(const std::string& id, const char* why) {
  Device* device = registry_.online(id);
  if (device == nullptr) return;
  std::shared_ptr<Peer> peer = device->peer;
  spdlog::info("device {} {}; closing its connection here", id, why);
  registry_.detach(id, *peer, Clock::now());
  leave(id);
  peer->device_id.clear();
  peer->close(CloseKind::kReplaced);
}

void SignalingHub::republish(const std::string& id) {
  const Device* device = registry_.online(id);
  if (device == nullptr) return;
  cluster_->claim(HeldDevice{id, device->key, device->info, std::nullopt}, [this, id](ClusterClaim claim) {
    if (claim == ClusterClaim::kForeign) {
      evict(id, "is bound to another device key in the cluster");
      return;
    }
    const Device* d = registry_.online(id);
    if (claim == ClusterClaim::kOwner && d != nullptr && d->password_hash) cluster_->set_password(id, d->password_hash, {});
  });
}

void SignalingHub::remote_member_lost(const std::string& id, const std::string& node) {
  if (registry_.online(id) != nullptr) return;  // it registered here since; that already ended its old sessions
  auto ended = sessions_.end_held_by(id, node);
  auto requests = requests_.take_held_by(id, node);
  if (ended.empty() && requests.empty()) return;
  spdlog::info("device {} is no longer held by node {}", id, node);
  notify_ended(ended, id);
  for (const auto& r : requests) {
    if (r.host == id && r.viewer_node.empty()) deliver(r.viewer, connect_error(""));
  }
}

void SignalingHub::on_cluster_up() {
  const auto ids = registry_.online_ids();
  spdlog::info("cluster: redis available; publishing the {} device(s) held here", ids.size());
  for (const auto& id : ids) republish(id);
  cluster_->heartbeat(registry_.online_count());
  // Other nodes re-publish their devices too: wait a presence period before judging members gone.
  check_members_after_ = Clock::now() + config_.presence_ttl;
}

void SignalingHub::on_cluster_down() {
  // Logged by the client once per outage; local devices and sessions carry on.
}

void SignalingHub::schedule_cluster_tick() {
  // Three refreshes per presence period: one lost round never lets a live device expire.
  cluster_timer_.expires_after(config_.presence_ttl / 3);
  cluster_timer_.async_wait([this](boost::system::error_code ec) {
    if (ec) return;
    cluster_tick();
    schedule_cluster_tick();
  });
}

void SignalingHub::cluster_tick() {
  if (!cluster_->available()) return;
  cluster_->heartbeat(registry_.online_count());
  cluster_->refresh(registry_.online_ids(), [this](std::vector<std::string> missing, std::vector<std::string> moved) {
    for (const auto& id : moved) evict(id, "registered on another node");
    for (const auto& id : missing) republish(id);
  });
  if (Clock::now() < check_members_after_) return;
  std::vector<std::pair<std::string, std::string>> members;
  sessions_.remote_members(members);
  requests_.remote_members(members);
  std::sort(members.begin(), members.end());
  members.erase(std::unique(members.begin(), members.end()), members.end());
  cluster_->check_members(members, [this, members](std::vector<std::string> lost) {
    for (const auto& id : lost) {
      for (const auto& [member, node] : members)
        if (member == id) remote_member_lost(id, node);
    }
  });
}

}  // namespace veltrun::server
