#pragma once
// TURN credentials for registered devices only.
//
// A device gets a short-lived token when it registers (and a fresh one when a session starts);
// GET /api/turn-credential takes it as "Authorization: Bearer <token>" and answers
// {"iceServers": [...], "ttl": seconds}. The token is "<device id>.<unix expiry>.<MAC>" under a
// key every node of a deployment shares, so any node can check it without asking the others.
//
// TURN credentials follow the shared-secret REST scheme coturn's `use-auth-secret` checks:
// username "<unix expiry>:<label>-<device id>", credential base64(HMAC-SHA1(secret, username)).
// Stateless after construction and thread-safe.

#include <sodium.h>

#include <array>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "config.hpp"

namespace veltrun::server {

using SecretKey = std::array<unsigned char, crypto_auth_KEYBYTES>;

// A key for one purpose (`context`) from a secret shared by the nodes: the same on every node.
SecretKey derive_key(std::string_view secret, std::string_view context);
SecretKey random_key();

class TurnTokens {
 public:
  TurnTokens(const SecretKey& key, std::chrono::seconds ttl) : key_(key), ttl_(ttl) {}

  [[nodiscard]] std::string issue(std::string_view device_id, std::chrono::system_clock::time_point now) const;
  // The device id the token was issued to, or nullopt when it is forged, damaged or expired.
  [[nodiscard]] std::optional<std::string> verify(std::string_view token,
                                                  std::chrono::system_clock::time_point now) const;

 private:
  SecretKey key_;
  std::chrono::seconds ttl_;
};

// base64(HMAC-SHA1(secret, username)).
std::string turn_password(const std::string& secret, const std::string& username);

// STUN URLs first, then the TURN URLs with fresh credentials for `device_id`; STUN only when no
// TURN is set.
nlohmann::json ice_servers_answer(const Config& config, std::string_view device_id,
                                  std::chrono::system_clock::time_point now);

}  // namespace veltrun::server
