#pragma once
// The user's folders that the app writes into, per platform.
// Backends: user_folders_linux.cpp (XDG), user_folders_win.cpp (known folders).

#include <filesystem>

#include "core/result.hpp"

namespace veltrun {

// Where received files go: the user's download folder (Linux: XDG_DOWNLOAD_DIR; Windows: the
// Downloads known folder, wherever the user moved it).
std::filesystem::path download_folder();

// Veltrun's own per-user folder (the web view's profile, the single-instance socket): Linux
// "<data home>/veltrun", Windows "%LOCALAPPDATA%\Veltrun". Not created here.
std::filesystem::path veltrun_data_dir();

// Creates `dir` (with what is missing above it) closed to other users: on Linux mode 0700,
// tightened when an older run left it open, refused when it is not a folder of this user; on
// Windows the per-user local app data it lives in is the user's alone already.
Result<void> create_private_folder(const std::filesystem::path& dir);

}  // namespace veltrun
