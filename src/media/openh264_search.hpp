#pragma once
// Start-up search for the OpenH264 library: fixed candidate locations in order of preference,
// the first that exists (file or not) is registered with the encoder.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace veltrun {

struct OpenH264SearchRoots {
  std::optional<std::filesystem::path>
      resource_dir;  // packaged resources (<prefix>/share/veltrun; Windows: the exe folder)
  std::optional<std::filesystem::path> exe_dir;       // directory of the running executable
  std::optional<std::filesystem::path> working_dir;   // for the source-tree location
};

// The roots of this process.
OpenH264SearchRoots current_search_roots();

// Per platform (openh264_search_linux.cpp, openh264_search_win.cpp): the running executable's
// folder, where packaged resources live relative to it, how a candidate path is written, and
// whether the bare library name is tried last through the loader's own search.
std::optional<std::filesystem::path> executable_dir();
std::filesystem::path resource_dir_of(const std::filesystem::path& exe_dir);
std::string candidate_text(const std::filesystem::path& path);
extern const bool kOpenH264LoaderSearch;

// Candidates in order; absent when its base directory is unknown. Linux adds a last one, the
// bare soname, resolved by the dynamic loader's own search; Windows has none such (a DLL found
// by the loader's search path could be planted anywhere on it).
std::vector<std::optional<std::string>> openh264_candidates(const OpenH264SearchRoots& roots);

struct OpenH264Probe {
  std::function<bool(const std::string& path)> exists;      // a file-system query for a path
  std::function<bool(const std::string& soname)> loadable;  // whether the loader finds a soname; may be empty
};
OpenH264Probe system_probe();

// Picks the first existing candidate, logs the outcome ("[encoder] openh264 DLL found at …" at
// info, or the "not located" warning) and registers the path. Returns the chosen path.
std::optional<std::string> locate_and_register_openh264(const OpenH264SearchRoots& roots, const OpenH264Probe& probe);

// `"C:\a"` → `"C:\\a"` with quotes: the form the log lines show paths in.
std::string quoted_path(std::string_view path);

}  // namespace veltrun
