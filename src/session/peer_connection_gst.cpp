// PeerConnection on GStreamer webrtcbin: one pipeline per peer connection. The parts live in
// their own files: the runtime and bus (gst_runtime), promises (gst_promise), ICE (ice_gst), the
// video track (video_track_gst) and data channels (data_channel_gst).
#include <atomic>
#include <mutex>
#include <optional>

#include "core/log.hpp"
#include "session/data_channel_gst.hpp"
#include "session/gobject_signals.hpp"
#include "session/gst_promise.hpp"
#include "session/gst_runtime.hpp"
#include "session/ice_candidates.hpp"
#include "session/ice_gst.hpp"
#include "session/video_track_gst.hpp"

namespace veltrun {
namespace gst {
namespace {

ConnectionState from_gst(GstWebRTCPeerConnectionState state) {
  switch (state) {
    case GST_WEBRTC_PEER_CONNECTION_STATE_NEW: return ConnectionState::new_;
    case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTING: return ConnectionState::connecting;
    case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED: return ConnectionState::connected;
    case GST_WEBRTC_PEER_CONNECTION_STATE_DISCONNECTED: return ConnectionState::disconnected;
    case GST_WEBRTC_PEER_CONNECTION_STATE_FAILED: return ConnectionState::failed;
    case GST_WEBRTC_PEER_CONNECTION_STATE_CLOSED: return ConnectionState::closed;
  }
  return ConnectionState::unspecified;
}

std::string sdp_text(const GstWebRTCSessionDescription* description) {
  return take_string(gst_sdp_message_as_text(description->sdp));
}

// The session description a promise reply carries under `field` ("offer", "answer").
SessionDescriptionPtr reply_description(const StructurePtr& reply, const char* field) {
  GstWebRTCSessionDescription* raw = nullptr;
  if (!reply || !gst_structure_get(reply.get(), field, GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &raw, nullptr))
    return nullptr;
  return SessionDescriptionPtr(raw);
}

gboolean collect_remote_inbound(GQuark, const GValue* value, gpointer data) {
  if (!GST_VALUE_HOLDS_STRUCTURE(value)) return TRUE;
  const GstStructure* entry = gst_value_get_structure(value);
  gint type = 0;
  if (!gst_structure_get_enum(entry, "type", GST_TYPE_WEBRTC_STATS_TYPE, &type) ||
      type != GST_WEBRTC_STATS_REMOTE_INBOUND_RTP)
    return TRUE;
  RemoteInboundStats stats;
  double number = 0;
  if (gst_structure_get_double(entry, "round-trip-time", &number)) stats.round_trip_time_s = number;
  if (gst_structure_get_double(entry, "fraction-lost", &number)) stats.fraction_lost = number;
  static_cast<std::vector<RemoteInboundStats>*>(data)->push_back(stats);
  return TRUE;
}

class WebrtcbinPeerConnection final : public PeerConnection,
                                      public std::enable_shared_from_this<WebrtcbinPeerConnection> {
 private:
  struct Private {};

 public:
  static Result<std::shared_ptr<PeerConnection>> create(const std::vector<IceServer>& servers, PeerHandlers handlers) {
    if (auto ok = ensure_runtime(); !ok) return fail(ok.error());
    auto self = std::make_shared<WebrtcbinPeerConnection>(Private{}, std::move(handlers));
    if (auto ok = self->build(servers); !ok) {
      self->close();
      return fail(ok.error());
    }
    return std::shared_ptr<PeerConnection>(std::move(self));
  }

  WebrtcbinPeerConnection(Private, PeerHandlers handlers) : handlers_(std::move(handlers)) {}

  ~WebrtcbinPeerConnection() override {
    // Not closed by the owner: this may be a GStreamer thread, where stopping the pipeline would
    // deadlock, so GStreamer's own worker stops and releases it.
    release_pipeline_async(std::move(pipeline_));
  }

  WebrtcbinPeerConnection(const WebrtcbinPeerConnection&) = delete;
  WebrtcbinPeerConnection& operator=(const WebrtcbinPeerConnection&) = delete;

  Result<std::shared_ptr<VideoTrack>> add_h264_track() override {
    std::lock_guard lock(mutex_);
    if (!pipeline_) return fail("the peer connection is closed");
    if (track_) return fail("the peer connection already has a video track");
    auto track = add_h264_send_track(pipeline_.get(), webrtc_.get());
    if (!track) return fail(track.error());
    track_ = std::move(track).value();
    return track_;
  }

  Result<std::shared_ptr<DataChannel>> create_data_channel(const std::string& label, DataChannelHandlers handlers,
                                                           Delivery delivery) override {
    std::lock_guard lock(mutex_);
    if (!pipeline_) return fail("the peer connection is closed");
    StructurePtr options(delivery == Delivery::reliable
                             ? gst_structure_new("application/data-channel", "ordered", G_TYPE_BOOLEAN, TRUE, nullptr)
                             : gst_structure_new("application/data-channel", "ordered", G_TYPE_BOOLEAN, FALSE,
                                                 "max-retransmits", G_TYPE_INT, 0, nullptr));
    GstWebRTCDataChannel* raw = nullptr;
    g_signal_emit_by_name(webrtc_.get(), "create-data-channel", label.c_str(), options.get(), &raw);
    if (!raw) return fail("the WebRTC stack could not create the data channel " + label);
    auto channel = WebrtcbinDataChannel::make(GObjectPtr<GstWebRTCDataChannel>(raw), label, std::move(handlers));
    channels_.push_back(channel);
    return std::shared_ptr<DataChannel>(std::move(channel));
  }

  Result<void> start() override {
    GstElement* pipeline = nullptr;
    {
      std::lock_guard lock(mutex_);
      pipeline = pipeline_.get();
    }
    if (!pipeline) return fail("the peer connection is closed");
    if (gst_element_set_state(pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE)
      return fail("could not start the WebRTC pipeline");
    return {};
  }

  boost::asio::awaitable<Result<std::string>> create_offer() override {
    co_return co_await make_local("create-offer", "offer");
  }

  boost::asio::awaitable<Result<std::string>> accept_offer(std::string sdp) override {
    auto remote = co_await set_remote(GST_WEBRTC_SDP_TYPE_OFFER, sdp);
    if (!remote) co_return fail(remote.error());
    remote_set_.store(true);
    co_return co_await make_local("create-answer", "answer");
  }

  boost::asio::awaitable<Result<void>> apply_answer(std::string sdp) override {
    auto set = co_await set_remote(GST_WEBRTC_SDP_TYPE_ANSWER, sdp);
    if (!set) co_return fail(set.error());
    remote_set_.store(true);
    co_return Result<void>();
  }

  Result<void> add_remote_candidate(const IceCandidateInit& candidate) override {
    if (closed_.load()) return fail("the peer connection is closed");
    if (!remote_set_.load()) return fail("cannot add an ICE candidate before the remote description is set");
    const auto line = normalize_candidate_line(candidate.candidate);
    if (!line) return {};  // end of the remote candidates: nothing to add
    if (!candidate_line_plausible(*line)) return fail("malformed ICE candidate line");
    auto mline = candidate_mline(webrtc_.get(), candidate);
    if (!mline) return fail(mline.error());
    g_signal_emit_by_name(webrtc_.get(), "add-ice-candidate", *mline, line->c_str());
    return {};
  }

  boost::asio::awaitable<Result<std::vector<RemoteInboundStats>>> remote_inbound_stats() override {
    if (closed_.load()) co_return fail("the peer connection is closed");
    auto reply = co_await run_promise(
        [&](GstPromise* promise) { g_signal_emit_by_name(webrtc_.get(), "get-stats", nullptr, promise); });
    if (!reply) co_return fail(reply.error());
    std::vector<RemoteInboundStats> out;
    if (*reply) gst_structure_foreach(reply->get(), &collect_remote_inbound, &out);
    co_return out;
  }

  [[nodiscard]] ConnectionState state() const override { return state_.load(); }

  void close() override {
    if (closed_.exchange(true)) return;
    PipelinePtr pipeline;
    std::shared_ptr<VideoTrack> track;
    {
      std::lock_guard lock(mutex_);
      pipeline = std::move(pipeline_);
      track = track_;
    }
    if (track) track->on_connection_state(ConnectionState::closed);
    pipeline.reset();  // stops every streaming thread of this connection before returning
  }

  [[nodiscard]] bool closed() const override { return closed_.load(); }

 private:
  Result<void> build(const std::vector<IceServer>& servers) {
    GstElement* pipeline = gst_pipeline_new("veltrun-peer");
    if (!pipeline) return fail("could not create the GStreamer pipeline");
    gst_object_ref_sink(pipeline);
    pipeline_.reset(pipeline);
    GstElement* webrtc = gst_element_factory_make("webrtcbin", "webrtc");
    if (!webrtc) return fail("could not create webrtcbin");
    webrtc_ = ref(webrtc);
    gst_bin_add(GST_BIN(pipeline), webrtc);

    gst_util_set_object_arg(G_OBJECT(webrtc), "bundle-policy", "max-bundle");
    g_object_set(webrtc, "latency", 0U, nullptr);
    if (auto ice = configure_ice(webrtc, servers); !ice) return fail(ice.error());

    drain_bus(pipeline);
    auto self = shared_from_this();
    connect_guarded<&WebrtcbinPeerConnection::on_ice_candidate>(webrtc, "on-ice-candidate", self);
    connect_guarded<&WebrtcbinPeerConnection::on_connection_state>(webrtc, "notify::connection-state", self);
    connect_guarded<&WebrtcbinPeerConnection::on_pad_added>(webrtc, "pad-added", self);

    if (gst_element_set_state(pipeline, GST_STATE_READY) == GST_STATE_CHANGE_FAILURE)
      return fail("could not prepare the WebRTC pipeline");
    return {};
  }

  // Asks webrtcbin for an offer or answer (`signal`, "create-offer"/"create-answer") and makes it
  // the local description; returns its SDP text.
  boost::asio::awaitable<Result<std::string>> make_local(const char* signal, const std::string& kind) {
    auto reply = co_await run_promise(
        [&](GstPromise* promise) { g_signal_emit_by_name(webrtc_.get(), signal, nullptr, promise); });
    if (!reply) co_return fail(reply.error());
    SessionDescriptionPtr description = reply_description(*reply, kind.c_str());
    if (!description) co_return fail("the WebRTC stack made no " + kind);
    auto set = co_await set_local(description.get());
    if (!set) co_return fail(set.error());
    co_return sdp_text(description.get());
  }

  boost::asio::awaitable<Result<void>> set_local(GstWebRTCSessionDescription* description) {
    auto set = co_await run_promise([&](GstPromise* promise) {
      g_signal_emit_by_name(webrtc_.get(), "set-local-description", description, promise);
    });
    if (!set) co_return fail(set.error());
    co_return Result<void>();
  }

  boost::asio::awaitable<Result<void>> set_remote(GstWebRTCSDPType type, const std::string& sdp) {
    GstSDPMessage* raw = nullptr;
    gst_sdp_message_new(&raw);
    SdpMessagePtr message(raw);
    if (gst_sdp_message_parse_buffer(reinterpret_cast<const guint8*>(sdp.data()), static_cast<guint>(sdp.size()),
                                     message.get()) != GST_SDP_OK ||
        sdp.find("v=") == std::string::npos || gst_sdp_message_medias_len(message.get()) == 0)
      co_return fail(std::string("could not parse the SDP ") + gst_webrtc_sdp_type_to_string(type) +
                     ": no session description with media");
    SessionDescriptionPtr description(gst_webrtc_session_description_new(type, message.release()));
    auto done = co_await run_promise([&](GstPromise* promise) {
      g_signal_emit_by_name(webrtc_.get(), "set-remote-description", description.get(), promise);
    });
    if (!done) co_return fail(done.error());
    co_return Result<void>();
  }

  void handle_state(ConnectionState state) {
    const ConnectionState previous = state_.exchange(state);
    if (previous == state) return;
    log::info(log::kWebrtc, "[webrtc] connection state: {}", connection_state_name(state));
    std::shared_ptr<VideoTrack> track;
    {
      std::lock_guard lock(mutex_);
      track = track_;
    }
    if (track) track->on_connection_state(state);
    if (handlers_.on_state) handlers_.on_state(state);
  }

  void on_ice_candidate(GstElement*, guint mline, gchar* candidate) {
    if (!candidate || !handlers_.on_local_candidate) return;
    auto line = normalize_candidate_line(candidate);
    if (!line) return;  // end of gathering: nothing is sent
    handlers_.on_local_candidate(std::move(*line), mline);
  }

  void on_connection_state(GObject* object, GParamSpec*) {
    GstWebRTCPeerConnectionState state = GST_WEBRTC_PEER_CONNECTION_STATE_NEW;
    g_object_get(object, "connection-state", &state, nullptr);
    handle_state(from_gst(state));
  }

  void on_pad_added(GstElement*, GstPad* pad) {
    if (GST_PAD_DIRECTION(pad) != GST_PAD_SRC) return;
    // Media the remote side sends is accepted and discarded: nothing in the host uses it.
    std::lock_guard lock(mutex_);
    if (!pipeline_) return;
    GstElement* sink = gst_element_factory_make("fakesink", nullptr);
    if (!sink) return;
    g_object_set(sink, "sync", FALSE, "async", FALSE, nullptr);
    gst_bin_add(GST_BIN(pipeline_.get()), sink);
    PadPtr sink_pad(gst_element_get_static_pad(sink, "sink"));
    gst_pad_link(pad, sink_pad.get());
    gst_element_sync_state_with_parent(sink);
  }

  const PeerHandlers handlers_;
  std::mutex mutex_;  // guards pipeline_, track_ and the gst calls that change the graph
  PipelinePtr pipeline_;
  ElementPtr webrtc_;  // our own reference: valid (and inert) after close
  std::shared_ptr<VideoTrack> track_;
  std::vector<std::shared_ptr<WebrtcbinDataChannel>> channels_;
  std::atomic<ConnectionState> state_{ConnectionState::new_};
  std::atomic<bool> closed_{false};
  std::atomic<bool> remote_set_{false};
};

}  // namespace
}  // namespace gst

Result<std::shared_ptr<PeerConnection>> PeerConnection::create(const std::vector<IceServer>& servers,
                                                               PeerHandlers handlers) {
  return gst::WebrtcbinPeerConnection::create(servers, std::move(handlers));
}

}  // namespace veltrun
