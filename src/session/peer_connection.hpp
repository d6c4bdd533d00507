#pragma once
// The native host's WebRTC endpoint: one peer connection, an optional H.264 video track fed by
// encoded samples, data channels, trickle ICE and statistics. The interface shows no type of the
// WebRTC stack; `PeerConnection::create` builds the one this build has (GStreamer webrtcbin,
// peer_connection_gst.cpp).
//
// Threads: the stack calls the handlers on its own threads (never under a lock of ours). The
// coroutine operations complete on the awaiting coroutine's executor. `close` and the last
// release must not happen on one of the stack's threads; the owner closes from a runtime thread.
// Lifetime: shared; the stack's callbacks hold only weak references, so a connection ends with
// its owner.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "session/connection_state.hpp"
#include "session/ice_servers.hpp"
#include "session/signaling_message.hpp"
#include "session/video_track.hpp"

namespace veltrun {

// The viewer's receiver-report view of our outgoing video.
struct RemoteInboundStats {
  std::optional<double> round_trip_time_s;
  double fraction_lost = 0;
};

struct DataChannelHandlers {
  std::function<void(std::string_view label)> on_open;
  // Text messages arrive with binary = false; the bytes are the UTF-8 text.
  std::function<void(std::span<const std::uint8_t> payload, bool binary)> on_message;
};

// A data channel of a peer connection. Thread: any. The stack's callbacks hold it weakly.
class DataChannel {
 public:
  virtual ~DataChannel() = default;
  [[nodiscard]] virtual const std::string& label() const = 0;
  // Sends one text message; fails while the channel is not open.
  virtual Result<void> send_text(const std::string& text) = 0;
  // Bytes queued for sending and not yet handed to the transport.
  [[nodiscard]] virtual std::uint64_t buffered_amount() const = 0;
};

struct PeerHandlers {
  // A gathered local candidate as "candidate:..." line and its m-line.
  std::function<void(std::string candidate_line, unsigned mline)> on_local_candidate;
  std::function<void(ConnectionState)> on_state;
};

class PeerConnection {
 public:
  // The build step: validates the ICE servers (a rejected entry fails) and makes the connection
  // ready. Tracks and channels are added next; `start` starts it.
  static Result<std::shared_ptr<PeerConnection>> create(const std::vector<IceServer>& servers, PeerHandlers handlers);
  virtual ~PeerConnection() = default;

  // Offering side, before `start`: a send-only H.264 track (packetization-mode 1, 42e01f).
  virtual Result<std::shared_ptr<VideoTrack>> add_h264_track() = 0;
  // Before `start`: a channel announced in-band; unordered without retransmissions, or reliable
  // and ordered.
  enum class Delivery { lossy, reliable };
  virtual Result<std::shared_ptr<DataChannel>> create_data_channel(const std::string& label,
                                                                   DataChannelHandlers handlers,
                                                                   Delivery delivery = Delivery::lossy) = 0;
  virtual Result<void> start() = 0;

  // Create the offer and set it as local description; answers its SDP text.
  virtual boost::asio::awaitable<Result<std::string>> create_offer() = 0;
  // Set the remote offer, create the answer and set it locally; answers the answer's SDP text.
  virtual boost::asio::awaitable<Result<std::string>> accept_offer(std::string sdp) = 0;
  virtual boost::asio::awaitable<Result<void>> apply_answer(std::string sdp) = 0;
  // Fails before a remote description is set (the candidate is not kept for later).
  virtual Result<void> add_remote_candidate(const IceCandidateInit& candidate) = 0;
  // The remote-inbound-rtp entries of the current statistics.
  virtual boost::asio::awaitable<Result<std::vector<RemoteInboundStats>>> remote_inbound_stats() = 0;

  [[nodiscard]] virtual ConnectionState state() const = 0;
  // Stops the connection; idempotent. Not on one of the stack's threads.
  virtual void close() = 0;
  [[nodiscard]] virtual bool closed() const = 0;
};

}  // namespace veltrun
