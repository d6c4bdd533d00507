// OpenH264 search roots and probe on Linux: the executable from /proc, packaged resources in
// <prefix>/share/veltrun, and the system's libopenh264 by soname as the last resort.
#include <dlfcn.h>

#include <system_error>

#include "media/openh264_path.hpp"
#include "media/openh264_search.hpp"

namespace veltrun {
namespace fs = std::filesystem;

const char* const kOpenH264LibraryName = "libopenh264.so.7";

namespace {

std::optional<fs::path> executable_dir() {
  std::error_code ec;
  auto exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  return exe.parent_path();
}

}  // namespace

OpenH264SearchRoots current_search_roots() {
  OpenH264SearchRoots roots;
  roots.exe_dir = executable_dir();
  if (roots.exe_dir) roots.resource_dir = (*roots.exe_dir / ".." / "share" / "veltrun").lexically_normal();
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
    return (*base / rel / kOpenH264LibraryName).string();
  };
  return {
      under(r.resource_dir, "binaries"),
      under(r.resource_dir, ""),
      under(r.exe_dir, ""),
      under(r.working_dir, fs::path("src") / "binaries"),
      std::string(kOpenH264LibraryName),
  };
}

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
