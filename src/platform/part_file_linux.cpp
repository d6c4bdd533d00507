// Received files on Linux: the part file (mkstemps, fsync, a no-replace rename) and SHA-256 from
// GLib.
#include <fcntl.h>
#include <glib.h>
#include <stdio.h>  // NOLINT(modernize-deprecated-headers): renameat2
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <utility>

#include "core/log.hpp"
#include "platform/received_file.hpp"

namespace veltrun {
namespace {

std::string write_error() { return "받은 파일을 저장하지 못했습니다 (" + std::string(std::strerror(errno)) + ")"; }

}  // namespace

Result<PartFile> PartFile::create(const std::filesystem::path& folder) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  std::string path = (folder / part_file_name("XXXXXX")).string();
  const int fd = mkstemps(path.data(), 5);
  if (fd < 0) {
    log::warn(log::kLib, "[clipboard] could not write into {}: {}", folder.string(), std::strerror(errno));
    return fail(write_error());
  }
  return PartFile(folder, std::move(path), fd);
}

PartFile::~PartFile() {
  if (handle_ != kNoHandle) close(static_cast<int>(handle_));
  if (!kept_) unlink(path_.c_str());
}

Result<void> PartFile::write(std::string_view bytes) {
  if (handle_ == kNoHandle) return fail(write_error());
  while (!bytes.empty()) {
    const ssize_t n = ::write(static_cast<int>(handle_), bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) errno = ENOSPC;
    if (n <= 0) return fail(write_error());
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Result<void> PartFile::finish() {
  if (handle_ == kNoHandle) return fail(write_error());
  const bool synced = fsync(static_cast<int>(handle_)) == 0;
  const int saved = errno;
  const bool closed = close(static_cast<int>(std::exchange(handle_, kNoHandle))) == 0;
  if (!synced) errno = saved;
  if (!synced || !closed) return fail(write_error());
  return {};
}

Result<std::filesystem::path> PartFile::publish(const std::string& safe_name) {
  if (kept_ || handle_ != kNoHandle) return fail("받은 파일을 저장하지 못했습니다");
  for (unsigned n = 0; n < 1000; ++n) {
    const auto target = folder_ / numbered_name(safe_name, n);
    int r = renameat2(AT_FDCWD, path_.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE);
    if (r != 0 && errno == EINVAL) {  // a file system without no-replace renames
      r = link(path_.c_str(), target.c_str());
      if (r == 0) unlink(path_.c_str());
    }
    if (r == 0) {
      kept_ = true;
      return target;
    }
    if (errno != EEXIST) break;
  }
  return fail(write_error());
}

std::string sha256_hex(std::string_view bytes) {
  std::unique_ptr<GChecksum, decltype(&g_checksum_free)> sum(g_checksum_new(G_CHECKSUM_SHA256), &g_checksum_free);
  g_checksum_update(sum.get(), reinterpret_cast<const guchar*>(bytes.data()),  // NOLINT
                    static_cast<gssize>(bytes.size()));
  return g_checksum_get_string(sum.get());
}

}  // namespace veltrun
