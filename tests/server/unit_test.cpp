// The server's pure pieces where a slip would go unnoticed end to end: settings parsing, device
// key strength, the relayed copy of a message, the growth of password lock-outs, and the wire
// form of the messages between cluster nodes.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "cluster_messages.hpp"
#include "config.hpp"
#include "messages.hpp"
#include "secrets.hpp"
#include "throttle.hpp"

namespace veltrun::server {
namespace {

using namespace std::chrono_literals;

TEST(Config, FlagsWinOverEnvironmentAndDurationsTakeUnits) {
  auto parsed = parse_config({"--port", "0", "--connect-timeout=250ms", "--allowed-origins", " https://a , https://b "},
                             {{"VELTRUN_SERVER_PORT", "9000"},
                              {"VELTRUN_SERVER_IDLE_TIMEOUT", "2m"},
                              {"VELTRUN_SERVER_TURN_SECRET", "s"},
                              {"VELTRUN_SERVER_TURN_URLS", "turn:h:3478"}});
  ASSERT_TRUE(parsed) << parsed.error();
  const Config& c = std::get<Config>(*parsed);
  EXPECT_EQ(c.port, 0);
  EXPECT_EQ(c.connect_timeout, 250ms);
  EXPECT_EQ(c.idle_timeout, 120s);
  EXPECT_EQ(c.allowed_origins, (std::vector<std::string>{"https://a", "https://b"}));
  EXPECT_EQ(c.turn_secret, "s");
  EXPECT_FALSE(parse_config({"--idle-timeout", "5 s"}, {}));
  EXPECT_FALSE(parse_config({"--port"}, {}));
  EXPECT_FALSE(parse_config({}, {{"VELTRUN_SERVER_MESSAGE_RATE", "-1"}}));
}

TEST(DeviceKey, AtLeast128BitsOfBase64UrlOrHex) {
  const std::pair<std::string, bool> cases[] = {
      {std::string(32, 'a'), true},                   // 128 bits of hex
      {std::string(31, 'a'), false},                  // 124 bits of hex
      {"AbCdEfGhIjKlMnOpQrStUv", true},               // 22 base64url characters: 132 bits
      {"AbCdEfGhIjKlMnOpQrStU", false},               // 21
      {"AbCdEfGhIjKlMnOpQrSt-_==", true},             // padding is not counted but allowed
      {"AbCdEfGhIjKlMnOpQrStUv+/", false},            // plain base64 characters are not base64url
      {std::string(513, 'Z'), false},
  };
  for (const auto& [key, ok] : cases) EXPECT_EQ(is_acceptable_device_key(key), ok) << key;
}

TEST(RelayCopy, CarriesTheSenderIdWhateverTheClientWrote) {
  const std::string cases[] = {
      R"({"type":"offer","targetId":"1","sdp":"}"})",
      "{\"type\":\"screen_request\"} \r\n",
      R"({"type":"offer","fromId":"999999999"})",
      R"({"type":"offer","from\u0049d":"999999999"})",
      R"({"type":"offer","nested":{"fromId":"1","type":"x"}})",
      R"({"fromId":"1","type":"offer"})",
      R"({ "fromId" : {"a":[1,",}"]} , "type" : "offer" , "fromId":2 ,"s":"\"}"})",
      R"({"type":"offer","fromId":null})",
      " {\"type\":\"offer\",\"fromId\":\"1\"}\n",
  };
  for (const auto& text : cases) {
    const auto envelope = scan_envelope(text);
    ASSERT_TRUE(envelope) << text;
    EXPECT_EQ(envelope->type, text.find("screen_request") != std::string::npos ? "screen_request" : "offer");
    const auto out = nlohmann::json::parse(with_sender(text, envelope->has_from_id, "123456789"));
    auto want = nlohmann::json::parse(text);
    want["fromId"] = "123456789";
    EXPECT_EQ(out, want) << text;
  }
}

TEST(Envelope, NestingPastTheLimitIsRefusedAsTooDeep) {
  const auto wrapped = [](int levels) {
    return R"({"type":"offer","x":)" + std::string(levels - 1, '[') + std::string(levels - 1, ']') + "}";
  };
  const std::pair<std::string, ScanError> cases[] = {
      {wrapped(kMaxNesting), ScanError::kNone},
      {wrapped(kMaxNesting + 1), ScanError::kTooDeep},
      {wrapped(100000), ScanError::kTooDeep},
      {std::string(100000, '['), ScanError::kMalformed},  // the top level is no object
      {[] {
         std::string deep;
         for (int i = 0; i < 1000; ++i) deep += R"({"type":)";
         return deep;
       }(),
       ScanError::kTooDeep},  // never closed: stopped at the limit all the same
  };
  for (const auto& [text, want] : cases) {
    ScanError error = ScanError::kMalformed;
    const auto envelope = scan_envelope(text, &error);
    EXPECT_EQ(error, want) << text.substr(0, 60);
    EXPECT_EQ(envelope.has_value(), want == ScanError::kNone);
  }
}

TEST(Envelope, RoutingMembersAreReadOnlyFromTheTopLevelObject) {
  struct Case {
    std::string text;
    bool valid;
    std::string type;
    std::string target;
  };
  const Case cases[] = {
      {R"({"targetId":"123456789","type":"answer"})", true, "answer", "123456789"},
      {R"({"type":"offer","targetId":5})", true, "offer", ""},
      {R"({"type":"offer","type":{"a":1}})", true, "", ""},  // the last member wins
      {R"({"x":{"type":"offer","targetId":"1"}})", true, "", ""},
      {R"(["type","offer"])", false, "", ""},
      {R"("offer")", false, "", ""},
      {R"({"type":"offer"} {})", false, "", ""},
      {"{\"type\":\"\xff\"}", false, "", ""},  // not UTF-8
      {std::string("{\"type\":\"offer\"}\0,\"fromId\":\"1\"}", 31), false, "", ""},  // text after a NUL
  };
  for (const auto& c : cases) {
    const auto envelope = scan_envelope(c.text);
    ASSERT_EQ(envelope.has_value(), c.valid) << c.text;
    if (!envelope) continue;
    EXPECT_EQ(envelope->type, c.type) << c.text;
    EXPECT_EQ(envelope->target_id, c.target) << c.text;
  }
}

// The scan is a different reader than the full parse of control messages: on the edges of the
// grammar (escapes, UTF-8, numbers) both must refuse and accept the same texts.
TEST(Envelope, AcceptsWhatAFullParseAccepts) {
  const std::string_view inner[] = {
      R"("\ud83d\ude00")",     // a surrogate pair
      R"("\udc00")",           // a lone low surrogate
      R"("\ud800")",           // a lone high surrogate
      R"("\ud800\u0041")",     // a high surrogate followed by no low one
      R"("\u0000")",           // an escaped NUL is a character like any other
      "\"\xed\xa0\x80\"",      // a surrogate as raw UTF-8
      "\"\xc0\xaf\"",          // an overlong encoding
      "\"\xf4\x90\x80\x80\"",  // past U+10FFFF
      "\"\xe2\x82\"",          // cut short
      "\"\xe2\x82\xac\"",      // the euro sign
      "\"a\tb\"",              // a raw control character
      "\"a\x1a\"",
      "\"a\035bcdefghijklmnopqrstuvwxyz\"",
      "\"\x1f\"",
      "\"\x7f\x19\"",
      "\"\x7f\"",
      R"("\x")",
      "1e400",
      "-1e400",
      "1e-400",
      "123456789012345678901234567890",
      "1.5e308",
      "1e308",
      "01",
      "-",
      "1.",
      ".5",
      "-0",
      "1E+2",
      "0x10",
      "NaN",
      "Infinity",
      "tru",
      "nul",
      "[1,]",
      "[,1]",
      "{\"a\":1,}",
      "{\"a\" 1}",
      "[1 2]",
      "{}",
      "[]",
  };
  for (const auto v : inner) {
    const std::string text = R"({"type":"offer","v":)" + std::string(v) + "}";
    EXPECT_EQ(scan_envelope(text).has_value(), nlohmann::json::accept(text)) << text;
    const std::string key = "{\"type\":\"offer\"," + std::string(v) + ":1}";
    EXPECT_EQ(scan_envelope(key).has_value(), nlohmann::json::accept(key)) << key;
  }
  for (const std::string text : {"\xEF\xBB\xBF{\"type\":\"offer\"}", "\xEF\xBB{\"type\":\"offer\"}"}) {
    EXPECT_EQ(scan_envelope(text).has_value(), nlohmann::json::accept(text)) << text;
  }
}

TEST(PasswordThrottle, LockOutDoublesUpToTheCapAndClearsOnSuccess) {
  FailureThrottle t(1s, 10s);
  const auto now = Clock::now();
  const std::pair<int, Clock::duration> expected[] = {{1, 1s}, {2, 2s}, {3, 4s}, {4, 8s}, {5, 10s}, {60, 10s}};
  int failures = 0;
  for (const auto& [n, lock] : expected) {
    while (failures < n) {
      t.record_failure("target:1", now);
      ++failures;
    }
    EXPECT_EQ(t.locked_for("target:1", now), lock) << n;
  }
  EXPECT_EQ(t.locked_for("target:2", now), Clock::duration::zero());
  t.record_success("target:1");
  EXPECT_EQ(t.locked_for("target:1", now), Clock::duration::zero());
}

// Nodes of different versions share one cluster while it is upgraded: the member names on the
// wire stay as they are, and reading back gives the same message.
TEST(ClusterMessages, WireFormRoundTrips) {
  using nlohmann::json;
  const DeviceInfo info{"desk", "linux"};
  const std::pair<ClusterMessage, json> cases[] = {
      {RelayMessage{"111111111", "222222222", R"({"type":"offer"})"},
       {{"k", "relay"}, {"to", "111111111"}, {"from", "222222222"}, {"t", R"({"type":"offer"})"}}},
      {RequestMessage{"s1", "222222222", "111111111", info, "10.0.0.1"},
       {{"k", "request"},
        {"sid", "s1"},
        {"from", "222222222"},
        {"to", "111111111"},
        {"info", {{"hostname", "desk"}, {"platform", "linux"}}},
        {"ip", "10.0.0.1"}}},
      {RequestEndMessage{"s1", R"({"type":"connect_timeout"})"},
       {{"k", "request_end"}, {"sid", "s1"}, {"t", R"({"type":"connect_timeout"})"}}},
      {SessionMessage{"s1", "222222222", "111111111", "222222222", info, true},
       {{"k", "session"},
        {"sid", "s1"},
        {"viewer", "222222222"},
        {"host", "111111111"},
        {"to", "222222222"},
        {"info", {{"hostname", "desk"}, {"platform", "linux"}}},
        {"unattended", true}}},
      {EndMessage{"s1", "111111111", "222222222"},
       {{"k", "end"}, {"sid", "s1"}, {"to", "111111111"}, {"by", "222222222"}}},
      {EvictMessage{"111111111"}, {{"k", "evict"}, {"id", "111111111"}}},
  };
  for (const auto& [message, wire] : cases) {
    EXPECT_EQ(to_json(message), wire);
    auto back = parse_cluster_message(wire);
    ASSERT_TRUE(back) << wire.dump();
    EXPECT_EQ(to_json(*back), wire);
  }
}

// Only authenticated nodes send these; one with a member missing or of another type, or of an
// unknown kind, is refused with the reason (never thrown, never half read).
TEST(ClusterMessages, StrictReadingNamesWhatIsWrong) {
  using nlohmann::json;
  const json info = {{"hostname", "desk"}, {"platform", "linux"}};
  const std::pair<json, std::string> cases[] = {
      {{{"k", "session"},
        {"sid", "s1"},
        {"viewer", "2"},
        {"host", "1"},
        {"to", "1"},
        {"info", info},
        {"unattended", "yes"}},
       "member 'unattended' is missing or not a boolean"},
      {{{"k", "session"},
        {"sid", 5},
        {"viewer", "2"},
        {"host", "1"},
        {"to", "1"},
        {"info", info},
        {"unattended", true}},
       "member 'sid' is missing or not a string"},
      {{{"k", "request"}, {"sid", "s1"}, {"from", "2"}, {"to", "1"}, {"info", "x"}, {"ip", "10.0.0.1"}},
       "member 'info' is missing or not an object"},
      {{{"k", "request"}, {"sid", "s1"}, {"from", "2"}, {"to", "1"}, {"info", {{"hostname", "desk"}}}, {"ip", "1"}},
       "member 'info.platform' is missing or not a string"},
      {{{"k", "relay"}, {"to", "1"}, {"from", "2"}}, "member 't' is missing or not a string"},
      {{{"k", "evict"}, {"id", nullptr}}, "member 'id' is missing or not a string"},
      {{{"k", "reboot"}}, "unknown kind 'reboot'"},
      {{{"sid", "s1"}}, "member 'k' is missing or not a string"},
      {json::array(), "member 'k' is missing or not a string"},
  };
  for (const auto& [wire, error] : cases) {
    auto message = parse_cluster_message(wire);
    ASSERT_FALSE(message) << wire.dump();
    EXPECT_EQ(message.error(), error) << wire.dump();
  }
}

}  // namespace
}  // namespace veltrun::server
