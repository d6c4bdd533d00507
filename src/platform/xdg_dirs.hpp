#pragma once
// Per-user base directories of the XDG base directory rules, read from the environment on each
// call (tests point them at temporary folders). Pure lookups; nothing is created here.

#include <filesystem>
#include <optional>

namespace veltrun {

// $XDG_DATA_HOME, else $HOME/.local/share.
std::filesystem::path xdg_data_home();
// $XDG_CONFIG_HOME, else $HOME/.config.
std::filesystem::path xdg_config_home();
// $XDG_RUNTIME_DIR when set and absolute; nothing otherwise.
std::optional<std::filesystem::path> xdg_runtime_dir();

// The user's download folder: XDG_DOWNLOAD_DIR of "<config home>/user-dirs.dirs", else
// $HOME/Downloads.
std::filesystem::path xdg_download_dir();

}  // namespace veltrun
