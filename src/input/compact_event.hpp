#pragma once
// The compact binary form of pointer and wheel input events, as viewers send them on the input
// data channel. Kind byte, then little-endian IEEE 754 single floats and unsigned bytes:
//   1 mousemove [1][nx][ny]            9 bytes
//   2 mousedown [2][nx][ny][button]   10 bytes
//   3 mouseup   [3][button]            2 bytes
//   4 wheel     [4][deltaX][deltaY]    9 bytes
// Pure functions, any thread.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/json.hpp"

namespace veltrun {

// The event object a compact message stands for, or nothing when the message is no input event
// (empty, an unknown kind byte, or shorter than its kind's length). Bytes past the length are
// ignored. Floats are taken as they are, infinities and NaN included.
[[nodiscard]] std::optional<Json> read_compact_event(std::span<const std::uint8_t> message);

// The compact message for an event object, or nothing when its kind has no compact form (keys,
// unknown kinds, anything but an object). A missing or non-number member is written as 0; numbers
// are rounded to the nearest single float; `button` is truncated and taken modulo 256.
[[nodiscard]] std::optional<std::vector<std::uint8_t>> write_compact_event(const Json& event);

}  // namespace veltrun
