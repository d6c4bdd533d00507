#include "registration.hpp"

#include <spdlog/spdlog.h>

#include <cstring>

#include "cluster_state.hpp"
#include "device_identity.hpp"
#include "messages.hpp"
#include "secrets.hpp"

namespace veltrun::server {

namespace {

constexpr int kBusyRetryMs = 2000;

std::uint64_t key_tag(const KeyDigest& key) {
  std::uint64_t tag = 0;
  std::memcpy(&tag, key.data(), sizeof tag);
  return tag;
}

}  // namespace

Registration::Registration(SignalingState& state, PasswordHasher& hasher, SessionRelay& relay,
                           ConnectionRequests& requests)
    : state_(state),
      hasher_(hasher),
      relay_(relay),
      requests_(requests),
      new_ids_by_key_(state.config.new_ids_per_key, state.config.id_binding_period),
      new_ids_by_address_(state.config.new_ids_per_address, state.config.id_binding_period),
      taken_ids_by_address_(state.config.taken_ids_per_address, state.config.id_binding_period),
      hashes_by_device_(state.config.device_hash_rate / 60.0, state.config.device_hash_burst) {}

Registration::~Registration() = default;

Result<void> Registration::open_state() {
  if (state_.cluster != nullptr) return {};  // the cluster keeps its bindings in Redis
  if (state_.config.state_dir.empty()) {
    spdlog::warn("no state directory (--state-dir): id bindings are forgotten when the server stops");
    return {};
  }
  auto store = BindingStore::open(state_.loop, state_.config.state_dir, state_.registry);
  if (!store) return fail(store.error());
  bindings_ = std::move(*store);
  return {};
}

void Registration::prune(Clock::time_point now) {
  state_.registry.prune(now, state_.config.id_reservation);
  new_ids_by_key_.prune(now);
  new_ids_by_address_.prune(now);
  taken_ids_by_address_.prune(now);
  hashes_by_device_.prune(now);
}

boost::asio::awaitable<void> Registration::on_register(std::shared_ptr<Peer> peer, nlohmann::json msg) {
  const std::string id = string_member(msg, "id");
  if (!is_device_id(id)) {
    state_.refuse(*peer, "register", code::kBadDeviceId, text::kBadDeviceId);
    co_return;
  }
  auto credential = prove_device_key(*peer, msg, id);
  if (!credential) co_return;
  auto password = bounded_string_member(msg, "password", kMaxPasswordBytes);
  auto hostname = bounded_string_member(msg, "hostname", kMaxInfoBytes);
  auto platform = bounded_string_member(msg, "platform", kMaxInfoBytes);
  if (!password || !hostname || !platform) {
    state_.refuse(*peer, "register", code::kBadField, text::kBadField);
    co_return;
  }

  DeviceInfo info{std::move(*hostname), std::move(*platform), std::move(credential->public_key)};
  const KeyDigest digest = credential->key;
  ClusterState* cluster = state_.cluster;
  if (!may_try_id(*peer, id, digest)) co_return;
  if (cluster == nullptr) {
    const auto now = Clock::now();
    if (credential->moves_from) move_binding(id, *credential->moves_from, digest, now);
    const bool is_new = state_.registry.check(id, digest) == DeviceRegistry::Claim::kNew;
    if (is_new && !may_bind_new_id(*peer, digest, now)) {
      spdlog::warn("register refused: too many new ids from {}", peer->ip());
      state_.refuse(*peer, "register", code::kIdLimit, text::kIdLimit);
      co_return;
    }
    if (is_new) record_new_id(*peer, digest, now);
    if (state_.registry.claim(id, digest, now) == DeviceRegistry::Claim::kForeign) {
      refuse_taken(*peer, id);
      co_return;
    }
    co_await complete(std::move(peer), id, std::move(info), std::move(*password));
    co_return;
  }
  if (!cluster->available()) {
    // Without Redis only a device this node already knows by its key may register; Redis hears
    // of it when it returns. A move to a key pair waits for Redis, which holds the binding.
    if (credential->moves_from && state_.registry.check(id, digest) != DeviceRegistry::Claim::kOwner) {
      state_.refuse(*peer, "register", code::kClusterUnavailable, text::kClusterUnavailable);
      peer->close(CloseKind::kTryAgain);
      co_return;
    }
    switch (state_.registry.check(id, digest)) {
      case DeviceRegistry::Claim::kForeign: refuse_taken(*peer, id); co_return;
      case DeviceRegistry::Claim::kNew:
        // An unregistered socket is of no use to the client: let it reconnect, maybe elsewhere.
        state_.refuse(*peer, "register", code::kClusterUnavailable, text::kClusterUnavailable);
        peer->close(CloseKind::kTryAgain);
        co_return;
      case DeviceRegistry::Claim::kOwner:
        co_await complete(std::move(peer), id, std::move(info), std::move(*password));
        co_return;
    }
  }
  // Nothing else holds an unregistered connection while it waits: this coroutine keeps it.
  // A named object, not a temporary: GCC 12 destroys a braced temporary (or a capturing lambda)
  // in a co_await expression twice.
  const HeldDevice held{id, digest, info, std::nullopt, credential->moves_from};
  const ClusterClaim claim = co_await cluster->claim(held);
  if (peer->closed()) {
    // Gone while Redis answered: do not leave it looking present here (nor bound, if it was new).
    if (state_.registry.online(id) == nullptr) cluster->release(id, claim == ClusterClaim::kNewOwner);
    co_return;
  }
  switch (claim) {
    case ClusterClaim::kForeign: refuse_taken(*peer, id); break;
    case ClusterClaim::kUnavailable:
      state_.refuse(*peer, "register", code::kClusterUnavailable, text::kClusterUnavailable);
      peer->close(CloseKind::kTryAgain);
      break;
    case ClusterClaim::kOwner:
    case ClusterClaim::kNewOwner:
      // A new binding is provisional in Redis too: released unconfirmed, it is soon forgotten.
      state_.registry.bind(id, digest, Clock::now(), claim == ClusterClaim::kNewOwner);
      co_await complete(std::move(peer), id, std::move(info), std::move(*password));
      break;
  }
}

boost::asio::awaitable<void> Registration::complete(std::shared_ptr<Peer> peer, std::string id, DeviceInfo info,
                                                    std::string password) {
  const auto now = Clock::now();
  ClusterState* cluster = state_.cluster;
  if (!peer->device_id.empty() && peer->device_id != id) {
    if (state_.registry.detach(peer->device_id, *peer, now)) {
      leave(peer->device_id);
      if (cluster != nullptr) cluster->release(peer->device_id, state_.registry.provisional(peer->device_id));
    }
  }
  if (auto previous = state_.registry.attach(id, peer, now); previous && previous != peer) {
    spdlog::info("device {} registered again from {}; closing its older connection", id, peer->ip());
    leave(id);
    previous->device_id.clear();
    previous->close(CloseKind::kReplaced);
  } else if (cluster != nullptr && !previous) {
    // Moved here from another node: what this node held with it there is over.
    leave(id);
  }
  peer->device_id = id;
  const std::uint64_t generation = ++peer->registration;
  Device& device = *state_.registry.find(id);
  device.info = std::move(info);
  // The old password stops working at once; a new one works from "register_ok" on.
  device.password_hash.reset();
  ++state_.metrics.registrations_total;

  if (password.empty()) {
    spdlog::info("device {} registered from {}", id, peer->ip());
    peer->send(register_ok(id));
    co_return;
  }
  auto hashing = hash_password(*peer, id, std::move(password));
  if (!hashing) {
    // The device is registered, without its password: the client registers again shortly.
    spdlog::debug("register from {} ({}): password not taken: busy", id, peer->ip());
    state_.metrics.refuse(code::kBusy);
    peer->send(busy_message(kBusyRetryMs));
    co_return;
  }
  const std::optional<std::string> hash = co_await std::move(*hashing);
  Device* d = state_.registry.online(id);
  // A newer registration, or the connection's end, overtook this one.
  if (peer->registration != generation || d == nullptr || d->peer != peer) co_return;
  if (!hash) {
    state_.refuse(*peer, "register", code::kBusy, text::kBusy);
    co_return;
  }
  d->password_hash = hash;
  spdlog::info("device {} registered from {} with an unattended password", id, peer->ip());
  if (cluster != nullptr && cluster->available()) {
    // Viewers on other nodes check the password against Redis' copy: answer once it is there.
    co_await cluster->set_password(id, hash);
    if (peer->registration != generation || peer->device_id != id) co_return;
  }
  peer->send(register_ok(id));
}

std::optional<Registration::DeviceCredential> Registration::prove_device_key(Peer& peer, const nlohmann::json& msg,
                                                                             const std::string& id) {
  DeviceCredential out;
  const std::string secret = string_member(msg, "deviceKey");
  if (!msg.contains("publicKey")) {
    // An older device: its id is bound to the digest of its secret.
    if (!is_acceptable_device_key(secret)) {
      state_.refuse(peer, "register", code::kBadDeviceKey, text::kBadDeviceKey);
      return std::nullopt;
    }
    out.key = digest_device_key(secret);
    return out;
  }
  const std::string public_key = string_member(msg, "publicKey");
  const auto key = decode_public_key(public_key);
  // The older secret, when sent, is proved once so that its id moves to the key pair.
  if (!key || (!secret.empty() && !is_acceptable_device_key(secret))) {
    state_.refuse(peer, "register", code::kBadDeviceKey, text::kBadDeviceKey);
    return std::nullopt;
  }
  const std::string signature = string_member(msg, "signature");
  if (peer.register_challenge.empty() || signature.empty()) {
    // Nothing to check yet: the device signs this connection's challenge and registers again.
    if (peer.register_challenge.empty()) peer.register_challenge = new_register_challenge();
    peer.send(register_challenge(peer.register_challenge));
    return std::nullopt;
  }
  if (!verify_register_proof(*key, peer.register_challenge, id, signature)) {
    spdlog::warn("register refused: id {}: the signature does not match its public key (from {})", id, peer.ip());
    state_.refuse(peer, "register", code::kBadSignature, text::kBadSignature);
    return std::nullopt;
  }
  out.key = *key;
  out.public_key = public_key;
  if (!secret.empty()) out.moves_from = digest_device_key(secret);
  return out;
}

void Registration::move_binding(const std::string& id, const KeyDigest& from, const KeyDigest& to,
                                Clock::time_point now) {
  if (state_.registry.check(id, from) != DeviceRegistry::Claim::kOwner) return;
  state_.registry.bind(id, to, now);
  spdlog::info("device {} moved from its secret key to a signing key", id);
}

// "register" of an id this key does not own is no fast test of which ids exist: each address and
// connection gets only a few "id_taken" answers; after that every such register gets "id_limit",
// whether the id is bound or not. A provisional binding its device has left is forgotten first.
bool Registration::may_try_id(Peer& peer, const std::string& id, const KeyDigest& key) {
  const auto now = Clock::now();
  if (state_.cluster == nullptr) state_.registry.expire(id, now);
  if (state_.registry.check(id, key) == DeviceRegistry::Claim::kOwner) return true;
  if (peer.taken_ids < state_.config.taken_ids_per_connection && taken_ids_by_address_.allows(peer.address_key(), now))
    return true;
  spdlog::debug("register refused: too many ids of other devices tried from {}", peer.ip());
  state_.refuse(peer, "register", code::kIdLimit, text::kIdLimit);
  return false;
}

void Registration::refuse_taken(Peer& peer, const std::string& id) {
  ++peer.taken_ids;
  taken_ids_by_address_.record(peer.address_key(), Clock::now());
  spdlog::warn("register refused: id {} belongs to another device key (from {})", id, peer.ip());
  state_.refuse(peer, "register", code::kIdTaken, text::kIdTaken);
}

// A device that registers its password again and again gets only its share of the hashers.
std::optional<boost::asio::awaitable<std::optional<std::string>>> Registration::hash_password(const Peer& peer,
                                                                                              const std::string& id,
                                                                                              std::string password) {
  if (!hashes_by_device_.take(id, Clock::now())) return std::nullopt;
  return hasher_.hash(peer.address_key(), std::move(password));
}

bool Registration::may_bind_new_id(const Peer& peer, const KeyDigest& key, Clock::time_point now) const {
  return new_ids_by_key_.allows(key_tag(key), now) && new_ids_by_address_.allows(peer.address_key(), now);
}

void Registration::record_new_id(const Peer& peer, const KeyDigest& key, Clock::time_point now) {
  new_ids_by_key_.record(key_tag(key), now);
  new_ids_by_address_.record(peer.address_key(), now);
}

void Registration::on_close(const std::shared_ptr<Peer>& peer) {
  if (peer->device_id.empty()) return;
  if (state_.registry.detach(peer->device_id, *peer, Clock::now())) {
    spdlog::info("device {} went offline", peer->device_id);
    leave(peer->device_id);
    if (state_.cluster != nullptr)
      state_.cluster->release(peer->device_id, state_.registry.provisional(peer->device_id));
  }
  peer->device_id.clear();
}

void Registration::leave(const std::string& device_id) {
  relay_.end_all(device_id);
  requests_.withdraw_all(device_id);
}

void Registration::evict(const std::string& id, const char* why) {
  Device* device = state_.registry.online(id);
  if (device == nullptr) return;
  std::shared_ptr<Peer> peer = device->peer;
  spdlog::info("device {} {}; closing its connection here", id, why);
  state_.registry.detach(id, *peer, Clock::now());
  leave(id);
  peer->device_id.clear();
  peer->close(CloseKind::kReplaced);
}

boost::asio::awaitable<void> Registration::republish(std::string id) {
  const Device* device = state_.registry.online(id);
  if (device == nullptr || state_.cluster == nullptr) co_return;
  const HeldDevice held{id, device->key, device->info, std::nullopt, std::nullopt};  // named: see on_register
  const ClusterClaim claim = co_await state_.cluster->claim(held);
  if (claim == ClusterClaim::kForeign) {
    evict(id, "is bound to another device key in the cluster");
    co_return;
  }
  const Device* d = state_.registry.online(id);
  if ((claim == ClusterClaim::kOwner || claim == ClusterClaim::kNewOwner) && d != nullptr && d->password_hash) {
    co_await state_.cluster->set_password(id, d->password_hash);
  }
}

}  // namespace veltrun::server
