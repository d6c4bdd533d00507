#pragma once
// Start at log-in through an XDG autostart entry ($XDG_CONFIG_HOME/autostart/veltrun.desktop)
// that starts the current executable with no arguments.
//
// Thread: UI thread. No state of its own: the entry on disk is the registration.

#include <filesystem>

#include "core/result.hpp"

namespace veltrun::shell {

class Autostart {
 public:
  explicit Autostart(std::filesystem::path executable) : executable_(std::move(executable)) {}

  [[nodiscard]] Result<bool> is_enabled() const;
  [[nodiscard]] Result<void> enable() const;
  [[nodiscard]] Result<void> disable() const;

  [[nodiscard]] static std::filesystem::path entry_path();
  // The Exec value for `program`, quoted and escaped as desktop entries require.
  [[nodiscard]] static std::string exec_value(const std::filesystem::path& program);

 private:
  std::filesystem::path executable_;
};

// The running executable's absolute path.
std::filesystem::path current_executable();

}  // namespace veltrun::shell
