#include "device_identity.hpp"

#include <sodium.h>

#include <array>
#include <vector>

namespace veltrun::server {

namespace {

constexpr std::string_view kRegisterProofPrefix = "veltrun-register-v1\n";
constexpr std::size_t kChallengeBytes = 32;
constexpr std::size_t kMaxBase64 = 128;  // longer than any key or signature in base64

// Exactly `size` bytes decoded from padded standard base64; false on anything else.
bool decode_exact(std::string_view base64, unsigned char* out, std::size_t size) {
  if (base64.empty() || base64.size() > kMaxBase64) return false;
  std::size_t len = 0;
  const char* end = nullptr;
  if (sodium_base642bin(out, size, base64.data(), base64.size(), nullptr, &len, &end, sodium_base64_VARIANT_ORIGINAL) !=
      0)
    return false;
  return len == size && end == base64.data() + base64.size();
}

}  // namespace

std::string new_register_challenge() {
  std::array<unsigned char, kChallengeBytes> bytes{};
  randombytes_buf(bytes.data(), bytes.size());
  std::string out(sodium_base64_ENCODED_LEN(kChallengeBytes, sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), bytes.data(), bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminator
  return out;
}

std::string register_proof_text(std::string_view challenge, std::string_view id) {
  std::string out(kRegisterProofPrefix);
  out.append(challenge).push_back('\n');
  out.append(id);
  return out;
}

std::optional<KeyDigest> decode_public_key(std::string_view base64) {
  KeyDigest key{};
  static_assert(sizeof key == crypto_sign_PUBLICKEYBYTES);
  if (!decode_exact(base64, key.data(), key.size())) return std::nullopt;
  // Small-order and off-curve points are no one's key: refuse them before anything is bound.
  if (crypto_core_ed25519_is_valid_point(key.data()) != 1) return std::nullopt;
  return key;
}

bool verify_register_proof(const KeyDigest& key, std::string_view challenge, std::string_view id,
                           std::string_view signature) {
  std::array<unsigned char, crypto_sign_BYTES> sig{};
  if (!decode_exact(signature, sig.data(), sig.size())) return false;
  const std::string text = register_proof_text(challenge, id);
  return crypto_sign_verify_detached(sig.data(), reinterpret_cast<const unsigned char*>(text.data()), text.size(),
                                     key.data()) == 0;
}

}  // namespace veltrun::server
