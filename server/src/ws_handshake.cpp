#include "ws_handshake.hpp"

#include <openssl/evp.h>
#include <sodium.h>

#include <array>

namespace veltrun::server::ws {

namespace {

constexpr std::string_view kGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool is_16_bytes_base64(std::string_view key) {
  if (key.size() != 24) return false;
  std::array<unsigned char, 18> raw{};
  std::size_t length = 0;
  return sodium_base642bin(raw.data(), raw.size(), key.data(), key.size(), nullptr, &length, nullptr,
                           sodium_base64_VARIANT_ORIGINAL) == 0 &&
         length == 16;
}

}  // namespace

UpgradeCheck check_upgrade(std::string_view version, std::string_view key) {
  if (!is_16_bytes_base64(trim(key))) return UpgradeCheck::kBadRequest;
  if (trim(version) != "13") return UpgradeCheck::kUnsupportedVersion;
  return UpgradeCheck::kOk;
}

std::optional<std::string> accept_key(std::string_view key) {
  key = trim(key);
  if (!is_16_bytes_base64(key)) return std::nullopt;
  std::string input(key);
  input.append(kGuid);
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int size = 0;
  if (EVP_Digest(input.data(), input.size(), digest.data(), &size, EVP_sha1(), nullptr) != 1) return std::nullopt;
  std::array<char, 64> text{};
  sodium_bin2base64(text.data(), text.size(), digest.data(), size, sodium_base64_VARIANT_ORIGINAL);
  return std::string(text.data());
}

}  // namespace veltrun::server::ws
