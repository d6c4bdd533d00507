#pragma once
// Start at log-in: the platform's registration that starts an executable with no arguments.
//
// Thread: UI thread. No state of its own: the registration is the state.
// Backends: autostart_linux.cpp.

#include <filesystem>
#include <memory>

#include "core/result.hpp"

namespace veltrun::shell {

class Autostart {
 public:
  Autostart() = default;
  virtual ~Autostart() = default;
  Autostart(const Autostart&) = delete;
  Autostart& operator=(const Autostart&) = delete;

  [[nodiscard]] virtual Result<bool> is_enabled() const = 0;
  [[nodiscard]] virtual Result<void> enable() const = 0;
  [[nodiscard]] virtual Result<void> disable() const = 0;
};

// Start at log-in of `executable` (the backend's factory).
std::unique_ptr<Autostart> make_autostart(std::filesystem::path executable);

// The running executable's absolute path.
std::filesystem::path current_executable();

}  // namespace veltrun::shell
