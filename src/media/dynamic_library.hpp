#pragma once
// A library loaded at run time (OpenH264), unloaded when the last owner lets go. One backend per
// platform: dlopen on Linux, LoadLibraryExW on Windows.

#include <memory>
#include <string>

#include "core/result.hpp"

namespace veltrun {

class DynamicLibrary {
 public:
  // Loads the library at `path` (UTF-8), or by bare name through the loader's own search. On
  // failure the loader's own text. Windows: a file that is no library shows no error dialog.
  static Result<DynamicLibrary> open(const std::string& path);

  // The address of the export `name`, or null when the library has none by that name.
  [[nodiscard]] void* symbol(const char* name) const;

 private:
  struct Unload {
    void operator()(void* handle) const;
  };
  explicit DynamicLibrary(void* handle) : handle_(handle) {}

  std::unique_ptr<void, Unload> handle_;
};

}  // namespace veltrun
