#include <dlfcn.h>

#include "media/dynamic_library.hpp"

namespace veltrun {

Result<DynamicLibrary> DynamicLibrary::open(const std::string& path) {
  dlerror();
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* why = dlerror();
    return fail(why ? why : "unknown loader error");
  }
  return DynamicLibrary(handle);
}

void* DynamicLibrary::symbol(const char* name) const { return dlsym(handle_.get(), name); }

void DynamicLibrary::Unload::operator()(void* handle) const { dlclose(handle); }

}  // namespace veltrun
