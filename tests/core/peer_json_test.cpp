#include <gtest/gtest.h>

#include <string>

#include "core/peer_json.hpp"
#include "session/host_session.hpp"
#include "session/monitor_requests.hpp"
#include "session/transfer_channel.hpp"

namespace veltrun {
namespace {

std::string nested(std::size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); }

TEST(PeerJson, NestingIsCountedOutsideStringsOnly) {
  const std::pair<std::string, std::size_t> cases[] = {
      {"{}", 1},
      {R"({"a":[{"b":[]}]})", 4},
      {R"({"a":"[[[[{{{{"})", 1},
      {R"({"a":"\"[[[[","b":[]})", 2},
      {R"(["\\",[[]]])", 3},
      {"12", 0},
  };
  for (const auto& [text, depth] : cases) {
    EXPECT_TRUE(nesting_within(text, depth)) << text;
    if (depth > 0) {
      EXPECT_FALSE(nesting_within(text, depth - 1)) << text;
    }
  }
}

TEST(PeerJson, DeepDocumentsAreRefusedBeforeTheyAreBuilt) {
  EXPECT_TRUE(parse_peer_json(nested(kMaxPeerJsonNesting)).is_array());
  EXPECT_TRUE(parse_peer_json(nested(kMaxPeerJsonNesting + 1)).is_discarded());
  EXPECT_TRUE(parse_peer_json(nested(300000)).is_discarded());
  EXPECT_TRUE(parse_peer_json("{\"a\":").is_discarded());
  EXPECT_TRUE(parse_peer_json(std::string("{}\0{", 4)).is_discarded());

  // The input channel: a switch-monitor message whose index is a deeply nested value is dropped
  // whole; one nested within the limit is ignored without being written out.
  const std::string deep = R"({"type":"switch-monitor","monitorIndex":)" + nested(300000) + "}";
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(deep.data());
  EXPECT_FALSE(decode_input_message({bytes, deep.size()}, false));
  const Json shallow = Json::parse(R"({"type":"switch-monitor","monitorIndex":[[["x"]]]})");
  EXPECT_FALSE(handle_monitor_request(shallow, MonitorRequests{}));
}

// The clipboard and file channel passes only its own messages, within the size and depth limits,
// on to the page; everything else is left to the input path.
TEST(TransferChannel, OnlyClipboardFileAndProofMessagesWithinTheLimitsReachThePage) {
  const std::string chunk(64'000, 'A');
  const std::string at_limit = R"({"type":"clipboard-text","text":")" +
                               std::string(kMaxTransferMessageBytes - 35, 'x') + "\"}";
  ASSERT_EQ(at_limit.size(), kMaxTransferMessageBytes);
  struct Case {
    std::string text;
    bool binary;
    bool forwarded;
  };
  const std::vector<Case> cases = {
      {R"({"type":"clipboard-text","text":"안녕"})", false, true},
      {R"({"type":"file-start","transferId":"t","fileName":"a","size":1,"totalChunks":1,"sha256":"00"})", false, true},
      {R"({"type":"file-chunk","transferId":"t","index":0,"chunk":")" + chunk + R"(","total":1})", false, true},
      {R"({"type":"file-ack","transferId":"t","ok":true})", false, true},
      {R"({"type":"auth-proof","share":"AA","confirm":"BB"})", false, true},  // the page runs the proof
      {R"({"type":"auth-other"})", false, false},
      {at_limit, false, true},
      {at_limit.substr(0, at_limit.size() - 2) + "x\"}", false, false},  // one byte over
      {R"({"type":"clipboard-text","text":"x"})", true, false},          // binary frame
      {R"({"eventType":"keydown","key":"a"})", false, false},            // input: not for the page
      {R"({"type":"switch-monitor","monitorIndex":1})", false, false},
      {R"({"type":"ping"})", false, false},
      {R"({"type":["clipboard-text"]})", false, false},
      {R"(["clipboard-text"])", false, false},
      {"not json", false, false},
      {R"({"type":"clipboard-text","text":)" + nested(300000) + "}", false, false},
  };
  for (const auto& c : cases) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(c.text.data());
    EXPECT_EQ(decode_transfer_message({bytes, c.text.size()}, c.binary).has_value(), c.forwarded)
        << c.text.substr(0, 80);
  }
}

TEST(TransferChannel, ThePageSendsOnlyTransferMessagesWithinTheLimit) {
  const Json text = {{"type", "clipboard-text"}, {"text", "안녕"}};
  auto encoded = encode_transfer_message(text);
  ASSERT_TRUE(encoded) << encoded.error();
  EXPECT_EQ(Json::parse(*encoded), text);

  EXPECT_TRUE(encode_transfer_message({{"type", "auth-challenge"}, {"share", "AA"}}));
  EXPECT_TRUE(is_proof_message({{"type", "auth-result"}, {"ok", false}}));
  EXPECT_FALSE(is_proof_message(text));
  EXPECT_FALSE(encode_transfer_message({{"type", "switch-monitor"}, {"monitorIndex", 1}}));
  EXPECT_FALSE(encode_transfer_message({{"eventType", "keydown"}}));
  EXPECT_FALSE(encode_transfer_message(Json::array({"clipboard-text"})));
  auto large = encode_transfer_message({{"type", "clipboard-text"}, {"text", std::string(kMaxTransferMessageBytes, 'x')}});
  ASSERT_FALSE(large);
  EXPECT_NE(large.error().find("larger than"), std::string::npos) << large.error();
  // Text that is not UTF-8 is sent with replacement characters, not refused with an exception.
  EXPECT_TRUE(encode_transfer_message({{"type", "clipboard-text"}, {"text", std::string("a\xff")}}));
}

}  // namespace
}  // namespace veltrun
