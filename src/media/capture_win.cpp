// The Windows capture source: desktop duplication with GDI standing in (capture_win.hpp).
#include "media/capture_win.hpp"

#include <utility>

#include "core/log.hpp"

namespace veltrun {
namespace {

class FallbackSource final : public CaptureSource {
 public:
  FallbackSource(Monitor monitor, DuplicationFactory duplicate, GdiFactory gdi)
      : monitor_(std::move(monitor)), duplicate_(std::move(duplicate)), gdi_factory_(std::move(gdi)) {}

  // Starts with duplication, or with GDI when duplication cannot be created.
  Result<void> start() {
    auto attempt = duplicate_(monitor_);
    if (attempt.source) {
      duplication_ = std::move(attempt.source);
      return {};
    }
    return switch_to_gdi(attempt.error);
  }

  GrabResult grab(bool refresh) override {
    if (gdi_) return gdi_->grab(refresh);
    if (!duplication_) return recover("the last recovery failed");
    auto result = duplication_->grab(refresh);
    if (result.status != GrabStatus::kFailed || !duplication_->lost()) return result;
    duplication_.reset();  // one duplication per output and process: release before recreating
    return recover(result.error);
  }

 private:
  // After the duplication was lost: a new one, else GDI. When neither can be had, this round
  // fails and the next one tries again.
  GrabResult recover(const std::string& why_lost) {
    auto again = duplicate_(monitor_);
    if (again.source) {
      log::info(log::kCapture, "[capture] desktop duplication recreated after: {}", why_lost);
      duplication_ = std::move(again.source);
      // The new duplication's first image is the whole desktop: it answers this round.
      return duplication_->grab(true);
    }
    if (auto switched = switch_to_gdi(again.error); !switched) return {GrabStatus::kFailed, {}, switched.error()};
    return gdi_->grab(true);
  }

  Result<void> switch_to_gdi(const std::string& why) {
    auto gdi = gdi_factory_(monitor_);
    if (!gdi) return fail("desktop duplication: " + why + "; GDI: " + gdi.error());
    log::warn(log::kCapture, "[capture] desktop duplication unavailable ({}); capturing with GDI", why);
    gdi_ = std::move(gdi).value();
    return {};
  }

  Monitor monitor_;
  DuplicationFactory duplicate_;
  GdiFactory gdi_factory_;
  std::unique_ptr<DuplicationSource> duplication_;  // at most one of these two is set
  std::unique_ptr<CaptureSource> gdi_;
};

}  // namespace

Result<std::unique_ptr<CaptureSource>> make_fallback_source(const Monitor& monitor, DuplicationFactory duplicate,
                                                            GdiFactory gdi) {
  auto source = std::make_unique<FallbackSource>(monitor, std::move(duplicate), std::move(gdi));
  if (auto started = source->start(); !started) return fail(started.error());
  return std::unique_ptr<CaptureSource>(std::move(source));
}

CaptureSourceFactory platform_capture_source_factory() {
  return [](const Monitor& monitor) { return make_fallback_source(monitor, make_duplication_source, make_gdi_source); };
}

}  // namespace veltrun
