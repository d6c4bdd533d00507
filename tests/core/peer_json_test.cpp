#include <gtest/gtest.h>

#include <string>

#include "core/peer_json.hpp"
#include "session/host_session.hpp"
#include "session/monitor_requests.hpp"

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

}  // namespace
}  // namespace veltrun
