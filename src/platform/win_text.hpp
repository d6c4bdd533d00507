#pragma once
// Windows only: text between the program's UTF-8 and the wide (UTF-16) strings of Win32, and
// the display text of system error codes. Invalid input converts with replacement characters.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace veltrun::win {

std::wstring to_wide(std::string_view utf8);
std::string to_utf8(std::wstring_view wide);
// A path as UTF-8 (std::filesystem's narrow form uses the ANSI code page on Windows).
std::string path_utf8(const std::filesystem::path& path);

// "<system message> (0x8007000E)" for an HRESULT or a GetLastError() code.
std::string error_text(std::uint32_t code);

}  // namespace veltrun::win
