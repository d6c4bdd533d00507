// The platform-neutral half of the OpenH264 search: picking a candidate, the log lines and the
// registration. The candidates and the file-system probe are per platform
// (openh264_search_linux.cpp, openh264_search_win.cpp).
#include "media/openh264_search.hpp"

#include "core/log.hpp"
#include "media/openh264_path.hpp"

namespace veltrun {
namespace {

// A bare library name (no folder) is found by the loader's own search, not by a file query.
bool is_soname(const std::string& candidate) { return !std::filesystem::path(candidate).has_parent_path(); }

}  // namespace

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
