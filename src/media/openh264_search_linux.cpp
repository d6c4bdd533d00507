// OpenH264 search on Linux: the executable from /proc, packaged resources in
// <prefix>/share/veltrun, and the system's libopenh264 by soname as the last resort.
#include <dlfcn.h>

#include <system_error>

#include "media/openh264_path.hpp"
#include "media/openh264_search.hpp"

namespace veltrun {
namespace fs = std::filesystem;

const char* const kOpenH264LibraryName = "libopenh264.so.7";
const bool kOpenH264LoaderSearch = true;

std::optional<fs::path> executable_dir() {
  std::error_code ec;
  auto exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  return exe.parent_path();
}

fs::path resource_dir_of(const fs::path& exe_dir) { return (exe_dir / ".." / "share" / "veltrun").lexically_normal(); }

std::string candidate_text(const fs::path& path) { return path.string(); }

OpenH264Probe system_probe() {
  return {
      [](const std::string& path) {
        std::error_code ec;
        return fs::exists(path, ec) && !ec;
      },
      [](const std::string& soname) {
        void* handle = dlopen(soname.c_str(), RTLD_LAZY | RTLD_LOCAL);
        if (handle) dlclose(handle);
        return handle != nullptr;
      },
  };
}

}  // namespace veltrun
