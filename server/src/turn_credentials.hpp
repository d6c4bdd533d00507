#pragma once
// TURN credentials for the two members of an accepted session only.
//
// Each member gets a short-lived token when the session starts ("connect_accepted",
// "connect_established"); GET /api/turn-credential takes it as "Authorization: Bearer <token>"
// and answers {"iceServers": [...], "ttl": seconds} while that session lasts. The token is
// "<session id>.<device id>.<unix expiry>.<MAC>" under a key every node of a deployment shares;
// whether the session still runs is the caller's question (the session table's).
//
// TURN credentials follow the shared-secret REST scheme coturn's `use-auth-secret` checks:
// username "<unix expiry>:<label>-<device id>-<session id>", credential
// base64(HMAC-SHA1(secret, username)). A user name per session and device: a relay quota per
// user cannot be multiplied by registering throw-away ids, which get no session.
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

// What a valid token grants: TURN for this device while this session lasts.
struct TurnGrant {
  std::string session_id;
  std::string device_id;
};

class TurnTokens {
 public:
  TurnTokens(const SecretKey& key, std::chrono::seconds ttl) : key_(key), ttl_(ttl) {}

  [[nodiscard]] std::string issue(std::string_view session_id, std::string_view device_id,
                                  std::chrono::system_clock::time_point now) const;
  // The session and device the token was issued for, or nullopt when it is forged, damaged or
  // expired.
  [[nodiscard]] std::optional<TurnGrant> verify(std::string_view token,
                                                std::chrono::system_clock::time_point now) const;

 private:
  SecretKey key_;
  std::chrono::seconds ttl_;
};

// base64(HMAC-SHA1(secret, username)).
std::string turn_password(const std::string& secret, const std::string& username);

// STUN URLs first, then the TURN URLs with fresh credentials for the grant; STUN only when no
// TURN is set.
nlohmann::json ice_servers_answer(const Config& config, const TurnGrant& grant,
                                  std::chrono::system_clock::time_point now);

}  // namespace veltrun::server
