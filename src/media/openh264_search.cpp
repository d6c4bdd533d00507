#include "media/openh264_search.hpp"

#include <dlfcn.h>
#include <unistd.h>

#include <system_error>

#include "core/log.hpp"
#include "media/openh264_path.hpp"

namespace veltrun {
namespace fs = std::filesystem;

namespace {

std::optional<fs::path> executable_dir() {
  std::error_code ec;
  auto exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  return exe.parent_path();
}

bool is_soname(const std::string& candidate) { return candidate.find('/') == std::string::npos; }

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

std::string quoted_path(std::string_view path) {
  std::string out = "\"";
  for (char c : path) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  return out + "\"";
}

std::optional<std::string> locate_and_register_openh264(const OpenH264SearchRoots& roots, const OpenH264Probe& probe) {
  const auto candidates = openh264_candidates(roots);
  for (const auto& c : candidates) {
    if (!c) continue;
    const bool found = is_soname(*c) ? probe.loadable(*c) : probe.exists(*c);
    if (!found) continue;
    log::info(log::kLib, "[encoder] openh264 DLL found at {}", quoted_path(*c));
    set_openh264_dll_path(*c);
    return c;
  }
  std::string list;
  for (const auto& c : candidates) {
    if (!list.empty()) list += ", ";
    list += c ? "Some(" + quoted_path(*c) + ")" : "None";
  }
  log::warn(log::kLib,
            "[encoder] openh264 DLL not located — native host mode will fail until DLL is bundled at one of: [{}]",
            list);
  return std::nullopt;
}

}  // namespace veltrun
