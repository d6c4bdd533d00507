#pragma once
// The XDG autostart entry of the Linux backend ($XDG_CONFIG_HOME/autostart/veltrun.desktop).

#include <filesystem>
#include <string>

namespace veltrun::shell {

[[nodiscard]] std::filesystem::path autostart_entry_path();
// The Exec value for `program`, quoted and escaped as desktop entries require.
[[nodiscard]] std::string desktop_exec_value(const std::filesystem::path& program);

}  // namespace veltrun::shell
