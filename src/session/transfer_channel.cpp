#include "session/transfer_channel.hpp"

#include <array>
#include <string_view>

#include "core/peer_json.hpp"

namespace veltrun {
namespace {

constexpr std::array<std::string_view, 8> kTransferTypes = {"clipboard-text", "file-start", "file-chunk",
                                                            "file-accept",    "file-ack",   "auth-challenge",
                                                            "auth-proof",     "auth-result"};

}  // namespace

bool is_transfer_message(const Json& message) {
  if (!message.is_object()) return false;
  const auto type = message.find("type");
  if (type == message.end() || !type->is_string()) return false;
  const auto& name = type->get_ref<const std::string&>();
  for (std::string_view known : kTransferTypes)
    if (name == known) return true;
  return false;
}

std::optional<Json> decode_transfer_message(std::span<const std::uint8_t> payload, bool binary) {
  if (binary || payload.size() > kMaxTransferMessageBytes) return std::nullopt;
  Json message =
      parse_peer_json(std::string_view(reinterpret_cast<const char*>(payload.data()), payload.size()));
  if (message.is_discarded() || !is_transfer_message(message)) return std::nullopt;
  return message;
}

Result<std::string> encode_transfer_message(const Json& message) {
  if (!is_transfer_message(message))
    return fail(
        "only clipboard-text, file-start, file-chunk, file-accept, file-ack and auth-challenge, auth-proof, "
        "auth-result messages are sent to the viewer");
  // Invalid UTF-8 from the page is replaced rather than thrown on.
  std::string text = message.dump(-1, ' ', false, Json::error_handler_t::replace);
  if (text.size() > kMaxTransferMessageBytes)
    return fail("message of " + std::to_string(text.size()) + " bytes is larger than " +
                std::to_string(kMaxTransferMessageBytes));
  return text;
}

bool is_proof_message(const Json& message) {
  const auto type = message.is_object() ? message.find("type") : message.end();
  return type != message.end() && type->is_string() && type->get_ref<const std::string&>().starts_with("auth-");
}

}  // namespace veltrun
