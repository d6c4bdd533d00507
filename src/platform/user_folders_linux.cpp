#include "platform/user_folders.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/xdg_dirs.hpp"

namespace veltrun {

std::filesystem::path download_folder() { return xdg_download_dir(); }

std::filesystem::path veltrun_data_dir() { return xdg_data_home() / "veltrun"; }

Result<void> create_private_folder(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return fail("cannot create " + dir.string() + ": " + ec.message());
  struct stat st {};
  if (lstat(dir.c_str(), &st) != 0) return fail(dir.string() + ": " + std::strerror(errno));
  if (!S_ISDIR(st.st_mode) || st.st_uid != getuid()) return fail(dir.string() + " is not a folder of this user");
  if ((st.st_mode & 077U) != 0 && chmod(dir.c_str(), 0700) != 0)
    return fail(dir.string() + ": " + std::strerror(errno));
  return {};
}

}  // namespace veltrun
