// GNOME (Mutter) capture source on Wayland: the monitor's stream of the shared remote-desktop
// session, received from PipeWire. The compositor sends a picture only when the monitor's image
// (or the pointer drawn into it) changed, so a still screen costs nothing. Pictures arrive on
// PipeWire's thread, which copies the newest into a pooled image and wakes the capture thread;
// the capture thread lends that image to the pump without another copy.
#include <pipewire/pipewire.h>
#include <spa/buffer/meta.h>
#include <spa/param/buffers.h>
#include <spa/param/param.h>
#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "media/capture_backends_linux.hpp"
#include "media/frame_buffer_pool.hpp"
#include "platform/remote_session_wayland.hpp"

// PipeWire's pod-building macros are GNU statement expressions (GCC accepts them quietly).
#if defined(__clang__)
#pragma clang diagnostic ignored "-Wgnu-statement-expression"
#endif

namespace veltrun {
namespace {

constexpr int kStartTimeoutSeconds = 5;

// One received picture, B, G, R, X rows of `stride` bytes, in a buffer of the source's pool.
// Immutable once published; shared by the newest-picture slot and the frames that lend it.
struct Image {
  std::unique_ptr<PooledPixels> pixels;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t stride = 0;
};

// Lends a shared picture: a refresh may hand the newest picture out again while a frame that
// carries it is still on its way.
class ImageLease final : public PixelLease {
 public:
  explicit ImageLease(std::shared_ptr<const Image> image) : image_(std::move(image)) {}
  [[nodiscard]] const std::uint8_t* data() const override { return image_->pixels->data(); }

 private:
  std::shared_ptr<const Image> image_;
};

void init_pipewire_once() {
  static std::once_flag once;
  std::call_once(once, [] { pw_init(nullptr, nullptr); });
}

struct ThreadLoopDestroy {
  void operator()(pw_thread_loop* loop) const { pw_thread_loop_destroy(loop); }
};
struct ContextDestroy {
  void operator()(pw_context* context) const { pw_context_destroy(context); }
};

// The newest picture and the wake-up of the capture thread. Written on PipeWire's thread, read on
// the capture thread; `ring` comes from whoever stops the capture or asks for a refresh.
class LatestImage final : public CaptureWake::Bell {
 public:
  // A picture received before this source existed, delivered on a refresh only.
  void seed(std::shared_ptr<const Image> image) {
    std::lock_guard lock(mutex_);
    if (!latest_) latest_ = std::move(image);
  }
  void publish(std::shared_ptr<const Image> image) {
    {
      std::lock_guard lock(mutex_);
      latest_ = std::move(image);
      fresh_ = true;
    }
    wake_.notify_all();
  }
  void fail(std::string error) {
    {
      std::lock_guard lock(mutex_);
      if (error_.empty()) error_ = std::move(error);
    }
    wake_.notify_all();
  }
  void ring() override {
    {
      std::lock_guard lock(mutex_);
      rung_ = true;
    }
    wake_.notify_all();
  }

  // The newest picture when it is new or `refresh` asks for it anyway; nothing otherwise.
  struct Taken {
    std::shared_ptr<const Image> image;
    std::string error;
  };
  Taken take(bool refresh) {
    std::lock_guard lock(mutex_);
    if (!error_.empty()) return {nullptr, error_};
    if (!fresh_ && !refresh) return {};
    fresh_ = false;
    return {latest_, {}};
  }

  [[nodiscard]] std::string error() {
    std::lock_guard lock(mutex_);
    return error_;
  }

  // Waits until a new picture or a failure arrives, the bell rings, `pending` holds or
  // `deadline` passes.
  template <class Pending>
  void wait_until(std::chrono::steady_clock::time_point deadline, Pending pending) {
    std::unique_lock lock(mutex_);
    rung_ = false;
    wake_.wait_until(lock, deadline, [&] { return fresh_ || !error_.empty() || rung_ || pending(); });
  }

 private:
  std::mutex mutex_;
  std::condition_variable wake_;
  std::shared_ptr<const Image> latest_;
  bool fresh_ = false;
  bool rung_ = false;
  std::string error_;  // the stream failed; set once
};

class PipeWireCaptureSource final : public CaptureSource {
 public:
  static Result<std::unique_ptr<CaptureSource>> create(const Monitor& monitor) {
    auto session = wayland::RemoteSession::shared(monitor.output_name);
    if (!session) return fail(session.error());
    const auto stream = (*session)->stream_for(monitor.output_name);
    if (!stream) return fail("the remote-desktop session has no stream for " + monitor.output_name);
    auto source = std::unique_ptr<PipeWireCaptureSource>(new PipeWireCaptureSource(std::move(session).value()));
    if (auto ok = source->open(stream->node_id, monitor); !ok) return fail(ok.error());
    return std::unique_ptr<CaptureSource>(std::move(source));
  }

  ~PipeWireCaptureSource() override { close_stream(); }
  PipeWireCaptureSource(const PipeWireCaptureSource&) = delete;
  PipeWireCaptureSource& operator=(const PipeWireCaptureSource&) = delete;

  GrabResult grab(bool refresh) override {
    auto taken = latest_.take(refresh);
    if (!taken.error.empty()) return {GrabStatus::kFailed, {}, taken.error};
    if (!taken.image) return {};
    GrabResult out{GrabStatus::kFrame, {}, {}};
    out.frame.width = taken.image->width;
    out.frame.height = taken.image->height;
    out.frame.stride = taken.image->stride;
    out.frame.lease = std::make_unique<ImageLease>(std::move(taken.image));
    return out;
  }

  void wait_for_change(std::chrono::steady_clock::time_point deadline, CaptureWake& wake) override {
    const auto armed = wake.arm(latest_);
    latest_.wait_until(deadline, [&] { return wake.pending(); });
  }

 private:
  explicit PipeWireCaptureSource(std::shared_ptr<wayland::RemoteSession> session) : session_(std::move(session)) {}

  Result<void> open(std::uint32_t node_id, const Monitor& monitor) {
    init_pipewire_once();
    loop_.reset(pw_thread_loop_new("pw-capture", nullptr));
    if (!loop_) return fail("cannot create the PipeWire loop");
    context_.reset(pw_context_new(pw_thread_loop_get_loop(loop_.get()), nullptr, 0));
    if (!context_) return fail("cannot create the PipeWire context");
    if (pw_thread_loop_start(loop_.get()) != 0) return fail("cannot start the PipeWire loop");
    // The portal hands out a connection of its own that sees only the shared streams.
    auto remote = session_->open_pipewire_remote();
    if (!remote) return fail(remote.error());
    pw_thread_loop_lock(loop_.get());
    node_id_ = node_id;
    auto connected = connect(*remote, node_id, monitor);
    if (connected) connected = wait_for_format();
    // Another capture's newest picture of this stream, when it fits the format: on a still
    // screen, the compositor sends this one nothing until the monitor changes.
    if (connected) {
      auto kept = std::static_pointer_cast<const Image>(session_->kept_picture(node_id));
      if (kept && kept->width == width_ && kept->height == height_) latest_.seed(std::move(kept));
    }
    pw_thread_loop_unlock(loop_.get());
    return connected;
  }

  // Loop locked. `remote_fd` (taken over) is the PipeWire connection to use, -1 the default daemon.
  Result<void> connect(int remote_fd, std::uint32_t node_id, const Monitor& monitor) {
    core_ = remote_fd >= 0 ? pw_context_connect_fd(context_.get(), remote_fd, nullptr, 0)
                           : pw_context_connect(context_.get(), nullptr, 0);
    if (!core_) return fail(std::string("cannot connect to PipeWire: ") + std::strerror(errno));
    pw_properties* props = pw_properties_new(PW_KEY_MEDIA_TYPE, "Video", PW_KEY_MEDIA_CATEGORY, "Capture",
                                             PW_KEY_MEDIA_ROLE, "Screen", nullptr);
    stream_ = pw_stream_new(core_, "veltrun-capture", props);
    if (!stream_) return fail("cannot create the PipeWire stream");
    static const pw_stream_events events = make_events();
    pw_stream_add_listener(stream_, &listener_, &events, this);

    std::uint8_t buffer[1024];
    spa_pod_builder builder{};
    spa_pod_builder_init(&builder, buffer, sizeof(buffer));
    spa_rectangle size{monitor.width, monitor.height}, min_size{1, 1}, max_size{16384, 16384};
    spa_fraction rate{0, 1}, max_rate{60, 1}, min_max_rate{1, 1}, max_max_rate{1000, 1};
    const spa_pod* params[1] = {static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &builder, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat, SPA_FORMAT_mediaType, SPA_POD_Id(SPA_MEDIA_TYPE_video),
        SPA_FORMAT_mediaSubtype, SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw), SPA_FORMAT_VIDEO_format,
        SPA_POD_CHOICE_ENUM_Id(3, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRA),
        SPA_FORMAT_VIDEO_size, SPA_POD_CHOICE_RANGE_Rectangle(&size, &min_size, &max_size), SPA_FORMAT_VIDEO_framerate,
        SPA_POD_Fraction(&rate), SPA_FORMAT_VIDEO_maxFramerate,
        SPA_POD_CHOICE_RANGE_Fraction(&max_rate, &min_max_rate, &max_max_rate)))};
    const auto flags = static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS);
    if (pw_stream_connect(stream_, PW_DIRECTION_INPUT, node_id, flags, params, 1) < 0) {
      return fail("cannot connect the PipeWire stream to node " + std::to_string(node_id));
    }
    return {};
  }

  // Loop locked: waits until the stream streams with a negotiated format, or fails.
  Result<void> wait_for_format() {
    while (!streaming_ && latest_.error().empty()) {
      if (pw_thread_loop_timed_wait(loop_.get(), kStartTimeoutSeconds) != 0) {
        return fail("the PipeWire stream did not start within 5 s");
      }
    }
    if (auto error = latest_.error(); !error.empty()) return fail(error);
    return {};
  }

  static pw_stream_events make_events() {
    pw_stream_events events{};
    events.version = PW_VERSION_STREAM_EVENTS;
    events.state_changed = &PipeWireCaptureSource::on_state_changed;
    events.param_changed = &PipeWireCaptureSource::on_param_changed;
    events.process = &PipeWireCaptureSource::on_process;
    return events;
  }

  static void on_state_changed(void* self, pw_stream_state /*old*/, pw_stream_state state, const char* error) {
    auto* source = static_cast<PipeWireCaptureSource*>(self);
    if (state == PW_STREAM_STATE_ERROR) {
      source->latest_.fail(std::string("PipeWire stream error: ") + (error ? error : "unknown"));
    } else if (state == PW_STREAM_STATE_UNCONNECTED && source->streaming_) {
      source->latest_.fail("the PipeWire stream was disconnected");
    } else if (state == PW_STREAM_STATE_STREAMING) {
      source->streaming_ = true;
    }
    pw_thread_loop_signal(source->loop_.get(), false);
  }

  static void on_param_changed(void* self, std::uint32_t id, const spa_pod* param) {
    auto* source = static_cast<PipeWireCaptureSource*>(self);
    if (id != SPA_PARAM_Format || param == nullptr) return;
    spa_video_info_raw info{};
    if (spa_format_video_raw_parse(param, &info) < 0) return;
    source->width_ = info.size.width;
    source->height_ = info.size.height;

    std::uint8_t buffer[512];
    spa_pod_builder builder{};
    spa_pod_builder_init(&builder, buffer, sizeof(buffer));
    const spa_pod* params[2] = {
        static_cast<const spa_pod*>(spa_pod_builder_add_object(
            &builder, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers, SPA_PARAM_BUFFERS_dataType,
            SPA_POD_CHOICE_FLAGS_Int((1 << SPA_DATA_MemFd) | (1 << SPA_DATA_MemPtr)))),
        static_cast<const spa_pod*>(spa_pod_builder_add_object(
            &builder, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type, SPA_POD_Id(SPA_META_Header),
            SPA_PARAM_META_size, SPA_POD_Int(sizeof(spa_meta_header)))),
    };
    pw_stream_update_params(source->stream_, params, 2);
  }

  static void on_process(void* self) {
    auto* source = static_cast<PipeWireCaptureSource*>(self);
    // Only the newest waiting buffer matters; older ones go straight back.
    pw_buffer* newest = nullptr;
    while (pw_buffer* next = pw_stream_dequeue_buffer(source->stream_)) {
      if (newest) pw_stream_queue_buffer(source->stream_, newest);
      newest = next;
    }
    if (!newest) return;
    source->copy_out(*newest->buffer);
    pw_stream_queue_buffer(source->stream_, newest);
  }

  // PipeWire's thread: copies a received picture into a pooled image and publishes it. Buffers
  // without a whole, intact picture (a pointer-only update, a corrupted frame) are skipped.
  void copy_out(const spa_buffer& buffer) {
    if (buffer.n_datas < 1 || width_ == 0 || height_ == 0) return;
    const spa_data& plane = buffer.datas[0];
    if (plane.data == nullptr || plane.chunk == nullptr) return;
    if (const auto* header = static_cast<const spa_meta_header*>(
            spa_buffer_find_meta_data(&buffer, SPA_META_Header, sizeof(spa_meta_header)));
        header && (header->flags & SPA_META_HEADER_FLAG_CORRUPTED)) {
      return;
    }
    if (plane.chunk->flags & SPA_CHUNK_FLAG_CORRUPTED || plane.chunk->size == 0) return;
    const std::size_t row = std::size_t{width_} * 4;
    const std::size_t stride = plane.chunk->stride > 0 ? static_cast<std::size_t>(plane.chunk->stride) : row;
    const std::size_t offset = plane.chunk->offset % std::max<std::uint32_t>(plane.maxsize, 1);
    if (stride < row || offset + stride * (height_ - 1) + row > plane.maxsize) return;  // not a whole picture

    auto pixels = pool_.acquire(row * height_);
    if (!pixels) return;  // every buffer still on its way: this picture is lost, the next one comes
    const auto* from = static_cast<const std::uint8_t*>(plane.data) + offset;
    if (stride == row) {
      std::memcpy(pixels->writable(), from, row * height_);
    } else {
      for (std::uint32_t y = 0; y < height_; ++y) std::memcpy(pixels->writable() + y * row, from + y * stride, row);
    }
    auto image = std::make_shared<Image>();
    image->pixels = std::move(pixels);
    image->width = width_;
    image->height = height_;
    image->stride = static_cast<std::uint32_t>(row);
    session_->keep_picture(node_id_, image);
    latest_.publish(std::move(image));
  }

  void close_stream() {
    if (!loop_) return;
    pw_thread_loop_lock(loop_.get());
    if (stream_) {
      spa_hook_remove(&listener_);
      pw_stream_disconnect(stream_);
      pw_stream_destroy(stream_);
      stream_ = nullptr;
    }
    if (core_) {
      pw_core_disconnect(core_);
      core_ = nullptr;
    }
    pw_thread_loop_unlock(loop_.get());
    pw_thread_loop_stop(loop_.get());
    context_.reset();
    loop_.reset();
  }

  std::shared_ptr<wayland::RemoteSession> session_;  // keeps the monitor's stream alive
  // The pipeline's frames, the newest picture and the one being written.
  FrameBufferPool pool_{kFrameBufferPoolSize + 2};
  LatestImage latest_;
  std::unique_ptr<pw_thread_loop, ThreadLoopDestroy> loop_;
  std::unique_ptr<pw_context, ContextDestroy> context_;
  pw_core* core_ = nullptr;      // owned by the context; disconnected in close_stream()
  pw_stream* stream_ = nullptr;  // destroyed in close_stream()
  spa_hook listener_{};
  // Written on PipeWire's thread under the loop lock, read there and while the loop is locked.
  std::uint32_t width_ = 0;
  std::uint32_t height_ = 0;
  bool streaming_ = false;
  std::uint32_t node_id_ = 0;  // set before the stream connects
};

}  // namespace

CaptureSourceFactory wayland_capture_source_factory() {
  return [](const Monitor& monitor) { return PipeWireCaptureSource::create(monitor); };
}

}  // namespace veltrun
