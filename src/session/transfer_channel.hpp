#pragma once
// Clipboard text and file messages between the viewer and the host page, on the native session's
// reliable, ordered "clipboard-files" channel. The session only carries them: the page decides
// and checks (consent, size and digest, how many at once), as on its own host path.
// Pure functions, any thread.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "core/json.hpp"
#include "core/result.hpp"

namespace veltrun {

inline constexpr const char* kTransferChannel = "clipboard-files";

// The largest message either way: the viewer's browser takes none larger on a data channel, and
// a file chunk or the longest clipboard text the pages send fits.
inline constexpr std::size_t kMaxTransferMessageBytes = 256 * 1024;

// Whether `message` is one the channel carries: an object whose "type" is "clipboard-text",
// "file-start", "file-chunk", "file-accept", "file-ack", or one of an unattended session's
// password proof ("auth-challenge", "auth-proof", "auth-result"; the page runs the proof).
bool is_transfer_message(const Json& message);

// Whether `message` belongs to the password proof: it passes whatever rights the viewer has.
bool is_proof_message(const Json& message);

// A viewer's text message for the page; nothing for binary frames, messages larger than
// kMaxTransferMessageBytes, JSON nested deeper than a peer's may be, and other messages (a viewer
// of an earlier version may send its input here).
std::optional<Json> decode_transfer_message(std::span<const std::uint8_t> payload, bool binary);

// The page's message as channel text; an error for other messages and for too large ones.
Result<std::string> encode_transfer_message(const Json& message);

}  // namespace veltrun
