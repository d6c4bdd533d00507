// Desktop duplication: a Direct3D 11 device on the monitor's adapter duplicates its output; each
// new desktop image is copied into a staging texture (or mapped directly when the system keeps
// it in system memory) and from there into the frame. The staging texture keeps the last image,
// so that a refresh on a still screen can deliver it again. The pointer is never drawn.
#include <d3d11.h>
#include <dxgi1_2.h>
#include <windows.h>

#include <cstring>

#include "media/capture_win.hpp"
#include "platform/com_ptr_win.hpp"
#include "platform/win_text.hpp"

namespace veltrun {
namespace {

std::string hr_text(const char* what, HRESULT hr) {
  return std::string(what) + ": " + win::error_text(static_cast<std::uint32_t>(hr));
}

DuplicationAttempt failed(const char* what, HRESULT hr) {
  return {nullptr, static_cast<std::int32_t>(hr), hr_text(what, hr)};
}

// The output whose GDI device name is `name`, with its adapter.
struct FoundOutput {
  win::ComPtr<IDXGIAdapter1> adapter;
  win::ComPtr<IDXGIOutput1> output;
};
FoundOutput find_output(const std::string& name) {
  win::ComPtr<IDXGIFactory1> factory;
  if (FAILED(CreateDXGIFactory1(__uuidof(IDXGIFactory1), win::out_param(factory)))) return {};
  const std::wstring wanted = win::to_wide(name);
  for (UINT a = 0;; ++a) {
    win::ComPtr<IDXGIAdapter1> adapter;
    if (FAILED(factory->EnumAdapters1(a, win::out_param(adapter)))) return {};
    for (UINT o = 0;; ++o) {
      win::ComPtr<IDXGIOutput> output;
      if (FAILED(adapter->EnumOutputs(o, win::out_param(output)))) break;
      DXGI_OUTPUT_DESC desc{};
      if (FAILED(output->GetDesc(&desc)) || wanted != desc.DeviceName) continue;
      return {std::move(adapter), win::query<IDXGIOutput1>(output.get())};
    }
  }
}

class DxgiSource final : public DuplicationSource {
 public:
  static DuplicationAttempt create(const Monitor& monitor) {
    auto found = find_output(monitor.output_name);
    if (!found.output) return failed("no DXGI output for this monitor", DXGI_ERROR_NOT_FOUND);
    auto source = std::unique_ptr<DxgiSource>(new DxgiSource());
    HRESULT hr =
        D3D11CreateDevice(found.adapter.get(), D3D_DRIVER_TYPE_UNKNOWN, nullptr, 0, nullptr, 0, D3D11_SDK_VERSION,
                          win::out_param(source->device_), nullptr, win::out_param(source->context_));
    if (FAILED(hr)) return failed("D3D11CreateDevice", hr);
    hr = found.output->DuplicateOutput(source->device_.get(), win::out_param(source->duplication_));
    if (FAILED(hr)) return failed("DuplicateOutput", hr);
    DXGI_OUTDUPL_DESC desc{};
    source->duplication_->GetDesc(&desc);
    source->system_memory_ = desc.DesktopImageInSystemMemory != FALSE;
    return {std::move(source), 0, {}};
  }

  ~DxgiSource() override { release_frame(); }
  DxgiSource(const DxgiSource&) = delete;
  DxgiSource& operator=(const DxgiSource&) = delete;

  [[nodiscard]] bool lost() const override { return lost_; }

  GrabResult grab(bool refresh) override {
    DXGI_OUTDUPL_FRAME_INFO info{};
    win::ComPtr<IDXGIResource> resource;
    const HRESULT hr = duplication_->AcquireNextFrame(0, &info, win::out_param(resource));
    if (hr == DXGI_ERROR_WAIT_TIMEOUT) return refresh ? deliver_staging() : GrabResult{};
    if (FAILED(hr)) {
      lost_ = hr == DXGI_ERROR_ACCESS_LOST;
      return {GrabStatus::kFailed, {}, hr_text("AcquireNextFrame", hr)};
    }
    frame_held_ = true;
    GrabResult result;
    // A frame that only moved the pointer leaves the desktop image as it was.
    if (info.LastPresentTime.QuadPart == 0 && !refresh) {
      release_frame();
      return result;
    }
    result = system_memory_ ? deliver_mapped() : copy_and_deliver(resource.get());
    release_frame();
    return result;
  }

 private:
  DxgiSource() = default;

  void release_frame() {
    if (frame_held_) duplication_->ReleaseFrame();
    frame_held_ = false;
  }

  static GrabResult frame_from(const std::uint8_t* bits, std::uint32_t pitch, std::uint32_t width,
                               std::uint32_t height) {
    GrabResult result{GrabStatus::kFrame, {}, {}};
    result.frame.data.assign(bits, bits + std::size_t{pitch} * height);
    result.frame.width = width;
    result.frame.height = height;
    result.frame.stride = pitch;
    return result;
  }

  GrabResult deliver_mapped() {
    DXGI_MAPPED_RECT mapped{};
    const HRESULT hr = duplication_->MapDesktopSurface(&mapped);
    if (FAILED(hr)) return {GrabStatus::kFailed, {}, hr_text("MapDesktopSurface", hr)};
    DXGI_OUTDUPL_DESC desc{};
    duplication_->GetDesc(&desc);
    auto result =
        frame_from(mapped.pBits, static_cast<std::uint32_t>(mapped.Pitch), desc.ModeDesc.Width, desc.ModeDesc.Height);
    duplication_->UnMapDesktopSurface();
    return result;
  }

  GrabResult copy_and_deliver(IDXGIResource* resource) {
    auto texture = win::query<ID3D11Texture2D>(resource);
    if (!texture) return {GrabStatus::kFailed, {}, "the desktop image is no 2D texture"};
    D3D11_TEXTURE2D_DESC desc{};
    texture->GetDesc(&desc);
    if (!staging_ || staging_desc_.Width != desc.Width || staging_desc_.Height != desc.Height ||
        staging_desc_.Format != desc.Format) {
      desc.Usage = D3D11_USAGE_STAGING;
      desc.BindFlags = 0;
      desc.CPUAccessFlags = D3D11_CPU_ACCESS_READ;
      desc.MiscFlags = 0;
      desc.MipLevels = 1;
      desc.ArraySize = 1;
      staging_.reset();
      const HRESULT hr = device_->CreateTexture2D(&desc, nullptr, win::out_param(staging_));
      if (FAILED(hr)) return {GrabStatus::kFailed, {}, hr_text("CreateTexture2D", hr)};
      staging_desc_ = desc;
    }
    context_->CopyResource(staging_.get(), texture.get());
    return deliver_staging();
  }

  // The staging texture's image: the last one copied.
  GrabResult deliver_staging() {
    if (!staging_) return {};
    D3D11_MAPPED_SUBRESOURCE mapped{};
    const HRESULT hr = context_->Map(staging_.get(), 0, D3D11_MAP_READ, 0, &mapped);
    if (FAILED(hr)) return {GrabStatus::kFailed, {}, hr_text("Map", hr)};
    auto result = frame_from(static_cast<const std::uint8_t*>(mapped.pData), mapped.RowPitch, staging_desc_.Width,
                             staging_desc_.Height);
    context_->Unmap(staging_.get(), 0);
    return result;
  }

  win::ComPtr<ID3D11Device> device_;
  win::ComPtr<ID3D11DeviceContext> context_;
  win::ComPtr<IDXGIOutputDuplication> duplication_;
  win::ComPtr<ID3D11Texture2D> staging_;
  D3D11_TEXTURE2D_DESC staging_desc_{};
  bool system_memory_ = false;
  bool frame_held_ = false;
  bool lost_ = false;
};

}  // namespace

DuplicationAttempt make_duplication_source(const Monitor& monitor) { return DxgiSource::create(monitor); }

}  // namespace veltrun
