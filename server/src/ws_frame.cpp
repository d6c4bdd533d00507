/*
 * Turns a client's byte stream into WebSocket events and builds the headers and close payloads of
 * outgoing frames. Bytes enter a decoder either through feed, which takes headers and payload in
 * chunks of any size, or through payload_space and commit, which let a socket read land directly
 * in the message. Both paths share the same state and end in finish_frame, which decides the
 * event. An event's data stays in the decoder until the caller has used it and calls release.
 * After a failure, feed decodes nothing more.
 */
#include "ws_frame.hpp"

#include <algorithm>

namespace veltrun::server::ws {

namespace {

// The largest length the 7-bit field holds by itself; 126 and 127 announce an extended length, so
// a control frame using either is refused after two bytes.
constexpr std::uint64_t kMaxControlPayload = 125;
constexpr std::uint64_t kReserveStep = 16 * 1024;

bool is_control(Opcode op) { return (static_cast<std::uint8_t>(op) & 0x8) != 0; }

bool known_opcode(std::uint8_t op) { return op <= 0x2 || (op >= 0x8 && op <= 0xA); }

}  // namespace

// 1005, 1006 and 1015 may not appear in a close frame: they only report locally that no code came,
// that the connection broke or that TLS failed.
bool valid_close_code(std::uint16_t code) {
  return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1014) || (code >= 3000 && code <= 4999);
}

bool valid_utf8(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  while (p < end) {
    // Runs of ASCII, eight bytes at a time where aligned data allows.
    while (end - p >= 8) {
      // Copying into a word avoids an unaligned read. The mask tests the top bit of all eight
      // bytes at once, so byte order does not matter.
      std::uint64_t word = 0;
      std::copy_n(p, 8, reinterpret_cast<unsigned char*>(&word));
      if ((word & 0x8080808080808080ULL) != 0) break;
      p += 8;
    }
    if (p == end) break;
    const unsigned char c = *p;
    if (c < 0x80) {
      ++p;
      continue;
    }
    std::size_t extra = 0;
    // Only the second byte's range ever narrows: E0 80 80 fails because 80 is below A0, and ED A0
    // 80 (U+D800) because A0 is above 9F.
    unsigned char lo = 0x80;
    unsigned char hi = 0xBF;  // allowed range of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
      extra = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
      extra = 2;
      if (c == 0xE0) lo = 0xA0;  // overlong
      if (c == 0xED) hi = 0x9F;  // surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
      extra = 3;
      if (c == 0xF0) lo = 0x90;  // overlong
      if (c == 0xF4) hi = 0x8F;  // above U+10FFFF
    } else {
      return false;  // a continuation byte, an overlong lead (C0, C1) or F5..FF
    }
    // Must precede the reads of p[1] and beyond. A character cut off at the end is invalid, so
    // callers pass whole texts, not fragments.
    if (static_cast<std::size_t>(end - p) <= extra) return false;
    if (p[1] < lo || p[1] > hi) return false;
    for (std::size_t i = 2; i <= extra; ++i) {
      if ((p[i] & 0xC0) != 0x80) return false;
    }
    p += extra + 1;
  }
  return true;
}

// Writes a final, unmasked frame's header and returns how many bytes of `out` to send. A length of
// 300 gives 126, 0x01, 0x2C after the opcode byte, four bytes in all.
std::size_t encode_header(std::array<std::uint8_t, 10>& out, Opcode opcode, std::uint64_t length) {
  out[0] = static_cast<std::uint8_t>(0x80 | static_cast<std::uint8_t>(opcode));
  if (length < 126) {
    out[1] = static_cast<std::uint8_t>(length);
    return 2;
  }
  if (length <= 0xFFFF) {
    out[1] = 126;
    out[2] = static_cast<std::uint8_t>(length >> 8);
    out[3] = static_cast<std::uint8_t>(length);
    return 4;
  }
  out[1] = 127;
  for (int i = 0; i < 8; ++i) out[2 + i] = static_cast<std::uint8_t>(length >> (56 - 8 * i));
  return 10;
}

std::string close_payload(std::uint16_t code, std::string_view reason) {
  // With the two-byte code, 123 bytes of reason fill a control frame's 125. If a three-byte
  // character covers indexes 122 to 124, the cut moves back from 123 to 122 and drops it whole.
  if (reason.size() > 123) {
    std::size_t cut = 123;
    while (cut > 0 && (static_cast<unsigned char>(reason[cut]) & 0xC0) == 0x80) --cut;  // whole characters
    reason = reason.substr(0, cut);
  }
  std::string payload;
  payload.reserve(2 + reason.size());
  payload.push_back(static_cast<char>(code >> 8));
  payload.push_back(static_cast<char>(code & 0xFF));
  payload.append(reason);
  return payload;
}

// Stops at the first event, so `used` may be short of the input and the caller feeds the rest
// again. Once failed it uses nothing and repeats kError; a loop over the input has to check for
// that state itself.
FrameDecoder::Step FrameDecoder::feed(std::span<const std::uint8_t> input) {
  Step step;
  while (step.used < input.size()) {
    if (state_ == State::kFailed) {
      step.event = Event::kError;
      return step;
    }
    if (state_ == State::kHeader) {
      // One byte at a time, kept across calls, so a header may be split anywhere between reads.
      header_[header_size_++] = input[step.used++];
      if (header_size_ == 2) {
        // Everything the first two bytes decide is refused before more is read.
        const std::uint8_t b0 = header_[0];
        const std::uint8_t b1 = header_[1];
        const std::uint8_t op = b0 & 0x0F;
        const bool fin = (b0 & 0x80) != 0;
        if ((b0 & 0x70) != 0 || !known_opcode(op) || (b1 & 0x80) == 0) {
          step.event = fail(close_code::kProtocolError);  // extensions, unknown opcodes, unmasked frames
          return step;
        }
        const auto opcode = static_cast<Opcode>(op);
        if (is_control(opcode) && (!fin || (b1 & 0x7F) > kMaxControlPayload)) {
          step.event = fail(close_code::kProtocolError);
          return step;
        }
        // kContinuation in message_opcode_ means that no message is open. Control frames skip this
        // check because they may arrive between a message's fragments.
        const bool open = message_opcode_ != Opcode::kContinuation;
        if (!is_control(opcode) && (opcode == Opcode::kContinuation) != open) {
          step.event = fail(close_code::kProtocolError);  // a continuation of nothing, or a message inside one
          return step;
        }
      }
      if (header_size_ < 2) continue;
      const std::uint8_t len7 = header_[1] & 0x7F;
      // Two fixed bytes, the extended length and the four-byte mask: 6, 8 or 14 bytes.
      const std::size_t needed = 2 + (len7 == 126 ? 2 : len7 == 127 ? 8 : 0) + 4;
      if (header_size_ < needed) continue;
      if (const Event e = start_frame(); e != Event::kNone) {
        step.event = e;
        return step;
      }
      continue;
    }
    // Payload bytes of the current frame.
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, input.size() - step.used));
    const char* from = reinterpret_cast<const char*>(input.data() + step.used);
    if (is_control(opcode_)) {
      control_.append(from, n);
      unmask(control_.data() + control_.size() - n, n);
    } else {
      // length_ counts the bytes really received; any room payload_space opened past it is cut off
      // before appending.
      message_.resize(length_);
      message_.append(from, n);
      unmask(message_.data() + length_, n);
      length_ += n;
    }
    step.used += n;
    remaining_ -= n;
    if (remaining_ == 0) {
      if (const Event e = finish_frame(); e != Event::kNone) {
        step.event = e;
        return step;
      }
    }
  }
  return step;
}

FrameDecoder::Event FrameDecoder::start_frame() {
  const std::uint8_t len7 = header_[1] & 0x7F;
  std::uint64_t length = len7;
  std::size_t at = 2;
  if (len7 == 126) {
    length = (std::uint64_t{header_[2]} << 8) | header_[3];
    at = 4;
    if (length < 126) return fail(close_code::kProtocolError);  // lengths use their shortest form
  } else if (len7 == 127) {
    length = 0;
    for (std::size_t i = 0; i < 8; ++i) length = (length << 8) | header_[2 + i];
    at = 10;
    if ((length >> 63) != 0 || length <= 0xFFFF) return fail(close_code::kProtocolError);
  }
  std::copy_n(header_.begin() + static_cast<std::ptrdiff_t>(at), 4, mask_.begin());
  fin_ = (header_[0] & 0x80) != 0;
  opcode_ = static_cast<Opcode>(header_[0] & 0x0F);
  header_size_ = 0;
  mask_at_ = 0;
  remaining_ = length;
  // Control payloads have their own buffer, so a ping between fragments leaves the partial message
  // intact.
  if (is_control(opcode_)) {
    control_.clear();
  } else {
    if (opcode_ != Opcode::kContinuation) {
      message_opcode_ = opcode_;
      length_ = 0;
      message_.clear();
    }
    // Refused before anything is stored: the declared length alone says it is too big.
    if (length > max_message_ || length_ > max_message_ - length) return fail(close_code::kTooBig);
    // Room for the frame at once, up to a step: what is reserved beyond that waits for the bytes.
    message_.reserve(length_ + static_cast<std::size_t>(std::min<std::uint64_t>(length, kReserveStep)));
  }
  state_ = State::kPayload;
  // An empty frame has to finish here: feed's loop may have no input left to come round again.
  if (remaining_ == 0) return finish_frame();
  return Event::kNone;
}

FrameDecoder::Event FrameDecoder::finish_frame() {
  // Set before the checks below, so that a fail() among them still has the last word.
  state_ = State::kHeader;
  switch (opcode_) {
    case Opcode::kPing:
      return Event::kPing;
    case Opcode::kPong:
      return Event::kPong;
    case Opcode::kClose:
      if (control_.empty()) {
        close_code_ = close_code::kNoStatus;
        return Event::kClose;
      }
      if (control_.size() == 1) return fail(close_code::kProtocolError);
      // Network byte order: 0x03 0xE8 is 1000.
      close_code_ = static_cast<std::uint16_t>((static_cast<unsigned char>(control_[0]) << 8) |
                                               static_cast<unsigned char>(control_[1]));
      if (!valid_close_code(close_code_)) return fail(close_code::kProtocolError);
      if (!valid_utf8(close_reason())) return fail(close_code::kInvalidPayload);
      return Event::kClose;
    default:
      break;
  }
  if (!fin_) return Event::kNone;
  const Opcode kind = message_opcode_;
  // Marks the message as closed, which lets a new one start and release() free the storage. UTF-8
  // is checked only now because a character may be split between fragments.
  message_opcode_ = Opcode::kContinuation;
  if (kind == Opcode::kBinary) return Event::kBinary;
  if (!valid_utf8(message())) return fail(close_code::kInvalidPayload);
  return Event::kText;
}

// Empty between frames and inside control frames, where the caller uses feed instead. The span
// ends with the frame at the latest, so the next header cannot land in the message. With 100,000
// bytes remaining and a 65,536 step, the calls give 65,536 and then, if that was filled, 34,464.
// It must be committed before message_ changes again.
std::span<char> FrameDecoder::payload_space(std::size_t step) {
  if (state_ != State::kPayload || is_control(opcode_) || remaining_ == 0) return {};
  const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, step));
  message_.resize(length_ + n);
  return {message_.data() + length_, n};
}

FrameDecoder::Event FrameDecoder::commit(std::size_t n) {
  n = static_cast<std::size_t>(std::min<std::uint64_t>(n, remaining_));
  unmask(message_.data() + length_, n);
  length_ += n;
  remaining_ -= n;
  // After a short read this drops the unfilled tail, so finish_frame sees only received bytes.
  message_.resize(length_);
  if (remaining_ == 0) return finish_frame();
  return Event::kNone;
}

void FrameDecoder::release() {
  // A ping or pong handled in mid-message also ends in release(); the fragments gathered so far
  // must survive it.
  if (message_opcode_ == Opcode::kContinuation) {
    std::string().swap(message_);
    length_ = 0;
  }
  // Swapped only when it has outgrown the string's built-in buffer, as otherwise there is no heap
  // storage to free.
  if (control_.capacity() > std::string().capacity()) std::string().swap(control_);
}

std::string_view FrameDecoder::close_reason() const {
  return control_.size() > 2 ? std::string_view(control_).substr(2) : std::string_view();
}

FrameDecoder::Event FrameDecoder::fail(std::uint16_t code) {
  state_ = State::kFailed;
  error_ = code;
  return Event::kError;
}

// mask_at_ carries the key position from chunk to chunk, so each payload byte must pass through
// exactly once and in order. After a first chunk of 6 bytes the next one starts at mask_[2].
void FrameDecoder::unmask(char* data, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    data[i] = static_cast<char>(static_cast<std::uint8_t>(data[i]) ^ mask_[mask_at_]);
    mask_at_ = static_cast<std::uint8_t>((mask_at_ + 1) & 3);
  }
}

}  // namespace veltrun::server::ws
