#pragma once
// A native host session with a browser viewer: the session environment, the viewer page's
// server and headless Chromium, and recorders of what the page reports and the host receives.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "session_test_support.hpp"
#include "synthetic_media.hpp"
#include "viewer_harness.hpp"

namespace veltrun::test {

inline constexpr const char* kViewerId = "123456789";

inline std::function<bool(const std::vector<Json>&)> report_where(std::function<bool(const Json&)> pred) {
  return [pred = std::move(pred)](const std::vector<Json>& items) {
    for (const Json& m : items)
      if (pred(m)) return true;
    return false;
  };
}

inline Json last_report(const Recorder& reports, const std::string& what) {
  Json out;
  for (const Json& m : reports.items())
    if (m.value("what", "") == what) out = m;
  return out;
}

class ViewerSessionTest : public testing::Test {
 protected:
  ViewerSessionTest() {
    env_.slot = std::make_shared<SessionSlot>();
    env_.monitor_index = std::make_shared<std::atomic<std::size_t>>(0);
    env_.make_emitter = [this] { return SignalEmit([this](const Json& m) { server_.send(m); }); };
    env_.fetch_ice = []() -> boost::asio::awaitable<std::vector<IceServer>> { co_return std::vector<IceServer>{}; };
    env_.media = synthetic_media(counters_, "green");
    env_.input = [this](const Json& event) { input_.add(event); };
    env_.on_transfer_message = [this](const std::string& peer, const Json& message) {
      transfers_.add(Json{{"peerId", peer}, {"message", message}});
    };
    env_.on_transfer_open = [this](const std::string& peer) { transfers_.add(Json{{"open", peer}}); };
  }

  ~ViewerSessionTest() override {
    chromium_.reset();
    server_.mute();
    // The session's drain and classifier run on pool_ until the session closes, so it is closed
    // before the pool is joined (otherwise the join waits for them forever).
    if (auto session = take_session()) session->close();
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
    boost::asio::co_spawn(pool_, signaling_in(env_, msg),
                          [this, msg](const std::exception_ptr&, const Result<void>& result) {
                            if (!result) failures_.add(Json{{"msg", msg}, {"error", result.error()}});
                          });
  }

  std::shared_ptr<HostSession> take_session() {
    return run_on(pool_, [](SessionSlot& slot) -> boost::asio::awaitable<std::shared_ptr<HostSession>> {
      auto lock = co_await slot.lock();
      std::shared_ptr<HostSession> none;
      auto previous = lock.replace(none);
      co_return previous;
    }(*env_.slot));
  }

  std::shared_ptr<HostSession> current_session() {
    return run_on(pool_, [](SessionSlot& slot) -> boost::asio::awaitable<std::shared_ptr<HostSession>> {
      auto lock = co_await slot.lock();
      co_return lock.session();
    }(*env_.slot));
  }

  // Opens the page and starts the session, which grants the viewer nothing yet.
  void start_for_viewer() {
    chromium_ = std::make_unique<HeadlessChromium>(server_.page_url());
    ASSERT_TRUE(reports_.wait_for(report_where([](const Json& m) { return m["type"] == "hello"; }), std::chrono::seconds(30)))
        << "viewer page did not load\n"
        << chromium_->log();
    auto started = run_on(pool_, start_host_session(env_, kViewerId));
    ASSERT_TRUE(started) << started.error();
  }

  // Opens the page, starts the session, grants it every right and waits until decoded frames arrive.
  void connect_viewer(const std::string& why, int min_frames = 31) {
    start_for_viewer();
    if (HasFatalFailure()) return;
    // The host's user consented: the viewer may do everything.
    auto granted = run_on(pool_, set_session_rights(env_, kViewerId, SessionRights{true, true, true, true}));
    ASSERT_TRUE(granted) << granted.error();
    const bool frames = reports_.wait_for(
        report_where([min_frames](const Json& m) { return m.value("what", "") == "frame" && m.value("frames", 0) >= min_frames; }),
        std::chrono::seconds(40));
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
  Recorder transfers_;  // what the session hands to the page from the clipboard and file channel
  ViewerServer server_{[this](const Json& m) { on_page(m); }};
  std::unique_ptr<HeadlessChromium> chromium_;
};

}  // namespace veltrun::test
