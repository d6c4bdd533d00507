#pragma once
// The latency benchmark's time stamp barcode: 32 blocks in a row, most significant bit first,
// white for 1 and black for 0. The first 24 carry milliseconds since the epoch mod 2^24; the
// last 8 a CRC-8 of those three bytes (polynomial 0x07), so that a viewer tells a picture that
// shows half of one stamp and half of the next (torn), or a misread block, from a real stamp.
// The viewer page (tests/session/viewer_page.hpp) checks the same code.

#include <chrono>
#include <cstdint>

namespace veltrun::test {

inline constexpr int kStampBits = 24;
inline constexpr int kStampCodeBits = 32;

constexpr std::uint8_t stamp_crc8(std::uint32_t stamp) {
  std::uint8_t crc = 0;
  for (int shift = 16; shift >= 0; shift -= 8) {
    crc ^= static_cast<std::uint8_t>(stamp >> shift);
    for (int i = 0; i < 8; ++i) crc = static_cast<std::uint8_t>(crc & 0x80 ? (crc << 1) ^ 0x07 : crc << 1);
  }
  return crc;
}

// The 32 bits the barcode shows for `stamp` (its low 24 bits).
constexpr std::uint32_t stamp_code(std::uint32_t stamp) {
  stamp &= (1U << kStampBits) - 1;
  return (stamp << 8) | stamp_crc8(stamp);
}

// The stamp of now: milliseconds since the epoch mod 2^24.
inline std::uint32_t stamp_now() {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  return static_cast<std::uint32_t>(ms % (1LL << kStampBits));
}

// Whether bit `i` (0: the leftmost block) of the code is a 1.
constexpr bool stamp_code_bit(std::uint32_t code, int i) { return (code >> (kStampCodeBits - 1 - i)) & 1U; }

static_assert(stamp_crc8(0) == 0);
static_assert(stamp_crc8(0x313233) == 0xC0);  // CRC-8/SMBUS of "123"

}  // namespace veltrun::test
