#include "session/peer_connection.hpp"

#include <agent.h>
#include <interfaces.h>

#include <gst/app/gstappsrc.h>
#include <gst/video/video.h>

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <mutex>

#include "core/log.hpp"
#include "session/gobject_signals.hpp"
#include "session/playout_delay_ext.hpp"

namespace veltrun {
namespace {

constexpr int kH264PayloadType = 102;
constexpr const char* kAppsrcCaps =
    "video/x-h264,stream-format=byte-stream,alignment=au,profile=constrained-baseline,level=(string)3.1";
constexpr const char* kCodecPreferences =
    "application/x-rtp,media=video,encoding-name=H264,clock-rate=90000,payload=102,"
    "packetization-mode=(string)1,profile-level-id=(string)42e01f,level-asymmetry-allowed=(string)1,"
    "rtcp-fb-nack=(boolean)true,rtcp-fb-nack-pli=(boolean)true,rtcp-fb-ccm-fir=(boolean)true";

// Offers the playout-delay extension (in the codec preferences) and has the payloader write it
// (in its output caps).
void add_playout_delay_extmap(GstCaps* caps) {
  const std::string field = "extmap-" + std::to_string(kPlayoutDelayExtensionId);
  gst_caps_set_simple(caps, field.c_str(), G_TYPE_STRING, kPlayoutDelayUri, nullptr);
}

// Initialises GStreamer once and checks that every element the session needs is installed.
Result<void> ensure_gstreamer() {
  static std::once_flag once;
  static std::string error;
  std::call_once(once, [] {
    GError* raw = nullptr;
    if (!gst_init_check(nullptr, nullptr, &raw)) {
      gst::ErrorPtr e(raw);
      error = std::string("GStreamer initialisation failed: ") + (e ? e->message : "unknown error");
      return;
    }
    for (const char* name : {"webrtcbin", "appsrc", "rtph264pay", "capsfilter", "fakesink", "nicesrc", "dtlssrtpenc",
                             "sctpenc"}) {
      gst::ObjectPtr<GstElementFactory> factory(gst_element_factory_find(name));
      if (!factory) {
        error = std::string("GStreamer element ") + name + " is not installed";
        return;
      }
    }
    if (auto ok = register_playout_delay_extension(); !ok) error = ok.error();
  });
  if (!error.empty()) return fail(error);
  return {};
}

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

GstBusSyncReply on_bus_message(GstBus*, GstMessage* message, gpointer) {
  const auto type = GST_MESSAGE_TYPE(message);
  if (type == GST_MESSAGE_ERROR || type == GST_MESSAGE_WARNING) {
    GError* raw = nullptr;
    gchar* debug_raw = nullptr;
    if (type == GST_MESSAGE_ERROR)
      gst_message_parse_error(message, &raw, &debug_raw);
    else
      gst_message_parse_warning(message, &raw, &debug_raw);
    gst::ErrorPtr e(raw);
    gst::CharPtr debug(debug_raw);
    const std::string source = GST_MESSAGE_SRC(message) ? GST_OBJECT_NAME(GST_MESSAGE_SRC(message)) : "?";
    if (type == GST_MESSAGE_ERROR)
      log::error(log::kWebrtc, "[webrtc] pipeline error from {}: {}", source, e ? e->message : "?");
    else
      log::debug(log::kWebrtc, "[webrtc] pipeline warning from {}: {}", source, e ? e->message : "?");
  }
  // Nobody pops this bus: drop every message so none pile up. A sync handler that drops a
  // message owns it; each message holds its source, so a kept one keeps the whole webrtcbin
  // (and its ICE threads) alive after the session.
  gst_message_unref(message);
  return GST_BUS_DROP;
}

// libnice leaves loopback out of gathering; where it is the only interface, ICE would have no
// candidate at all, so loopback is offered explicitly then.
void add_loopback_if_alone(GstElement* webrtc) {
  gst::ObjectPtr<GstWebRTCICE> ice;
  {
    GstWebRTCICE* raw = nullptr;
    g_object_get(webrtc, "ice-agent", &raw, nullptr);
    ice.reset(raw);
  }
  if (!ice || !g_object_class_find_property(G_OBJECT_GET_CLASS(ice.get()), "agent")) return;
  gst::GObjectPtr<NiceAgent> agent;
  {
    NiceAgent* raw = nullptr;
    g_object_get(ice.get(), "agent", &raw, nullptr);
    agent.reset(raw);
  }
  if (!agent) return;
  // Keepalives that expect an answer: a peer that has gone silent makes the connection fail
  // instead of leaving it "connected" for ever (the session then closes itself).
  if (GParamSpec* spec = g_object_class_find_property(G_OBJECT_GET_CLASS(agent.get()), "keepalive-conncheck");
      spec && (spec->flags & G_PARAM_WRITABLE) && !(spec->flags & G_PARAM_CONSTRUCT_ONLY))
    g_object_set(agent.get(), "keepalive-conncheck", TRUE, nullptr);
  GList* ips = nice_interfaces_get_local_ips(FALSE);
  const bool has_other = ips != nullptr;
  g_list_free_full(ips, g_free);
  if (has_other) return;
  NiceAddress address;
  nice_address_init(&address);
  if (nice_address_set_from_string(&address, "127.0.0.1") && nice_agent_add_local_address(agent.get(), &address))
    log::debug(log::kWebrtc, "[ice] no network interface but loopback: gathering on 127.0.0.1");
}

std::string sdp_text(const GstWebRTCSessionDescription* description) {
  return gst::take_string(gst_sdp_message_as_text(description->sdp));
}

// The error a promise reply carries, if any.
std::optional<std::string> reply_error(const GstStructure* reply) {
  if (!reply || !gst_structure_has_field(reply, "error")) return std::nullopt;
  GError* raw = nullptr;
  gst_structure_get(reply, "error", G_TYPE_ERROR, &raw, nullptr);
  gst::ErrorPtr e(raw);
  return std::string(e && e->message ? e->message : "WebRTC operation failed");
}

bool candidate_line_plausible(std::string_view line) {
  // "candidate:" foundation component transport priority address port "typ" type ...
  std::size_t fields = 0;
  bool in_field = false;
  for (char ch : line) {
    if (ch == ' ') {
      in_field = false;
    } else if (!in_field) {
      in_field = true;
      ++fields;
    }
  }
  return fields >= 8 && line.find(" typ ") != std::string_view::npos;
}

// Payload of a promise's completion.
struct PromiseOutcome {
  bool replied = false;
  std::shared_ptr<GstStructure> reply;  // may be null when replied without data
};
using PromiseChannel = boost::asio::experimental::concurrent_channel<void(boost::system::error_code, PromiseOutcome)>;

struct PromiseState {
  std::shared_ptr<PromiseChannel> channel;
  std::atomic<bool> done{false};
};

void on_promise_changed(GstPromise* promise, gpointer data) {
  auto* state = static_cast<PromiseState*>(data);
  const GstPromiseResult result = gst_promise_wait(promise);
  if (state->done.exchange(true)) return;
  PromiseOutcome outcome;
  outcome.replied = result == GST_PROMISE_RESULT_REPLIED;
  if (outcome.replied) {
    if (const GstStructure* reply = gst_promise_get_reply(promise))
      outcome.reply.reset(gst_structure_copy(reply), gst::StructureFree{});
  }
  state->channel->try_send(boost::system::error_code{}, std::move(outcome));
}

void on_promise_freed(gpointer data) {
  std::unique_ptr<PromiseState> state(static_cast<PromiseState*>(data));
  // Dropped without an answer (for example when the pipeline stopped): the waiter still wakes.
  if (!state->done.exchange(true)) state->channel->try_send(boost::system::error_code{}, PromiseOutcome{});
}

// Walks the NAL units of an Annex B access unit until the first slice.
template <class F>
void for_each_nal_type(std::span<const std::uint8_t> au, F&& visit) {
  std::size_t i = 0;
  while (i + 3 < au.size()) {
    if (au[i] == 0 && au[i + 1] == 0 && au[i + 2] == 1) {
      if (!visit(au[i + 3] & 0x1F)) return;
      i += 3;
    } else {
      ++i;
    }
  }
}

std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

std::string_view connection_state_name(ConnectionState state) {
  switch (state) {
    case ConnectionState::unspecified: return "Unspecified";
    case ConnectionState::new_: return "New";
    case ConnectionState::connecting: return "Connecting";
    case ConnectionState::connected: return "Connected";
    case ConnectionState::disconnected: return "Disconnected";
    case ConnectionState::failed: return "Failed";
    case ConnectionState::closed: return "Closed";
  }
  return "Unspecified";
}

bool is_keyframe(std::span<const std::uint8_t> access_unit) {
  bool key = false;
  for_each_nal_type(access_unit, [&](std::uint8_t type) {
    if (type == 5) key = true;
    return type != 1 && type != 5;  // stop at the first slice
  });
  return key;
}

// ---------------------------------------------------------------------------------------------
// VideoTrack

VideoTrack::VideoTrack(gst::ElementPtr appsrc, std::chrono::milliseconds keyframe_interval)
    : appsrc_(std::move(appsrc)), keyframe_interval_(keyframe_interval) {}

VideoTrack::~VideoTrack() = default;

Result<void> VideoTrack::write_sample(std::span<const std::uint8_t> access_unit, std::chrono::nanoseconds duration) {
  if (!connected_.load()) {
    log::trace(log::kWebrtc, "[webrtc] sample held back: not connected yet");
    return {};
  }
  const bool key = is_keyframe(access_unit);
  if (waiting_for_keyframe_.load()) {
    if (!key) {
      request_keyframe(false);
      return {};
    }
    waiting_for_keyframe_.store(false);
  }
  GstBuffer* buffer = gst_buffer_new_memdup(access_unit.data(), access_unit.size());
  GST_BUFFER_DURATION(buffer) = static_cast<GstClockTime>(duration.count());
  if (!key) GST_BUFFER_FLAG_SET(buffer, GST_BUFFER_FLAG_DELTA_UNIT);
  const GstFlowReturn flow = gst_app_src_push_buffer(GST_APP_SRC(appsrc_.get()), buffer);  // takes the buffer
  if (flow != GST_FLOW_OK) return fail(std::string("video track stopped (") + gst_flow_get_name(flow) + ")");
  sent_.fetch_add(1);
  return {};
}

void VideoTrack::set_keyframe_requester(KeyframeRequester requester) {
  auto shared = std::make_shared<const KeyframeRequester>(std::move(requester));
  std::lock_guard lock(requester_mutex_);
  requester_ = std::move(shared);
}

void VideoTrack::on_connection_state(ConnectionState state) {
  const bool up = state == ConnectionState::connected;
  const bool was_up = connected_.exchange(up);
  if (up && !was_up) {
    // The viewer's decoder needs a key frame first; the encoder makes none on its own.
    waiting_for_keyframe_.store(true);
    request_keyframe(true);
  }
}

void VideoTrack::on_keyframe_request() {
  log::debug(log::kWebrtc, "[webrtc] viewer requested a key frame");
  request_keyframe(false);
}

void VideoTrack::request_keyframe(bool force) {
  const std::int64_t now = now_ns();
  std::int64_t last = last_request_ns_.load();
  const std::int64_t interval = std::chrono::nanoseconds(keyframe_interval_).count();
  do {
    if (!force && last != 0 && now - last < interval) return;
  } while (!last_request_ns_.compare_exchange_weak(last, now));
  requests_.fetch_add(1);
  std::shared_ptr<const KeyframeRequester> requester;
  {
    std::lock_guard lock(requester_mutex_);
    requester = requester_;
  }
  if (requester && *requester) (*requester)();
}

// ---------------------------------------------------------------------------------------------
// DataChannel

std::shared_ptr<DataChannel> DataChannel::make(gst::GObjectPtr<GstWebRTCDataChannel> channel, std::string label,
                                               DataChannelHandlers handlers) {
  auto self = std::make_shared<DataChannel>(Private{}, std::move(channel), std::move(label), std::move(handlers));
  GstWebRTCDataChannel* raw = self->channel_.get();
  self->signal_ids_.push_back(gst::connect_weak(raw, "on-open", G_CALLBACK(&DataChannel::on_open), self));
  self->signal_ids_.push_back(
      gst::connect_weak(raw, "on-message-string", G_CALLBACK(&DataChannel::on_string), self));
  self->signal_ids_.push_back(gst::connect_weak(raw, "on-message-data", G_CALLBACK(&DataChannel::on_data), self));
  return self;
}

DataChannel::DataChannel(Private, gst::GObjectPtr<GstWebRTCDataChannel> channel, std::string label,
                         DataChannelHandlers handlers)
    : channel_(std::move(channel)), label_(std::move(label)), handlers_(std::move(handlers)) {}

DataChannel::~DataChannel() {
  for (gulong id : signal_ids_) g_signal_handler_disconnect(channel_.get(), id);
}

Result<void> DataChannel::send_text(const std::string& text) {
  GError* raw = nullptr;
  if (gst_webrtc_data_channel_send_string_full(channel_.get(), text.c_str(), &raw)) return {};
  gst::ErrorPtr error(raw);
  return fail(std::string("data channel send failed: ") + (error ? error->message : "?"));
}

std::uint64_t DataChannel::buffered_amount() const {
  guint64 amount = 0;
  g_object_get(channel_.get(), "buffered-amount", &amount, nullptr);
  return amount;
}

void DataChannel::on_open(GstWebRTCDataChannel*, gpointer self) {
  if (auto channel = gst::lock_weak<DataChannel>(self); channel && channel->handlers_.on_open)
    channel->handlers_.on_open(channel->label_);
}

void DataChannel::on_string(GstWebRTCDataChannel*, gchar* text, gpointer self) {
  auto channel = gst::lock_weak<DataChannel>(self);
  if (!channel || !channel->handlers_.on_message || !text) return;
  const std::string_view view(text);
  channel->handlers_.on_message({reinterpret_cast<const std::uint8_t*>(view.data()), view.size()}, false);
}

void DataChannel::on_data(GstWebRTCDataChannel*, GBytes* data, gpointer self) {
  auto channel = gst::lock_weak<DataChannel>(self);
  if (!channel || !channel->handlers_.on_message || !data) return;
  gsize size = 0;
  const auto* bytes = static_cast<const std::uint8_t*>(g_bytes_get_data(data, &size));
  channel->handlers_.on_message({bytes, size}, true);
}

// ---------------------------------------------------------------------------------------------
// PeerConnection

PeerConnection::PeerConnection(Private, PeerHandlers handlers) : handlers_(std::move(handlers)) {}

PeerConnection::~PeerConnection() {
  if (!pipeline_) return;
  // Not closed by the owner: this may be a GStreamer thread, where stopping the pipeline would
  // deadlock, so GStreamer's own worker stops and releases it.
  GstElement* pipeline = pipeline_.release();
  gst_element_call_async(
      pipeline, [](GstElement* element, gpointer) { gst_element_set_state(element, GST_STATE_NULL); }, pipeline,
      [](gpointer element) { gst_object_unref(element); });
}

Result<std::shared_ptr<PeerConnection>> PeerConnection::create(const std::vector<IceServer>& servers,
                                                               PeerHandlers handlers) {
  if (auto ok = ensure_gstreamer(); !ok) return fail(ok.error());
  auto self = std::make_shared<PeerConnection>(Private{}, std::move(handlers));
  if (auto ok = self->build(servers); !ok) {
    self->close();
    return fail(ok.error());
  }
  return self;
}

Result<void> PeerConnection::build(const std::vector<IceServer>& servers) {
  auto stack_servers = to_stack_ice_servers(servers);
  if (!stack_servers) return fail(stack_servers.error());

  GstElement* pipeline = gst_pipeline_new("veltrun-peer");
  if (!pipeline) return fail("could not create the GStreamer pipeline");
  gst_object_ref_sink(pipeline);
  pipeline_.reset(pipeline);
  GstElement* webrtc = gst_element_factory_make("webrtcbin", "webrtc");
  if (!webrtc) return fail("could not create webrtcbin");
  webrtc_ = gst::ref(webrtc);
  gst_bin_add(GST_BIN(pipeline), webrtc);

  gst_util_set_object_arg(G_OBJECT(webrtc), "bundle-policy", "max-bundle");
  g_object_set(webrtc, "latency", 0U, nullptr);
  if (stack_servers->stun) g_object_set(webrtc, "stun-server", stack_servers->stun->c_str(), nullptr);
  for (const std::string& turn : stack_servers->turn) {
    gboolean added = FALSE;
    g_signal_emit_by_name(webrtc, "add-turn-server", turn.c_str(), &added);
    if (!added) return fail("the WebRTC stack refused a TURN server");  // the URL holds secrets: not shown
  }
  add_loopback_if_alone(webrtc);

  gst::BusPtr bus(gst_element_get_bus(pipeline));
  gst_bus_set_sync_handler(bus.get(), &on_bus_message, nullptr, nullptr);
  connect_signals();

  if (gst_element_set_state(pipeline, GST_STATE_READY) == GST_STATE_CHANGE_FAILURE)
    return fail("could not prepare the WebRTC pipeline");
  return {};
}

void PeerConnection::connect_signals() {
  auto self = shared_from_this();
  gst::connect_weak(webrtc_.get(), "on-ice-candidate", G_CALLBACK(&PeerConnection::on_ice_candidate), self);
  gst::connect_weak(webrtc_.get(), "notify::connection-state", G_CALLBACK(&PeerConnection::on_connection_state),
                    self);
  gst::connect_weak(webrtc_.get(), "pad-added", G_CALLBACK(&PeerConnection::on_pad_added), self);
}

Result<std::shared_ptr<VideoTrack>> PeerConnection::add_h264_track() {
  std::lock_guard lock(mutex_);
  if (!pipeline_) return fail("the peer connection is closed");
  if (track_) return fail("the peer connection already has a video track");

  GstElement* appsrc = gst_element_factory_make("appsrc", "video-src");
  GstElement* pay = gst_element_factory_make("rtph264pay", "video-pay");
  GstElement* filter = gst_element_factory_make("capsfilter", "video-rtp-caps");
  if (!appsrc || !pay || !filter) {
    for (GstElement* e : {appsrc, pay, filter})
      if (e) gst_object_unref(gst_object_ref_sink(e));
    return fail("could not create the video track elements");
  }
  gst::CapsPtr src_caps(gst_caps_from_string(kAppsrcCaps));
  g_object_set(appsrc, "is-live", TRUE, "do-timestamp", TRUE, "format", GST_FORMAT_TIME, "block", FALSE, "caps",
               src_caps.get(), nullptr);
  g_object_set(pay, "config-interval", -1, "mtu", 1200U, nullptr);
  gst_util_set_object_arg(G_OBJECT(pay), "aggregate-mode", "zero-latency");
  gst::CapsPtr rtp_caps(gst_caps_new_simple("application/x-rtp", "media", G_TYPE_STRING, "video", "encoding-name",
                                            G_TYPE_STRING, "H264", "clock-rate", G_TYPE_INT, 90000, "payload",
                                            G_TYPE_INT, kH264PayloadType, nullptr));
  add_playout_delay_extmap(rtp_caps.get());
  g_object_set(filter, "caps", rtp_caps.get(), nullptr);
  gst_bin_add_many(GST_BIN(pipeline_.get()), appsrc, pay, filter, nullptr);
  if (!gst_element_link_many(appsrc, pay, filter, nullptr) || !gst_element_link(filter, webrtc_.get()))
    return fail("could not link the video track");

  // The send-only transceiver must offer packetization-mode 1, or browsers answer mode 0.
  gst::PadPtr filter_src(gst_element_get_static_pad(filter, "src"));
  gst::PadPtr webrtc_sink(gst_pad_get_peer(filter_src.get()));
  gst::ObjectPtr<GstWebRTCRTPTransceiver> transceiver;
  if (webrtc_sink) {
    GstWebRTCRTPTransceiver* raw = nullptr;
    g_object_get(webrtc_sink.get(), "transceiver", &raw, nullptr);
    transceiver.reset(raw);
  }
  if (!transceiver) return fail("the WebRTC stack made no video transceiver");
  gst::CapsPtr preferences(gst_caps_from_string(kCodecPreferences));
  add_playout_delay_extmap(preferences.get());
  g_object_set(transceiver.get(), "direction", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDONLY, "codec-preferences",
               preferences.get(), nullptr);

  track_ = std::make_shared<VideoTrack>(gst::ref(appsrc), std::chrono::milliseconds(500));
  // The viewer's PLI/FIR reaches the source as an upstream force-key-unit event.
  gst::PadPtr src_pad(gst_element_get_static_pad(appsrc, "src"));
  auto holder = std::make_unique<std::weak_ptr<VideoTrack>>(track_);
  gst_pad_add_probe(
      src_pad.get(), GST_PAD_PROBE_TYPE_EVENT_UPSTREAM,
      [](GstPad*, GstPadProbeInfo* info, gpointer data) -> GstPadProbeReturn {
        GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info);
        if (event && gst_video_event_is_force_key_unit(event)) {
          if (auto track = static_cast<std::weak_ptr<VideoTrack>*>(data)->lock()) track->on_keyframe_request();
        }
        return GST_PAD_PROBE_OK;
      },
      holder.release(), [](gpointer data) { std::unique_ptr<std::weak_ptr<VideoTrack>>(static_cast<std::weak_ptr<VideoTrack>*>(data)); });
  return track_;
}

Result<std::shared_ptr<DataChannel>> PeerConnection::create_data_channel(const std::string& label,
                                                                          DataChannelHandlers handlers,
                                                                          Delivery delivery) {
  std::lock_guard lock(mutex_);
  if (!pipeline_) return fail("the peer connection is closed");
  gst::StructurePtr options(
      delivery == Delivery::reliable
          ? gst_structure_new("application/data-channel", "ordered", G_TYPE_BOOLEAN, TRUE, nullptr)
          : gst_structure_new("application/data-channel", "ordered", G_TYPE_BOOLEAN, FALSE, "max-retransmits",
                              G_TYPE_INT, 0, nullptr));
  GstWebRTCDataChannel* raw = nullptr;
  g_signal_emit_by_name(webrtc_.get(), "create-data-channel", label.c_str(), options.get(), &raw);
  if (!raw) return fail("the WebRTC stack could not create the data channel " + label);
  auto channel = DataChannel::make(gst::GObjectPtr<GstWebRTCDataChannel>(raw), label, std::move(handlers));
  channels_.push_back(channel);
  return channel;
}

Result<void> PeerConnection::start() {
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

boost::asio::awaitable<Result<gst::StructurePtr>> PeerConnection::run_promise(std::function<void(GstPromise*)> issue) {
  auto executor = co_await boost::asio::this_coro::executor;
  auto channel = std::make_shared<PromiseChannel>(executor, 1);
  auto state = std::make_unique<PromiseState>();
  state->channel = channel;
  GstPromise* promise = gst_promise_new_with_change_func(&on_promise_changed, state.release(), &on_promise_freed);
  issue(promise);
  gst_promise_unref(promise);  // webrtcbin holds its own reference while the operation is pending
  PromiseOutcome outcome = co_await channel->async_receive(boost::asio::use_awaitable);
  if (!outcome.replied) co_return fail("the WebRTC operation was interrupted");
  if (auto error = reply_error(outcome.reply.get())) co_return fail(*error);
  co_return gst::StructurePtr(outcome.reply ? gst_structure_copy(outcome.reply.get()) : nullptr);
}

boost::asio::awaitable<Result<void>> PeerConnection::set_description(const char* signal, GstWebRTCSDPType type,
                                                                     const std::string& sdp) {
  GstSDPMessage* raw = nullptr;
  gst_sdp_message_new(&raw);
  gst::SdpMessagePtr message(raw);
  if (gst_sdp_message_parse_buffer(reinterpret_cast<const guint8*>(sdp.data()), static_cast<guint>(sdp.size()),
                                   message.get()) != GST_SDP_OK ||
      sdp.find("v=") == std::string::npos || gst_sdp_message_medias_len(message.get()) == 0)
    co_return fail(std::string("could not parse the SDP ") + gst_webrtc_sdp_type_to_string(type) +
                   ": no session description with media");
  gst::SessionDescriptionPtr description(gst_webrtc_session_description_new(type, message.release()));
  auto done = co_await run_promise(
      [&](GstPromise* promise) { g_signal_emit_by_name(webrtc_.get(), signal, description.get(), promise); });
  if (!done) co_return fail(done.error());
  co_return Result<void>();
}

boost::asio::awaitable<Result<std::string>> PeerConnection::create_offer() {
  auto reply = co_await run_promise(
      [&](GstPromise* promise) { g_signal_emit_by_name(webrtc_.get(), "create-offer", nullptr, promise); });
  if (!reply) co_return fail(reply.error());
  GstWebRTCSessionDescription* raw = nullptr;
  if (!*reply || !gst_structure_get(reply->get(), "offer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &raw, nullptr))
    co_return fail("the WebRTC stack made no offer");
  gst::SessionDescriptionPtr offer(raw);
  auto set = co_await run_promise(
      [&](GstPromise* promise) { g_signal_emit_by_name(webrtc_.get(), "set-local-description", offer.get(), promise); });
  if (!set) co_return fail(set.error());
  co_return sdp_text(offer.get());
}

boost::asio::awaitable<Result<std::string>> PeerConnection::accept_offer(std::string sdp) {
  auto remote = co_await set_description("set-remote-description", GST_WEBRTC_SDP_TYPE_OFFER, sdp);
  if (!remote) co_return fail(remote.error());
  remote_set_.store(true);
  auto reply = co_await run_promise(
      [&](GstPromise* promise) { g_signal_emit_by_name(webrtc_.get(), "create-answer", nullptr, promise); });
  if (!reply) co_return fail(reply.error());
  GstWebRTCSessionDescription* raw = nullptr;
  if (!*reply || !gst_structure_get(reply->get(), "answer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &raw, nullptr))
    co_return fail("the WebRTC stack made no answer");
  gst::SessionDescriptionPtr answer(raw);
  auto set = co_await run_promise([&](GstPromise* promise) {
    g_signal_emit_by_name(webrtc_.get(), "set-local-description", answer.get(), promise);
  });
  if (!set) co_return fail(set.error());
  co_return sdp_text(answer.get());
}

boost::asio::awaitable<Result<void>> PeerConnection::apply_answer(std::string sdp) {
  auto set = co_await set_description("set-remote-description", GST_WEBRTC_SDP_TYPE_ANSWER, sdp);
  if (!set) co_return fail(set.error());
  remote_set_.store(true);
  co_return Result<void>();
}

Result<void> PeerConnection::add_remote_candidate(const IceCandidateInit& candidate) {
  if (closed_.load()) return fail("the peer connection is closed");
  if (!remote_set_.load()) return fail("cannot add an ICE candidate before the remote description is set");
  std::string line = candidate.candidate;
  if (line.starts_with("a=")) line.erase(0, 2);
  if (line.empty()) return {};  // end of the remote candidates: nothing to add
  if (!line.starts_with("candidate:")) line.insert(0, "candidate:");
  if (!candidate_line_plausible(line)) return fail("malformed ICE candidate line");

  GstWebRTCSessionDescription* raw = nullptr;
  g_object_get(webrtc_.get(), "remote-description", &raw, nullptr);
  gst::SessionDescriptionPtr remote(raw);
  if (!remote) return fail("cannot add an ICE candidate before the remote description is set");
  const guint medias = gst_sdp_message_medias_len(remote->sdp);
  std::optional<guint> mline;
  if (candidate.sdp_mid && !candidate.sdp_mid->empty()) {
    for (guint i = 0; i < medias; ++i) {
      const char* mid = gst_sdp_media_get_attribute_val(gst_sdp_message_get_media(remote->sdp, i), "mid");
      if (mid && *candidate.sdp_mid == mid) mline = i;
    }
    if (!mline) return fail("ICE candidate for unknown sdpMid " + *candidate.sdp_mid);
  } else if (candidate.sdp_mline_index) {
    mline = *candidate.sdp_mline_index;
  } else {
    return fail("ICE candidate without sdpMid or sdpMLineIndex");
  }
  if (*mline >= medias) return fail("ICE candidate for m-line " + std::to_string(*mline) + " which does not exist");
  g_signal_emit_by_name(webrtc_.get(), "add-ice-candidate", *mline, line.c_str());
  return {};
}

boost::asio::awaitable<Result<std::vector<RemoteInboundStats>>> PeerConnection::remote_inbound_stats() {
  if (closed_.load()) co_return fail("the peer connection is closed");
  auto reply = co_await run_promise(
      [&](GstPromise* promise) { g_signal_emit_by_name(webrtc_.get(), "get-stats", nullptr, promise); });
  if (!reply) co_return fail(reply.error());
  std::vector<RemoteInboundStats> out;
  if (!*reply) co_return out;
  gst_structure_foreach(
      reply->get(),
      [](GQuark, const GValue* value, gpointer data) -> gboolean {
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
      },
      &out);
  co_return out;
}

void PeerConnection::close() {
  if (closed_.exchange(true)) return;
  gst::PipelinePtr pipeline;
  {
    std::lock_guard lock(mutex_);
    pipeline = std::move(pipeline_);
  }
  if (track_) track_->on_connection_state(ConnectionState::closed);
  pipeline.reset();  // stops every streaming thread of this connection before returning
}

void PeerConnection::handle_state(ConnectionState state) {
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

void PeerConnection::on_ice_candidate(GstElement*, guint mline, gchar* candidate, gpointer self) {
  auto pc = gst::lock_weak<PeerConnection>(self);
  if (!pc || !candidate || !pc->handlers_.on_local_candidate) return;
  std::string line(candidate);
  if (line.starts_with("a=")) line.erase(0, 2);
  if (line.empty()) return;  // end of gathering: nothing is sent
  if (!line.starts_with("candidate:")) line.insert(0, "candidate:");
  pc->handlers_.on_local_candidate(std::move(line), mline);
}

void PeerConnection::on_connection_state(GObject* object, GParamSpec*, gpointer self) {
  auto pc = gst::lock_weak<PeerConnection>(self);
  if (!pc) return;
  GstWebRTCPeerConnectionState state = GST_WEBRTC_PEER_CONNECTION_STATE_NEW;
  g_object_get(object, "connection-state", &state, nullptr);
  pc->handle_state(from_gst(state));
}

void PeerConnection::on_pad_added(GstElement*, GstPad* pad, gpointer self) {
  auto pc = gst::lock_weak<PeerConnection>(self);
  if (!pc || GST_PAD_DIRECTION(pad) != GST_PAD_SRC) return;
  // Media the remote side sends is accepted and discarded: nothing in the host uses it.
  std::lock_guard lock(pc->mutex_);
  if (!pc->pipeline_) return;
  GstElement* sink = gst_element_factory_make("fakesink", nullptr);
  if (!sink) return;
  g_object_set(sink, "sync", FALSE, "async", FALSE, nullptr);
  gst_bin_add(GST_BIN(pc->pipeline_.get()), sink);
  gst::PadPtr sink_pad(gst_element_get_static_pad(sink, "sink"));
  gst_pad_link(pad, sink_pad.get());
  gst_element_sync_state_with_parent(sink);
}

}  // namespace veltrun
