#include "platform/received_file.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <utility>

#include "core/base64.hpp"
#include "core/path_text.hpp"

namespace veltrun {
namespace {

constexpr std::size_t kMaxNameBytes = 200;
constexpr std::string_view kPartPrefix = ".veltrun-";
constexpr std::string_view kPartSuffix = ".part";

// Windows' device names, with any extension: a file of that name would open the device. The
// ports take a digit or a superscript one (¹ ² ³).
bool reserved_device_name(std::string_view name) {
  std::string stem(name.substr(0, name.find('.')));
  while (!stem.empty() && stem.back() == ' ') stem.pop_back();
  std::ranges::transform(stem, stem.begin(), [](unsigned char c) { return std::toupper(c); });
  static constexpr std::array<std::string_view, 6> kPlain = {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"};
  if (std::ranges::find(kPlain, stem) != kPlain.end()) return true;
  if (!stem.starts_with("COM") && !stem.starts_with("LPT")) return false;
  const std::string_view number = std::string_view(stem).substr(3);
  static constexpr std::array<std::string_view, 3> kSuperscripts = {"\u00B9", "\u00B2", "\u00B3"};
  return (number.size() == 1 && number[0] >= '0' && number[0] <= '9') ||
         std::ranges::find(kSuperscripts, number) != kSuperscripts.end();
}

// The marks that reorder text on screen (embeddings, overrides, isolates, the directional marks):
// in a name they make "\u202Egpj.exe" show as "exe.jpg". Their UTF-8 length, or 0.
std::size_t bidi_control_at(std::string_view text, std::size_t at) {
  if (text.size() - at < 3 || static_cast<unsigned char>(text[at]) != 0xE2) return 0;
  const auto second = static_cast<unsigned char>(text[at + 1]);
  const auto third = static_cast<unsigned char>(text[at + 2]);
  const bool marks = second == 0x80 && (third == 0x8E || third == 0x8F || (third >= 0xAA && third <= 0xAE));
  const bool isolates = second == 0x81 && third >= 0xA6 && third <= 0xA9;
  return marks || isolates ? 3 : 0;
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
  for (std::size_t i = 0; i < sent.size(); ++i) {
    if (const std::size_t skip = bidi_control_at(sent, i); skip != 0) {
      i += skip - 1;
      continue;
    }
    const auto u = static_cast<unsigned char>(sent[i]);
    if (u >= 0x20 && u != 0x7F && sent[i] != ':') name.push_back(sent[i]);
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

std::string part_file_name(std::string_view random) {
  return std::string(kPartPrefix) + std::string(random) + std::string(kPartSuffix);
}

bool is_part_file_name(std::string_view name) {
  if (!name.starts_with(kPartPrefix) || !name.ends_with(kPartSuffix)) return false;
  const std::string_view random =
      name.substr(kPartPrefix.size(), name.size() - kPartPrefix.size() - kPartSuffix.size());
  return random.size() >= 6 && random.size() <= 8 &&
         std::ranges::all_of(random, [](unsigned char c) { return std::isalnum(c) != 0; });
}

std::size_t remove_stale_part_files(const std::filesystem::path& folder) {
  std::size_t removed = 0;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator(folder, ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec)) {
    // Only plain files of ours: a link or folder of that name is left alone.
    if (!it->is_regular_file(ec) || it->is_symlink(ec) || !is_part_file_name(path_text(it->path().filename())))
      continue;
    std::error_code gone;
    if (std::filesystem::remove(it->path(), gone)) ++removed;
  }
  return removed;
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
