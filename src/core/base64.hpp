#pragma once
// Base64 (RFC 4648, standard alphabet, with padding) for asset bodies and files carried as text.
// Pure functions; thread-safe.

#include <optional>
#include <string>
#include <string_view>

namespace veltrun {

std::string base64_encode(std::string_view bytes);

// The bytes of `text`; nothing when it is not Base64. Line breaks and blanks are skipped (some
// senders wrap their output); missing padding is accepted; any other character, a lone trailing
// character or data after the padding is refused.
std::optional<std::string> base64_decode(std::string_view text);

}  // namespace veltrun
