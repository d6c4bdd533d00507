// Received files on Windows: the part file (a new hidden file, flushed, then moved to its name
// without replacing anything) and SHA-256 from the system's CNG.
#include <windows.h>
// After windows.h:
#include <bcrypt.h>

#include <array>
#include <random>
#include <utility>

#include "core/log.hpp"
#include "core/path_text.hpp"
#include "platform/received_file.hpp"
#include "platform/win_text.hpp"

namespace veltrun {
namespace {

HANDLE as_handle(std::intptr_t h) { return reinterpret_cast<HANDLE>(h); }  // NOLINT: stored as a number

std::string write_error(DWORD code) { return "받은 파일을 저장하지 못했습니다 (" + win::error_text(code) + ")"; }

std::string random_suffix() {
  std::random_device device;
  std::uniform_int_distribution<unsigned> digit(0, 35);
  std::string out;
  for (int i = 0; i < 8; ++i) out += "0123456789abcdefghijklmnopqrstuvwxyz"[digit(device)];
  return out;
}

}  // namespace

Result<PartFile> PartFile::create(const std::filesystem::path& folder) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  for (int attempt = 0; attempt < 16; ++attempt) {
    const auto path = folder / text_path(part_file_name(random_suffix()));
    HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_HIDDEN, nullptr);
    if (h != INVALID_HANDLE_VALUE) return PartFile(folder, path_text(path), reinterpret_cast<std::intptr_t>(h));
    const DWORD error = GetLastError();
    if (error == ERROR_FILE_EXISTS) continue;
    log::warn(log::kLib, "[clipboard] could not write into {}: {}", path_text(folder), win::error_text(error));
    return fail(write_error(error));
  }
  return fail(write_error(ERROR_FILE_EXISTS));
}

PartFile::~PartFile() {
  if (handle_ != kNoHandle) CloseHandle(as_handle(handle_));
  if (!kept_) DeleteFileW(text_path(path_).c_str());
}

Result<void> PartFile::write(std::string_view bytes) {
  if (handle_ == kNoHandle) return fail(write_error(ERROR_INVALID_HANDLE));
  while (!bytes.empty()) {
    const auto chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1U << 24U));
    DWORD written = 0;
    if (!WriteFile(as_handle(handle_), bytes.data(), chunk, &written, nullptr))
      return fail(write_error(GetLastError()));
    if (written == 0) return fail(write_error(ERROR_DISK_FULL));
    bytes.remove_prefix(written);
  }
  return {};
}

Result<void> PartFile::finish() {
  if (handle_ == kNoHandle) return fail(write_error(ERROR_INVALID_HANDLE));
  const HANDLE h = as_handle(std::exchange(handle_, kNoHandle));
  const bool flushed = FlushFileBuffers(h) != 0;
  const DWORD error = GetLastError();
  CloseHandle(h);
  if (!flushed) return fail(write_error(error));
  return {};
}

Result<std::filesystem::path> PartFile::publish(const std::string& safe_name) {
  if (kept_ || handle_ != kNoHandle) return fail("받은 파일을 저장하지 못했습니다");
  const auto from = text_path(path_);
  DWORD error = ERROR_FILE_EXISTS;
  for (unsigned n = 0; n < 1000; ++n) {
    const auto target = folder_ / text_path(numbered_name(safe_name, n));
    // Without MOVEFILE_REPLACE_EXISTING the move fails on an existing name: never replaced.
    if (MoveFileExW(from.c_str(), target.c_str(), MOVEFILE_WRITE_THROUGH)) {
      SetFileAttributesW(target.c_str(), FILE_ATTRIBUTE_NORMAL);
      kept_ = true;
      return target;
    }
    error = GetLastError();
    if (error != ERROR_ALREADY_EXISTS && error != ERROR_FILE_EXISTS) break;
  }
  return fail(write_error(error));
}

std::string sha256_hex(std::string_view bytes) {
  std::array<unsigned char, 32> digest{};
  BCRYPT_ALG_HANDLE algorithm = nullptr;
  if (BCryptOpenAlgorithmProvider(&algorithm, BCRYPT_SHA256_ALGORITHM, nullptr, 0) != 0) return {};
  BCRYPT_HASH_HANDLE hash = nullptr;
  bool ok = BCryptCreateHash(algorithm, &hash, nullptr, 0, nullptr, 0, 0) == 0;
  // BCryptHashData takes at most 4 GiB per call; files here are far smaller, but feed in parts.
  for (std::string_view rest = bytes; ok && !rest.empty();) {
    const auto part = static_cast<ULONG>(std::min<std::size_t>(rest.size(), 1U << 30U));
    ok = BCryptHashData(hash, reinterpret_cast<PUCHAR>(const_cast<char*>(rest.data())), part, 0) == 0;  // NOLINT
    rest.remove_prefix(part);
  }
  ok = ok && BCryptFinishHash(hash, digest.data(), static_cast<ULONG>(digest.size()), 0) == 0;
  if (hash) BCryptDestroyHash(hash);
  BCryptCloseAlgorithmProvider(algorithm, 0);
  if (!ok) return {};
  std::string out;
  for (const unsigned char b : digest) {
    out += "0123456789abcdef"[b >> 4U];
    out += "0123456789abcdef"[b & 15U];
  }
  return out;
}

}  // namespace veltrun
