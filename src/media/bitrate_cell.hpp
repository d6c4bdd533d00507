#pragma once
// The target-bitrate cell of one native host session: written by the adaptive classifier,
// read by the capture pump once per round. Plain atomic loads and stores; 0 means "no target".

#include <atomic>
#include <cstdint>
#include <memory>

namespace veltrun {

using TargetBitrateCell = std::atomic<std::uint32_t>;

inline std::shared_ptr<TargetBitrateCell> make_target_bitrate_cell(std::uint32_t bitrate) {
  return std::make_shared<TargetBitrateCell>(bitrate);
}

}  // namespace veltrun
