#include "gst_sender_media.hpp"

#include <gst/app/gstappsink.h>
#include <gst/video/video.h>

#include <mutex>

#include "session/gst_handles.hpp"

namespace veltrun::bench {

const char* const kGstSenderPipeline =
    "ximagesrc show-pointer=false ! video/x-raw,framerate=60/1 ! videoconvert ! "
    "openh264enc bitrate=5000000 usage-type=screen ! h264parse";

namespace {

class GstSenderMedia final : public HostMedia {
 public:
  explicit GstSenderMedia(std::shared_ptr<VideoTrack> track) : track_(std::move(track)) {}
  ~GstSenderMedia() override { stop(); }

  Result<void> start() {
    const std::string description = std::string(kGstSenderPipeline) +
                                    " ! video/x-h264,stream-format=byte-stream,alignment=au ! "
                                    "appsink name=sink sync=false max-buffers=4 drop=true";
    GError* raw_error = nullptr;
    GstElement* pipeline = gst_parse_launch(description.c_str(), &raw_error);
    gst::ErrorPtr error(raw_error);
    if (!pipeline) return fail(std::string("GStreamer sender: ") + (error ? error->message : "?"));
    gst_object_ref_sink(pipeline);
    pipeline_.reset(pipeline);
    sink_.reset(gst_bin_get_by_name(GST_BIN(pipeline), "sink"));
    sink_pad_.reset(gst_element_get_static_pad(sink_.get(), "sink"));
    GstAppSinkCallbacks callbacks{};
    callbacks.new_sample = &GstSenderMedia::on_sample;
    gst_app_sink_set_callbacks(GST_APP_SINK(sink_.get()), &callbacks, this, nullptr);
    track_->set_keyframe_requester([this] { request_keyframe(); });
    if (gst_element_set_state(pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE)
      return fail("GStreamer sender did not start");
    return {};
  }

  void stop() override {
    std::lock_guard lock(stop_mutex_);
    if (!pipeline_) return;
    track_->set_keyframe_requester({});
    pipeline_.reset();  // joins the streaming threads
  }

 private:
  static GstFlowReturn on_sample(GstAppSink* sink, gpointer data) {
    auto* self = static_cast<GstSenderMedia*>(data);
    GstSample* raw = gst_app_sink_pull_sample(sink);
    if (!raw) return GST_FLOW_OK;
    std::unique_ptr<GstSample, decltype(&gst_sample_unref)> sample(raw, &gst_sample_unref);
    GstBuffer* buffer = gst_sample_get_buffer(sample.get());
    GstMapInfo map;
    if (buffer && gst_buffer_map(buffer, &map, GST_MAP_READ)) {
      const GstClockTime duration = GST_BUFFER_DURATION(buffer);
      const auto nanoseconds =
          GST_CLOCK_TIME_IS_VALID(duration) ? std::chrono::nanoseconds(duration) : std::chrono::nanoseconds(16'666'667);
      (void)self->track_->write_sample({map.data, map.size}, nanoseconds);
      gst_buffer_unmap(buffer, &map);
    }
    return GST_FLOW_OK;
  }

  void request_keyframe() {
    gst_pad_push_event(sink_pad_.get(), gst_video_event_new_upstream_force_key_unit(GST_CLOCK_TIME_NONE, TRUE, 0));
  }

  std::shared_ptr<VideoTrack> track_;
  std::mutex stop_mutex_;
  gst::PipelinePtr pipeline_;
  gst::ElementPtr sink_;
  gst::PadPtr sink_pad_;  // kept until destruction: a late key-frame request finds it
};

}  // namespace

HostMediaStarter gstreamer_sender_media() {
  return [](const HostMediaContext& context) -> Result<std::unique_ptr<HostMedia>> {
    auto media = std::make_unique<GstSenderMedia>(context.track);
    if (auto ok = media->start(); !ok) return fail(ok.error());
    return std::unique_ptr<HostMedia>(std::move(media));
  };
}

}  // namespace veltrun::bench
