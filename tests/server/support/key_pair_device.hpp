#pragma once
// A device with a signing key, as the app registers now: "register" with its public key, the
// server's "register_challenge", and "register" again with the challenge signed.

#include <gtest/gtest.h>
#include <sodium.h>

#include <array>
#include <string>

#include "ws_client.hpp"

namespace veltrun::test {

inline std::string base64(const unsigned char* bytes, std::size_t size) {
  std::string out(sodium_base64_ENCODED_LEN(size, sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), bytes, size, sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);
  return out;
}

struct KeyPair {
  std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> pk{};
  std::array<unsigned char, crypto_sign_SECRETKEYBYTES> sk{};
  KeyPair() {
    EXPECT_GE(sodium_init(), 0);
    crypto_sign_keypair(pk.data(), sk.data());
  }
  [[nodiscard]] std::string public_key() const { return base64(pk.data(), pk.size()); }
  [[nodiscard]] std::string sign(const std::string& text) const {
    std::array<unsigned char, crypto_sign_BYTES> sig{};
    crypto_sign_detached(sig.data(), nullptr, reinterpret_cast<const unsigned char*>(text.data()), text.size(),
                         sk.data());
    return base64(sig.data(), sig.size());
  }
};

inline json key_pair_register(const std::string& id, const KeyPair& key, const std::string& signature,
                              const std::string& old_secret = "") {
  json msg = {{"type", "register"},     {"id", id},
              {"password", ""},         {"publicKey", key.public_key()},
              {"hostname", "PC-" + id}, {"platform", "Linux x86_64"}};
  if (!signature.empty()) msg["signature"] = signature;
  if (!old_secret.empty()) msg["deviceKey"] = old_secret;
  return msg;
}

// What the device signs (docs/protocol.md), spelled out here as a client would.
inline std::string proof_text(const std::string& challenge, const std::string& id) {
  return "veltrun-register-v1\n" + challenge + "\n" + id;
}

// This connection's challenge: asked for with an unsigned "register".
inline std::string ask_challenge(WsClient& ws, const std::string& id, const KeyPair& key) {
  ws.send(key_pair_register(id, key, ""));
  auto msg = ws.recv();
  EXPECT_TRUE(msg.has_value());
  if (!msg) return {};
  EXPECT_EQ((*msg)["type"], "register_challenge") << msg->dump();
  return msg->value("challenge", "");
}

// Registers `id` with `key` (and the older secret to move from); the server's answer.
inline json register_key_pair(WsClient& ws, const std::string& id, const KeyPair& key,
                              const std::string& old_secret = "") {
  const std::string challenge = ask_challenge(ws, id, key);
  ws.send(key_pair_register(id, key, key.sign(proof_text(challenge, id)), old_secret));
  return ws.recv().value_or(json());
}

}  // namespace veltrun::test
