#include "platform/received_file.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <utility>

#include "core/base64.hpp"

namespace veltrun {
namespace {

constexpr std::size_t kMaxNameBytes = 200;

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

}  // namespace

// The platform files (part_file_linux.cpp, part_file_win.cpp) open, write and remove it.
PartFile::PartFile(std::filesystem::path folder, std::string path, std::intptr_t handle)
    : folder_(std::move(folder)), path_(std::move(path)), handle_(handle) {}

PartFile::PartFile(PartFile&& other) noexcept
    : folder_(std::move(other.folder_)),
      path_(std::move(other.path_)),
      handle_(std::exchange(other.handle_, kNoHandle)),
      kept_(std::exchange(other.kept_, true)) {}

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

Result<std::filesystem::path> keep_received_file(const std::filesystem::path& folder, const ReceivedFile& file) {
  if (file.size.value_or(0) > kMaxTransferBytes || file.base64.size() / 4 * 3 > kMaxTransferBytes + 3)
    return fail("파일이 너무 큽니다 (최대 " + std::to_string(kMaxTransferBytes >> 20U) + "MB)");
  auto decoded = base64_decode(file.base64);
  if (!decoded) return fail("받은 파일의 데이터가 올바르지 않습니다 (Base64가 아님)");
  const std::string& bytes = *decoded;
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
