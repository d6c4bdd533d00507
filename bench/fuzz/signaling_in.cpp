// A signaling message relayed to the native host, as signaling_in reads it before anything
// reaches the WebRTC stack.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/peer_json.hpp"
#include "session/signaling_message.hpp"

namespace {
void check(bool condition) {
  if (!condition) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const veltrun::Json msg = veltrun::parse_peer_json(std::string_view(reinterpret_cast<const char*>(data), size));
  if (msg.is_discarded()) return 0;
  check(veltrun::nesting_within(msg.dump(), veltrun::kMaxPeerJsonNesting));
  const auto read = veltrun::read_signaling_message(msg);
  if (!read) return 0;
  if (const auto* offer = std::get_if<veltrun::OfferIn>(&*read)) check(!offer->from_id.empty() && !offer->sdp.empty());
  if (const auto* candidate = std::get_if<veltrun::CandidateIn>(&*read); candidate && candidate->candidate) {
    const auto& c = *candidate->candidate;
    const auto& given = msg["candidate"];
    check(c.candidate == given["candidate"].get<std::string>());
    if (c.sdp_mline_index) check(given["sdpMLineIndex"].get<std::int64_t>() == *c.sdp_mline_index);
  }
  return 0;
}
