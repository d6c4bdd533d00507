#pragma once
// Monitor enumeration: the machine's monitors in a fixed order, numbered from 0. Everything
// native that names a monitor (commands, capture, input) uses this numbering.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/result.hpp"

namespace veltrun {

struct DesktopRect {
  std::int32_t left = 0, top = 0, right = 0, bottom = 0;
  bool operator==(const DesktopRect&) const = default;
};

// What a platform backend reports for one monitor, in the platform's own order.
struct MonitorOutput {
  DesktopRect rect;
  std::string output_name;  // platform handle for capture (X11: the RandR monitor's name)
  std::uint32_t refresh_hz = 0;  // the rate the monitor shows new images at, rounded; 0: unknown
};

struct Monitor {
  std::size_t index = 0;
  std::string source_id;  // "screen:<index>:0"
  std::string name;       // "주 모니터", "모니터 2", ...
  DesktopRect desktop_rect;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool primary = false;     // index 0, whatever the system calls primary
  std::string output_name;  // from MonitorOutput
  std::uint32_t refresh_hz = 0;  // from MonitorOutput; 0: unknown
};

// A platform's monitor listing. Implementations are thread-safe: commands, capture threads and
// input injection call `list` concurrently.
class MonitorBackend {
 public:
  virtual ~MonitorBackend() = default;
  virtual Result<std::vector<MonitorOutput>> list() = 0;
};

// The backend of this platform (X11 on Linux). Never null; connection failures surface from list().
std::unique_ptr<MonitorBackend> make_monitor_backend();

// Numbers the backend's monitors and derives ids, names, sizes and the primary flag.
Result<std::vector<Monitor>> enumerate_monitors(MonitorBackend& backend);

// For commands: a failure becomes an empty list after the warning "[capture] Display::all failed: …".
std::vector<Monitor> list_monitors_or_empty(MonitorBackend& backend);

// The selected monitor: the one a host session captures and pointer input lands on. One cell for
// the whole process, written by `switch_monitor` and read live by the capture pump and input
// injection; plain atomic loads and stores. Never null; lives until the process exits.
std::shared_ptr<std::atomic<std::size_t>> selected_monitor_cell();
// The value of that cell: `*selected_monitor_cell()`.
std::atomic<std::size_t>& active_monitor_index();

}  // namespace veltrun
