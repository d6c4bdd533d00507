#include "platform/user_folders.hpp"

#include "platform/xdg_dirs.hpp"

namespace veltrun {

std::filesystem::path download_folder() { return xdg_download_dir(); }

std::filesystem::path veltrun_data_dir() { return xdg_data_home() / "veltrun"; }

}  // namespace veltrun
