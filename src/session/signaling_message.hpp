#pragma once
// Reading one inbound signaling message (what the viewer sent through the server) into what the
// session acts on. Pure functions, any thread; nothing here trusts the message.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "core/json.hpp"
#include "core/result.hpp"

namespace veltrun {

// An ICE candidate in the browser's JSON form (RTCIceCandidateInit).
struct IceCandidateInit {
  std::string candidate;  // with or without the leading "candidate:"
  std::optional<std::string> sdp_mid;
  std::optional<std::uint16_t> sdp_mline_index;
  std::optional<std::string> username_fragment;
};

// Reads the JSON form; the error is the JSON decoder's message.
Result<IceCandidateInit> decode_candidate(const Json& value);

struct OfferIn {
  std::string from_id;
  std::string sdp;
};
struct AnswerIn {
  std::string sdp;
};
struct CandidateIn {
  Result<IceCandidateInit> candidate;  // decoded, or why not (reported only when a session exists)
};
struct OtherIn {
  std::string type;  // not for the native session: logged and ignored
};
using SignalingIn = std::variant<OfferIn, AnswerIn, CandidateIn, OtherIn>;

// What `message` asks for; the error for an offer without its sender or description reads
// "offer missing fromId/sdp".
Result<SignalingIn> read_signaling_message(const Json& message);

}  // namespace veltrun
