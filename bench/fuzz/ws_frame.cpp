// The WebSocket frame decoder on arbitrary client bytes: no crash, no message over the limit,
// no text that is not UTF-8, and the same events however the input is split or read (fed in
// pieces, or a payload read straight into the message).
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "ws_frame.hpp"

using veltrun::server::ws::FrameDecoder;
using Event = FrameDecoder::Event;

namespace {

constexpr std::size_t kMax = 4096;

void check(bool condition) {
  if (!condition) std::abort();
}

struct Seen {
  Event event;
  std::string data;
  std::uint16_t code;
  bool operator==(const Seen&) const = default;
};

Seen record(const FrameDecoder& d, Event e) {
  switch (e) {
    case Event::kText:
      check(veltrun::server::ws::valid_utf8(d.message()));
      [[fallthrough]];
    case Event::kBinary:
      check(d.message().size() <= kMax);
      return {e, std::string(d.message()), 0};
    case Event::kPing:
    case Event::kPong:
      check(d.control().size() <= 125);
      return {e, std::string(d.control()), 0};
    case Event::kClose:
      return {e, std::string(d.close_reason()), d.close_code()};
    case Event::kError:
      check(d.failed());
      return {e, "", d.error_code()};
    case Event::kNone:
      break;
  }
  std::abort();
}

// `piece`: how many bytes each feed gets; `direct`: payloads go through payload_space().
std::vector<Seen> run(std::string_view input, std::size_t piece, bool direct) {
  FrameDecoder d(kMax);
  std::vector<Seen> out;
  while (!input.empty()) {
    Event e = Event::kNone;
    auto space = direct ? d.payload_space(piece) : std::span<char>();
    if (!space.empty()) {
      const std::size_t n = std::min(space.size(), input.size());
      std::copy_n(input.data(), n, space.data());
      input.remove_prefix(n);
      e = d.commit(n);
    } else {
      const auto step = d.feed(input.substr(0, piece));
      check(step.used <= piece);
      input.remove_prefix(step.used);
      e = step.event;
      if (e == Event::kNone) check(step.used == std::min(piece, step.used + input.size()));
    }
    if (e == Event::kNone) continue;
    out.push_back(record(d, e));
    if (e == Event::kError) break;
    d.release();
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t piece = 1 + data[0] % 64;
  const std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);
  const auto whole = run(input, input.size() + 1, false);
  check(run(input, piece, false) == whole);
  check(run(input, piece, true) == whole);
  return 0;
}
