#include <windows.h>

#include "media/dynamic_library.hpp"
#include "platform/win_text.hpp"

namespace veltrun {

Result<DynamicLibrary> DynamicLibrary::open(const std::string& path) {
  // The system would otherwise ask the user in a dialog about a file that is no library or
  // lacks a dependency; the error mode of this thread alone is changed, and only for the call.
  DWORD previous = 0;
  SetThreadErrorMode(SEM_FAILCRITICALERRORS, &previous);
  HMODULE module = LoadLibraryExW(win::to_wide(path).c_str(), nullptr, 0);
  const DWORD error = GetLastError();
  SetThreadErrorMode(previous, nullptr);
  if (!module) return fail(win::error_text(error));
  return DynamicLibrary(module);
}

void* DynamicLibrary::symbol(const char* name) const {
  // Exports are code; the caller converts the address back to its function type.
  return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(handle_.get()), name));
}

void DynamicLibrary::Unload::operator()(void* handle) const { FreeLibrary(static_cast<HMODULE>(handle)); }

}  // namespace veltrun
