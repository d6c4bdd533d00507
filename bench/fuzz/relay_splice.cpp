// The relayed copy is the client's object with every top-level "fromId" replaced by one member
// holding the sender's id, and nothing else changed.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "messages.hpp"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

int top_level_from_ids(std::string_view text) {
  int count = 0;
  nlohmann::json::parser_callback_t count_keys = [&](int depth, nlohmann::json::parse_event_t event,
                                                     nlohmann::json& parsed) {
    if (event == nlohmann::json::parse_event_t::key && depth == 1 && parsed == "fromId") ++count;
    return true;
  };
  (void)nlohmann::json::parse(text, count_keys, /*allow_exceptions=*/false);
  return count;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto envelope = veltrun::server::scan_envelope(text);
  if (!envelope) return 0;
  const std::string out = veltrun::server::with_sender(text, envelope->has_from_id, "123456789");
  // The copy is itself a valid message for the next hop, with one sender.
  const auto again = veltrun::server::scan_envelope(out);
  check(again.has_value() && again->has_from_id && again->type == envelope->type &&
        again->target_id == envelope->target_id);
  check(top_level_from_ids(out) == 1);
  auto relayed = nlohmann::json::parse(out);
  check(relayed["fromId"] == "123456789");
  auto original = nlohmann::json::parse(text);
  original.erase("fromId");
  relayed.erase("fromId");
  check(original == relayed);
  return 0;
}
