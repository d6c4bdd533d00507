// The platform-neutral half of the OpenH264 search: the candidates, picking one, the log lines
// and the registration. The folders, path spelling and file-system probe are per platform
// (openh264_search_linux.cpp, openh264_search_win.cpp).
#include "media/openh264_search.hpp"

#include <system_error>

#include "core/log.hpp"
#include "media/openh264_path.hpp"

namespace veltrun {
namespace {

// A bare library name (no folder) is found by the loader's own search, not by a file query.
bool is_soname(const std::string& candidate) { return !std::filesystem::path(candidate).has_parent_path(); }

}  // namespace

OpenH264SearchRoots current_search_roots() {
  OpenH264SearchRoots roots;
  roots.exe_dir = executable_dir();
  if (roots.exe_dir) roots.resource_dir = resource_dir_of(*roots.exe_dir);
#ifdef VELTRUN_DEV_BUILD
  // Only development builds look in the source tree: in an installed program a library
  // planted in whatever folder it was started from must not be loaded.
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  if (!ec) roots.working_dir = cwd;
#endif
  return roots;
}

std::vector<std::optional<std::string>> openh264_candidates(const OpenH264SearchRoots& r) {
  namespace fs = std::filesystem;
  auto under = [](const std::optional<fs::path>& base, const fs::path& rel) -> std::optional<std::string> {
    if (!base) return std::nullopt;
    return candidate_text(*base / rel / kOpenH264LibraryName);
  };
  std::vector<std::optional<std::string>> out{
      under(r.resource_dir, "binaries"),
      under(r.resource_dir, ""),
      under(r.exe_dir, ""),
      under(r.working_dir, fs::path("src") / "binaries"),
  };
  if (kOpenH264LoaderSearch) out.emplace_back(kOpenH264LibraryName);
  return out;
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
    const bool found = is_soname(*c) ? probe.loadable && probe.loadable(*c) : probe.exists(*c);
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
