// OpenH264 search on Windows: packaged resources live beside the executable, so the resource
// folder is the executable's folder; there is no search by bare library name (a DLL found by the
// loader's search path could be planted anywhere on it).
#include <windows.h>

#include "media/openh264_path.hpp"
#include "media/openh264_search.hpp"
#include "platform/win_text.hpp"

namespace veltrun {
namespace fs = std::filesystem;

const char* const kOpenH264LibraryName = "openh264-2.4.0-win64.dll";
const bool kOpenH264LoaderSearch = false;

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

fs::path resource_dir_of(const fs::path& exe_dir) { return exe_dir; }

std::string candidate_text(const fs::path& path) { return win::path_utf8(path.lexically_normal()); }

OpenH264Probe system_probe() {
  // Anything by that name counts, a folder too: the encoder then fails to load it and says so.
  return {
      [](const std::string& path) { return GetFileAttributesW(win::to_wide(path).c_str()) != INVALID_FILE_ATTRIBUTES; },
      {}};
}

}  // namespace veltrun
