// The envelope scan must agree with a full parse on what it reads, and refuse exactly what is
// not one JSON object nested within the limit.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "messages.hpp"

using veltrun::server::ScanError;

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

// Nesting depth of a parsed document (bounded: only documents the scan accepted get here).
int depth_of(const nlohmann::json& j) {
  if (!j.is_structured()) return 0;
  int deepest = 0;
  for (const auto& child : j) deepest = std::max(deepest, depth_of(child));
  return deepest + 1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  ScanError error = ScanError::kMalformed;
  const auto envelope = veltrun::server::scan_envelope(text, &error);
  check(envelope.has_value() == (error == ScanError::kNone));
  if (!envelope) return 0;
  const auto doc = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  check(doc.is_object());
  check(depth_of(doc) <= veltrun::server::kMaxNesting);
  const auto member = [&](const char* name) {
    auto it = doc.find(name);
    return it != doc.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  check(envelope->type == member("type"));
  check(envelope->target_id == member("targetId"));
  check(envelope->has_from_id == doc.contains("fromId"));
  return 0;
}
