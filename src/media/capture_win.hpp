#pragma once
// Windows only: the two capture sources and the decision between them. Desktop duplication
// (DXGI, on a Direct3D 11 device of the monitor's adapter) is preferred; GDI (BitBlt from the
// screen) stands in where duplication is unavailable: not implemented (Wine), refused (secure
// desktop, a session without a console, too many duplications) or lost (desktop switch, mode
// change, full-screen application) and not to be had again.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "media/capture.hpp"

namespace veltrun {

// A desktop-duplication source. After a grab that reported kFailed, `lost()` says whether the
// duplication is gone for good (it must be created anew) rather than failed once.
class DuplicationSource : public CaptureSource {
 public:
  [[nodiscard]] virtual bool lost() const = 0;
};

// The outcome of creating a duplication: a source, or the system's code and text of the failure.
struct DuplicationAttempt {
  std::unique_ptr<DuplicationSource> source;
  std::int32_t code = 0;  // HRESULT of the failed step; 0 with a source
  std::string error;
};

using DuplicationFactory = std::function<DuplicationAttempt(const Monitor&)>;
using GdiFactory = std::function<Result<std::unique_ptr<CaptureSource>>(const Monitor&)>;

DuplicationAttempt make_duplication_source(const Monitor& monitor);
Result<std::unique_ptr<CaptureSource>> make_gdi_source(const Monitor& monitor);

// The capture source of a monitor: duplication while it works, GDI when it cannot be had. When
// creating the duplication fails, GDI serves the whole capture; a duplication that is lost while
// capturing is created anew in the same round, and GDI takes over when that fails. A new capture
// (a monitor switch) tries duplication again. Fails only when neither can be had. Thread: the
// capture thread, like every source.
Result<std::unique_ptr<CaptureSource>> make_fallback_source(const Monitor& monitor, DuplicationFactory duplicate,
                                                            GdiFactory gdi);

}  // namespace veltrun
