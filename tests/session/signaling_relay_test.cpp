// signaling_in and start_host_session on real webrtcbin peer connections: error texts, ordering,
// the messages sent out, and two native sessions connecting through the relay.
#include <glib.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <fstream>
#include <map>
#include <thread>

#include "session_test_support.hpp"
#include "synthetic_media.hpp"

namespace veltrun::test {
namespace {

using namespace std::chrono_literals;

// One device's session state: its slot, what it emits, its input events.
struct Device {
  explicit Device(std::shared_ptr<SyntheticCounters> media_counters = std::make_shared<SyntheticCounters>())
      : counters(std::move(media_counters)) {
    env.slot = std::make_shared<SessionSlot>();
    env.monitor_index = std::make_shared<std::atomic<std::size_t>>(0);
    env.make_emitter = [this] { return SignalEmit([this](const Json& m) { emitted.add(m); }); };
    env.fetch_ice = []() -> boost::asio::awaitable<std::vector<IceServer>> { co_return std::vector<IceServer>{}; };
    env.media = synthetic_media(counters);
    env.input = [this](const Json& event) { input.add(event); };
  }

  std::future<std::shared_ptr<HostSession>> session_later(boost::asio::thread_pool& pool) {
    return boost::asio::co_spawn(pool,
                                 [](SessionSlot& slot) -> boost::asio::awaitable<std::shared_ptr<HostSession>> {
                                   auto lock = co_await slot.lock();
                                   co_return lock.session();
                                 }(*env.slot),
                                 boost::asio::use_future);
  }
  std::shared_ptr<HostSession> session(boost::asio::thread_pool& pool) { return session_later(pool).get(); }

  std::shared_ptr<SyntheticCounters> counters;
  Recorder emitted;
  Recorder input;
  SessionEnvironment env;  // last: its slot closes the session before the recorders go
};

class SignalingRelayTest : public testing::Test {
 protected:
  Result<void> signal(Device& device, const Json& msg) { return run_on(pool_, signaling_in(device.env, msg)); }
  Result<void> start(Device& device, std::string peer) {
    return run_on(pool_, start_host_session(device.env, std::move(peer)));
  }
  bool stop(Device& device, std::string peer) { return run_on(pool_, stop_host_session(device.env, std::move(peer))); }

  // Starts an offering session on `host` for "222" and relays both ways until video flows.
  std::shared_ptr<HostSession> connect(Device& host, Device& viewer) {
    if (!start(host, "222")) return nullptr;
    auto offering = host.session(pool_);
    if (!offering) return nullptr;
    offering->set_rights(SessionRights{true, true, true, true});
    std::size_t host_seen = 0;
    std::size_t viewer_seen = 0;
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < deadline &&
           (offering->peer_connection()->state() != ConnectionState::connected ||
            offering->video_track()->samples_sent() < 10)) {
      relay(host, &host_seen, viewer, "222");
      relay(viewer, &viewer_seen, host, "111");
      host.emitted.wait_for([&](const std::vector<Json>& v) { return v.size() > host_seen; }, 100ms);
    }
    return offering;
  }

  // Hands everything `from` emitted since `*seen` to `to` as the server would (adding fromId).
  void relay(Device& from, std::size_t* seen, Device& to, const std::string& from_id) {
    const auto items = from.emitted.items();
    for (; *seen < items.size(); ++*seen) {
      Json msg = items[*seen];
      msg.erase("targetId");
      msg["fromId"] = from_id;
      auto ok = signal(to, msg);
      EXPECT_TRUE(ok) << msg.dump() << " -> " << ok.error();
    }
  }

  LogCapture logs_;
  boost::asio::thread_pool pool_{2};
};

TEST_F(SignalingRelayTest, ErrorTextsWithAnEmptySlot) {
  Device device;
  struct Case {
    Json msg;
    std::string error;  // empty: success
  };
  const std::vector<Case> cases = {
      {Json(5), ""},
      {Json::object(), ""},
      {Json{{"type", 7}}, ""},
      {Json{{"type", "chat_message"}}, ""},
      {Json{{"type", "offer"}, {"sdp", "v=0"}}, "offer missing fromId/sdp"},
      {Json{{"type", "offer"}, {"fromId", "123456789"}}, "offer missing fromId/sdp"},
      {Json{{"type", "offer"}, {"fromId", ""}, {"sdp", "v=0"}}, "offer missing fromId/sdp"},
      {Json{{"type", "offer"}, {"fromId", 123456789}, {"sdp", "v=0"}}, "offer missing fromId/sdp"},
      {Json{{"type", "answer"}, {"sdp", "v=0"}}, "no active session"},
      {Json{{"type", "answer"}}, "no active session"},
      // The slot is looked at before the candidate is decoded.
      {Json{{"type", "ice_candidate"}, {"candidate", 42}}, "no active session"},
      {Json{{"type", "ice_candidate"}}, "no active session"},
  };
  for (const Case& c : cases) {
    auto result = signal(device, c.msg);
    if (c.error.empty()) {
      EXPECT_TRUE(result) << c.msg.dump() << ": " << result.error();
    } else {
      ASSERT_FALSE(result) << c.msg.dump();
      EXPECT_EQ(result.error(), c.error) << c.msg.dump();
    }
  }
  EXPECT_TRUE(logs_.contains("[signaling-in] unhandled type=chat_message"));
  EXPECT_TRUE(logs_.contains("[signaling-in] type=offer"));
  EXPECT_TRUE(device.emitted.items().empty());
  EXPECT_EQ(device.session(pool_), nullptr);
}

TEST_F(SignalingRelayTest, OfferingSessionSendsH264OfferAndTrickledCandidates) {
  Device host;
  ASSERT_TRUE(start(host, "987654321"));
  ASSERT_TRUE(host.emitted.wait_for(has_type("ice_candidate")));

  EXPECT_EQ(host.emitted.items().front()["type"], "offer");  // candidates are held until it is out
  const auto offers = host.emitted.of_type("offer");
  ASSERT_EQ(offers.size(), 1U);
  const Json& offer = offers[0];
  EXPECT_EQ(offer["targetId"], "987654321");
  EXPECT_FALSE(offer.contains("fromId"));
  const std::string sdp = offer["sdp"];
  EXPECT_NE(sdp.find("H264/90000"), std::string::npos) << sdp;
  EXPECT_NE(sdp.find("packetization-mode=1"), std::string::npos) << sdp;
  EXPECT_NE(sdp.find("profile-level-id=42e01f"), std::string::npos) << sdp;
  EXPECT_NE(sdp.find("a=sendonly"), std::string::npos) << sdp;
  // A zero playout delay keeps the viewer from buffering frames to smooth playback.
  EXPECT_NE(sdp.find("a=extmap:3 http://www.webrtc.org/experiments/rtp-hdrext/playout-delay"), std::string::npos)
      << sdp;
  EXPECT_NE(sdp.find("m=application"), std::string::npos) << sdp;  // the "input" channel

  for (const Json& m : host.emitted.of_type("ice_candidate")) {
    EXPECT_EQ(m["targetId"], "987654321");
    const Json& c = m["candidate"];
    EXPECT_TRUE(c["candidate"].get<std::string>().starts_with("candidate:")) << c.dump();
    EXPECT_EQ(c["sdpMid"], "");
    EXPECT_EQ(c["sdpMLineIndex"], 0);
    EXPECT_TRUE(c["usernameFragment"].is_null());
  }
  EXPECT_TRUE(logs_.contains("[webrtc] data channel: label=input"));
  EXPECT_EQ(host.counters->started, 1);
  // Nothing is written to the track before a viewer is connected.
  EXPECT_EQ(host.session(pool_)->video_track()->samples_sent(), 0U);
}

TEST_F(SignalingRelayTest, ErrorTextsWithASessionInTheSlot) {
  Device host;
  ASSERT_TRUE(start(host, "1"));

  auto missing = signal(host, Json{{"type", "ice_candidate"}});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().starts_with("invalid ICE candidate: ")) << missing.error();
  EXPECT_NE(missing.error().find("null"), std::string::npos) << missing.error();

  for (const Json& bad : {Json{{"sdpMid", "0"}}, Json{{"candidate", 5}}, Json{{"candidate", "x"}, {"sdpMid", 3}},
                          Json{{"candidate", "x"}, {"sdpMLineIndex", 70000}}}) {
    auto result = signal(host, Json{{"type", "ice_candidate"}, {"candidate", bad}});
    ASSERT_FALSE(result) << bad.dump();
    EXPECT_TRUE(result.error().starts_with("invalid ICE candidate: ")) << result.error();
  }

  // Before the answer: the candidate is refused by the stack, not kept for later.
  const Json early{{"type", "ice_candidate"},
                   {"candidate",
                    {{"candidate", "candidate:1 1 UDP 2122252543 127.0.0.1 40000 typ host"},
                     {"sdpMid", "0"},
                     {"sdpMLineIndex", 0}}}};
  auto refused = signal(host, early);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error(), "no active session");
  EXPECT_FALSE(refused.error().starts_with("invalid ICE candidate: ")) << refused.error();

  // An answer without sdp reaches the stack, whose error comes back unprefixed.
  auto empty_answer = signal(host, Json{{"type", "answer"}});
  ASSERT_FALSE(empty_answer);
  EXPECT_NE(empty_answer.error(), "no active session");
  EXPECT_FALSE(empty_answer.error().empty());

  // A failed offer leaves the slot as it was.
  auto before = host.session(pool_);
  auto bad_offer = signal(host, Json{{"type", "offer"}, {"fromId", "2"}, {"sdp", "not sdp"}});
  ASSERT_FALSE(bad_offer);
  EXPECT_EQ(host.session(pool_), before);
  EXPECT_FALSE(before->closed());
}

TEST_F(SignalingRelayTest, TwoNativeSessionsConnectThroughTheRelay) {
  Device host;
  Device viewer;
  // Relayed in the order emitted, as the server would, until the video flows.
  auto offering = connect(host, viewer);
  ASSERT_NE(offering, nullptr);
  ASSERT_EQ(offering->peer_connection()->state(), ConnectionState::connected);
  EXPECT_TRUE(logs_.contains("[webrtc] connection state: Connected"));
  // Samples flow only after a key frame was asked for and arrived.
  EXPECT_GE(offering->video_track()->samples_sent(), 10U);
  EXPECT_GE(host.counters->keyframe_requests, 1);

  // Each side's description went out before its first candidate.
  EXPECT_EQ(host.emitted.items().front()["type"], "offer");
  const Json answer = viewer.emitted.items().front();
  EXPECT_EQ(answer["type"], "answer");
  EXPECT_EQ(answer["targetId"], "222");
  EXPECT_FALSE(answer.contains("fromId"));
  EXPECT_FALSE(viewer.emitted.of_type("ice_candidate").empty());

  // The answering session carries no media of its own.
  auto answering = viewer.session(pool_);
  ASSERT_NE(answering, nullptr);
  EXPECT_EQ(answering->video_track(), nullptr);
  EXPECT_EQ(viewer.counters->started, 0);

  // A new offering session replaces this one and stops its media and connection.
  ASSERT_TRUE(start(host, "222"));
  EXPECT_TRUE(offering->closed());
  EXPECT_TRUE(offering->peer_connection()->closed());
  EXPECT_EQ(host.counters->started, 2);
  EXPECT_EQ(host.counters->stopped, 1);
  EXPECT_NE(host.session(pool_), offering);
}

TEST_F(SignalingRelayTest, AnOfferReplacesAnOfferingSession) {
  Device host;
  Device other;
  ASSERT_TRUE(start(host, "5"));
  ASSERT_TRUE(start(other, "6"));
  auto offering = host.session(pool_);
  Json offer = other.emitted.of_type("offer").at(0);
  offer.erase("targetId");
  offer["fromId"] = "6";
  ASSERT_TRUE(signal(host, offer));
  auto answering = host.session(pool_);
  EXPECT_NE(answering, offering);
  EXPECT_EQ(answering->video_track(), nullptr);
  EXPECT_TRUE(offering->closed());
  EXPECT_EQ(host.counters->stopped, 1);
  EXPECT_EQ(host.emitted.of_type("answer").at(0)["targetId"], "6");
}

// A viewer may answer before start_host_session has returned: when an offer or answer goes out,
// the slot already holds the session that sent it, not nothing and not the session it replaces.
TEST_F(SignalingRelayTest, TheSlotHoldsTheSessionWhenItsDescriptionGoesOut) {
  boost::asio::thread_pool peer_pool{1};  // plays the peer that answers at once
  Device host;
  std::vector<std::string> found;  // per description: its type and the slot's session's peer id
  host.env.make_emitter = [&] {
    return SignalEmit([&](const Json& m) {
      const std::string type = m.value("type", "");
      if (type == "offer" || type == "answer") {
        auto later = host.session_later(peer_pool);
        if (later.wait_for(5s) != std::future_status::ready) {
          found.push_back(type + " while the slot is locked");
        } else {
          const auto session = later.get();
          found.push_back(type + " " + (session ? session->peer_id() : "with an empty slot"));
        }
      }
      host.emitted.add(m);
    });
  };
  Device other;
  ASSERT_TRUE(start(host, "1"));
  ASSERT_TRUE(start(host, "2"));
  ASSERT_TRUE(start(other, "9"));
  Json offer = other.emitted.of_type("offer").at(0);
  offer.erase("targetId");
  offer["fromId"] = "6";
  ASSERT_TRUE(signal(host, offer));
  EXPECT_EQ(found, (std::vector<std::string>{"offer 1", "offer 2", "answer 6"}));
}

// Threads of this process by name, leaving out GLib's worker pool (its threads end by
// themselves after a while idle). GStreamer's streaming threads come from that pool too and keep
// their task's name while they wait for the next task, so idle ones are ended first.
std::map<std::string, int> threads_by_name() {
  g_thread_pool_stop_unused_threads();
  std::map<std::string, int> out;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream in(task.path() / "comm");
    std::string name;
    // A thread that ended between the listing and this read has no name to give: it is gone, not
    // left behind (counted, it showed up as a new thread named "").
    if (!std::getline(in, name)) continue;
    if (!name.starts_with("pool-")) ++out[name];
  }
  return out;
}

// The names with more threads now than in `baseline`, as "name a -> b"; empty when none grew.
std::string grown_threads(const std::map<std::string, int>& baseline) {
  std::string out;
  for (const auto& [name, count] : threads_by_name()) {
    const auto it = baseline.find(name);
    const int before = it == baseline.end() ? 0 : it->second;
    if (count > before) out += name + " " + std::to_string(before) + " -> " + std::to_string(count) + "; ";
  }
  return out;
}

// Replaced and closed sessions take every thread of their connection with them (ICE agent,
// connection worker), so a host that serves many viewers in a row does not grow.
TEST_F(SignalingRelayTest, ReplacedSessionsLeaveNoThreadBehind) {
  {
    Device warm_up;  // the stack's process-wide threads start with the first session
    ASSERT_TRUE(start(warm_up, "9"));
  }
  const auto baseline = threads_by_name();
  {
    Device host;
    for (const char* viewer : {"1", "2", "3"}) ASSERT_TRUE(start(host, viewer));  // each replaces the last
    EXPECT_EQ(host.counters->stopped, 2);
  }
  const auto limit = std::chrono::steady_clock::now() + 10s;
  while (!grown_threads(baseline).empty() && std::chrono::steady_clock::now() < limit)
    std::this_thread::sleep_for(50ms);
  EXPECT_EQ(grown_threads(baseline), "");
}

TEST_F(SignalingRelayTest, ConcurrentStartsKeepOneSessionAndStopTheOther) {
  Device host;
  auto a = boost::asio::co_spawn(pool_, start_host_session(host.env, "1"), boost::asio::use_future);
  auto b = boost::asio::co_spawn(pool_, start_host_session(host.env, "2"), boost::asio::use_future);
  ASSERT_TRUE(a.get());
  ASSERT_TRUE(b.get());
  EXPECT_EQ(host.counters->started, 2);
  EXPECT_EQ(host.counters->stopped, 1);
  auto kept = host.session(pool_);
  ASSERT_NE(kept, nullptr);
  EXPECT_FALSE(kept->closed());
}

TEST_F(SignalingRelayTest, FailedStartLeavesTheSlotAndReportsThePrefix) {
  Device host;
  ASSERT_TRUE(start(host, "1"));
  auto before = host.session(pool_);
  host.env.fetch_ice = []() -> boost::asio::awaitable<std::vector<IceServer>> {
    co_return std::vector<IceServer>{IceServer{{"turn:127.0.0.1:3478"}, "", ""}};
  };
  auto failed = start(host, "2");
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().starts_with("start_host_session: ")) << failed.error();
  EXPECT_EQ(host.session(pool_), before);

  host.env.fetch_ice = []() -> boost::asio::awaitable<std::vector<IceServer>> { co_return std::vector<IceServer>{}; };
  host.env.media = [](const HostMediaContext&) -> Result<std::unique_ptr<HostMedia>> {
    return fail("no capture here");
  };
  failed = start(host, "3");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "start_host_session: no capture here");
  EXPECT_EQ(host.session(pool_), before);
  EXPECT_TRUE(host.emitted.of_type("offer").size() == 1U);  // no offer from the failed ones
}

// stop_host_session closes the slot's session (only the named peer's, when a peer is named) and
// always releases held input, which the web host path may have pressed too.
TEST_F(SignalingRelayTest, StopClosesTheNamedPeersSessionAndReleasesInput) {
  Device host;
  int released = 0;
  host.env.release_input = [&] { ++released; };
  EXPECT_FALSE(stop(host, ""));
  EXPECT_EQ(released, 1);

  ASSERT_TRUE(start(host, "1"));
  auto running = host.session(pool_);
  EXPECT_FALSE(stop(host, "2"));
  EXPECT_FALSE(running->closed());
  EXPECT_EQ(host.session(pool_), running);
  EXPECT_EQ(released, 2);

  EXPECT_TRUE(stop(host, "1"));
  EXPECT_TRUE(running->closed());
  EXPECT_TRUE(running->peer_connection()->closed());
  EXPECT_EQ(host.counters->stopped, 1);
  EXPECT_EQ(host.session(pool_), nullptr);
  EXPECT_EQ(released, 4);  // by the closing session, then by the command
  // Late messages of the stopped session find nothing to apply to.
  auto late = signal(host, Json{{"type", "answer"}, {"fromId", "1"}, {"sdp", "v=0"}});
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error(), "no active session");

  ASSERT_TRUE(start(host, "3"));
  EXPECT_TRUE(stop(host, ""));
  EXPECT_EQ(host.session(pool_), nullptr);
}

// A viewer that goes away without a word: the host's session closes itself once its connection
// has stayed lost for the grace time, releases held input and tells the page why.
TEST_F(SignalingRelayTest, ASessionWhoseViewerIsGoneClosesItselfAndTellsThePage) {
  Device host;
  Device viewer;
  Recorder ended;
  std::atomic<int> released{0};
  host.env.disconnected_grace = 300ms;
  host.env.release_input = [&] { ++released; };
  host.env.on_closed = [&](const std::string& peer, std::string_view reason) {
    ended.add(Json{{"peerId", peer}, {"reason", std::string(reason)}});
  };
  auto offering = connect(host, viewer);
  ASSERT_NE(offering, nullptr);
  ASSERT_EQ(offering->peer_connection()->state(), ConnectionState::connected);

  // The viewer's side vanishes; nothing is relayed any more.
  ASSERT_TRUE(stop(viewer, ""));
  ASSERT_TRUE(ended.wait_for([](const std::vector<Json>& v) { return !v.empty(); }, 60s))
      << "the host never noticed its viewer was gone";
  EXPECT_TRUE(offering->closed());
  EXPECT_EQ(host.counters->stopped, 1);
  EXPECT_GE(released.load(), 1);
  const Json first = ended.items().front();
  EXPECT_EQ(first["peerId"], "222");
  const std::string reason = first["reason"];
  EXPECT_TRUE(reason == "connection-lost" || reason == "connection-failed" || reason == "connection-closed") << reason;
  EXPECT_EQ(ended.items().size(), 1U);
  // A stop afterwards finds the closed session and tells nobody again.
  EXPECT_FALSE(stop(host, "222"));
  EXPECT_EQ(ended.items().size(), 1U);
}

}  // namespace
}  // namespace veltrun::test
