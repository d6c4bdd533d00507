#include "core/peer_json.hpp"

namespace veltrun {

bool nesting_within(std::string_view text, std::size_t max) {
  std::size_t depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '{' || c == '[') {
      if (++depth > max) return false;
    } else if ((c == '}' || c == ']') && depth > 0) {
      --depth;
    }
  }
  return true;
}

Json parse_peer_json(std::string_view text) {
  // The reader would take a NUL byte for the end of the text and ignore the rest.
  if (text.find('\0') != std::string_view::npos || !nesting_within(text, kMaxPeerJsonNesting))
    return Json(Json::value_t::discarded);
  return Json::parse(text, nullptr, /*allow_exceptions=*/false);
}

const char* json_kind(const Json& value) { return value.type_name(); }

}  // namespace veltrun
