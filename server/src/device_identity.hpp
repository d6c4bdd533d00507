#pragma once
// A device's signing key (Ed25519, libsodium) and the proof of it at registration: the server
// hands each connection a random challenge ("register_challenge"), and the device signs
// register_proof_text(challenge, id) with its private key. The binding of an id then holds the
// raw 32-byte public key where older devices have the digest of their secret key (both 32
// bytes, compared the same way: a digest never equals a public key somebody can sign for).
// sodium_init() must have succeeded before any of these run. Thread-safe.

#include <optional>
#include <string>
#include <string_view>

#include "secrets.hpp"

namespace veltrun::server {

// 32 random bytes, base64 (standard alphabet, padded), fresh for each connection.
std::string new_register_challenge();

// What the device signs. The client builds the same text (ui/src/lib/identity.ts).
std::string register_proof_text(std::string_view challenge, std::string_view id);

// A base64 Ed25519 public key (32 bytes) that is a valid curve point; nothing otherwise.
std::optional<KeyDigest> decode_public_key(std::string_view base64);

// Whether `signature` (base64, 64 bytes) signs register_proof_text(challenge, id) under `key`.
bool verify_register_proof(const KeyDigest& key, std::string_view challenge, std::string_view id,
                           std::string_view signature);

}  // namespace veltrun::server
