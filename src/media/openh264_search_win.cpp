// OpenH264 search roots and probe on Windows: packaged resources live beside the executable, so
// the resource folder is the executable's folder; there is no search by bare library name.
#include <windows.h>

#include <system_error>

#include "media/openh264_path.hpp"
#include "media/openh264_search.hpp"
#include "platform/win_text.hpp"

namespace veltrun {
namespace fs = std::filesystem;

const char* const kOpenH264LibraryName = "openh264-2.4.0-win64.dll";

namespace {

std::optional<fs::path> executable_dir() {
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (length == 0) return std::nullopt;
    if (length < buffer.size()) {
      buffer.resize(length);
      return fs::path(buffer).parent_path();
    }
    buffer.resize(buffer.size() * 2);  // truncated: long paths exceed MAX_PATH
  }
}

}  // namespace

OpenH264SearchRoots current_search_roots() {
  OpenH264SearchRoots roots;
  roots.exe_dir = executable_dir();
  roots.resource_dir = roots.exe_dir;
#ifdef VELTRUN_DEV_BUILD
  // Only development builds look in the source tree: in an installed program a library
  // planted in whatever folder it was started from must not be loaded.
  std::error_code ec;
  auto cwd = fs::current_path(ec);
  if (!ec) roots.working_dir = cwd;
#endif
  return roots;
}

std::vector<std::optional<std::string>> openh264_candidates(const OpenH264SearchRoots& r) {
  auto under = [](const std::optional<fs::path>& base, const fs::path& rel) -> std::optional<std::string> {
    if (!base) return std::nullopt;
    return win::path_utf8((*base / rel / kOpenH264LibraryName).lexically_normal());
  };
  return {
      under(r.resource_dir, "binaries"),
      under(r.resource_dir, ""),
      under(r.exe_dir, ""),
      under(r.working_dir, fs::path("src") / "binaries"),
  };
}

OpenH264Probe system_probe() {
  // Anything by that name counts, a folder too: the encoder then fails to load it and says so.
  return {
      [](const std::string& path) { return GetFileAttributesW(win::to_wide(path).c_str()) != INVALID_FILE_ATTRIBUTES; },
      {}};
}

}  // namespace veltrun
