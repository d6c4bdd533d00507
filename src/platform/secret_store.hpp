#pragma once
// Secrets kept in the system's keyring for this user, by name: the web view's profile then holds
// no secret and no key that opens one, so a copy of it reveals nothing.
// Backends: secret_store_linux.cpp (the Secret Service through libsecret), secret_store_win.cpp
// (DPAPI, sealed for the user, in the app's per-user folder).
//
// Thread: any; the calls block for the keyring's answer.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace veltrun {

inline constexpr std::size_t kMaxSecretBytes = 16 * 1024;

// 1 to 64 ASCII letters, digits, '-', '_' or '.' (not only dots).
bool valid_secret_name(std::string_view name);

// What the keyring is ("libsecret", "dpapi"), and whether it answers: an error text that says
// why not (no Secret Service running, the keyring locked).
std::string secret_store_backend();
Result<void> secret_store_ready();

// Stores `secret` under `name`, replacing what was there.
Result<void> store_secret(std::string_view name, std::string_view secret);
// The secret under `name`; nothing when there is none.
Result<std::optional<std::string>> load_secret(std::string_view name);
// Removes the secret under `name`; none there is no error.
Result<void> forget_secret(std::string_view name);

}  // namespace veltrun
