// The production media pipeline of an offering session: capture pump on the blocking pool,
// frame queue, drain task into the video track, adaptive classifier on the session's statistics.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "core/log.hpp"
#include "media/adaptive.hpp"
#include "media/capture_pump.hpp"
#include "media/sample_queue.hpp"
#include "media/video_timings.hpp"
#include "session/host_media.hpp"

namespace veltrun {
namespace {

// Capture and encoder start in tens of milliseconds; the limit only matters when the pool for
// blocking work is taken by pumps of sessions that are still being replaced.
constexpr std::chrono::milliseconds kPumpStartLimit{10'000};

// The drain task's sink: the session's video track.
class TrackSink final : public SampleSink {
 public:
  TrackSink(std::shared_ptr<VideoTrack> track, std::shared_ptr<VideoTimings> timings)
      : track_(std::move(track)), timings_(std::move(timings)) {}
  Result<void> write_sample(EncodedSample sample) override {
    auto written = track_->write_sample(sample.data, sample.duration);
    if (timings_ && sample.encoded_at != std::chrono::steady_clock::time_point{})
      timings_->add(VideoTimings::Stage::kHanded, std::chrono::steady_clock::now() - sample.encoded_at);
    return written;
  }

 private:
  std::shared_ptr<VideoTrack> track_;
  std::shared_ptr<VideoTimings> timings_;
};

// The classifier's statistics: the peer connection's remote-inbound-rtp entries. Holds the
// connection weakly; a closed or released connection reports nothing.
class PeerStats final : public StatsSource {
 public:
  explicit PeerStats(std::weak_ptr<PeerConnection> peer) : peer_(std::move(peer)) {}
  boost::asio::awaitable<std::vector<RemoteInboundRtpStats>> remote_inbound_rtp() override {
    std::vector<RemoteInboundRtpStats> out;
    auto peer = peer_.lock();
    if (!peer) co_return out;
    auto stats = co_await peer->remote_inbound_stats();
    if (!stats) co_return out;
    for (const RemoteInboundStats& entry : *stats) {
      RemoteInboundRtpStats converted;
      converted.round_trip_time = entry.round_trip_time_s;
      converted.fraction_lost = entry.fraction_lost;
      out.push_back(converted);
    }
    co_return out;
  }

 private:
  std::weak_ptr<PeerConnection> peer_;
};

class PipelineMedia final : public HostMedia {
 public:
  PipelineMedia(std::shared_ptr<VideoTrack> track, std::shared_ptr<CapturePump> pump,
                std::unique_ptr<AdaptiveClassifierTask> classifier, std::shared_ptr<QualityCap> quality)
      : track_(std::move(track)), pump_(std::move(pump)), classifier_(std::move(classifier)), quality_(std::move(quality)) {}
  ~PipelineMedia() override { stop(); }

  void stop() override {
    if (track_) track_->set_keyframe_requester({});
    if (classifier_) classifier_->stop();
    // Stopping the pump closes the frame queue, which ends the drain task.
    if (pump_) pump_->stop();
    track_.reset();
  }

  void set_quality(std::uint32_t max_bitrate, std::uint32_t max_fps) override {
    quality_->max_bitrate.store(max_bitrate);
    quality_->max_fps.store(max_fps);
  }

 private:
  std::shared_ptr<VideoTrack> track_;
  std::shared_ptr<CapturePump> pump_;
  std::unique_ptr<AdaptiveClassifierTask> classifier_;
  std::shared_ptr<QualityCap> quality_;
};

}  // namespace

HostMediaStarter default_host_media() {
  return [](HostMediaContext context) -> Result<std::unique_ptr<HostMedia>> {
    if (!context.blocking_executor) return fail("no pool for blocking work");
    const HostSessionConfig& config = context.config;
    auto cell = make_target_bitrate_cell(config.bitrate);
    auto classifier = AdaptiveClassifierTask::start(context.executor, std::make_shared<PeerStats>(context.peer), cell,
                                                    config.bitrate);

    auto queue = std::make_shared<SampleQueue>(context.executor);
    boost::asio::co_spawn(context.executor,
                          drain_samples(queue, std::make_shared<TrackSink>(context.track, context.timings)),
                          boost::asio::detached);

    PumpContext pump_context;
    pump_context.monitor_cell = context.monitor_index;
    pump_context.target_bitrate = cell;
    auto quality = std::make_shared<QualityCap>();
    pump_context.quality = quality;
    pump_context.samples = queue;
    pump_context.width = config.width;
    pump_context.height = config.height;
    pump_context.fps = config.fps;
    pump_context.bitrate = config.bitrate;
    pump_context.timings = std::move(context.timings);
    std::shared_ptr<CapturePump> pump = CapturePump::start(context.blocking_executor, std::move(pump_context));

    context.track->set_keyframe_requester([weak = std::weak_ptr<CapturePump>(pump)] {
      if (auto p = weak.lock()) p->request_keyframe();
    });
    auto media = std::make_unique<PipelineMedia>(context.track, pump, std::move(classifier),
                                                 std::move(quality));
    // A session whose capture or encoder cannot start would only ever send black video: the
    // caller hears of it instead (this blocks the calling runtime thread for the pump's start).
    if (auto running = pump->wait_running(kPumpStartLimit); !running) return fail(running.error());
    return std::unique_ptr<HostMedia>(std::move(media));
  };
}

}  // namespace veltrun
