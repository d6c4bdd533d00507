#include <windows.h>

#include <string>

#include "core/thread_name.hpp"

namespace veltrun {

void name_this_thread(const char* name) {
  // Windows 10 1607 and later; looked up at run time (older systems and mingw's headers lack it).
  using SetDescription = HRESULT(WINAPI*)(HANDLE, PCWSTR);
  static const auto set_description = reinterpret_cast<SetDescription>(  // NOLINT: GetProcAddress's contract
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "SetThreadDescription")));
  if (!set_description) return;
  const std::string ascii(name);
  const std::wstring wide(ascii.begin(), ascii.end());
  set_description(GetCurrentThread(), wide.c_str());
}

}  // namespace veltrun
