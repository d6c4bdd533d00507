#include "input/compact_event.hpp"

#include <bit>
#include <cmath>
#include <limits>
#include <string>

namespace veltrun {
namespace {

enum Kind : std::uint8_t { kMove = 1, kDown = 2, kUp = 3, kWheel = 4 };

constexpr std::size_t kMoveLength = 9;
constexpr std::size_t kDownLength = 10;
constexpr std::size_t kUpLength = 2;
constexpr std::size_t kWheelLength = 9;

static_assert(std::numeric_limits<float>::is_iec559, "the wire form uses IEEE 754 single floats");

float float_at(std::span<const std::uint8_t> bytes, std::size_t offset) {
  std::uint32_t bits = 0;
  for (std::size_t i = 0; i < 4; ++i) bits |= std::uint32_t{bytes[offset + i]} << (8 * i);
  return std::bit_cast<float>(bits);
}

void append_float(std::vector<std::uint8_t>& out, float value) {
  const auto bits = std::bit_cast<std::uint32_t>(value);
  for (std::size_t i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(bits >> (8 * i)));
}

// Nearest single float, ties to even; magnitudes past the largest float's rounding range become
// infinities (a plain cast of such doubles is undefined behaviour).
float to_single(double value) {
  constexpr double kOverflow = 0x1.ffffffp127;  // halfway between the largest float and 2^128
  if (value >= kOverflow) return std::numeric_limits<float>::infinity();
  if (value <= -kOverflow) return -std::numeric_limits<float>::infinity();
  return static_cast<float>(value);
}

double number_or_zero(const Json& event, const char* name) {
  const auto it = event.find(name);
  return it != event.end() && it->is_number() ? it->get<double>() : 0.0;
}

// Truncation toward zero, then modulo 256: what writing a number into an unsigned byte does on the
// web side too, so both writers agree on every input.
std::uint8_t button_byte(const Json& event) {
  const double value = number_or_zero(event, "button");
  if (!std::isfinite(value)) return 0;
  double wrapped = std::fmod(std::trunc(value), 256.0);
  if (wrapped < 0) wrapped += 256.0;
  return static_cast<std::uint8_t>(wrapped);
}

Json pointer_event(const char* type, std::span<const std::uint8_t> m, std::uint8_t button) {
  return Json{{"eventType", type}, {"nx", float_at(m, 1)}, {"ny", float_at(m, 5)}, {"button", button}};
}

}  // namespace

std::optional<Json> read_compact_event(std::span<const std::uint8_t> m) {
  if (m.empty()) return std::nullopt;
  switch (m[0]) {
    case kMove:
      if (m.size() < kMoveLength) return std::nullopt;
      return pointer_event("mousemove", m, 0);
    case kDown:
      if (m.size() < kDownLength) return std::nullopt;
      return pointer_event("mousedown", m, m[9]);
    case kUp:
      if (m.size() < kUpLength) return std::nullopt;
      return Json{{"eventType", "mouseup"}, {"button", m[1]}};
    case kWheel:
      if (m.size() < kWheelLength) return std::nullopt;
      return Json{{"eventType", "wheel"}, {"deltaX", float_at(m, 1)}, {"deltaY", float_at(m, 5)}};
    default:
      return std::nullopt;
  }
}

std::optional<std::vector<std::uint8_t>> write_compact_event(const Json& event) {
  if (!event.is_object()) return std::nullopt;
  const auto type = event.find("eventType");
  if (type == event.end() || !type->is_string()) return std::nullopt;
  const auto& name = type->get_ref<const std::string&>();
  std::vector<std::uint8_t> out;
  const auto two_floats = [&](const char* a, const char* b) {
    append_float(out, to_single(number_or_zero(event, a)));
    append_float(out, to_single(number_or_zero(event, b)));
  };
  if (name == "mousemove") {
    out.push_back(kMove);
    two_floats("nx", "ny");
  } else if (name == "mousedown") {
    out.push_back(kDown);
    two_floats("nx", "ny");
    out.push_back(button_byte(event));
  } else if (name == "mouseup") {
    out.push_back(kUp);
    out.push_back(button_byte(event));
  } else if (name == "wheel") {
    out.push_back(kWheel);
    two_floats("deltaX", "deltaY");
  } else {
    return std::nullopt;
  }
  return out;
}

}  // namespace veltrun
