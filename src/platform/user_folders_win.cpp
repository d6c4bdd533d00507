#include <windows.h>
// After windows.h:
#include <knownfolders.h>
#include <shlobj.h>

#include <cstdlib>
#include <memory>

#include "platform/user_folders.hpp"

namespace veltrun {
namespace {

struct CoTaskFree {
  void operator()(wchar_t* p) const { CoTaskMemFree(p); }
};

// The known folder's current place; the environment's fallback when the shell cannot say.
std::filesystem::path known_folder(const KNOWNFOLDERID& id, const wchar_t* fallback_variable, const wchar_t* below) {
  wchar_t* raw = nullptr;
  const HRESULT hr = SHGetKnownFolderPath(id, KF_FLAG_DEFAULT, nullptr, &raw);
  std::unique_ptr<wchar_t, CoTaskFree> path(raw);
  if (SUCCEEDED(hr) && path) return std::filesystem::path(path.get());
  const wchar_t* base = _wgetenv(fallback_variable);  // NOLINT(concurrency-mt-unsafe): read only
  std::filesystem::path p = base ? std::filesystem::path(base) : std::filesystem::path(L"C:\\");
  return below ? p / below : p;
}

}  // namespace

std::filesystem::path download_folder() { return known_folder(FOLDERID_Downloads, L"USERPROFILE", L"Downloads"); }

std::filesystem::path veltrun_data_dir() {
  return known_folder(FOLDERID_LocalAppData, L"LOCALAPPDATA", nullptr) / L"Veltrun";
}

Result<void> create_private_folder(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return fail("cannot create the folder: " + ec.message());
  return {};
}

}  // namespace veltrun
