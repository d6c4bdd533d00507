#pragma once
// What a viewer's key event presses: the key value / physical code of a page keyboard event
// mapped to a virtual key or a character. Pure functions, any thread.

#include <optional>
#include <string_view>
#include <variant>

#include "input/injector.hpp"

namespace veltrun {

// The input-method keys (Hangul, Hanja), found by key value or physical code in that order.
[[nodiscard]] std::optional<VirtualKey> input_method_key(std::string_view key, std::string_view code);

// Named keys of the key table, matched exactly and case-sensitively ("Enter", "ArrowLeft", "F5",
// "Insert", "MediaPlayPause").
[[nodiscard]] std::optional<VirtualKey> named_key(std::string_view key);

// What to press for a key value: a named key; otherwise a value of one character, that character;
// the empty value presses Enter. Other names and text that is not UTF-8 press nothing.
using KeyTarget = std::variant<std::monostate, VirtualKey, char32_t>;
[[nodiscard]] KeyTarget key_target(std::string_view key);

// The first code point of UTF-8 text, or nothing when the text is empty or does not start with a
// well-formed UTF-8 sequence.
[[nodiscard]] std::optional<char32_t> first_code_point(std::string_view text);

}  // namespace veltrun
