#pragma once
// A native host session: one WebRTC peer connection to one viewer, either offering (video track,
// "input" channel, media pipeline) or answering a remote offer (no media, no channel).
//
// Threads: created and driven from coroutines on the runtime; webrtcbin's handlers run on its
// threads. Lifetime: shared; the session slot holds the current one. `close` tears everything
// down (peer connection, media pipeline); it runs when the session is replaced in the slot or
// stopped, when its connection ends (Failed or Closed), and when the connection has stayed
// Disconnected for kDisconnectedGrace.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"
#include "session/file_receiver.hpp"
#include "session/host_media.hpp"
#include "session/ice_servers.hpp"
#include "session/input_channel.hpp"
#include "session/monitor_requests.hpp"
#include "session/peer_connection.hpp"
#include "session/session_rights.hpp"
#include "session/transfer_channel.hpp"

namespace veltrun {

// Emits one outbound signaling message ("signaling-out"). Thread-safe.
using SignalEmit = std::function<void(const Json& message)>;
// Takes one decoded input event (injection). Called on webrtcbin's threads.
using InputHandler = std::function<void(const Json& event)>;
// Takes one clipboard or file message of the viewer for the page. Called on webrtcbin's threads.
using TransferHandler = std::function<void(const std::string& peer_id, const Json& message)>;

// How long a connection may stay Disconnected before the session gives it up. ICE recovers from
// short outages within this time; a viewer that has gone for good no longer gets our screen.
inline constexpr std::chrono::milliseconds kDisconnectedGrace{5'000};

// What a session needs from the application besides its arguments.
struct HostSessionHooks {
  HostMediaStarter media = default_host_media();
  InputHandler input;  // defaults to the input module's handler when empty
  // Runs when the session closes, so that nothing the viewer held down stays pressed; defaults
  // to the input module's release when empty.
  std::function<void()> release_input;
  // The host's monitors for the viewer's monitor requests; the platform's when empty.
  std::function<std::vector<Monitor>()> list_monitors;
  boost::asio::any_io_executor blocking_executor;  // for the capture pump; required with media
  // Runs once when the session closes itself because its connection ended or stayed lost (not
  // when it is replaced or stopped): the page still shows it and must end it. Runtime thread.
  std::function<void(const std::string& peer_id, std::string_view reason)> on_closed;
  std::chrono::milliseconds disconnected_grace{0};  // 0: kDisconnectedGrace
  // The viewer's clipboard and file messages, and the opening of their channel; both go to the
  // page, which answers through `send_transfer`. Nothing is forwarded when empty.
  TransferHandler on_transfer_message;
  std::function<void(const std::string& peer_id)> on_transfer_open;
};

// While more than this is queued on the clipboard and file channel, `send_transfer` waits until
// it has drained below kTransferResumeBelow (or kTransferDrainLimit has passed), so the page's
// file sending follows the viewer's pace.
inline constexpr std::uint64_t kTransferPauseAbove = 1'048'576;
inline constexpr std::uint64_t kTransferResumeBelow = 524'288;
inline constexpr std::chrono::milliseconds kTransferDrainLimit{30'000};


// The bounds of a viewer's {"type":"set-quality","quality":...} message (0: none): "high" 8 Mbit/s
// and 60 fps, "medium" 2 Mbit/s and 30, "low" 500 kbit/s and 15, "auto" none. Nothing for other
// messages and unknown levels.
struct QualityBounds {
  std::uint32_t max_bitrate = 0;
  std::uint32_t max_fps = 0;
  bool operator==(const QualityBounds&) const = default;
};
std::optional<QualityBounds> quality_bounds(const Json& message);

class HostSession : public std::enable_shared_from_this<HostSession> {
 private:
  struct Private {};

 public:
  // Offering side: builds the connection with its track and channel, starts the media
  // pipeline, creates the offer; `send_description` sends it. Any failure tears down what was
  // started.
  static boost::asio::awaitable<Result<std::shared_ptr<HostSession>>> start(
      HostSessionConfig config, std::vector<IceServer> servers, std::string peer_id, SignalEmit emit,
      std::shared_ptr<std::atomic<std::size_t>> monitor_index, HostSessionHooks hooks = {});

  // Answering side: applies the remote offer and creates the answer; `send_description` sends it.
  static boost::asio::awaitable<Result<std::shared_ptr<HostSession>>> answer_offer(std::vector<IceServer> servers,
                                                                                   std::string peer_id,
                                                                                   std::string offer_sdp,
                                                                                   SignalEmit emit);

  // Sends the offer or answer, then the candidates gathered before it; once, and not after close.
  // The caller stores the session first, so that an answer or candidate that comes back at once
  // finds it.
  void send_description();

  boost::asio::awaitable<Result<void>> apply_answer(std::string sdp);
  Result<void> add_remote_candidate(const IceCandidateInit& candidate);

  // Sends one of the page's clipboard or file messages to the viewer (see transfer_channel.hpp)
  // and answers once the channel can take more. Offering side; from a runtime thread.
  boost::asio::awaitable<Result<void>> send_transfer(Json message);

  // From now on, files the viewer sends are received by the app into `download_folder` (see
  // file_receiver.hpp) and the page hears only `on_event`; before, their messages go to the page
  // like the others. Offering side; once, before the description is sent.
  void receive_files(std::function<std::filesystem::path()> download_folder,
                     std::function<void(const std::string& peer_id, Json event)> on_event);
  // The user's answer about a file the viewer offers (FileReceiver::decide); ignored without a
  // receiver. Any thread.
  void decide_file(const std::string& transfer_id, bool accept);

  // What the viewer may do from now on; a session starts with no rights (see session_rights.hpp).
  // Without view no picture sample reaches the viewer; without control its input is dropped;
  // without clipboard or files those messages on the transfer channel are dropped (files in
  // progress are given up). Offering side; any thread.
  // Also tells the viewer (on the transfer channel) once something is granted.
  void set_rights(SessionRights rights);
  [[nodiscard]] SessionRights rights() const;
  // What was dropped so far for want of a right; logged when the session closes.
  [[nodiscard]] DroppedCounts dropped() const;

  // Idempotent; from a runtime thread (never a GStreamer thread).
  void close();

  [[nodiscard]] const std::string& peer_id() const { return peer_id_; }
  [[nodiscard]] const std::shared_ptr<PeerConnection>& peer_connection() const { return peer_; }
  [[nodiscard]] std::shared_ptr<VideoTrack> video_track() const { return track_; }
  [[nodiscard]] bool closed() const { return closed_.load(); }

  HostSession(Private, std::string peer_id, boost::asio::any_io_executor executor);
  ~HostSession();
  HostSession(const HostSession&) = delete;
  HostSession& operator=(const HostSession&) = delete;

 private:
  static Result<std::shared_ptr<HostSession>> build(const std::vector<IceServer>& servers, std::string peer_id,
                                                    SignalEmit emit, boost::asio::any_io_executor executor);
  void on_state(ConnectionState state);
  // Whether the viewer's input, or its clipboard or file message, may pass; counts it when not.
  bool admit_input();
  bool admit_transfer(const Json& message);
  // Closes and, when this call closed it, tells `on_closed_`.
  void close_by_itself(std::string_view reason);
  // close(); true when this call closed the session.
  bool close_once();
  void on_local_candidate(Json message);
  // Sends on the "input" channel from a runtime thread (never from the channel's own callback).
  void send_on_channel(const Json& message);
  void set_quality(QualityBounds bounds);
  [[nodiscard]] std::shared_ptr<FileReceiver> file_receiver() const;
  // The file receiver's answers to the viewer, sent from a runtime thread.
  void send_file_ack(const Json& message);
  void send_on_transfer_channel(std::string text);
  void tell_viewer_rights();
  // Gives up idle file transfers every few seconds while the session is open.
  void watch_file_transfers();
  // The input channel (pointer, wheel, monitor requests), the reliable key channel and the
  // reliable clipboard and file channel.
  Result<void> open_channels(const InputHandler& input, const MonitorRequests& monitors,
                             const TransferHandler& transfer,
                             const std::function<void(const std::string&)>& transfer_open);

  const std::string peer_id_;
  const boost::asio::any_io_executor executor_;
  std::shared_ptr<PeerConnection> peer_;
  std::shared_ptr<VideoTrack> track_;
  std::shared_ptr<DataChannel> input_channel_;  // offering side only; keeps the channel referenced
  std::shared_ptr<DataChannel> key_channel_;    // offering side only; keys and buttons
  std::shared_ptr<DataChannel> transfer_channel_;  // offering side only; clipboard and files
  mutable std::mutex files_mutex_;
  std::shared_ptr<FileReceiver> files_;  // when the app receives the viewer's files
  std::function<void()> release_input_;         // offering side only
  std::mutex media_mutex_;
  std::unique_ptr<HostMedia> media_;
  std::atomic<bool> closed_{false};
  std::atomic<bool> may_view_{false};
  std::atomic<bool> may_control_{false};
  std::atomic<bool> may_clipboard_{false};
  std::atomic<bool> may_files_{false};
  std::atomic<std::uint64_t> dropped_input_{0};
  std::atomic<std::uint64_t> dropped_clipboard_{0};
  std::atomic<std::uint64_t> dropped_files_{0};
  // Counts state changes, so that a grace timer sees whether the connection has moved since.
  std::atomic<std::uint64_t> state_changes_{0};
  std::chrono::milliseconds disconnected_grace_ = kDisconnectedGrace;
  std::function<void(const std::string&, std::string_view)> on_closed_;  // offering side only
  SignalEmit emit_;
  // Gathering starts when the local description is set, before the offer or answer has gone
  // out; candidates are held until then so the viewer never sees one before the description.
  std::mutex candidates_mutex_;
  bool description_sent_ = false;
  std::vector<Json> held_candidates_;
  std::optional<Json> description_;  // the offer or answer until it is sent
};

}  // namespace veltrun
