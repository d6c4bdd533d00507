#pragma once
// The native host's WebRTC endpoint on GStreamer webrtcbin: one pipeline per peer connection,
// an optional H.264 video track fed by encoded samples, data channels, trickle ICE and statistics.
//
// Threads: webrtcbin calls the handlers on its own threads (never under a lock of ours). The
// coroutine operations complete on the awaiting coroutine's executor. `close` and the last
// release must not happen on a GStreamer streaming thread; the owner closes from a runtime thread.
// Lifetime: shared; handlers hold only weak references, so a connection ends with its owner.

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"
#include "session/gst_handles.hpp"
#include "session/ice_servers.hpp"
#include "session/signaling_message.hpp"

namespace veltrun {

enum class ConnectionState { unspecified, new_, connecting, connected, disconnected, failed, closed };

// "New", "Connecting", "Connected", ... as the connection-state log line shows them.
std::string_view connection_state_name(ConnectionState state);


// The viewer's receiver-report view of our outgoing video.
struct RemoteInboundStats {
  std::optional<double> round_trip_time_s;
  double fraction_lost = 0;
};

// The sending end of the H.264 video track. Writes are dropped until the connection is up and
// then until the first key frame, so the viewer's decoder starts cleanly; on connect and on the
// viewer's PLI/FIR a key frame is requested (rate-limited). Thread: any.
class VideoTrack : public std::enable_shared_from_this<VideoTrack> {
 public:
  using KeyframeRequester = std::function<void()>;

  VideoTrack(gst::ElementPtr appsrc, std::chrono::milliseconds keyframe_interval);
  ~VideoTrack();
  VideoTrack(const VideoTrack&) = delete;
  VideoTrack& operator=(const VideoTrack&) = delete;

  // One Annex B access unit. Errors are GStreamer flow errors (the track has stopped).
  Result<void> write_sample(std::span<const std::uint8_t> access_unit, std::chrono::nanoseconds duration);

  // Called (outside any lock, on any thread) when the encoder should make a key frame.
  void set_keyframe_requester(KeyframeRequester requester);

  // From the peer connection.
  void on_connection_state(ConnectionState state);
  void on_keyframe_request();  // the viewer asked (PLI/FIR)

  // Counters for diagnostics and tests.
  [[nodiscard]] std::uint64_t samples_sent() const { return sent_.load(); }
  [[nodiscard]] std::uint64_t keyframe_requests() const { return requests_.load(); }

 private:
  void request_keyframe(bool force);

  gst::ElementPtr appsrc_;
  const std::chrono::milliseconds keyframe_interval_;
  std::mutex requester_mutex_;
  std::shared_ptr<const KeyframeRequester> requester_;
  std::atomic<bool> connected_{false};
  std::atomic<bool> waiting_for_keyframe_{true};
  std::atomic<std::int64_t> last_request_ns_{0};
  std::atomic<std::uint64_t> sent_{0};
  std::atomic<std::uint64_t> requests_{0};
};

// True when the access unit holds an IDR slice.
bool is_keyframe(std::span<const std::uint8_t> access_unit);

struct DataChannelHandlers {
  std::function<void(std::string_view label)> on_open;
  // Text messages arrive with binary = false; the bytes are the UTF-8 text.
  std::function<void(std::span<const std::uint8_t> payload, bool binary)> on_message;
};

class DataChannel;

struct PeerHandlers {
  // A gathered local candidate as "candidate:..." line and its m-line.
  std::function<void(std::string candidate_line, unsigned mline)> on_local_candidate;
  std::function<void(ConnectionState)> on_state;
};

class PeerConnection : public std::enable_shared_from_this<PeerConnection> {
 public:
  // The build step: validates the ICE servers (a rejected entry fails) and makes the pipeline
  // ready. Tracks and channels are added next; `start` sets it playing.
  static Result<std::shared_ptr<PeerConnection>> create(const std::vector<IceServer>& servers, PeerHandlers handlers);
  ~PeerConnection();
  PeerConnection(const PeerConnection&) = delete;
  PeerConnection& operator=(const PeerConnection&) = delete;

  // Offering side, before `start`: a send-only H.264 track (packetization-mode 1, 42e01f).
  Result<std::shared_ptr<VideoTrack>> add_h264_track();
  // Before `start`: a channel announced in-band; unordered without retransmissions, or reliable
  // and ordered.
  enum class Delivery { lossy, reliable };
  Result<std::shared_ptr<DataChannel>> create_data_channel(const std::string& label, DataChannelHandlers handlers,
                                                           Delivery delivery = Delivery::lossy);
  Result<void> start();

  // Create the offer and set it as local description; answers its SDP text.
  boost::asio::awaitable<Result<std::string>> create_offer();
  // Set the remote offer, create the answer and set it locally; answers the answer's SDP text.
  boost::asio::awaitable<Result<std::string>> accept_offer(std::string sdp);
  boost::asio::awaitable<Result<void>> apply_answer(std::string sdp);
  // Fails before a remote description is set (the candidate is not kept for later).
  Result<void> add_remote_candidate(const IceCandidateInit& candidate);
  // The remote-inbound-rtp entries of the current statistics.
  boost::asio::awaitable<Result<std::vector<RemoteInboundStats>>> remote_inbound_stats();

  [[nodiscard]] ConnectionState state() const { return state_.load(); }
  // Stops the pipeline; idempotent. Not on a GStreamer streaming thread.
  void close();
  [[nodiscard]] bool closed() const { return closed_.load(); }

 private:
  struct Private {};

 public:
  PeerConnection(Private, PeerHandlers handlers);

 private:
  Result<void> build(const std::vector<IceServer>& servers);
  void connect_signals();
  void handle_state(ConnectionState state);
  boost::asio::awaitable<Result<gst::StructurePtr>> run_promise(std::function<void(GstPromise*)> issue);
  boost::asio::awaitable<Result<void>> set_description(const char* signal, GstWebRTCSDPType type,
                                                       const std::string& sdp);

  static void on_ice_candidate(GstElement*, guint mline, gchar* candidate, gpointer self);
  static void on_connection_state(GObject*, GParamSpec*, gpointer self);
  static void on_pad_added(GstElement*, GstPad* pad, gpointer self);

  const PeerHandlers handlers_;
  std::mutex mutex_;  // guards pipeline_, track_ and the gst calls that change the graph
  gst::PipelinePtr pipeline_;
  gst::ElementPtr webrtc_;  // our own reference: valid (and inert) after close
  std::shared_ptr<VideoTrack> track_;
  std::vector<std::shared_ptr<DataChannel>> channels_;
  std::atomic<ConnectionState> state_{ConnectionState::new_};
  std::atomic<bool> closed_{false};
  std::atomic<bool> remote_set_{false};
};

// A data channel of a peer connection. Thread: any. Its signal handlers hold weak references.
class DataChannel : public std::enable_shared_from_this<DataChannel> {
 private:
  struct Private {};

 public:
  static std::shared_ptr<DataChannel> make(gst::GObjectPtr<GstWebRTCDataChannel> channel, std::string label,
                                           DataChannelHandlers handlers);
  DataChannel(Private, gst::GObjectPtr<GstWebRTCDataChannel> channel, std::string label,
              DataChannelHandlers handlers);
  ~DataChannel();
  DataChannel(const DataChannel&) = delete;
  DataChannel& operator=(const DataChannel&) = delete;

  [[nodiscard]] const std::string& label() const { return label_; }
  // Sends one text message; fails while the channel is not open.
  Result<void> send_text(const std::string& text);
  // Bytes queued for sending and not yet handed to the transport.
  [[nodiscard]] std::uint64_t buffered_amount() const;

 private:
  static void on_open(GstWebRTCDataChannel*, gpointer self);
  static void on_string(GstWebRTCDataChannel*, gchar* text, gpointer self);
  static void on_data(GstWebRTCDataChannel*, GBytes* data, gpointer self);

  gst::GObjectPtr<GstWebRTCDataChannel> channel_;
  const std::string label_;
  const DataChannelHandlers handlers_;
  std::vector<gulong> signal_ids_;
};

}  // namespace veltrun
