// End to end: a native host session sends H.264 to a viewer page in headless Chromium over
// loopback, the page's input channel messages reach the input handler, and a relay-only session
// runs through a real coturn with credentials fetched like the service hands them out.
#include <gtest/gtest.h>

#include <algorithm>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/ip/udp.hpp>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "support/temp_dir.hpp"
#include "viewer_fixture.hpp"

namespace veltrun::test {
namespace {

using namespace std::chrono_literals;

// What the page said about its channels and errors (not its periodic frame and stats reports),
// for a failure's message.
std::string page_events(const Recorder& reports) {
  Json out = Json::array();
  for (const Json& m : reports.items()) {
    const std::string what = m.value("what", "");
    if (what != "stats" && what != "frame" && what != "lat") out.push_back(m);
  }
  return out.dump();
}

TEST_F(ViewerSessionTest, VideoAndInputFlowBetweenNativeHostAndBrowser) {
  env_.list_monitors = [] {
    return std::vector<Monitor>{{0, "screen:0:0", "주 모니터", {0, 0, 1920, 1080}, 1920, 1080, true, "DP-1"},
                                {1, "screen:1:0", "모니터 2", {1920, 0, 3200, 720}, 1280, 720, false, "HDMI-1"}};
  };
  connect_viewer("direct");

  const Json frame = last_report(reports_, "frame");
  EXPECT_EQ(frame["width"], 320);
  EXPECT_EQ(frame["height"], 240);
  const auto& rgb = frame["rgb"];
  EXPECT_LT(rgb[0].get<int>(), 90) << frame.dump();  // videotestsrc "green"
  EXPECT_GT(rgb[1].get<int>(), 160) << frame.dump();
  EXPECT_LT(rgb[2].get<int>(), 90) << frame.dump();

  ASSERT_TRUE(reports_.wait_for(report_where([](const Json& m) { return m.value("what", "") == "channel"; })));
  const Json channel = last_report(reports_, "channel");
  EXPECT_EQ(channel["label"], "input");
  EXPECT_EQ(channel["ordered"], false);
  EXPECT_EQ(channel["maxRetransmits"], 0);

  // JSON text, compact binary and JSON in a binary frame reach the handler; ping,
  // clipboard-text, non-JSON and a truncated compact message do not.
  ASSERT_TRUE(input_.wait_for([](const std::vector<Json>& v) { return v.size() >= 4; }, 10s))
      << Json(input_.items()).dump() << "\npage: " << page_events(reports_);
  std::map<std::string, Json> by_kind;
  for (const Json& e : input_.items()) by_kind[e.value("eventType", "?")] = e;
  EXPECT_EQ(input_.items().size(), 4U) << Json(input_.items()).dump();
  EXPECT_EQ(by_kind["keydown"]["key"], "a");
  EXPECT_DOUBLE_EQ(by_kind["mousemove"]["nx"].get<double>(), 0.25);
  EXPECT_DOUBLE_EQ(by_kind["mousemove"]["ny"].get<double>(), 0.75);
  EXPECT_EQ(by_kind["mousedown"]["button"], 2);
  EXPECT_EQ(by_kind["wheel"]["deltaY"], 120);

  ASSERT_TRUE(reports_.wait_for(
      report_where([](const Json& m) { return m.value("what", "") == "stats" && m["mimeType"].is_string(); })));
  const Json stats = last_report(reports_, "stats");
  EXPECT_EQ(stats["mimeType"], "video/H264");
  EXPECT_NE(stats["fmtp"].get<std::string>().find("packetization-mode=1"), std::string::npos) << stats.dump();

  // The monitor list comes when the channel opens and on request; the viewer's switch to a
  // listed monitor selects it, one that is not listed changes nothing.
  ASSERT_TRUE(reports_.wait_for(
      [](const std::vector<Json>& v) {
        return std::count_if(v.begin(), v.end(), [](const Json& m) { return m.value("what", "") == "channel-message"; }) >= 2;
      },
      10s));
  const Json list = last_report(reports_, "channel-message")["message"];
  EXPECT_EQ(list, Json::parse(R"({"type":"monitor-list","monitors":[{"index":0,"name":"주 모니터","width":1920,"height":1080},
                                  {"index":1,"name":"모니터 2","width":1280,"height":720}]})"));
  EXPECT_EQ(env_.monitor_index->load(), 1U);

  auto session = current_session();
  ASSERT_NE(session, nullptr);
  EXPECT_GE(session->video_track()->keyframe_requests(), 1U);
  EXPECT_TRUE(logs_.contains("[webrtc] connection state: Connected"));
  EXPECT_TRUE(logs_.contains("[webrtc] data channel open: input"));
  EXPECT_TRUE(failures_.items().empty()) << Json(failures_.items()).dump();

  // The clipboard and file channel: reliable and ordered; the viewer's clipboard and file
  // messages on it go to the page in order, nothing else does (the clipboard text on the input
  // channel, a ping, a binary frame).
  ASSERT_TRUE(transfers_.wait_for([](const std::vector<Json>& v) { return v.size() >= 3; }, 10s))
      << Json(transfers_.items()).dump() << "\npage: " << page_events(reports_);
  EXPECT_EQ(Json(transfers_.items()), Json::parse(R"([{"open":"123456789"},
      {"peerId":"123456789","message":{"type":"clipboard-text","text":"뷰어 텍스트"}},
      {"peerId":"123456789","message":{"type":"file-start","transferId":"t1","fileName":"a.bin","size":1,"totalChunks":1}}])"));
  ASSERT_TRUE(reports_.wait_for(report_where([](const Json& m) { return m.value("what", "") == "transfer-channel"; })));
  const Json transfer_channel = last_report(reports_, "transfer-channel");
  EXPECT_EQ(transfer_channel["label"], "clipboard-files");
  EXPECT_EQ(transfer_channel["ordered"], true);
  EXPECT_TRUE(transfer_channel["maxRetransmits"].is_null()) << transfer_channel.dump();

  // The page's answers go to the viewer on that channel; only the page's own kinds, only to the
  // session's viewer.
  const Json ack = {{"type", "file-ack"}, {"transferId", "t1"}, {"ok", true}};
  auto sent = run_on(pool_, send_to_viewer(env_, kViewerId, ack));
  ASSERT_TRUE(sent) << sent.error();
  ASSERT_TRUE(reports_.wait_for(report_where([&](const Json& m) {
    return m.value("what", "") == "transfer-message" && m["message"] == ack;
  })));
  auto stranger = run_on(pool_, send_to_viewer(env_, "999888777", ack));
  ASSERT_FALSE(stranger);
  EXPECT_EQ(stranger.error(), "no native session with peer 999888777");
  auto input = run_on(pool_, send_to_viewer(env_, kViewerId, Json{{"eventType", "keydown"}, {"key", "a"}}));
  EXPECT_FALSE(input);

  // A new session for the same viewer replaces this one: its source and connection stop.
  auto replaced = run_on(pool_, start_host_session(env_, kViewerId));
  ASSERT_TRUE(replaced);
  EXPECT_TRUE(session->closed());
  EXPECT_TRUE(session->peer_connection()->closed());
  EXPECT_EQ(counters_->stopped, 1);
}

// A session starts with no rights: the viewer's page connects and sends its input, clipboard text
// and file offer, yet no picture reaches it and nothing reaches the host; each kind is counted
// and logged when the session ends. Once the page grants the view, the picture flows.
TEST_F(ViewerSessionTest, ASessionWithoutRightsShowsAndTakesNothing) {
  start_for_viewer();
  ASSERT_FALSE(HasFatalFailure());
  auto session = current_session();
  ASSERT_NE(session, nullptr);
  EXPECT_EQ(session->rights(), SessionRights{});
  ASSERT_TRUE(
      reports_.wait_for(report_where([](const Json& m) { return m.value("what", "") == "transfer-channel"; }), 30s))
      << Json(reports_.items()).dump();
  // Polled: the drops happen on webrtcbin's threads as the page's messages arrive.
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  DroppedCounts drops;
  while (
      (drops = session->dropped(), drops.pictures < 30 || drops.input < 4 || drops.clipboard < 1 || drops.files < 1) &&
      std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(20ms);
  EXPECT_GE(drops.pictures, 30U);
  EXPECT_GE(drops.input, 4U);
  EXPECT_EQ(drops.clipboard, 1U);
  EXPECT_EQ(drops.files, 1U);
  EXPECT_EQ(session->video_track()->samples_sent(), 0U);
  EXPECT_TRUE(input_.items().empty()) << Json(input_.items()).dump();
  EXPECT_EQ(Json(transfers_.items()), Json::parse(R"([{"open":"123456789"}])"));
  EXPECT_FALSE(report_where([](const Json& m) { return m.value("what", "") == "frame"; })(reports_.items()));

  auto granted = run_on(pool_, set_session_rights(env_, kViewerId, SessionRights{true, false, false, false}));
  ASSERT_TRUE(granted) << granted.error();
  ASSERT_TRUE(reports_.wait_for(report_where([](const Json& m) { return m.value("what", "") == "frame"; }), 30s))
      << Json(reports_.items()).dump();
  // The viewer is told what it was given, and nothing before.
  const Json told = Json::parse(
      R"({"type":"session-rights","rights":{"view":true,"control":false,"clipboard":false,"files":false}})");
  ASSERT_TRUE(reports_.wait_for(
      report_where([&](const Json& m) { return m.value("what", "") == "transfer-message" && m["message"] == told; })));
  const std::vector<Json> reported = reports_.items();
  EXPECT_EQ(std::count_if(reported.begin(), reported.end(),
                          [](const Json& m) {
                            return m.value("what", "") == "transfer-message" && m["message"].is_object() &&
                                   m["message"].value("type", "") == "session-rights";
                          }),
            1);
  EXPECT_FALSE(run_on(pool_, set_session_rights(env_, "999888777", SessionRights{true, true, true, true})));

  session->close();
  EXPECT_TRUE(logs_.contains("[webrtc] session with peer 123456789 closed; dropped without rights: "));
  EXPECT_TRUE(logs_.contains(", " + std::to_string(session->dropped().input) + " input, 1 clipboard, 1 file messages"));
}

// A free UDP port on loopback for coturn.
std::uint16_t free_udp_port() {
  boost::asio::io_context io;
  boost::asio::ip::udp::socket socket(io, boost::asio::ip::udp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
  return socket.local_endpoint().port();
}

// coturn with time-limited shared-secret credentials, relaying on loopback; stopped on destruction.
class Coturn {
 public:
  explicit Coturn(std::string secret) : secret_(std::move(secret)), port_(free_udp_port()) {
    std::vector<std::string> args = {"/usr/bin/turnserver",
                                     "-n",
                                     "--listening-ip=127.0.0.1",
                                     "--relay-ip=127.0.0.1",
                                     "--listening-port=" + std::to_string(port_),
                                     "--min-port=49160",
                                     "--max-port=49260",
                                     "--use-auth-secret",
                                     "--static-auth-secret=" + secret_,
                                     "--realm=veltrun.test",
                                     "--allow-loopback-peers",
                                     "--no-tls",
                                     "--no-dtls",
                                     "--no-cli",
                                     "--no-tcp-relay",
                                     "--userdb=" + (dir_.path() / "turndb").string(),
                                     "--pidfile=" + (dir_.path() / "turn.pid").string(),
                                     "--log-file=" + (dir_.path() / "turn.log").string(),
                                     "--simple-log"};
    std::vector<char*> argv;
    argv.reserve(args.size() + 1);
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      execv(argv[0], argv.data());
      _exit(127);
    }
  }
  ~Coturn() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int status = 0;
      waitpid(pid_, &status, 0);
    }
  }
  Coturn(const Coturn&) = delete;
  Coturn& operator=(const Coturn&) = delete;

  // The service's answer: "<expiry>:<id>" and base64(HMAC-SHA1(secret, username)).
  Json ice_servers(const std::string& device) const {
    const auto expiry = std::chrono::duration_cast<std::chrono::seconds>(
                            (std::chrono::system_clock::now() + 10min).time_since_epoch())
                            .count();
    const std::string username = std::to_string(expiry) + ":" + device;
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int mac_len = 0;
    HMAC(EVP_sha1(), secret_.data(), static_cast<int>(secret_.size()),
         reinterpret_cast<const unsigned char*>(username.data()), username.size(), mac, &mac_len);
    std::string credential(4 * ((mac_len + 2) / 3), '\0');
    EVP_EncodeBlock(reinterpret_cast<unsigned char*>(credential.data()), mac, static_cast<int>(mac_len));
    return Json::array({Json{{"urls", Json::array({"turn:127.0.0.1:" + std::to_string(port_) + "?transport=udp"})},
                             {"username", username},
                             {"credential", credential}}});
  }
  std::string log() const {
    std::ifstream in(dir_.path() / "turn.log");
    std::stringstream out;
    out << in.rdbuf();
    return out.str();
  }

 private:
  TempDir dir_;
  std::string secret_;
  std::uint16_t port_;
  pid_t pid_ = -1;
};

TEST_F(ViewerSessionTest, RelayOnlySessionThroughCoturn) {
  Coturn turn("loopback-secret");
  const Json servers = turn.ice_servers("111222333");
  // The host fetches its servers from the credential endpoint like in production.
  server_.set_turn_credential_body(Json{{"iceServers", servers}, {"ttl", 600}}.dump());
  const std::string url = server_.turn_credential_url();
  env_.fetch_ice = [url]() { return fetch_ice_servers(IceServiceConfig{url, std::chrono::milliseconds(3000), {}}); };
  server_.set_page_config(Json{{"iceServers", servers}, {"relayOnly", true}});

  connect_viewer("relay-only");
  ASSERT_TRUE(reports_.wait_for(report_where([](const Json& m) {
    return m.value("what", "") == "stats" && m["localCandidateType"].is_string();
  })));
  EXPECT_EQ(last_report(reports_, "stats")["localCandidateType"], "relay") << turn.log();
  for (const std::string& line : logs_.lines()) {
    EXPECT_EQ(line.find(servers[0]["credential"].get<std::string>()), std::string::npos) << line;
  }
}

}  // namespace
}  // namespace veltrun::test
