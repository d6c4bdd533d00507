#include "commands/signaling_emitter.hpp"

#include "core/log.hpp"

namespace veltrun {

void SignalingEmitter::operator()(const Json& message) const {
  const auto type_it = message.is_object() ? message.find("type") : message.end();
  const std::string type =
      (message.is_object() && type_it != message.end() && type_it->is_string()) ? type_it->get<std::string>() : "?";
  auto emitted = shell_ ? shell_->emit_all("signaling-out", message) : Result<void>(fail("no shell"));
  if (emitted) {
    log::debug(log::kLib, "[signaling-out] emitted type={}", type);
  } else {
    log::warn(log::kLib, "[signaling-out] emit failed for type={}: {}", type, emitted.error());
  }
}

}  // namespace veltrun
