#include "platform/received_file.hpp"

#include <fcntl.h>
#include <glib.h>
#include <stdio.h>  // NOLINT(modernize-deprecated-headers): renameat2
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <memory>
#include <system_error>
#include <utility>

#include "core/log.hpp"

namespace veltrun {
namespace {

constexpr std::size_t kMaxNameBytes = 200;

struct GFreeDeleter {
  void operator()(void* p) const { g_free(p); }
};

bool reserved_device_name(std::string_view name) {
  std::string stem(name.substr(0, name.find('.')));
  while (!stem.empty() && stem.back() == ' ') stem.pop_back();
  std::ranges::transform(stem, stem.begin(), [](unsigned char c) { return std::toupper(c); });
  static constexpr std::array<std::string_view, 4> kPlain = {"CON", "PRN", "AUX", "NUL"};
  if (std::ranges::find(kPlain, stem) != kPlain.end()) return true;
  return stem.size() == 4 && (stem.starts_with("COM") || stem.starts_with("LPT")) && stem[3] >= '0' && stem[3] <= '9';
}

// Cuts at `limit` bytes without splitting a UTF-8 character.
std::string cut_utf8(std::string s, std::size_t limit) {
  if (s.size() <= limit) return s;
  std::size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0U) == 0x80U) --end;
  s.resize(end);
  return s;
}

std::string write_error() { return "받은 파일을 저장하지 못했습니다 (" + std::string(std::strerror(errno)) + ")"; }

}  // namespace

Result<PartFile> PartFile::create(const std::filesystem::path& folder) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  std::string path = (folder / ".veltrun-XXXXXX.part").string();
  const int fd = mkstemps(path.data(), 5);
  if (fd < 0) {
    log::warn(log::kLib, "[clipboard] could not write into {}: {}", folder.string(), std::strerror(errno));
    return fail(write_error());
  }
  return PartFile(folder, std::move(path), fd);
}

PartFile::PartFile(std::filesystem::path folder, std::string path, int fd)
    : folder_(std::move(folder)), path_(std::move(path)), fd_(fd) {}

PartFile::PartFile(PartFile&& other) noexcept
    : folder_(std::move(other.folder_)),
      path_(std::move(other.path_)),
      fd_(std::exchange(other.fd_, -1)),
      kept_(std::exchange(other.kept_, true)) {}

PartFile::~PartFile() {
  if (fd_ >= 0) close(fd_);
  if (!kept_) unlink(path_.c_str());
}

Result<void> PartFile::write(std::string_view bytes) {
  if (fd_ < 0) return fail(write_error());
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) errno = ENOSPC;
    if (n <= 0) return fail(write_error());
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Result<void> PartFile::finish() {
  if (fd_ < 0) return fail(write_error());
  const bool synced = fsync(fd_) == 0;
  const int saved = errno;
  const bool closed = close(std::exchange(fd_, -1)) == 0;
  if (!synced) errno = saved;
  if (!synced || !closed) return fail(write_error());
  return {};
}

Result<std::filesystem::path> PartFile::publish(const std::string& safe_name) {
  if (kept_ || fd_ >= 0) return fail("받은 파일을 저장하지 못했습니다");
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

std::string safe_file_name(std::string_view sent) {
  if (const auto slash = sent.find_last_of("/\\"); slash != std::string_view::npos) sent.remove_prefix(slash + 1);
  std::string name;
  for (const char c : sent) {
    const auto u = static_cast<unsigned char>(c);
    if (u >= 0x20 && u != 0x7F && c != ':') name.push_back(c);
  }
  const auto first = name.find_first_not_of(". ");
  name.erase(0, first == std::string::npos ? name.size() : first);
  while (!name.empty() && (name.back() == '.' || name.back() == ' ')) name.pop_back();
  if (reserved_device_name(name)) name.insert(0, "_");
  name = cut_utf8(std::move(name), kMaxNameBytes);
  return name.empty() ? "file" : name;
}

std::string numbered_name(std::string_view name, unsigned n) {
  if (n == 0) return std::string(name);
  const auto dot = name.rfind('.');
  const auto split = dot == std::string_view::npos || dot == 0 ? name.size() : dot;
  return std::string(name.substr(0, split)) + " (" + std::to_string(n) + ")" + std::string(name.substr(split));
}

std::string sha256_hex(std::string_view bytes) {
  std::unique_ptr<GChecksum, decltype(&g_checksum_free)> sum(g_checksum_new(G_CHECKSUM_SHA256), &g_checksum_free);
  g_checksum_update(sum.get(), reinterpret_cast<const guchar*>(bytes.data()),  // NOLINT
                    static_cast<gssize>(bytes.size()));
  return g_checksum_get_string(sum.get());
}

Result<std::filesystem::path> keep_received_file(const std::filesystem::path& folder, const ReceivedFile& file) {
  if (file.size.value_or(0) > kMaxTransferBytes || file.base64.size() / 4 * 3 > kMaxTransferBytes + 3)
    return fail("파일이 너무 큽니다 (최대 " + std::to_string(kMaxTransferBytes >> 20U) + "MB)");
  gsize length = 0;
  std::string bytes;
  if (!file.base64.empty()) {
    std::unique_ptr<guchar, GFreeDeleter> raw(g_base64_decode(file.base64.c_str(), &length));
    bytes.assign(reinterpret_cast<const char*>(raw.get()), length);  // NOLINT
  }
  std::string digest = file.sha256;
  std::ranges::transform(digest, digest.begin(), [](unsigned char c) { return std::tolower(c); });
  if ((file.size && bytes.size() != *file.size) || (!digest.empty() && sha256_hex(bytes) != digest))
    return fail("파일 검증 실패 (크기 또는 SHA-256 불일치)");

  auto part = PartFile::create(folder);
  if (!part) return fail(part.error());
  if (auto written = part->write(bytes); !written) return fail(written.error());
  if (auto done = part->finish(); !done) return fail(done.error());
  return part->publish(safe_file_name(file.name));
}

}  // namespace veltrun
