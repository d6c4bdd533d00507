#include "core/app_state.hpp"

namespace veltrun {

std::atomic<std::size_t>& active_monitor_index() {
  static std::atomic<std::size_t> index{0};
  return index;
}

}  // namespace veltrun
