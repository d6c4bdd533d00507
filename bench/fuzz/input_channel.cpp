// The host's "input" data channel: JSON control messages and compact input events from the viewer.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>

#include "core/peer_json.hpp"
#include "session/input_channel.hpp"

namespace {
void check(bool condition) {
  if (!condition) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The first byte says how the frame arrived (text or binary); the rest is the frame.
  const bool binary = (data[0] & 1) != 0;
  const auto event = veltrun::decode_input_message(std::span(data + 1, size - 1), binary);
  if (!event) return 0;
  // What the host does with an event (copy, log, inject) must be safe on anything decoded.
  // (Compared as text: a compact event may carry NaN, which equals nothing.)
  const veltrun::Json copy = *event;
  const std::string text = copy.dump(-1, ' ', false, veltrun::Json::error_handler_t::replace);
  check(text == event->dump(-1, ' ', false, veltrun::Json::error_handler_t::replace));
  check(veltrun::nesting_within(text, veltrun::kMaxPeerJsonNesting));
  return 0;
}
