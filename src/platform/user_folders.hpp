#pragma once
// The user's folders that the app writes into, per platform.
// Backends: user_folders_linux.cpp (XDG), user_folders_win.cpp (known folders).

#include <filesystem>

namespace veltrun {

// Where received files go: the user's download folder (Linux: XDG_DOWNLOAD_DIR; Windows: the
// Downloads known folder, wherever the user moved it).
std::filesystem::path download_folder();

// Veltrun's own per-user folder (the web view's profile, the single-instance socket): Linux
// "<data home>/veltrun", Windows "%LOCALAPPDATA%\Veltrun". Not created here.
std::filesystem::path veltrun_data_dir();

}  // namespace veltrun
