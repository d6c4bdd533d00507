#include "media/openh264_path.hpp"

#include <mutex>

namespace veltrun {
namespace {

struct Slot {
  std::mutex mutex;
  std::optional<std::string> path;
};

Slot& slot() {
  static Slot s;
  return s;
}

}  // namespace

bool set_openh264_dll_path(std::string path) {
  std::lock_guard lock(slot().mutex);
  if (slot().path) return false;
  slot().path = std::move(path);
  return true;
}

std::optional<std::string> openh264_dll_path() {
  std::lock_guard lock(slot().mutex);
  return slot().path;
}

}  // namespace veltrun
