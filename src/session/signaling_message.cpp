#include "session/signaling_message.hpp"

namespace veltrun {
namespace {

std::string string_member(const Json& msg, const char* key) {
  if (!msg.is_object()) return {};
  const auto it = msg.find(key);
  return (it != msg.end() && it->is_string()) ? it->get<std::string>() : std::string();
}

// sdpMLineIndex as an unsigned 16-bit integer, checked before it is converted (converting an
// out-of-range number is undefined).
Result<std::optional<std::uint16_t>> mline_index(const Json& value) {
  const auto it = value.find("sdpMLineIndex");
  if (it == value.end() || it->is_null()) return std::optional<std::uint16_t>();
  if (!it->is_number()) return fail(std::string("sdpMLineIndex must be a number, but is ") + it->type_name());
  const bool fits = it->is_number_unsigned()  ? it->get<std::uint64_t>() <= 0xFFFF
                    : it->is_number_integer() ? it->get<std::int64_t>() >= 0 && it->get<std::int64_t>() <= 0xFFFF
                                              : false;  // fractions and exponents are no index
  if (!fits) return fail("sdpMLineIndex out of range for an unsigned 16-bit integer");
  return std::optional<std::uint16_t>(static_cast<std::uint16_t>(it->get<std::int64_t>()));
}

}  // namespace

Result<IceCandidateInit> decode_candidate(const Json& value) {
  try {
    if (!value.is_object())
      throw Json::type_error::create(302, std::string("type must be object, but is ") + value.type_name(), &value);
    IceCandidateInit out;
    out.candidate = value.at("candidate").get<std::string>();
    const auto read_optional = [&](const char* key, std::optional<std::string>& target) {
      const auto it = value.find(key);
      if (it != value.end() && !it->is_null()) target = it->get<std::string>();
    };
    read_optional("sdpMid", out.sdp_mid);
    read_optional("usernameFragment", out.username_fragment);
    auto index = mline_index(value);
    if (!index) return fail(index.error());
    out.sdp_mline_index = *index;
    return out;
  } catch (const Json::exception& e) {
    return fail(e.what());
  }
}

Result<SignalingIn> read_signaling_message(const Json& message) {
  const std::string type = string_member(message, "type");
  if (type == "offer") {
    OfferIn offer{string_member(message, "fromId"), string_member(message, "sdp")};
    if (offer.from_id.empty() || offer.sdp.empty()) return fail("offer missing fromId/sdp");
    return SignalingIn(std::move(offer));
  }
  if (type == "answer") return SignalingIn(AnswerIn{string_member(message, "sdp")});
  if (type == "ice_candidate") {
    const auto it = message.find("candidate");
    return SignalingIn(CandidateIn{decode_candidate(it != message.end() ? *it : Json())});
  }
  return SignalingIn(OtherIn{type});
}

}  // namespace veltrun
