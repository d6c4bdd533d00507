#pragma once
// Emits signaling messages produced by a native host session to the pages as "signaling-out".
// Copyable and thread-safe: session handlers call it from several runtime threads at once.

#include <memory>

#include "commands/shell_port.hpp"

namespace veltrun {

class SignalingEmitter {
 public:
  explicit SignalingEmitter(std::shared_ptr<ShellPort> shell) : shell_(std::move(shell)) {}

  // Emits `message` unchanged; logs the outcome and drops the message either way.
  void operator()(const Json& message) const;

 private:
  std::shared_ptr<ShellPort> shell_;
};

}  // namespace veltrun
