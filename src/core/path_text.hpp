#pragma once
// Paths as the program's UTF-8 text and back. std::filesystem's narrow strings are the ANSI code
// page on Windows (Hangul names would be lost there); these are UTF-8 everywhere.

#include <filesystem>
#include <string>
#include <string_view>

namespace veltrun {

inline std::string path_text(const std::filesystem::path& path) {
  const std::u8string text = path.u8string();
  return {reinterpret_cast<const char*>(text.data()), text.size()};  // NOLINT: char8_t to char
}

inline std::filesystem::path text_path(std::string_view utf8) {
  return {std::u8string(reinterpret_cast<const char8_t*>(utf8.data()), utf8.size())};  // NOLINT
}

}  // namespace veltrun
