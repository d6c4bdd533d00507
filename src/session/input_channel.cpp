#include "session/input_channel.hpp"

#include <string_view>

#include "core/peer_json.hpp"
#include "input/compact_event.hpp"

namespace veltrun {

std::optional<Json> decode_input_message(std::span<const std::uint8_t> payload, bool binary) {
  if (binary && !payload.empty() && payload.front() >= 1 && payload.front() <= 4) {
    // The viewer's pointer and wheel events; JSON text never starts with these bytes.
    return read_compact_event(payload);
  }
  Json document =
      parse_peer_json(std::string_view(reinterpret_cast<const char*>(payload.data()), payload.size()));
  if (document.is_discarded()) return std::nullopt;
  if (document.is_object()) {
    const auto type = document.find("type");
    if (type != document.end() && type->is_string() &&
        (type->get_ref<const std::string&>() == "clipboard-text" || type->get_ref<const std::string&>() == "ping"))
      return std::nullopt;
  }
  return document;
}

}  // namespace veltrun
