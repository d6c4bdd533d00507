// End to end: a native host session sends H.264 to a viewer page in headless Chromium over
// loopback, the page's input channel messages reach the input handler, and a relay-only session
// runs through a real coturn with credentials fetched like the service hands them out.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/ip/udp.hpp>
#include <fstream>
#include <map>
#include <sstream>

#include "session_test_support.hpp"
#include "support/temp_dir.hpp"
#include "synthetic_media.hpp"
#include "viewer_harness.hpp"

namespace veltrun::test {
namespace {

using namespace std::chrono_literals;

constexpr const char* kViewerId = "123456789";

std::function<bool(const std::vector<Json>&)> report_where(std::function<bool(const Json&)> pred) {
  return [pred = std::move(pred)](const std::vector<Json>& items) {
    for (const Json& m : items)
      if (pred(m)) return true;
    return false;
  };
}

Json last_report(const Recorder& reports, const std::string& what) {
  Json out;
  for (const Json& m : reports.items())
    if (m.value("what", "") == what) out = m;
  return out;
}

class BrowserViewerTest : public testing::Test {
 protected:
  BrowserViewerTest() {
    env_.slot = std::make_shared<SessionSlot>();
    env_.monitor_index = std::make_shared<std::atomic<std::size_t>>(0);
    env_.make_emitter = [this] { return SignalEmit([this](const Json& m) { server_.send(m); }); };
    env_.fetch_ice = []() -> boost::asio::awaitable<std::vector<IceServer>> { co_return std::vector<IceServer>{}; };
    env_.media = synthetic_media(counters_, "green");
    env_.input = [this](const Json& event) { input_.add(event); };
  }

  ~BrowserViewerTest() override {
    chromium_.reset();
    server_.mute();
    pool_.join();        // every relayed message has been handled
    env_.slot.reset();   // closes the session: nothing is emitted after this
  }

  // What the page sends: signaling goes through signaling_in as the web UI would hand it over.
  void on_page(const Json& message) {
    const std::string type = message.value("type", "");
    if (type == "hello" || type == "report") {
      reports_.add(message);
      return;
    }
    Json msg = message;
    msg["fromId"] = kViewerId;
    boost::asio::co_spawn(pool_, signaling_in(env_, msg), [this, msg](std::exception_ptr, Result<void> result) {
      if (!result) failures_.add(Json{{"msg", msg}, {"error", result.error()}});
    });
  }

  std::shared_ptr<HostSession> current_session() {
    return run_on(pool_, [](SessionSlot& slot) -> boost::asio::awaitable<std::shared_ptr<HostSession>> {
      auto lock = co_await slot.lock();
      co_return lock.session();
    }(*env_.slot));
  }

  // Opens the page, starts the session and waits until decoded frames arrive.
  void connect_viewer(const std::string& why) {
    chromium_ = std::make_unique<HeadlessChromium>(server_.page_url());
    ASSERT_TRUE(reports_.wait_for(report_where([](const Json& m) { return m["type"] == "hello"; }), 30s))
        << "viewer page did not load\n"
        << chromium_->log();
    auto started = run_on(pool_, start_host_session(env_, kViewerId));
    ASSERT_TRUE(started) << started.error();
    const bool frames = reports_.wait_for(
        report_where([](const Json& m) { return m.value("what", "") == "frame" && m.value("frames", 0) >= 31; }), 40s);
    ASSERT_TRUE(frames) << why << ": no video at the viewer\nfailures: " << Json(failures_.items()).dump()
                        << "\nreports: " << Json(reports_.items()).dump() << "\n"
                        << chromium_->log();
  }

  LogCapture logs_;
  boost::asio::thread_pool pool_{2};
  std::shared_ptr<SyntheticCounters> counters_ = std::make_shared<SyntheticCounters>();
  SessionEnvironment env_;
  Recorder reports_;
  Recorder failures_;
  Recorder input_;
  ViewerServer server_{[this](const Json& m) { on_page(m); }};
  std::unique_ptr<HeadlessChromium> chromium_;
};

TEST_F(BrowserViewerTest, VideoAndInputFlowBetweenNativeHostAndBrowser) {
  connect_viewer("direct");

  const Json frame = last_report(reports_, "frame");
  EXPECT_EQ(frame["width"], 320);
  EXPECT_EQ(frame["height"], 240);
  const auto rgb = frame["rgb"];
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
      << Json(input_.items()).dump();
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

  auto session = current_session();
  ASSERT_NE(session, nullptr);
  EXPECT_GE(session->video_track()->keyframe_requests(), 1U);
  EXPECT_TRUE(logs_.contains("[webrtc] connection state: Connected"));
  EXPECT_TRUE(logs_.contains("[webrtc] data channel open: input"));
  EXPECT_TRUE(failures_.items().empty()) << Json(failures_.items()).dump();

  // A new session for the same viewer replaces this one: its source and connection stop.
  auto replaced = run_on(pool_, start_host_session(env_, kViewerId));
  ASSERT_TRUE(replaced);
  EXPECT_TRUE(session->closed());
  EXPECT_TRUE(session->peer_connection()->closed());
  EXPECT_EQ(counters_->stopped, 1);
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

TEST_F(BrowserViewerTest, RelayOnlySessionThroughCoturn) {
  Coturn turn("loopback-secret");
  const Json servers = turn.ice_servers("111222333");
  // The host fetches its servers from the credential endpoint like in production.
  server_.set_turn_credential_body(Json{{"iceServers", servers}, {"ttl", 600}}.dump());
  const std::string url = server_.turn_credential_url();
  env_.fetch_ice = [url]() { return fetch_ice_servers(IceServiceConfig{url, std::chrono::milliseconds(3000)}); };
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
