// Windows monitor listing: the outputs of the DXGI adapters, adapter by adapter and output by
// output; the enumeration ends at the first adapter without outputs. When DXGI lists nothing (no
// desktop-capable adapter, some remote sessions) the GDI monitor list stands in, so that input
// and the GDI capture still have monitors. The output name is the GDI device name
// ("\\.\DISPLAY1"), from which capture finds the output again.
#include <dxgi1_2.h>
#include <windows.h>

#include <vector>

#include "core/log.hpp"
#include "platform/com_ptr_win.hpp"
#include "platform/monitors.hpp"
#include "platform/win_text.hpp"

namespace veltrun {
namespace {

// The rate the display shows new images at; 0 when the system does not say (1 means "default").
std::uint32_t refresh_hz_of(const wchar_t* device_name) {
  DEVMODEW mode{};
  mode.dmSize = sizeof(mode);
  if (!EnumDisplaySettingsW(device_name, ENUM_CURRENT_SETTINGS, &mode)) return 0;
  return mode.dmDisplayFrequency > 1 ? mode.dmDisplayFrequency : 0;
}

MonitorOutput output_of(const RECT& rect, const wchar_t* device_name) {
  MonitorOutput out;
  out.rect = {rect.left, rect.top, rect.right, rect.bottom};
  out.output_name = win::to_utf8(device_name);
  out.refresh_hz = refresh_hz_of(device_name);
  return out;
}

Result<std::vector<MonitorOutput>> list_dxgi() {
  win::ComPtr<IDXGIFactory1> factory;
  const HRESULT created = CreateDXGIFactory1(__uuidof(IDXGIFactory1), win::out_param(factory));
  if (FAILED(created)) return fail("CreateDXGIFactory1: " + win::error_text(static_cast<std::uint32_t>(created)));
  std::vector<MonitorOutput> outputs;
  for (UINT a = 0;; ++a) {
    win::ComPtr<IDXGIAdapter1> adapter;
    if (FAILED(factory->EnumAdapters1(a, win::out_param(adapter)))) break;
    const std::size_t before = outputs.size();
    for (UINT o = 0;; ++o) {
      win::ComPtr<IDXGIOutput> output;
      if (FAILED(adapter->EnumOutputs(o, win::out_param(output)))) break;
      if (!win::query<IDXGIOutput1>(output.get())) break;  // duplication needs IDXGIOutput1
      DXGI_OUTPUT_DESC desc{};
      if (FAILED(output->GetDesc(&desc))) break;
      outputs.push_back(output_of(desc.DesktopCoordinates, desc.DeviceName));
    }
    if (outputs.size() == before) break;  // adapters after one without outputs are not visited
  }
  return outputs;
}

BOOL CALLBACK add_gdi_monitor(HMONITOR monitor, HDC /*dc*/, LPRECT /*rect*/, LPARAM list) {
  MONITORINFOEXW info{};
  info.cbSize = sizeof(info);
  if (GetMonitorInfoW(monitor, &info)) {
    reinterpret_cast<std::vector<MonitorOutput>*>(list)->push_back(output_of(info.rcMonitor, info.szDevice));
  }
  return TRUE;
}

std::vector<MonitorOutput> list_gdi() {
  std::vector<MonitorOutput> outputs;
  EnumDisplayMonitors(nullptr, nullptr, add_gdi_monitor, reinterpret_cast<LPARAM>(&outputs));
  return outputs;
}

class WindowsMonitorBackend final : public MonitorBackend {
 public:
  Result<std::vector<MonitorOutput>> list() override {
    auto dxgi = list_dxgi();
    if (dxgi && !dxgi->empty()) return dxgi;
    auto gdi = list_gdi();
    if (!gdi.empty()) {
      log::debug(log::kCapture, "[capture] DXGI lists no output ({}); using the GDI monitor list",
                 dxgi ? std::string("none") : dxgi.error());
      return gdi;
    }
    return dxgi;  // the DXGI error, or its empty list
  }
};

}  // namespace

std::unique_ptr<MonitorBackend> make_monitor_backend() { return std::make_unique<WindowsMonitorBackend>(); }

}  // namespace veltrun
