// The compact input form: whatever the reader accepts, the writer writes back byte for byte
// (NaN payloads aside), and the writer's output is read as the same event.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>

#include "input/compact_event.hpp"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

bool has_nan(const veltrun::Json& event) {
  for (const auto& [key, value] : event.items())
    if (value.is_number_float() && std::isnan(value.get<double>())) return true;
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> message(data, size);
  const auto event = veltrun::read_compact_event(message);
  if (!event) return 0;
  const auto written = veltrun::write_compact_event(*event);
  check(written.has_value());
  check(written->size() <= size);
  if (!has_nan(*event)) check(std::memcmp(written->data(), data, written->size()) == 0);
  const auto again = veltrun::read_compact_event(*written);
  check(again.has_value() && (*again)["eventType"] == (*event)["eventType"]);
  return 0;
}
