#include "platform/xdg_dirs.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

namespace veltrun {
namespace {

// Relative values are ignored, as the base directory rules require.
std::optional<std::filesystem::path> absolute_env(const char* name) {
  const char* value = std::getenv(name);  // NOLINT(concurrency-mt-unsafe): read-only environment
  if (!value || value[0] != '/') return std::nullopt;
  return std::filesystem::path(value);
}

std::filesystem::path home() {
  if (auto h = absolute_env("HOME")) return *h;
  if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) return pw->pw_dir;  // NOLINT
  return "/";
}

}  // namespace

std::filesystem::path xdg_data_home() {
  if (auto d = absolute_env("XDG_DATA_HOME")) return *d;
  return home() / ".local" / "share";
}

std::filesystem::path xdg_config_home() {
  if (auto d = absolute_env("XDG_CONFIG_HOME")) return *d;
  return home() / ".config";
}

std::optional<std::filesystem::path> xdg_runtime_dir() { return absolute_env("XDG_RUNTIME_DIR"); }

std::filesystem::path xdg_download_dir() {
  // Lines look like XDG_DOWNLOAD_DIR="$HOME/Downloads" or hold an absolute path.
  std::ifstream dirs(xdg_config_home() / "user-dirs.dirs");
  constexpr std::string_view kKey = "XDG_DOWNLOAD_DIR=\"";
  for (std::string line; std::getline(dirs, line);) {
    if (!line.starts_with(kKey) || !line.ends_with('"')) continue;
    std::string value = line.substr(kKey.size(), line.size() - kKey.size() - 1);
    if (value.starts_with("$HOME/")) return home() / value.substr(6);
    if (value.starts_with('/')) return value;
  }
  return home() / "Downloads";
}

}  // namespace veltrun
