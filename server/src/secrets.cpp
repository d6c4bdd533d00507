#include "secrets.hpp"

#include <sodium.h>

#include <algorithm>

namespace veltrun::server {
namespace {
bool is_base64url_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}
bool is_hex_char(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
}  // namespace

std::string random_session_id() {
  std::array<unsigned char, 16> bytes{};
  randombytes_buf(bytes.data(), bytes.size());
  std::array<char, 33> hex{};
  sodium_bin2hex(hex.data(), hex.size(), bytes.data(), bytes.size());
  return std::string(hex.data(), 32);
}

bool is_acceptable_device_key(std::string_view key) {
  while (key.ends_with('=')) key.remove_suffix(1);
  if (key.size() < 22 || key.size() > 512) return false;
  if (!std::all_of(key.begin(), key.end(), is_base64url_char)) return false;
  if (std::all_of(key.begin(), key.end(), is_hex_char)) return key.size() >= 32;
  return true;
}

KeyDigest digest_device_key(std::string_view key) {
  KeyDigest out{};
  crypto_generichash(out.data(), out.size(), reinterpret_cast<const unsigned char*>(key.data()), key.size(),
                     nullptr, 0);
  return out;
}

bool same_digest(const KeyDigest& a, const KeyDigest& b) { return sodium_memcmp(a.data(), b.data(), a.size()) == 0; }

}  // namespace veltrun::server
