#pragma once
// The project's JSON value. Objects keep their members in insertion order, so records go out
// on the wire with their members in the documented order.

#include <nlohmann/json.hpp>

namespace veltrun {

using Json = nlohmann::ordered_json;

}  // namespace veltrun
