#pragma once
// The viewer's messages on the "input" data channel, decoded. Pure function, any thread.

#include <cstdint>
#include <optional>
#include <span>

#include "core/json.hpp"

namespace veltrun {

// One "input" channel message as the input handler takes it: JSON text (text or binary frame),
// or the compact binary pointer/wheel form. Nothing for messages that are neither (JSON nested
// deeper than a peer's JSON may be included), and for "clipboard-text" and "ping", which belong
// to the web host's control channel.
std::optional<Json> decode_input_message(std::span<const std::uint8_t> payload, bool binary);

}  // namespace veltrun
