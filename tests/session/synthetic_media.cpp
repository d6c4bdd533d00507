#include "synthetic_media.hpp"

#include <gst/app/gstappsink.h>
#include <gst/video/video.h>

#include <mutex>

#include "session/gst_handles.hpp"

namespace veltrun::test {
namespace {

class SyntheticMedia final : public HostMedia {
 public:
  SyntheticMedia(std::shared_ptr<VideoTrack> track, std::shared_ptr<SyntheticCounters> counters)
      : track_(std::move(track)), counters_(std::move(counters)) {}
  ~SyntheticMedia() override { stop(); }

  Result<void> start(const std::string& pattern, int width, int height) {
    const std::string description = "videotestsrc is-live=true pattern=" + pattern +
                                    " ! video/x-raw,format=I420,width=" + std::to_string(width) +
                                    ",height=" + std::to_string(height) +
                                    ",framerate=30/1 ! openh264enc name=enc ! h264parse ! "
                                    "video/x-h264,stream-format=byte-stream,alignment=au ! queue ! "
                                    "appsink name=sink sync=false max-buffers=4 drop=true";
    GError* raw_error = nullptr;
    GstElement* pipeline = gst_parse_launch(description.c_str(), &raw_error);
    gst::ErrorPtr error(raw_error);
    if (!pipeline) return fail(std::string("test source: ") + (error ? error->message : "?"));
    gst_object_ref_sink(pipeline);
    pipeline_.reset(pipeline);
    gst::ElementPtr encoder(gst_bin_get_by_name(GST_BIN(pipeline), "enc"));
    if (g_object_class_find_property(G_OBJECT_GET_CLASS(encoder.get()), "gop-size"))
      g_object_set(encoder.get(), "gop-size", 1000000U, nullptr);  // key frames only on request
    sink_.reset(gst_bin_get_by_name(GST_BIN(pipeline), "sink"));
    sink_pad_.reset(gst_element_get_static_pad(sink_.get(), "sink"));
    GstAppSinkCallbacks callbacks{};
    callbacks.new_sample = &SyntheticMedia::on_sample;
    gst_app_sink_set_callbacks(GST_APP_SINK(sink_.get()), &callbacks, this, nullptr);
    track_->set_keyframe_requester([this] { request_keyframe(); });
    if (gst_element_set_state(pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE)
      return fail("test source did not start");
    ++counters_->started;
    return {};
  }

  void stop() override {
    std::lock_guard lock(stop_mutex_);
    if (!pipeline_) return;
    track_->set_keyframe_requester({});
    pipeline_.reset();  // joins the streaming threads
    ++counters_->stopped;
  }

 private:
  static GstFlowReturn on_sample(GstAppSink* sink, gpointer data) {
    auto* self = static_cast<SyntheticMedia*>(data);
    GstSample* raw = gst_app_sink_pull_sample(sink);
    if (!raw) return GST_FLOW_OK;
    std::unique_ptr<GstSample, decltype(&gst_sample_unref)> sample(raw, &gst_sample_unref);
    GstBuffer* buffer = gst_sample_get_buffer(sample.get());
    GstMapInfo map;
    if (buffer && gst_buffer_map(buffer, &map, GST_MAP_READ)) {
      ++self->counters_->samples;
      (void)self->track_->write_sample({map.data, map.size}, std::chrono::milliseconds(33));
      gst_buffer_unmap(buffer, &map);
    }
    return GST_FLOW_OK;
  }

  void request_keyframe() {
    ++counters_->keyframe_requests;
    gst_pad_push_event(sink_pad_.get(), gst_video_event_new_upstream_force_key_unit(GST_CLOCK_TIME_NONE, TRUE, 0));
  }

  std::shared_ptr<VideoTrack> track_;
  std::shared_ptr<SyntheticCounters> counters_;
  std::mutex stop_mutex_;
  gst::PipelinePtr pipeline_;
  gst::ElementPtr sink_;
  gst::PadPtr sink_pad_;  // kept until destruction: a late key-frame request finds it
};

}  // namespace

HostMediaStarter synthetic_media(std::shared_ptr<SyntheticCounters> counters, std::string pattern, int width,
                                 int height) {
  return [counters, pattern, width, height](HostMediaContext context) -> Result<std::unique_ptr<HostMedia>> {
    auto media = std::make_unique<SyntheticMedia>(context.track, counters);
    if (auto ok = media->start(pattern, width, height); !ok) return fail(ok.error());
    return std::unique_ptr<HostMedia>(std::move(media));
  };
}

}  // namespace veltrun::test
