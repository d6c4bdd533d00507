#pragma once
// The target-bitrate cell of one native host session: written by the adaptive classifier,
// read by the capture pump once per round. Plain atomic loads and stores; 0 means "no target".

#include <atomic>
#include <cstdint>
#include <memory>

namespace veltrun {

using TargetBitrateCell = std::atomic<std::uint32_t>;

// The quality the viewer chose for a native host session: upper bounds on the encoder's bitrate
// and on the frame rate, 0 meaning "no bound". Written by the session, read by the pump once per
// round.
struct QualityCap {
  std::atomic<std::uint32_t> max_bitrate{0};
  std::atomic<std::uint32_t> max_fps{0};
};

inline std::shared_ptr<TargetBitrateCell> make_target_bitrate_cell(std::uint32_t bitrate) {
  return std::make_shared<TargetBitrateCell>(bitrate);
}

}  // namespace veltrun
