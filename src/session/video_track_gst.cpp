#include "session/video_track_gst.hpp"

#include <gst/app/gstappsrc.h>
#include <gst/video/video.h>

#include <string>

#include "session/gobject_signals.hpp"
#include "session/playout_delay_ext.hpp"

namespace veltrun::gst {
namespace {

constexpr int kH264PayloadType = 102;
constexpr const char* kAppsrcCaps =
    "video/x-h264,stream-format=byte-stream,alignment=au,profile=constrained-baseline,level=(string)3.1";
constexpr const char* kCodecPreferences =
    "application/x-rtp,media=video,encoding-name=H264,clock-rate=90000,payload=102,"
    "packetization-mode=(string)1,profile-level-id=(string)42e01f,level-asymmetry-allowed=(string)1,"
    "rtcp-fb-nack=(boolean)true,rtcp-fb-nack-pli=(boolean)true,rtcp-fb-ccm-fir=(boolean)true";
constexpr std::chrono::milliseconds kKeyframeInterval{500};

// Offers the playout-delay extension (in the codec preferences) and has the payloader write it
// (in its output caps).
void add_playout_delay_extmap(GstCaps* caps) {
  const std::string field = "extmap-" + std::to_string(kPlayoutDelayExtensionId);
  gst_caps_set_simple(caps, field.c_str(), G_TYPE_STRING, kPlayoutDelayUri, nullptr);
}

class AppsrcOutput final : public VideoSampleOutput {
 public:
  explicit AppsrcOutput(ElementPtr appsrc) : appsrc_(std::move(appsrc)) {}

  Result<void> push(std::span<const std::uint8_t> access_unit, std::chrono::nanoseconds duration,
                    bool keyframe) override {
    GstBuffer* buffer = gst_buffer_new_memdup(access_unit.data(), access_unit.size());
    GST_BUFFER_DURATION(buffer) = static_cast<GstClockTime>(duration.count());
    if (!keyframe) GST_BUFFER_FLAG_SET(buffer, GST_BUFFER_FLAG_DELTA_UNIT);
    const GstFlowReturn flow = gst_app_src_push_buffer(GST_APP_SRC(appsrc_.get()), buffer);  // takes the buffer
    if (flow != GST_FLOW_OK) return fail(std::string("video track stopped (") + gst_flow_get_name(flow) + ")");
    return {};
  }

 private:
  ElementPtr appsrc_;
};

// The viewer's PLI/FIR reaches the source as an upstream force-key-unit event.
GstPadProbeReturn forward_keyframe_request(VideoTrack& track, GstPad*, GstPadProbeInfo* info) {
  GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info);
  if (event && gst_video_event_is_force_key_unit(event)) track.on_keyframe_request();
  return GST_PAD_PROBE_OK;
}

// The send-only transceiver must offer packetization-mode 1, or browsers answer mode 0.
Result<void> prefer_h264_mode1(GstElement* filter) {
  PadPtr filter_src(gst_element_get_static_pad(filter, "src"));
  PadPtr webrtc_sink(gst_pad_get_peer(filter_src.get()));
  ObjectPtr<GstWebRTCRTPTransceiver> transceiver;
  if (webrtc_sink) {
    GstWebRTCRTPTransceiver* raw = nullptr;
    g_object_get(webrtc_sink.get(), "transceiver", &raw, nullptr);
    transceiver.reset(raw);
  }
  if (!transceiver) return fail("the WebRTC stack made no video transceiver");
  CapsPtr preferences(gst_caps_from_string(kCodecPreferences));
  add_playout_delay_extmap(preferences.get());
  g_object_set(transceiver.get(), "direction", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDONLY, "codec-preferences",
               preferences.get(), nullptr);
  return {};
}

}  // namespace

Result<std::shared_ptr<VideoTrack>> add_h264_send_track(GstElement* pipeline, GstElement* webrtc) {
  GstElement* appsrc = gst_element_factory_make("appsrc", "video-src");
  GstElement* pay = gst_element_factory_make("rtph264pay", "video-pay");
  GstElement* filter = gst_element_factory_make("capsfilter", "video-rtp-caps");
  if (!appsrc || !pay || !filter) {
    for (GstElement* e : {appsrc, pay, filter})
      if (e) gst_object_unref(gst_object_ref_sink(e));
    return fail("could not create the video track elements");
  }
  CapsPtr src_caps(gst_caps_from_string(kAppsrcCaps));
  g_object_set(appsrc, "is-live", TRUE, "do-timestamp", TRUE, "format", GST_FORMAT_TIME, "block", FALSE, "caps",
               src_caps.get(), nullptr);
  g_object_set(pay, "config-interval", -1, "mtu", 1200U, nullptr);
  gst_util_set_object_arg(G_OBJECT(pay), "aggregate-mode", "zero-latency");
  CapsPtr rtp_caps(gst_caps_new_simple("application/x-rtp", "media", G_TYPE_STRING, "video", "encoding-name",
                                       G_TYPE_STRING, "H264", "clock-rate", G_TYPE_INT, 90000, "payload", G_TYPE_INT,
                                       kH264PayloadType, nullptr));
  add_playout_delay_extmap(rtp_caps.get());
  g_object_set(filter, "caps", rtp_caps.get(), nullptr);
  gst_bin_add_many(GST_BIN(pipeline), appsrc, pay, filter, nullptr);
  if (!gst_element_link_many(appsrc, pay, filter, nullptr) || !gst_element_link(filter, webrtc))
    return fail("could not link the video track");
  if (auto preferred = prefer_h264_mode1(filter); !preferred) return fail(preferred.error());

  auto track = std::make_shared<VideoTrack>(std::make_unique<AppsrcOutput>(ref(appsrc)), kKeyframeInterval);
  PadPtr src_pad(gst_element_get_static_pad(appsrc, "src"));
  add_probe_guarded<&forward_keyframe_request>(src_pad.get(), GST_PAD_PROBE_TYPE_EVENT_UPSTREAM, track);
  return track;
}

}  // namespace veltrun::gst
