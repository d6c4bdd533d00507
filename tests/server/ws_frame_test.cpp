// The WebSocket frame decoder and encoder, and the upgrade checks: no I/O, every rule a client
// can break, every length form, and input split anywhere.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ws_frame.hpp"
#include "ws_handshake.hpp"

namespace veltrun::server::ws {
namespace {

using Event = FrameDecoder::Event;

constexpr std::uint8_t kFin = 0x80;
constexpr std::uint8_t kText = 0x1;
constexpr std::uint8_t kBinary = 0x2;
constexpr std::uint8_t kClose = 0x8;
constexpr std::uint8_t kPing = 0x9;
constexpr std::uint8_t kPong = 0xA;

struct FrameSpec {
  std::uint8_t first;         // FIN, RSV bits and opcode
  std::string payload;
  bool masked = true;
  int length_form = 0;        // 0: shortest; 2 or 8: that many extended length bytes
  std::optional<std::uint64_t> declared;  // a length other than the payload's
};

// A frame as a client sends it.
std::string frame(const FrameSpec& f) {
  const std::uint64_t length = f.declared.value_or(f.payload.size());
  const int form = f.length_form != 0 ? f.length_form : length < 126 ? 0 : length <= 0xFFFF ? 2 : 8;
  std::string out;
  out.push_back(static_cast<char>(f.first));
  const char mask_bit = f.masked ? static_cast<char>(0x80) : 0;
  if (form == 0) {
    out.push_back(static_cast<char>(mask_bit | static_cast<char>(length)));
  } else {
    out.push_back(static_cast<char>(mask_bit | (form == 2 ? 126 : 127)));
    for (int i = form - 1; i >= 0; --i) out.push_back(static_cast<char>((length >> (8 * i)) & 0xFF));
  }
  const std::uint8_t mask[4] = {0x12, 0x34, 0x56, 0x78};
  if (f.masked) out.append(reinterpret_cast<const char*>(mask), 4);
  for (std::size_t i = 0; i < f.payload.size(); ++i) {
    out.push_back(f.masked ? static_cast<char>(f.payload[i] ^ static_cast<char>(mask[i % 4])) : f.payload[i]);
  }
  return out;
}

std::string frame(std::uint8_t first, std::string payload) {
  return frame(FrameSpec{first, std::move(payload), true, 0, std::nullopt});
}

std::string frame_with(std::uint8_t first, std::string payload, bool masked, int length_form = 0,
                       std::optional<std::uint64_t> declared = std::nullopt) {
  return frame(FrameSpec{first, std::move(payload), masked, length_form, declared});
}

std::string code_payload(std::uint16_t code, std::string reason = "") {
  std::string p{static_cast<char>(code >> 8), static_cast<char>(code & 0xFF)};
  return p + reason;
}

struct Seen {
  Event event;
  std::string data;  // message, control payload, close reason
  std::uint16_t code = 0;  // close code or error code
  bool operator==(const Seen&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Seen& s) {
  return os << "{event " << static_cast<int>(s.event) << ", " << s.data.size() << " bytes, code " << s.code << "}";
}

Seen seen(const FrameDecoder& d, Event e) {
  switch (e) {
    case Event::kText:
    case Event::kBinary:
      return {e, std::string(d.message())};
    case Event::kPing:
    case Event::kPong:
      return {e, std::string(d.control())};
    case Event::kClose:
      return {e, std::string(d.close_reason()), d.close_code()};
    case Event::kError:
      return {e, "", d.error_code()};
    case Event::kNone:
      break;
  }
  return {e, ""};
}

// Feeds the chunks in order and lists the events; stops at an error.
std::vector<Seen> decode(const std::vector<std::string>& chunks, std::size_t max = 1 << 20) {
  FrameDecoder d(max);
  std::vector<Seen> out;
  for (const auto& chunk : chunks) {
    std::string_view rest = chunk;
    while (!rest.empty()) {
      const auto step = d.feed(rest);
      rest.remove_prefix(step.used);
      if (step.event == Event::kNone) continue;
      out.push_back(seen(d, step.event));
      if (step.event == Event::kError) return out;
      d.release();
    }
  }
  return out;
}

std::vector<Seen> decode(const std::string& bytes, std::size_t max = 1 << 20) {
  return decode(std::vector<std::string>{bytes}, max);
}

Seen error(std::uint16_t code) { return {Event::kError, "", code}; }

TEST(WsFrame, RefusesWhatAClientMayNotSend) {
  struct Case {
    const char* what;
    std::string bytes;
    std::uint16_t code;
  };
  const std::vector<Case> cases = {
      {"unmasked frame", frame_with(kFin | kText, "hi", false), 1002},
      {"RSV1", frame(kFin | 0x40 | kText, "hi"), 1002},
      {"RSV2", frame(kFin | 0x20 | kText, "hi"), 1002},
      {"RSV3", frame(kFin | 0x10 | kText, "hi"), 1002},
      {"reserved data opcode 3", frame(kFin | 0x3, ""), 1002},
      {"reserved data opcode 7", frame(kFin | 0x7, ""), 1002},
      {"reserved control opcode B", frame(kFin | 0xB, ""), 1002},
      {"reserved control opcode F", frame(kFin | 0xF, ""), 1002},
      {"fragmented ping", frame(kPing, "x"), 1002},
      {"ping of 126 bytes", frame(kFin | kPing, std::string(126, 'p')), 1002},
      {"close of 126 bytes", frame(kFin | kClose, code_payload(1000, std::string(124, 'r'))), 1002},
      {"close with one byte", frame(kFin | kClose, "x"), 1002},
      {"close code 999", frame(kFin | kClose, code_payload(999)), 1002},
      {"close code 1004", frame(kFin | kClose, code_payload(1004)), 1002},
      {"close code 1005", frame(kFin | kClose, code_payload(1005)), 1002},
      {"close code 1006", frame(kFin | kClose, code_payload(1006)), 1002},
      {"close code 2999", frame(kFin | kClose, code_payload(2999)), 1002},
      {"close code 5000", frame(kFin | kClose, code_payload(5000)), 1002},
      {"close reason not UTF-8", frame(kFin | kClose, code_payload(1000, "\xff")), 1007},
      {"continuation of nothing", frame(kFin | 0x0, "x"), 1002},
      {"text inside a fragmented message", frame(kText, "a") + frame(kFin | kText, "b"), 1002},
      {"binary inside a fragmented message", frame(kText, "a") + frame(kFin | kBinary, "b"), 1002},
      {"16-bit length under 126", frame_with(kFin | kText, "short", true, 2), 1002},
      {"64-bit length under 65536", frame_with(kFin | kText, "short", true, 8), 1002},
      {"64-bit length with the top bit", frame_with(kFin | kText, "", true, 8, 0x8000000000000000ULL), 1002},
      {"declared length over the limit", frame_with(kFin | kText, "", true, 0, 1025), 1009},
      {"declared 64-bit length of a terabyte", frame_with(kFin | kText, "", true, 0, 1ULL << 40), 1009},
      {"fragments adding up over the limit", frame(kText, std::string(600, 'a')) + frame(0x0, std::string(600, 'b')), 1009},
      {"invalid byte", frame(kFin | kText, "a\xff"), 1007},
      {"lone continuation byte", frame(kFin | kText, "\x80"), 1007},
      {"overlong slash", frame(kFin | kText, "\xc0\xaf"), 1007},
      {"overlong three bytes", frame(kFin | kText, "\xe0\x80\xaf"), 1007},
      {"surrogate half", frame(kFin | kText, "\xed\xa0\x80"), 1007},
      {"above U+10FFFF", frame(kFin | kText, "\xf4\x90\x80\x80"), 1007},
      {"truncated sequence at the end", frame(kFin | kText, "ok\xe2\x82"), 1007},
      {"truncated sequence before ASCII", frame(kFin | kText, "\xe2\x82z"), 1007},
      {"invalid UTF-8 over two fragments", frame(kText, "\xe2\x82") + frame(kFin | 0x0, "z"), 1007},
  };
  for (const auto& c : cases) {
    const auto events = decode(c.bytes, 1024);
    ASSERT_FALSE(events.empty()) << c.what;
    EXPECT_EQ(events.back(), error(c.code)) << c.what;
  }
}

TEST(WsFrame, AnOversizedDeclarationIsRefusedFromTheHeaderAlone) {
  FrameDecoder d(1024);
  const std::string header = frame_with(kFin | kBinary, "", true, 0, 1ULL << 40);
  const auto step = d.feed(header);
  EXPECT_EQ(step.event, Event::kError);
  EXPECT_EQ(d.error_code(), 1009);
  EXPECT_EQ(d.message_bytes(), 0u);
  EXPECT_TRUE(d.payload_space(1 << 16).empty());
  EXPECT_TRUE(d.failed());
  EXPECT_EQ(d.feed(frame(kFin | kText, "more")).event, Event::kError) << "a failed decoder reads nothing more";
}

TEST(WsFrame, DecodesEveryLengthForm) {
  for (std::size_t length : {0u, 1u, 125u, 126u, 127u, 65535u, 65536u, 70000u}) {
    std::string text(length, 'x');
    for (std::size_t i = 0; i < length; ++i) text[i] = static_cast<char>('a' + i % 26);
    EXPECT_EQ(decode(frame(kFin | kText, text)), (std::vector<Seen>{{Event::kText, text}})) << length;
    EXPECT_EQ(decode(frame(kFin | kBinary, text)), (std::vector<Seen>{{Event::kBinary, text}})) << length;
  }
  // A message exactly at the limit passes.
  EXPECT_EQ(decode(frame(kFin | kText, std::string(1024, 'm')), 1024),
            (std::vector<Seen>{{Event::kText, std::string(1024, 'm')}}));
}

TEST(WsFrame, ControlFramesAndCloseCodes) {
  EXPECT_EQ(decode(frame(kFin | kPing, "")), (std::vector<Seen>{{Event::kPing, ""}}));
  EXPECT_EQ(decode(frame(kFin | kPing, std::string(125, 'p'))), (std::vector<Seen>{{Event::kPing, std::string(125, 'p')}}));
  EXPECT_EQ(decode(frame(kFin | kPong, "x")), (std::vector<Seen>{{Event::kPong, "x"}}));
  EXPECT_EQ(decode(frame(kFin | kClose, "")), ((std::vector<Seen>{{Event::kClose, "", 1005}})));
  for (const std::uint16_t code : std::initializer_list<std::uint16_t>{1000, 1001, 1002, 1003, 1007, 1008, 1009, 1010,
                                                                       1011, 1013, 3000, 4999}) {
    EXPECT_EQ(decode(frame(kFin | kClose, code_payload(code, "bye \xc3\xa9"))),
              ((std::vector<Seen>{{Event::kClose, "bye \xc3\xa9", code}})))
        << code;
  }
  // Valid UTF-8 of every length passes, split across fragments too.
  EXPECT_EQ(decode(frame(kFin | kText, "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\xf4\x8f\xbf\xbf")),
            (std::vector<Seen>{{Event::kText, "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\xf4\x8f\xbf\xbf"}}));
  EXPECT_EQ(decode(frame(kText, "\xe2\x82") + frame(kFin | 0x0, "\xac")), (std::vector<Seen>{{Event::kText, "\xe2\x82\xac"}}));
}

// A fragmented message with control frames between its parts, then more messages.
std::string sample_stream() {
  return frame(kText, "Hel") + frame(kFin | kPing, "are you there") + frame(0x0, "lo, ") + frame(kFin | kPong, "") +
         frame(0x0, "") + frame(kFin | 0x0, "w\xc3\xb6rld") + frame(kFin | kText, std::string(300, 'L')) +
         frame(kFin | kBinary, std::string(3, '\0')) + frame(kFin | kClose, code_payload(1000, "done"));
}

const std::vector<Seen> kSampleEvents = {
    {Event::kPing, "are you there"},         {Event::kPong, ""},
    {Event::kText, "Hello, w\xc3\xb6rld"},   {Event::kText, std::string(300, 'L')},
    {Event::kBinary, std::string(3, '\0')}, {Event::kClose, "done", 1000},
};

TEST(WsFrame, FragmentsInterleavedWithControlFrames) { EXPECT_EQ(decode(sample_stream()), kSampleEvents); }

TEST(WsFrame, InputSplitAtEveryByteGivesTheSameEvents) {
  const std::string bytes = sample_stream();
  for (std::size_t at = 0; at <= bytes.size(); ++at) {
    ASSERT_EQ(decode({bytes.substr(0, at), bytes.substr(at)}), kSampleEvents) << "split at " << at;
  }
  std::vector<std::string> single;
  for (char c : bytes) single.emplace_back(1, c);
  EXPECT_EQ(decode(single), kSampleEvents);
}

TEST(WsFrame, PayloadReadStraightIntoTheMessage) {
  // As the connection reads a long frame: the header through feed(), the payload in steps into
  // payload_space(), whatever step size the socket gives.
  const std::string text(70000, 'z');
  const std::string bytes = frame(kText, text.substr(0, 40000)) + frame(kFin | 0x0, text.substr(40000));
  for (std::size_t step : {1u, 7u, 4096u, 65536u}) {
    FrameDecoder d(1 << 20);
    std::size_t at = 0;
    Event last = Event::kNone;
    while (at < bytes.size() && last == Event::kNone) {
      auto space = d.payload_space(step);
      if (space.empty()) {
        const auto s = d.feed(std::string_view(bytes).substr(at, 1));
        at += s.used;
        last = s.event;
      } else {
        const std::size_t n = std::min(space.size(), bytes.size() - at);
        std::copy_n(bytes.data() + at, n, space.data());
        at += n;
        last = d.commit(n);
      }
    }
    EXPECT_EQ(last, Event::kText) << step;
    EXPECT_EQ(at, bytes.size()) << step;
    EXPECT_EQ(d.message(), text) << step;
    d.release();
    EXPECT_EQ(d.message_bytes(), 0u);
  }
}

TEST(WsFrame, EncodesServerFrameHeaders) {
  struct Case {
    std::uint64_t length;
    std::vector<std::uint8_t> header;
  };
  const std::vector<Case> cases = {
      {0, {0x81, 0}},
      {125, {0x81, 125}},
      {126, {0x81, 126, 0, 126}},
      {65535, {0x81, 126, 0xFF, 0xFF}},
      {65536, {0x81, 127, 0, 0, 0, 0, 0, 1, 0, 0}},
      {(1ULL << 32) + 5, {0x81, 127, 0, 0, 0, 1, 0, 0, 0, 5}},
  };
  for (const auto& c : cases) {
    std::array<std::uint8_t, 10> out{};
    const std::size_t size = encode_header(out, Opcode::kText, c.length);
    EXPECT_EQ(std::vector<std::uint8_t>(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(size)), c.header)
        << c.length;
  }
  std::array<std::uint8_t, 10> out{};
  ASSERT_EQ(encode_header(out, Opcode::kClose, 2), 2u);
  EXPECT_EQ(out[0], 0x88);
  EXPECT_EQ(close_payload(1008, "policy"), std::string("\x03\xf0policy"));
  // A long reason is cut to fit a control frame, on a character boundary.
  const std::string reason = close_payload(1000, std::string(122, 'a') + "\xc3\xa9\xc3\xa9");
  EXPECT_EQ(reason.size(), 2u + 122u);
}

TEST(WsHandshake, KeysAndVersions) {
  EXPECT_EQ(accept_key("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
  EXPECT_EQ(accept_key(" dGhlIHNhbXBsZSBub25jZQ== "), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
  EXPECT_EQ(check_upgrade("13", "dGhlIHNhbXBsZSBub25jZQ=="), UpgradeCheck::kOk);
  for (const char* bad : {"", "abc", "dGhlIHNhbXBsZSBub25jZQ", "dGhlIHNhbXBsZSBub25jZQ!=", "AAAAAAAAAAAAAAAAAAAAAAA=",
                          "dGhlIHNhbXBsZSBub25jZQ==dGhl"}) {
    EXPECT_EQ(check_upgrade("13", bad), UpgradeCheck::kBadRequest) << bad;
    EXPECT_FALSE(accept_key(bad).has_value()) << bad;
  }
  for (const char* version : {"", "8", "12", "14", "13, 8"}) {
    EXPECT_EQ(check_upgrade(version, "dGhlIHNhbXBsZSBub25jZQ=="), UpgradeCheck::kUnsupportedVersion) << version;
  }
}

}  // namespace
}  // namespace veltrun::server::ws
