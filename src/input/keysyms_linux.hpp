#pragma once
// The keysyms of virtual keys and characters, shared by the X11 and Wayland injectors (X11 and
// XKB keysyms are the same numbers). Pure functions, any thread.

#include <cstdint>

#include "input/injector.hpp"

namespace veltrun {

// The keysym a virtual key presses (left-hand variant of modifiers); 0 for a code without one.
[[nodiscard]] std::uint32_t keysym_of(VirtualKey key);

// The keysym of a character (its legacy keysym where one exists, else its Unicode keysym); 0 for
// a character that has none.
[[nodiscard]] std::uint32_t keysym_of_character(char32_t character);

}  // namespace veltrun
