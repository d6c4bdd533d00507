// Secrets on Windows: sealed with DPAPI for the current user (CryptProtectData), each in a file of
// the app's per-user folder. Only this user on this machine opens them: a copy of the folder, or
// of the web view's profile, reveals nothing elsewhere.
#include <windows.h>
// After windows.h:
#include <dpapi.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>

#include "platform/secret_store.hpp"
#include "platform/user_folders.hpp"
#include "platform/win_text.hpp"

namespace veltrun {
namespace {

struct LocalFree_ {
  void operator()(BYTE* p) const { LocalFree(p); }
};

std::filesystem::path secrets_dir() { return veltrun_data_dir() / L"secrets"; }

std::filesystem::path secret_file(std::string_view name) {
  return secrets_dir() / std::filesystem::path(std::wstring(name.begin(), name.end()) + L".dpapi");
}

// The sealed blob's purpose, bound into it: a blob of another program's does not open here.
DATA_BLOB entropy() {
  static constexpr char kPurpose[] = "veltrun secret v1";
  return DATA_BLOB{sizeof kPurpose - 1, reinterpret_cast<BYTE*>(const_cast<char*>(kPurpose))};  // NOLINT: read only
}

}  // namespace

std::string secret_store_backend() { return "dpapi"; }

Result<void> secret_store_ready() { return {}; }

Result<void> store_secret(std::string_view name, std::string_view secret) {
  if (!valid_secret_name(name)) return fail("not a secret name");
  if (secret.size() > kMaxSecretBytes) return fail("a secret is at most " + std::to_string(kMaxSecretBytes) + " bytes");
  DATA_BLOB in{static_cast<DWORD>(secret.size()), reinterpret_cast<BYTE*>(const_cast<char*>(secret.data()))};  // NOLINT
  DATA_BLOB extra = entropy();
  DATA_BLOB out{};
  if (!CryptProtectData(&in, L"Veltrun", &extra, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out))
    return fail("DPAPI did not seal the secret: " + win::error_text(GetLastError()));
  std::unique_ptr<BYTE, LocalFree_> sealed(out.pbData);
  if (auto made = create_private_folder(secrets_dir()); !made) return made;
  const auto file = secret_file(name);
  auto temp = file;
  temp += L".new";
  {
    std::ofstream o(temp, std::ios::binary | std::ios::trunc);
    o.write(reinterpret_cast<const char*>(sealed.get()), out.cbData);  // NOLINT
    if (!o) return fail("cannot write the sealed secret");
  }
  std::error_code ec;
  std::filesystem::rename(temp, file, ec);
  if (ec) return fail("cannot replace the sealed secret: " + ec.message());
  return {};
}

Result<std::optional<std::string>> load_secret(std::string_view name) {
  if (!valid_secret_name(name)) return fail("not a secret name");
  std::ifstream in(secret_file(name), std::ios::binary);
  if (!in) return std::optional<std::string>();
  std::string blob((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  DATA_BLOB sealed{static_cast<DWORD>(blob.size()), reinterpret_cast<BYTE*>(blob.data())};  // NOLINT
  DATA_BLOB extra = entropy();
  DATA_BLOB out{};
  if (!CryptUnprotectData(&sealed, nullptr, &extra, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out))
    return fail("DPAPI did not open the secret: " + win::error_text(GetLastError()));
  std::unique_ptr<BYTE, LocalFree_> plain(out.pbData);
  std::string text(reinterpret_cast<const char*>(plain.get()), out.cbData);  // NOLINT
  SecureZeroMemory(plain.get(), out.cbData);
  return std::optional<std::string>(std::move(text));
}

Result<void> forget_secret(std::string_view name) {
  if (!valid_secret_name(name)) return fail("not a secret name");
  std::error_code ec;
  std::filesystem::remove(secret_file(name), ec);
  if (ec) return fail("cannot remove the sealed secret: " + ec.message());
  return {};
}

}  // namespace veltrun
