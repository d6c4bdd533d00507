#include "cluster_state.hpp"

#include <boost/asio/async_result.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <spdlog/spdlog.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <exception>
#include <initializer_list>
#include <string_view>

#include <sodium.h>

namespace veltrun::server {

namespace {

// Every change that reads before it writes runs as one script, so two nodes never interleave.

// Records carry a MAC under a key from the cluster secret (computed here: Redis never sees the
// key). A binding is "<digest hex>.<MAC>", so it compares equal for its own key; the presence hash
// has "mac" over node, hostname, platform and public key, and "pwmac" over the password hash.

// KEYS: key binding, presence. ARGV: binding, reservation ms, node, presence ms, hostname,
// platform, presence MAC, public key ("" for none), the binding the id may move from ("" for
// none), and optionally a binding that failed its MAC, to be replaced.
// Returns {0 owner, previous holder or "", 1 when the id was bound to nobody} or {2 foreign, the
// binding found}.
constexpr const char* kClaim = R"(
local bound = redis.call('GET', KEYS[1])
if bound and bound ~= ARGV[1] and bound ~= ARGV[9] and bound ~= ARGV[10] then return {2, bound} end
local fresh = 0
if not bound or bound == ARGV[10] then fresh = 1 end
redis.call('SET', KEYS[1], ARGV[1], 'PX', ARGV[2])
local previous = redis.call('HGET', KEYS[2], 'node') or ''
redis.call('DEL', KEYS[2])
redis.call('HSET', KEYS[2], 'node', ARGV[3], 'hostname', ARGV[5], 'platform', ARGV[6], 'mac', ARGV[7])
if ARGV[8] ~= '' then redis.call('HSET', KEYS[2], 'pk', ARGV[8]) end
redis.call('PEXPIRE', KEYS[2], ARGV[4])
return {0, previous, fresh})";

// KEYS: presence. ARGV: node, hash ("" clears it), its MAC.
constexpr const char* kSetPassword = R"(
if redis.call('HGET', KEYS[1], 'node') ~= ARGV[1] then return 0 end
if ARGV[2] == '' then
  redis.call('HDEL', KEYS[1], 'pw', 'pwmac')
else
  redis.call('HSET', KEYS[1], 'pw', ARGV[2], 'pwmac', ARGV[3])
end
return 1)";

// KEYS: presence, key binding. ARGV: node, reservation ms. The reservation counts from the
// moment the device leaves.
constexpr const char* kRelease = R"(
if redis.call('HGET', KEYS[1], 'node') == ARGV[1] then
  redis.call('DEL', KEYS[1])
  redis.call('PEXPIRE', KEYS[2], ARGV[2])
end
return 0)";

// KEYS: n presence keys, then the n key bindings of the same ids. ARGV: node, presence ms,
// reservation ms. Returns {index, holder or "", hostname, platform, MAC, public key} for each device this
// node does not hold any more; renews the presence and the binding of the others, so an id never
// expires while its device is online.
constexpr const char* kRefresh = R"(
local out = {}
local n = #KEYS / 2
for i = 1, n do
  local holder = redis.call('HGET', KEYS[i], 'node')
  if holder == ARGV[1] then
    redis.call('PEXPIRE', KEYS[i], ARGV[2])
    redis.call('PEXPIRE', KEYS[n + i], ARGV[3])
  else
    local f = redis.call('HMGET', KEYS[i], 'hostname', 'platform', 'mac', 'pk')
    out[#out + 1] = {i, holder or '', f[1] or '', f[2] or '', f[3] or '', f[4] or ''}
  end
end
return out)";

// KEYS: presence keys. ARGV: the node expected for each. Returns the indexes that differ.
constexpr const char* kCheck = R"(
local out = {}
for i, k in ipairs(KEYS) do
  if redis.call('HGET', k, 'node') ~= ARGV[i] then out[#out + 1] = i end
end
return out)";

// KEYS: nodes, node-devices. ARGV: node, presence ms, devices held. Returns {nodes, devices}.
constexpr const char* kHeartbeat = R"(
local t = redis.call('TIME')
local now = tonumber(t[1]) * 1000 + math.floor(tonumber(t[2]) / 1000)
redis.call('ZADD', KEYS[1], now + tonumber(ARGV[2]), ARGV[1])
redis.call('HSET', KEYS[2], ARGV[1], ARGV[3])
for _, n in ipairs(redis.call('ZRANGEBYSCORE', KEYS[1], '-inf', now)) do redis.call('HDEL', KEYS[2], n) end
redis.call('ZREMRANGEBYSCORE', KEYS[1], '-inf', now)
local total = 0
for _, v in ipairs(redis.call('HVALS', KEYS[2])) do total = total + tonumber(v) end
return {redis.call('ZCARD', KEYS[1]), total})";

// KEYS: failures, lock. ARGV: base ms, max ms, quiet ms. Lock for base * 2^(n-1), capped.
constexpr const char* kFailure = R"(
local n = redis.call('INCR', KEYS[1])
redis.call('PEXPIRE', KEYS[1], ARGV[3])
local delay = tonumber(ARGV[1]) * 2 ^ (math.min(n, 62) - 1)
delay = math.min(delay, tonumber(ARGV[2]))
redis.call('SET', KEYS[2], '1', 'PX', math.floor(delay))
return n)";

// KEYS: lock keys..., the target's guess marker. ARGV: node, marker lifetime ms.
// Returns 1 when locked, 2 when a guess at the target runs elsewhere, 0 after marking it.
constexpr const char* kBeginGuess = R"(
for i = 1, #KEYS - 1 do
  if redis.call('EXISTS', KEYS[i]) == 1 then return 1 end
end
if not redis.call('SET', KEYS[#KEYS], ARGV[1], 'NX', 'PX', ARGV[2]) then return 2 end
return 0)";

// KEYS: guess marker. ARGV: node. Only the node that set it removes it.
constexpr const char* kEndGuess = R"(
if redis.call('GET', KEYS[1]) == ARGV[1] then redis.call('DEL', KEYS[1]) end
return 0)";

// A node that dies during a check leaves its marker: it lapses after this long.
constexpr Millis kGuessLimit{30000};

// A message from another node older (or newer) than this is not believed.
constexpr std::chrono::milliseconds kMaxMessageAge{300000};

long long unix_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string hex(const KeyDigest& digest) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(digest.size() * 2);
  for (auto b : digest) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

// Keys per script call: keeps each one short so Redis stays responsive to the other nodes.
constexpr std::size_t kScriptBatch = 500;

std::string record_mac(const SecretKey& key, std::initializer_list<std::string_view> fields) {
  // Each field with its length first: no two field lists give the same text.
  std::string text;
  for (auto f : fields) text.append(std::to_string(f.size())).append(":").append(f);
  std::array<unsigned char, crypto_auth_BYTES> mac{};
  crypto_auth(mac.data(), reinterpret_cast<const unsigned char*>(text.data()), text.size(), key.data());
  std::array<char, crypto_auth_BYTES * 2 + 1> out{};
  sodium_bin2hex(out.data(), out.size(), mac.data(), mac.size());
  return std::string(out.data(), crypto_auth_BYTES * 2);
}

bool same_mac(const std::string& stored, const std::string& expected) {
  return stored.size() == expected.size() && sodium_memcmp(stored.data(), expected.data(), expected.size()) == 0;
}

std::string presence_key(const std::string& id) { return "veltrun:dev:" + id; }
std::string binding_key(const std::string& id) { return "veltrun:key:" + id; }
std::string channel_of(const std::string& node) { return "veltrun:node:" + node; }
std::string ms(Millis d) { return std::to_string(d.count()); }

// Turns `start(done)`, which calls `done(value)` once later on the loop, into an awaitable that
// starts it when awaited. The Redis callbacks must be copyable; the coroutine's handler is not.
// Callers return its awaitable rather than co_await it with the lambda in the same expression:
// GCC 12 destroys a capturing lambda (or any braced temporary) in a co_await expression twice.
template <class T, class Start>
boost::asio::awaitable<T> await_callback(Start start) {
  return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>, void(T)>(
      [](auto handler, Start begin) {
        auto shared = std::make_shared<decltype(handler)>(std::move(handler));
        begin([shared](T value) { std::move (*shared)(std::move(value)); });
      },
      boost::asio::use_awaitable, std::move(start));
}

}  // namespace

ClusterState::ClusterState(boost::asio::any_io_executor loop, const Config& config, std::string node_id,
                           const SecretKey& key, Listener& listener)
    : node_id_(std::move(node_id)),
      key_(key),
      records_key_(derive_key(config.cluster_secret, "veltrun cluster records")),
      presence_ttl_(config.presence_ttl),
      id_reservation_(std::chrono::duration_cast<Millis>(config.id_reservation)),
      provisional_hold_(std::chrono::duration_cast<Millis>(config.provisional_id_hold)),
      listener_(listener),
      redis_(std::move(loop), config.redis_host, config.redis_port, config.redis_password, channel_of(node_id_),
             RedisClient::Handlers{[this] { listener_.on_cluster_up(); },
                                   [this](const std::string&) { listener_.on_cluster_down(); },
                                   [this](const std::string& payload) { on_message(payload); }}) {}

void ClusterState::start() {
  spdlog::info("cluster node {}: presence expires after {} ms without refresh", node_id_, presence_ttl_.count());
  redis_.start();
}

void ClusterState::eval(const char* script, std::vector<std::string> keys, std::vector<std::string> args,
                        RedisClient::ReplyFn done) {
  std::vector<std::string> cmd;
  cmd.reserve(3 + keys.size() + args.size());
  cmd.emplace_back("EVAL");
  cmd.emplace_back(script);
  cmd.push_back(std::to_string(keys.size()));
  for (auto& k : keys) cmd.push_back(std::move(k));
  for (auto& a : args) cmd.push_back(std::move(a));
  redis_.command(cmd, [done = std::move(done)](const RedisReply& r) {
    if (r.kind == RedisReply::Kind::kError) spdlog::warn("redis script failed: {}", r.text);
    if (done) done(r);
  });
}

std::string ClusterState::binding_value(const std::string& id, const KeyDigest& key) const {
  const std::string digest = hex(key);
  return digest + "." + record_mac(records_key_, {"key", id, digest});
}

bool ClusterState::binding_authentic(const std::string& id, const std::string& value) const {
  const auto dot = value.find('.');
  if (dot == std::string::npos) return false;
  return same_mac(value.substr(dot + 1), record_mac(records_key_, {"key", id, std::string_view(value).substr(0, dot)}));
}

std::string ClusterState::presence_mac(const std::string& id, const std::string& node, const DeviceInfo& info) const {
  return record_mac(records_key_, {"dev", id, node, info.hostname, info.platform, info.public_key});
}

std::string ClusterState::password_mac(const std::string& id, const std::string& node, const std::string& hash) const {
  return record_mac(records_key_, {"pw", id, node, hash});
}

void ClusterState::reject_record(const char* what, const std::string& id) {
  ++records_rejected_;
  const auto now = std::chrono::steady_clock::now();
  if (now - last_record_log_ < std::chrono::seconds(10)) return;
  last_record_log_ = now;
  spdlog::warn("cluster: ignored {} for id {} ({} so far)", what, id, records_rejected_);
}

// `replace`: a binding found without a valid MAC, which this claim may overwrite: whoever can
// write Redis can delete a binding anyway, so one it wrote counts as none.
void ClusterState::claim_step(const HeldDevice& device, std::optional<std::string> replace,
                              const std::function<void(ClusterClaim)>& done) {
  std::vector<std::string> args{binding_value(device.id, device.key),
                                ms(id_reservation_),
                                node_id_,
                                ms(presence_ttl_),
                                device.info.hostname,
                                device.info.platform,
                                presence_mac(device.id, node_id_, device.info),
                                device.info.public_key,
                                device.moves_from ? binding_value(device.id, *device.moves_from) : std::string()};
  const bool retry = replace.has_value();
  if (replace) args.push_back(std::move(*replace));
  eval(kClaim, {binding_key(device.id), presence_key(device.id)}, std::move(args),
       [this, device, retry, done](const RedisReply& r) {
         const std::string& id = device.id;
         if (!r.ok() || r.kind != RedisReply::Kind::kArray || r.elements.size() < 2) {
           spdlog::warn("cluster: claim of {} unanswered (reply kind {}, {} element(s))", id, static_cast<int>(r.kind),
                        r.elements.size());
           done(ClusterClaim::kUnavailable);
           return;
         }
         if (r.elements[0].integer == 2) {
           const std::string& bound = r.elements[1].text;
           if (binding_authentic(id, bound)) {
             done(ClusterClaim::kForeign);
             return;
           }
           reject_record("an id binding without a valid MAC (not written by a node with the cluster secret)", id);
           if (retry) {
             done(ClusterClaim::kUnavailable);  // changed again meanwhile: the client tries later
           } else {
             claim_step(device, bound, done);
           }
           return;
         }
         const std::string& previous = r.elements[1].text;
         if (!previous.empty() && previous != node_id_) send(previous, EvictMessage{id});
         const bool fresh = r.elements.size() > 2 && r.elements[2].integer == 1;
         done(fresh ? ClusterClaim::kNewOwner : ClusterClaim::kOwner);
       });
}

boost::asio::awaitable<ClusterClaim> ClusterState::claim(const HeldDevice& device) {
  return await_callback<ClusterClaim>([this, device](const auto& done) { claim_step(device, std::nullopt, done); });
}

boost::asio::awaitable<bool> ClusterState::set_password(const std::string& id, const std::optional<std::string>& hash) {
  return await_callback<bool>([this, id, pw = hash.value_or("")](const auto& done) {
    eval(kSetPassword, {presence_key(id)}, {node_id_, pw, pw.empty() ? "" : password_mac(id, node_id_, pw)},
         [done](const RedisReply& r) { done(r.ok()); });
  });
}

void ClusterState::release(const std::string& id, bool provisional) {
  eval(kRelease, {presence_key(id), binding_key(id)},
       {node_id_, ms(provisional ? provisional_hold_ : id_reservation_)});
}

boost::asio::awaitable<DeviceLookup> ClusterState::lookup(const std::string& id) {
  return await_callback<DeviceLookup>([this, id](const auto& done) {
    redis_.command({"HGETALL", presence_key(id)}, [this, id, done](const RedisReply& r) {
      if (!r.ok() || r.kind != RedisReply::Kind::kArray) {
        done(DeviceLookup{});
        return;
      }
      RemoteDevice d;
      std::string mac;
      std::string password_mac_found;
      for (std::size_t i = 0; i + 1 < r.elements.size(); i += 2) {
        const std::string& field = r.elements[i].text;
        const std::string& value = r.elements[i + 1].text;
        if (field == "node") d.node = value;
        if (field == "hostname") d.info.hostname = value;
        if (field == "platform") d.info.platform = value;
        if (field == "pk") d.info.public_key = value;
        if (field == "pw") d.password_hash = value;
        if (field == "mac") mac = value;
        if (field == "pwmac") password_mac_found = value;
      }
      if (d.node.empty()) {
        done(DeviceLookup{true, std::nullopt});
        return;
      }
      // Not written by a node: the device counts as offline until its node publishes it again.
      if (!same_mac(mac, presence_mac(id, d.node, d.info))) {
        reject_record("a presence record without a valid MAC", id);
        done(DeviceLookup{true, std::nullopt});
        return;
      }
      if (d.password_hash && !same_mac(password_mac_found, password_mac(id, d.node, *d.password_hash))) {
        reject_record("a password hash without a valid MAC", id);
        d.password_hash.reset();  // never a way in that its node did not set
      }
      done(DeviceLookup{true, std::move(d)});
    });
  });
}

// Wire form: "<MAC hex> <JSON>". The JSON carries the sender ("node") and its clock ("at", ms),
// so a recorded message cannot be played back much later.
bool ClusterState::send(const std::string& node, ClusterMessage msg) {
  if (!redis_.up()) {
    spdlog::debug("cluster message to node {} dropped: redis unavailable", node);
    return false;
  }
  ++messages_out_;
  nlohmann::json stamped = to_json(std::move(msg));
  stamped["node"] = node_id_;  // the receiver answers to this node
  stamped["at"] = unix_ms();
  std::string text = stamped.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  std::array<unsigned char, crypto_auth_BYTES> mac{};
  crypto_auth(mac.data(), reinterpret_cast<const unsigned char*>(text.data()), text.size(), key_.data());
  std::string wire(crypto_auth_BYTES * 2 + 1 + text.size(), ' ');
  sodium_bin2hex(wire.data(), crypto_auth_BYTES * 2 + 1, mac.data(), mac.size());
  wire[crypto_auth_BYTES * 2] = ' ';  // over the terminator sodium_bin2hex wrote
  std::copy(text.begin(), text.end(), wire.begin() + crypto_auth_BYTES * 2 + 1);
  redis_.command({"PUBLISH", channel_of(node), std::move(wire)});
  return true;
}

void ClusterState::on_message(const std::string& payload) {
  constexpr std::size_t kHex = crypto_auth_BYTES * 2;
  std::array<unsigned char, crypto_auth_BYTES> mac{};
  std::size_t mac_len = 0;
  const bool authentic =
      payload.size() > kHex + 1 && payload[kHex] == ' ' &&
      sodium_hex2bin(mac.data(), mac.size(), payload.data(), kHex, nullptr, &mac_len, nullptr) == 0 &&
      mac_len == mac.size() &&
      crypto_auth_verify(mac.data(), reinterpret_cast<const unsigned char*>(payload.data() + kHex + 1),
                         payload.size() - kHex - 1, key_.data()) == 0;
  if (!authentic) {
    reject("a message that fails its MAC (another cluster secret, or forged)");
    return;
  }
  auto msg = nlohmann::json::parse(payload.begin() + static_cast<std::ptrdiff_t>(kHex + 1), payload.end(), nullptr,
                                   /*allow_exceptions=*/false);
  if (!msg.is_object()) {
    reject("an unreadable message");
    return;
  }
  const auto at = msg.find("at");
  if (at == msg.end() || !at->is_number_integer() || std::llabs(at->get<long long>() - unix_ms()) > kMaxMessageAge.count()) {
    reject("a message sent too long ago (replayed, or the nodes' clocks differ)");
    return;
  }
  ++messages_in_;
  // Authentic, so sent by a node with the secret: a malformed one is a fault worth a line each.
  const auto node = msg.find("node");
  if (node == msg.end() || !node->is_string() || node->get_ref<const std::string&>().empty()) {
    ++messages_rejected_;
    spdlog::warn("cluster: dropped a message without its sender's node id");
    return;
  }
  const auto& from = node->get_ref<const std::string&>();
  auto message = parse_cluster_message(msg);
  if (!message) {
    ++messages_rejected_;
    spdlog::warn("cluster: dropped a message from node {}: {}", from, message.error());
    return;
  }
  try {
    listener_.on_cluster_message(from, *message);
  } catch (const std::exception& e) {
    // A fault in its handling must not end the node (this runs inside the Redis client's read).
    spdlog::error("cluster: a message from node {} failed: {}", from, e.what());
  }
}

void ClusterState::reject(const char* what) {
  ++messages_rejected_;
  // Once per burst is enough in the log; the metric counts them all.
  const auto now = std::chrono::steady_clock::now();
  if (now - last_reject_log_ < std::chrono::seconds(10)) return;
  last_reject_log_ = now;
  spdlog::warn("cluster: dropped {} on channel {} ({} so far)", what, channel_of(node_id_), messages_rejected_);
}

void ClusterState::refresh(const std::vector<std::string>& ids,
                           const std::function<void(std::vector<std::string>, std::vector<std::string>)>& done) {
  for (std::size_t first = 0; first < ids.size(); first += kScriptBatch) {
    std::vector<std::string> batch(
        ids.begin() + static_cast<std::ptrdiff_t>(first),
        ids.begin() + static_cast<std::ptrdiff_t>(std::min(ids.size(), first + kScriptBatch)));
    std::vector<std::string> keys;
    keys.reserve(batch.size() * 2);
    for (const auto& id : batch) keys.push_back(presence_key(id));
    for (const auto& id : batch) keys.push_back(binding_key(id));
    eval(kRefresh, std::move(keys), {node_id_, ms(presence_ttl_), ms(id_reservation_)},
         [this, batch = std::move(batch), done](const RedisReply& r) {
           if (!r.ok() || r.kind != RedisReply::Kind::kArray) return;
           std::vector<std::string> missing;
           std::vector<std::string> moved;
           for (const auto& e : r.elements) {
             if (e.elements.size() != 6) continue;
             const auto index = static_cast<std::size_t>(e.elements[0].integer);
             if (index < 1 || index > batch.size()) continue;
             const std::string& id = batch[index - 1];
             const std::string& holder = e.elements[1].text;
             const DeviceInfo info{e.elements[2].text, e.elements[3].text, e.elements[5].text};
             // Another holder only when a node wrote so; a forged one is written over again.
             const bool authentic = !holder.empty() && same_mac(e.elements[4].text, presence_mac(id, holder, info));
             if (!holder.empty() && !authentic) reject_record("a presence record without a valid MAC", id);
             (authentic ? moved : missing).push_back(id);
           }
           if (!missing.empty() || !moved.empty()) done(std::move(missing), std::move(moved));
         });
  }
}

void ClusterState::check_members(const std::vector<std::pair<std::string, std::string>>& members,
                                 const std::function<void(std::vector<std::string>)>& done) {
  for (std::size_t first = 0; first < members.size(); first += kScriptBatch) {
    std::vector<std::pair<std::string, std::string>> batch(
        members.begin() + static_cast<std::ptrdiff_t>(first),
        members.begin() + static_cast<std::ptrdiff_t>(std::min(members.size(), first + kScriptBatch)));
    std::vector<std::string> keys;
    std::vector<std::string> nodes;
    for (const auto& [id, node] : batch) {
      keys.push_back(presence_key(id));
      nodes.push_back(node);
    }
    eval(kCheck, std::move(keys), std::move(nodes), [batch = std::move(batch), done](const RedisReply& r) {
      if (!r.ok() || r.kind != RedisReply::Kind::kArray || r.elements.empty()) return;
      std::vector<std::string> lost;
      for (const auto& e : r.elements) {
        const auto index = static_cast<std::size_t>(e.integer);
        if (index >= 1 && index <= batch.size()) lost.push_back(batch[index - 1].first);
      }
      done(std::move(lost));
    });
  }
}

void ClusterState::heartbeat(std::size_t local_devices) {
  eval(kHeartbeat, {"veltrun:nodes", "veltrun:node-devices"},
       {node_id_, ms(presence_ttl_), std::to_string(local_devices)}, [this](const RedisReply& r) {
         if (r.kind != RedisReply::Kind::kArray || r.elements.size() != 2) return;
         nodes_alive_ = static_cast<std::uint64_t>(r.elements[0].integer);
         devices_online_ = static_cast<std::uint64_t>(r.elements[1].integer);
       });
}

boost::asio::awaitable<GuessSlot> ClusterState::begin_guess(const std::vector<std::string>& keys,
                                                            const std::string& target) {
  std::vector<std::string> all;
  all.reserve(keys.size() + 1);
  for (const auto& k : keys) all.push_back("veltrun:lock:" + k);
  all.push_back("veltrun:guess:" + target);
  return await_callback<GuessSlot>([this, all = std::move(all)](const auto& done) {
    eval(kBeginGuess, all, {node_id_, ms(kGuessLimit)}, [done](const RedisReply& r) {
      if (r.kind != RedisReply::Kind::kInteger) {
        done(GuessSlot::kFree);
        return;
      }
      done(r.integer == 1 ? GuessSlot::kLocked : r.integer == 2 ? GuessSlot::kInFlight : GuessSlot::kFree);
    });
  });
}

void ClusterState::end_guess(const std::string& target) { eval(kEndGuess, {"veltrun:guess:" + target}, {node_id_}); }

void ClusterState::record_failure(const std::string& key, std::chrono::milliseconds base,
                                  std::chrono::milliseconds max) {
  const auto quiet = std::max<Millis>(std::chrono::hours(24), max);
  eval(kFailure, {"veltrun:fail:" + key, "veltrun:lock:" + key}, {ms(base), ms(max), ms(quiet)});
}

void ClusterState::record_success(const std::string& key) {
  redis_.command({"DEL", "veltrun:fail:" + key, "veltrun:lock:" + key});
}

ClusterGauges ClusterState::gauges() const {
  return {true,         node_id_,      redis_.up(),        nodes_alive_,    devices_online_,
          messages_in_, messages_out_, messages_rejected_, redis_.errors(), records_rejected_};
}

}  // namespace veltrun::server
