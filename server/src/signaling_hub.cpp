#include "signaling_hub.hpp"

#include <boost/asio/co_spawn.hpp>

#include <spdlog/spdlog.h>

#include <exception>

#include "messages.hpp"

namespace veltrun::server {

namespace {

constexpr auto kPruneInterval = std::chrono::hours(1);

}  // namespace

SignalingHub::SignalingHub(const Config& config, const boost::asio::any_io_executor& loop, PasswordHasher& hasher,
                           Metrics& metrics, const TurnTokens& tokens, const SecretKey& cluster_key)
    : state_(config, loop, metrics, tokens, [this](const PendingRequest& r) { requests_.on_expired(r); }),
      gate_(state_, hasher),
      requests_(state_, gate_),
      relay_(state_, requests_),
      registration_(state_, hasher, relay_, requests_),
      prune_timer_(loop) {
  schedule_prune();
  if (!config.redis_host.empty()) {
    ClusterLink::Handler& handler = *this;
    link_ = std::make_unique<ClusterLink>(loop, state_, cluster_key, handler);
    state_.cluster = &link_->cluster();
    link_->start();
  }
}

SignalingHub::~SignalingHub() {
  link_.reset();  // before the modules it calls
  state_.cluster = nullptr;
}

void SignalingHub::schedule_prune() {
  prune_timer_.expires_after(kPruneInterval);
  prune_timer_.async_wait([this](boost::system::error_code ec) {
    if (ec) return;  // cancelled: the hub is going away
    const auto now = Clock::now();
    registration_.prune(now);
    gate_.prune(now);
    requests_.prune(now);
    schedule_prune();
  });
}

HubGauges SignalingHub::gauges() const {
  return {state_.registry.online_count(), state_.registry.bound_count(), state_.sessions.size(),
          state_.requests.size()};
}

ClusterGauges SignalingHub::cluster_gauges() const { return link_ ? link_->gauges() : ClusterGauges{}; }

bool SignalingHub::within_limits(Peer& peer, std::string_view text) {
  const Config& config = state_.config;
  const auto now = Clock::now();
  const bool counted = peer.bucket.take(config.message_limit(), now);
  if (counted && peer.bytes.take(config.byte_limit(), now, static_cast<double>(text.size()))) return true;
  // A message refused for its bytes does not also use up one of the sender's messages.
  if (counted) peer.bucket.give_back(config.message_limit());
  state_.metrics.refuse(code::kRateLimited);
  spdlog::debug("message from {} ({}) refused: {}", peer.device_id.empty() ? "a client" : peer.device_id, peer.ip(),
                code::kRateLimited);
  if (now - peer.last_rate_notice >= kNoticeInterval) {
    peer.last_rate_notice = now;
    peer.send(error_message(code::kRateLimited, text::kRateLimited));
  }
  return false;
}

std::optional<boost::asio::awaitable<void>> SignalingHub::on_message(const std::shared_ptr<Peer>& peer,
                                                                     std::string_view text) {
  if (!within_limits(*peer, text)) return std::nullopt;
  ScanError error = ScanError::kNone;
  auto envelope = scan_envelope(text, &error);
  if (error == ScanError::kTooDeep) {
    state_.refuse(*peer, "message", code::kTooDeep, text::kTooDeep);
    return std::nullopt;
  }
  if (!envelope || envelope->type.empty()) {
    state_.refuse(*peer, "message", code::kMalformed, text::kMalformed);
    return std::nullopt;
  }
  const std::string& type = envelope->type;
  if (type != "register" && peer->device_id.empty()) {
    state_.refuse(*peer, type, code::kNotRegistered, text::kNotRegistered);
    return std::nullopt;
  }
  if (SessionRelay::relays(type)) {
    relay_.on_relay(*peer, *envelope, text);
    return std::nullopt;
  }
  // Control messages are rare: read them whole (the text is known to be a valid object, nested
  // no deeper than the limit).
  nlohmann::json msg = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (type == "register") return registration_.on_register(peer, std::move(msg));
  if (type == "connect_request") return requests_.on_connect_request(peer, std::move(msg));
  if (type == "connect_response") {
    requests_.on_connect_response(*peer, msg);
  } else if (type == "disconnect") {
    relay_.on_disconnect(*peer, msg);
  } else {
    state_.refuse(*peer, type, code::kUnknownType, text::kUnknownType);
  }
  return std::nullopt;
}

// --- cluster -------------------------------------------------------------------------------

void SignalingHub::on_node_message(const std::string& node, const ClusterMessage& msg) {
  if (const auto* relay = std::get_if<RelayMessage>(&msg)) {
    relay_.on_remote_relay(*relay);
  } else if (const auto* request = std::get_if<RequestMessage>(&msg)) {
    requests_.on_remote_request(node, *request);
  } else if (const auto* request_end = std::get_if<RequestEndMessage>(&msg)) {
    requests_.on_remote_request_end(*request_end);
  } else if (const auto* session = std::get_if<SessionMessage>(&msg)) {
    requests_.on_remote_session(node, *session);
  } else if (const auto* end = std::get_if<EndMessage>(&msg)) {
    relay_.on_remote_end(*end);
  } else if (const auto* evict = std::get_if<EvictMessage>(&msg)) {
    registration_.evict(evict->id, "registered on another node");
  }
}

void SignalingHub::on_device_unpublished(const std::string& id) { spawn(registration_.republish(id), "republish"); }

void SignalingHub::on_device_moved(const std::string& id) { registration_.evict(id, "registered on another node"); }

void SignalingHub::on_member_lost(const std::string& id, const std::string& node) {
  if (state_.registry.online(id) != nullptr) return;  // it registered here since; that already ended its old sessions
  relay_.end_held_by(id, node);
  requests_.drop_held_by(id, node);
}

void SignalingHub::spawn(boost::asio::awaitable<void> work, const char* what) {
  boost::asio::co_spawn(state_.loop, std::move(work), [what](const std::exception_ptr& error) {
    if (!error) return;
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& e) { spdlog::error("cluster: {} failed: {}", what, e.what()); } catch (...) {
      spdlog::error("cluster: {} failed", what);
    }
  });
}

}  // namespace veltrun::server
