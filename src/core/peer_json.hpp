#pragma once
// Reading JSON that another party wrote (a viewer, the page, the web view). Parsing is iterative,
// but copying, comparing and serialising a document recurse once per level, so a document from
// outside is refused when it nests deeper than any message of ours does.
// Pure functions, any thread.

#include <cstddef>
#include <string_view>

#include "core/json.hpp"

namespace veltrun {

// Objects and arrays nest at most this deep in JSON from outside (the outermost is level 1).
inline constexpr std::size_t kMaxPeerJsonNesting = 32;

// Whether the objects and arrays in `text` nest at most `max` deep, in one pass without
// recursion. Exact for valid JSON (brackets inside strings do not count).
[[nodiscard]] bool nesting_within(std::string_view text, std::size_t max);

// The parsed document, or a discarded value when `text` is no JSON or nests deeper than
// kMaxPeerJsonNesting.
[[nodiscard]] Json parse_peer_json(std::string_view text);

// A short description of a value for logs, never its content: "string", "array" and so on.
[[nodiscard]] const char* json_kind(const Json& value);

}  // namespace veltrun
