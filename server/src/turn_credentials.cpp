#include "turn_credentials.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <charconv>
#include <stdexcept>

#include "messages.hpp"

namespace veltrun::server {

namespace {

std::int64_t unix_seconds(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

std::string mac_hex(const SecretKey& key, std::string_view text) {
  std::array<unsigned char, crypto_auth_BYTES> mac{};
  crypto_auth(mac.data(), reinterpret_cast<const unsigned char*>(text.data()), text.size(), key.data());
  std::array<char, crypto_auth_BYTES * 2 + 1> hex{};
  sodium_bin2hex(hex.data(), hex.size(), mac.data(), mac.size());
  return std::string(hex.data(), crypto_auth_BYTES * 2);
}

}  // namespace

SecretKey derive_key(std::string_view secret, std::string_view context) {
  SecretKey key{};
  crypto_generichash_state state;
  crypto_generichash_init(&state, nullptr, 0, key.size());
  crypto_generichash_update(&state, reinterpret_cast<const unsigned char*>(context.data()), context.size());
  const unsigned char separator = 0;
  crypto_generichash_update(&state, &separator, 1);
  crypto_generichash_update(&state, reinterpret_cast<const unsigned char*>(secret.data()), secret.size());
  crypto_generichash_final(&state, key.data(), key.size());
  return key;
}

SecretKey random_key() {
  SecretKey key{};
  crypto_auth_keygen(key.data());
  return key;
}

std::string TurnTokens::issue(std::string_view session_id, std::string_view device_id,
                              std::chrono::system_clock::time_point now) const {
  std::string body =
      std::string(session_id) + "." + std::string(device_id) + "." + std::to_string(unix_seconds(now + ttl_));
  return body + "." + mac_hex(key_, body);
}

std::optional<TurnGrant> TurnTokens::verify(std::string_view token, std::chrono::system_clock::time_point now) const {
  const auto last_dot = token.rfind('.');
  if (last_dot == std::string_view::npos || token.size() - last_dot - 1 != crypto_auth_BYTES * 2) return std::nullopt;
  const std::string_view body = token.substr(0, last_dot);
  std::array<unsigned char, crypto_auth_BYTES> mac{};
  std::size_t mac_len = 0;
  const std::string_view hex = token.substr(last_dot + 1);
  if (sodium_hex2bin(mac.data(), mac.size(), hex.data(), hex.size(), nullptr, &mac_len, nullptr) != 0 ||
      mac_len != mac.size())
    return std::nullopt;
  if (crypto_auth_verify(mac.data(), reinterpret_cast<const unsigned char*>(body.data()), body.size(), key_.data()) != 0)
    return std::nullopt;
  const auto first = body.find('.');
  const auto second = first == std::string_view::npos ? first : body.find('.', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  std::int64_t expiry = 0;
  const std::string_view expiry_text = body.substr(second + 1);
  auto [end, ec] = std::from_chars(expiry_text.data(), expiry_text.data() + expiry_text.size(), expiry);
  if (ec != std::errc{} || end != expiry_text.data() + expiry_text.size() || expiry < unix_seconds(now))
    return std::nullopt;
  TurnGrant grant{std::string(body.substr(0, first)), std::string(body.substr(first + 1, second - first - 1))};
  if (grant.session_id.empty() || !is_device_id(grant.device_id)) return std::nullopt;
  return grant;
}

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

nlohmann::json ice_servers_answer(const Config& config, const TurnGrant& grant,
                                  std::chrono::system_clock::time_point now) {
  auto servers = nlohmann::json::array();
  if (!config.stun_urls.empty()) servers.push_back({{"urls", config.stun_urls}});
  if (!config.turn_urls.empty() && !config.turn_secret.empty()) {
    const auto expiry = unix_seconds(now + config.credential_ttl);
    // The relay's logs name the device and the session each allocation was made for.
    const std::string username =
        std::to_string(expiry) + ":" + config.turn_label + "-" + grant.device_id + "-" + grant.session_id;
    servers.push_back({{"urls", config.turn_urls},
                       {"username", username},
                       {"credential", turn_password(config.turn_secret, username)}});
  }
  return {{"iceServers", std::move(servers)}, {"ttl", config.credential_ttl.count()}};
}

}  // namespace veltrun::server
