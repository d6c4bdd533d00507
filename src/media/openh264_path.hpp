#pragma once
// The write-once location of the OpenH264 library, registered at start-up and read by the
// encoder from any thread afterwards.

#include <optional>
#include <string>

namespace veltrun {

// The library's file name on this platform ("libopenh264.so.7", "openh264-2.4.0-win64.dll").
extern const char* const kOpenH264LibraryName;

// Registers the library path. Only the first registration in a process takes effect; returns
// whether this call's path was stored.
bool set_openh264_dll_path(std::string path);

// The registered path, or nothing when none was registered.
std::optional<std::string> openh264_dll_path();

}  // namespace veltrun
