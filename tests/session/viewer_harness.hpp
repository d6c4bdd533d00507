#pragma once
// A browser viewer for native host sessions: a loopback HTTP + WebSocket server that serves the
// viewer page and carries its signaling, and a headless Chromium that opens it. The page answers
// the host's offer, trickles candidates, reports what it receives (video frames with a sampled
// pixel, data channel settings, statistics) and sends input events on the "input" channel.
//
// Threads: the server runs on its own thread (owned, joined on destruction); callbacks run there.

#include <sys/types.h>

#include <boost/asio/io_context.hpp>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/json.hpp"
#include "support/temp_dir.hpp"

namespace veltrun::test {

class ViewerServer {
 public:
  // `on_message`: every JSON object a page sends, on the server thread. Pages connect to "/ws"
  // (the viewer) or "/ws-host" (a web host page, served at "/host"); messages from the latter
  // carry "_from": "host".
  explicit ViewerServer(std::function<void(const Json&)> on_message, std::string host_page = {});
  ~ViewerServer();
  ViewerServer(const ViewerServer&) = delete;
  ViewerServer& operator=(const ViewerServer&) = delete;

  // The page's RTCPeerConnection settings: {"iceServers": [...], "relayOnly": bool}.
  void set_page_config(const Json& config);
  // The body of GET /api/turn-credential.
  void set_turn_credential_body(std::string body);
  // Stops delivering page messages; returns once no callback runs any more. Not on the server thread.
  void mute();
  // Sends to the viewer page (dropped while it is not connected). Any thread.
  void send(const Json& message);
  // Sends to the web host page.
  void send_to_host(const Json& message);

  [[nodiscard]] std::string page_url() const;
  [[nodiscard]] std::string turn_credential_url() const;

  struct State;

 private:
  std::unique_ptr<boost::asio::io_context> io_;  // outlives state_: destroying it ends the coroutines
  std::shared_ptr<State> state_;
  std::jthread thread_;
};

// Headless Chromium on `url`, in its own process group with a private profile; killed and
// reaped on destruction.
class HeadlessChromium {
 public:
  // `headful`: a normal window on $DISPLAY (for screen capture); `extra`: more switches.
  explicit HeadlessChromium(const std::string& url, bool headful = false, std::vector<std::string> extra = {});
  ~HeadlessChromium();
  HeadlessChromium(const HeadlessChromium&) = delete;
  HeadlessChromium& operator=(const HeadlessChromium&) = delete;

  [[nodiscard]] std::string log() const;
  [[nodiscard]] pid_t pid() const { return pid_; }  // also its process group

 private:
  TempDir profile_;
  pid_t pid_ = -1;
};

}  // namespace veltrun::test
