#pragma once
// Random identifiers and device-key digests (libsodium). sodium_init() must have succeeded
// (main does it) before any of these run. Thread-safe.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace veltrun::server {

// 128 random bits as 32 lower-case hex digits; used for session ids.
std::string random_session_id();

// A device key is the client's long-lived secret. Accepted: 22..512 characters of base64url
// (optionally '=' padded) or, when every character is a hex digit, at least 32 of them, so that
// it carries at least 128 bits.
bool is_acceptable_device_key(std::string_view key);

// Keys are kept only as digests and compared in constant time.
using KeyDigest = std::array<std::uint8_t, 32>;
KeyDigest digest_device_key(std::string_view key);
bool same_digest(const KeyDigest& a, const KeyDigest& b);

}  // namespace veltrun::server
