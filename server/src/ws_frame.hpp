#pragma once
// WebSocket framing, server side, no extensions: an incremental decoder of what a client sends
// and the header of what the server sends. No I/O: the connection feeds bytes in and acts on the
// events that come out.
//
// The decoder holds little while it waits (a partial header of at most 14 bytes); a message's
// storage grows with the bytes that actually arrive, so a declared length costs nothing until it
// is sent, and a length over the message limit is refused from the header alone.
//
// Thread: any; one decoder per connection.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace veltrun::server::ws {

enum class Opcode : std::uint8_t {
  kContinuation = 0x0,
  kText = 0x1,
  kBinary = 0x2,
  kClose = 0x8,
  kPing = 0x9,
  kPong = 0xA,
};

// Close codes the server sends or checks.
namespace close_code {
inline constexpr std::uint16_t kNormal = 1000;
inline constexpr std::uint16_t kProtocolError = 1002;
inline constexpr std::uint16_t kNoStatus = 1005;  // a close frame without a code (never sent)
inline constexpr std::uint16_t kInvalidPayload = 1007;
inline constexpr std::uint16_t kPolicy = 1008;
inline constexpr std::uint16_t kTooBig = 1009;
inline constexpr std::uint16_t kTryAgainLater = 1013;
}  // namespace close_code

// A close code a peer may send in a close frame.
[[nodiscard]] bool valid_close_code(std::uint16_t code);

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
[[nodiscard]] bool valid_utf8(std::string_view text);

// The header of one unmasked, final frame carrying `length` payload bytes; returns its size (2..10).
std::size_t encode_header(std::array<std::uint8_t, 10>& out, Opcode opcode, std::uint64_t length);

// The payload of a close frame: the code, then the reason (at most 123 bytes, cut if longer).
[[nodiscard]] std::string close_payload(std::uint16_t code, std::string_view reason);

class FrameDecoder {
 public:
  enum class Event {
    kNone,    // all input used; more is needed
    kText,    // a whole text message (valid UTF-8): message()
    kBinary,  // a whole binary message: message()
    kPing,    // control(): the payload to echo
    kPong,
    kClose,   // the peer closes: close_code() (kNoStatus when it gave none), close_reason()
    kError,   // the peer broke the protocol: error_code() says how; the decoder reads nothing more
  };
  struct Step {
    std::size_t used = 0;  // input bytes consumed
    Event event = Event::kNone;
  };

  explicit FrameDecoder(std::size_t max_message_bytes) : max_message_(max_message_bytes) {}

  // Consumes input up to and including the first event (or all of it). After kText/kBinary the
  // message stays readable until release() or the next feed.
  Step feed(std::span<const std::uint8_t> input);
  Step feed(std::string_view input) {
    return feed(std::span(reinterpret_cast<const std::uint8_t*>(input.data()), input.size()));
  }

  // Inside a data frame's payload: room in the message for the next read to land in directly
  // (at most `step` bytes, never past the frame). Empty elsewhere. commit() then takes the bytes
  // that were read there.
  std::span<char> payload_space(std::size_t step);
  Event commit(std::size_t n);

  [[nodiscard]] std::string_view message() const { return {message_.data(), length_}; }
  // Frees the last message's storage (an idle connection keeps none).
  void release();
  [[nodiscard]] std::string_view control() const { return control_; }
  [[nodiscard]] std::uint16_t close_code() const { return close_code_; }
  [[nodiscard]] std::string_view close_reason() const;
  [[nodiscard]] std::uint16_t error_code() const { return error_; }
  [[nodiscard]] bool failed() const { return state_ == State::kFailed; }
  // Bytes of the current message received so far (for reading a long message in steps).
  [[nodiscard]] std::size_t message_bytes() const { return length_; }

 private:
  enum class State : std::uint8_t { kHeader, kPayload, kFailed };

  Event fail(std::uint16_t code);
  // Checks a complete header; on success sets up the frame's payload.
  Event start_frame();
  Event finish_frame();
  void unmask(char* data, std::size_t n);

  std::size_t max_message_;
  std::string message_;      // the data message being assembled ([0, length_) is filled)
  std::string control_;      // a control frame's payload (at most 125 bytes)
  std::size_t length_ = 0;
  std::uint64_t remaining_ = 0;  // payload bytes of the current frame still to come
  std::array<std::uint8_t, 14> header_{};
  std::array<std::uint8_t, 4> mask_{};
  std::uint8_t header_size_ = 0;
  std::uint8_t mask_at_ = 0;  // position in the mask of the next payload byte
  State state_ = State::kHeader;
  Opcode opcode_ = Opcode::kContinuation;   // of the current frame
  Opcode message_opcode_ = Opcode::kContinuation;  // kText/kBinary while a message is open
  bool fin_ = false;
  std::uint16_t close_code_ = 0;
  std::uint16_t error_ = 0;
};

}  // namespace veltrun::server::ws
