#pragma once
// The answer of GET /api/turn-credential: {"iceServers": [...], "ttl": seconds}.
// TURN credentials follow the shared-secret REST scheme coturn's `use-auth-secret` checks:
// username "<unix expiry>:<label>", credential base64(HMAC-SHA1(secret, username)).
// Stateless and thread-safe.

#include <chrono>
#include <string>

#include <nlohmann/json.hpp>

#include "config.hpp"

namespace veltrun::server {

// base64(HMAC-SHA1(secret, username)).
std::string turn_password(const std::string& secret, const std::string& username);

// STUN URLs first, then the TURN URLs with fresh credentials; STUN only when no TURN is set.
nlohmann::json ice_servers_answer(const Config& config, std::chrono::system_clock::time_point now);

}  // namespace veltrun::server
