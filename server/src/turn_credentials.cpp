#include "turn_credentials.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <array>
#include <stdexcept>

namespace veltrun::server {

std::string turn_password(const std::string& secret, const std::string& username) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> mac{};
  unsigned int mac_len = 0;
  if (HMAC(EVP_sha1(), secret.data(), static_cast<int>(secret.size()),
           reinterpret_cast<const unsigned char*>(username.data()), username.size(), mac.data(), &mac_len) == nullptr)
    throw std::runtime_error("HMAC-SHA1 unavailable");  // a broken OpenSSL install, not a run-time condition
  std::array<unsigned char, 4 * ((EVP_MAX_MD_SIZE + 2) / 3) + 1> b64{};
  const int n = EVP_EncodeBlock(b64.data(), mac.data(), static_cast<int>(mac_len));
  return std::string(reinterpret_cast<const char*>(b64.data()), static_cast<std::size_t>(n));
}

nlohmann::json ice_servers_answer(const Config& config, std::chrono::system_clock::time_point now) {
  auto servers = nlohmann::json::array();
  if (!config.stun_urls.empty()) servers.push_back({{"urls", config.stun_urls}});
  if (!config.turn_urls.empty() && !config.turn_secret.empty()) {
    const auto expiry = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch() + config.credential_ttl);
    const std::string username = std::to_string(expiry.count()) + ":" + config.turn_label;
    servers.push_back({{"urls", config.turn_urls},
                       {"username", username},
                       {"credential", turn_password(config.turn_secret, username)}});
  }
  return {{"iceServers", std::move(servers)}, {"ttl", config.credential_ttl.count()}};
}

}  // namespace veltrun::server
