#include "session/file_receiver.hpp"

#include <glib.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <optional>
#include <string_view>
#include <utility>

#include "core/log.hpp"
#include "core/path_text.hpp"
#include "platform/received_file.hpp"

namespace veltrun {
namespace {

constexpr std::size_t kMaxTransferIdChars = 200;
constexpr std::size_t kChunkBytes = kFileChunkChars / 4 * 3;

constexpr std::array<bool, 256> base64_alphabet() {
  std::array<bool, 256> table{};
  for (char c = 'A'; c <= 'Z'; ++c) table[static_cast<unsigned char>(c)] = true;
  for (char c = 'a'; c <= 'z'; ++c) table[static_cast<unsigned char>(c)] = true;
  for (char c = '0'; c <= '9'; ++c) table[static_cast<unsigned char>(c)] = true;
  table['+'] = table['/'] = table['='] = true;
  return table;
}
constexpr std::array<bool, 256> kBase64Alphabet = base64_alphabet();

bool is_base64_text(std::string_view text) {
  for (const char c : text)
    if (!kBase64Alphabet[static_cast<unsigned char>(c)]) return false;
  return true;
}

// A whole number >= 0 (JSON has no integer type of its own); nothing otherwise.
std::optional<std::uint64_t> whole_number(const Json& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer()) {
    const auto n = value.get<std::int64_t>();
    if (n >= 0) return static_cast<std::uint64_t>(n);
    return std::nullopt;
  }
  if (value.is_number_float()) {
    const double d = value.get<double>();
    if (d >= 0 && d < 9e15 && std::floor(d) == d) return static_cast<std::uint64_t>(d);
  }
  return std::nullopt;
}

std::string text_field(const Json& message, const char* key) {
  const auto it = message.find(key);
  return it != message.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A name with a path in it, or one that is only dots, is refused rather than cut down: the
// viewer's own file names never have one.
bool acceptable_name(std::string_view name) {
  if (name.find_first_of("/\\") != std::string_view::npos || name.find('\0') != std::string_view::npos) return false;
  return name.find_first_not_of('.') != std::string_view::npos;
}

Json accepted(const std::string& id) { return Json{{"type", "file-accept"}, {"transferId", id}}; }

Json ack(const std::string& id, bool ok, const std::string& error = {}) {
  Json message{{"type", "file-ack"}, {"transferId", id}, {"ok", ok}};
  if (!ok) message["error"] = error;
  return message;
}

}  // namespace

std::string file_too_large_text() {
  return "파일이 너무 큽니다 (최대 " + std::to_string(kMaxTransferBytes >> 20U) + "MB)";
}

std::string too_many_transfers_text() {
  return "동시에 받을 수 있는 파일은 최대 " + std::to_string(kMaxConcurrentReceives) + "개입니다";
}

Json file_options() { return Json{{"type", "file-options"}, {"maxChunkBytes", kMaxChunkBytes}}; }

bool is_file_receive_message(const Json& message) {
  if (!message.is_object()) return false;
  const auto type = message.find("type");
  return type != message.end() && (*type == "file-start" || *type == "file-chunk");
}

struct FileReceiver::Incoming {
  Incoming(std::string sent, std::uint64_t size_, std::uint64_t total_, std::string digest, Clock::time_point now)
      : sent_name(std::move(sent)), size(size_), total(total_), sha256(std::move(digest)), started(now), last(now) {}

  std::string sent_name;
  std::uint64_t size;
  std::uint64_t total;
  std::uint64_t chunk_bytes = 0;  // bytes per binary frame, 0: Base64 texts
  std::string sha256;  // lowercase hex, or empty when the viewer sent none
  Clock::time_point started;
  std::optional<PartFile> part;    // created when the user accepted
  std::vector<std::uint8_t> held;  // the one chunk that may come before the answer
  bool holding = false;
  std::unique_ptr<GChecksum, decltype(&g_checksum_free)> hash{g_checksum_new(G_CHECKSUM_SHA256), &g_checksum_free};
  gint base64_state = 0;
  guint base64_save = 0;
  std::uint64_t received = 0;  // chunks
  std::uint64_t bytes = 0;     // file bytes written
  bool accepted = false;
  Clock::time_point last;  // the last chunk, or the answer
  Clock::time_point last_progress{};
};

FileReceiver::FileReceiver(Hooks hooks) : hooks_(std::move(hooks)) {}

FileReceiver::~FileReceiver() = default;

std::size_t FileReceiver::pending() const {
  std::lock_guard lock(mutex_);
  return transfers_.size();
}

bool FileReceiver::on_frame(std::span<const std::uint8_t> data, Clock::time_point now) {
  Output out;
  {
    std::lock_guard lock(mutex_);
    if (!frames_announced_) return false;
    frame(data, now, out);
  }
  deliver(std::move(out));
  return true;
}

void FileReceiver::on_message(const Json& message, Clock::time_point now) {
  if (!is_file_receive_message(message)) return;
  Output out;
  {
    std::lock_guard lock(mutex_);
    if (message["type"] == "file-start") start(message, now, out);
    else chunk(message, now, out);
  }
  deliver(std::move(out));
}

void FileReceiver::start(const Json& message, Clock::time_point now, Output& out) {
  const std::string id = text_field(message, "transferId");
  if (id.empty() || transfers_.contains(id)) return;  // nothing to answer to, or a repeat
  std::string name = message.contains("fileName") ? text_field(message, "fileName") : "file";
  const auto refuse = [&](const std::string& error) {
    log::info(log::kWebrtc, "[file] transfer refused at its start: {}", error);
    out.replies.push_back(ack(id, false, error));
    out.events.push_back(Json{{"transferId", id}, {"kind", "failed"}, {"name", name}, {"error", error}});
  };
  // Frames after a binary start are its own, even when it is refused here (they are dropped).
  const Json& chunk_field = message.value("chunkBytes", Json());
  const bool binary = !chunk_field.is_null() && chunk_field != 0;
  if (binary) {
    frames_announced_ = true;
    framed_id_ = id;
  }
  if (id.size() > kMaxTransferIdChars) return refuse(kFileDamaged);
  const auto frame_bytes = binary ? whole_number(chunk_field) : std::optional<std::uint64_t>(kChunkBytes);
  if (!frame_bytes || *frame_bytes < kMinChunkBytes || *frame_bytes > kMaxChunkBytes) return refuse(kFileDamaged);
  if (!acceptable_name(name)) return refuse(kBadFileName);
  const Json& size_field = message.value("size", Json());
  const auto size = size_field.is_null() ? std::optional<std::uint64_t>(0) : whole_number(size_field);
  if (!size) return refuse(kFileDamaged);
  if (*size > kMaxTransferBytes) return refuse(file_too_large_text());
  const auto total = whole_number(message.value("totalChunks", Json()));
  // The chunk count follows from the size; a larger one would only keep the transfer open.
  if (!total || *total > (*size + *frame_bytes - 1) / *frame_bytes) return refuse(kFileDamaged);
  if (binary && *total != (*size + *frame_bytes - 1) / *frame_bytes) return refuse(kFileDamaged);
  std::string digest = text_field(message, "sha256");
  for (char& c : digest) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (message.contains("sha256") && !message["sha256"].is_null() &&
      (digest.size() != 64 || digest.find_first_not_of("0123456789abcdef") != std::string::npos))
    return refuse(kFileDamaged);
  if (transfers_.size() >= kMaxConcurrentReceives) return refuse(too_many_transfers_text());

  auto incoming = std::make_unique<Incoming>(name, *size, *total, std::move(digest), now);
  if (binary) incoming->chunk_bytes = *frame_bytes;
  log::info(log::kWebrtc, "[file] offer of {} bytes in {} chunks", *size, *total);
  transfers_.emplace(id, std::move(incoming));
  out.events.push_back(Json{{"transferId", id}, {"kind", "offer"}, {"name", name}, {"size", *size}});
}

void FileReceiver::frame(std::span<const std::uint8_t> data, Clock::time_point now, Output& out) {
  const auto found = transfers_.find(framed_id_);
  if (found == transfers_.end()) return;  // the transfer ended (refused, failed): its frames go
  Incoming& t = *found->second;
  if (!t.accepted && t.holding) return fail_transfer(framed_id_, kSentBeforeAnswer, out);
  // Every frame but the last is whole; none is past the end.
  const std::uint64_t expected = std::min<std::uint64_t>(t.chunk_bytes, t.size - t.bytes);
  if (t.received >= t.total || data.size() != expected) return fail_transfer(framed_id_, kFileDamaged, out);
  take(framed_id_, t, data, now, out);
}

void FileReceiver::chunk(const Json& message, Clock::time_point now, Output& out) {
  const std::string id = text_field(message, "transferId");
  const auto found = transfers_.find(id);
  if (found == transfers_.end()) return;  // an ended transfer's late chunk
  Incoming& t = *found->second;
  if (!t.accepted && t.holding) return fail_transfer(id, kSentBeforeAnswer, out);
  if (t.received < t.total) {
    const auto index = whole_number(message.value("index", Json()));
    const Json& text = message.value("chunk", Json());
    // In order, on an ordered channel: anything else is a broken sender.
    if (!index || *index != t.received || !text.is_string() || t.chunk_bytes != 0)
      return fail_transfer(id, kFileDamaged, out);
    const auto& base64 = text.get_ref<const std::string&>();
    if (base64.size() > kFileChunkChars || !is_base64_text(base64)) return fail_transfer(id, kFileDamaged, out);
    std::array<guchar, kChunkBytes + 3> decoded;  // NOLINT(cppcoreguidelines-pro-type-member-init): written first
    const gsize n = g_base64_decode_step(base64.data(), base64.size(), decoded.data(), &t.base64_state, &t.base64_save);
    if (n > t.size - t.bytes) return fail_transfer(id, kFileDamaged, out);
    return take(id, t, std::span<const std::uint8_t>(decoded.data(), n), now, out);
  }
  fail_transfer(id, kFileDamaged, out);  // more chunks than announced
}

// A chunk's bytes, checked for size: held in memory before the answer, else hashed and written;
// the last one completes the transfer.
void FileReceiver::take(const std::string& id, Incoming& t, std::span<const std::uint8_t> data, Clock::time_point now,
                        Output& out) {
  if (!t.accepted) {
    t.held.assign(data.begin(), data.end());
    t.holding = true;
    return;
  }
  g_checksum_update(t.hash.get(), data.data(), static_cast<gssize>(data.size()));
  if (auto written =
          t.part->write(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));  // NOLINT
      !written)
    return fail_transfer(id, written.error(), out);
  t.bytes += data.size();
  ++t.received;
  t.last = now;
  if (t.received < t.total) {
    if (now - t.last_progress >= kProgressInterval) {
      t.last_progress = now;
      out.events.push_back(
          Json{{"transferId", id}, {"kind", "progress"}, {"name", t.sent_name}, {"bytes", t.bytes}, {"size", t.size}});
    }
    return;
  }
  // The last chunk: the whole size must have come (no Base64 left over) with the announced digest.
  if (t.bytes != t.size || t.base64_state != 0) return fail_transfer(id, kFileDamaged, out);
  if (!t.sha256.empty() && t.sha256 != g_checksum_get_string(t.hash.get())) return fail_transfer(id, kFileDamaged, out);
  if (auto done = t.part->finish(); !done) return fail_transfer(id, done.error(), out);
  publish(id, out);
}

void FileReceiver::fail_transfer(const std::string& id, const std::string& error, Output& out) {
  const auto found = transfers_.find(id);
  if (found == transfers_.end()) return;
  log::info(log::kWebrtc, "[file] transfer given up: {}", error);
  out.replies.push_back(ack(id, false, error));
  out.events.push_back(Json{{"transferId", id}, {"kind", "failed"}, {"name", found->second->sent_name}, {"error", error}});
  transfers_.erase(found);  // removes the part file
}

void FileReceiver::publish(const std::string& id, Output& out) {
  const auto found = transfers_.find(id);
  Incoming& t = *found->second;
  auto kept = t.part->publish(safe_file_name(t.sent_name));
  if (!kept) return fail_transfer(id, kept.error(), out);
  log::info(log::kWebrtc, "[file] received file kept as {}", kept->string());
  out.replies.push_back(ack(id, true));
  out.events.push_back(Json{{"transferId", id},
                            {"kind", "done"},
                            {"name", path_text(kept->filename())},
                            {"size", t.size},
                            {"path", kept->string()}});
  transfers_.erase(found);
}

void FileReceiver::decide(const std::string& transfer_id, bool accept, Clock::time_point now) {
  Output out;
  {
    std::lock_guard lock(mutex_);
    const auto found = transfers_.find(transfer_id);
    if (found == transfers_.end() || found->second->accepted) return;
    if (!accept)
      fail_transfer(transfer_id, kFileRefused, out);
    else
      accept_transfer(transfer_id, *found->second, now, out);
  }
  deliver(std::move(out));
}

// The first byte on the disk: the part file, the chunk held until now, and the word to the viewer
// that the rest may come.
void FileReceiver::accept_transfer(const std::string& id, Incoming& t, Clock::time_point now, Output& out) {
  auto part = PartFile::create(hooks_.folder ? hooks_.folder() : std::filesystem::path("."));
  if (!part) return fail_transfer(id, part.error(), out);
  t.part.emplace(std::move(*part));
  t.accepted = true;
  t.last = now;
  log::info(log::kWebrtc, "[file] accepted; receiving into {}", t.part->path());
  out.replies.push_back(accepted(id));
  if (t.holding) {
    const std::vector<std::uint8_t> held = std::exchange(t.held, {});
    t.holding = false;
    return take(id, t, held, now, out);
  }
  if (t.total != 0) return;
  // The empty file is complete at once.
  if (t.size != 0) return fail_transfer(id, kFileDamaged, out);
  if (auto done = t.part->finish(); !done) return fail_transfer(id, done.error(), out);
  publish(id, out);
}

void FileReceiver::expire(Clock::time_point now) {
  Output out;
  {
    std::lock_guard lock(mutex_);
    std::vector<std::pair<std::string, const char*>> expired;
    for (const auto& [id, t] : transfers_) {
      if (t->accepted && now - t->last >= kReceiveIdleLimit)
        expired.emplace_back(id, kReceiveTimedOut);
      else if (!t->accepted && now - t->started >= kConsentLimit)
        expired.emplace_back(id, kFileRefused);
    }
    for (const auto& [id, error] : expired) fail_transfer(id, error, out);
  }
  deliver(std::move(out));
}

void FileReceiver::abort_all() {
  std::map<std::string, std::unique_ptr<Incoming>> dropped;
  {
    std::lock_guard lock(mutex_);
    dropped.swap(transfers_);
  }
  if (!dropped.empty()) log::info(log::kWebrtc, "[file] {} transfer(s) dropped with the session", dropped.size());
}

void FileReceiver::deliver(Output out) {
  for (auto& reply : out.replies)
    if (hooks_.reply) hooks_.reply(std::move(reply));
  for (auto& event : out.events)
    if (hooks_.event) hooks_.event(std::move(event));
}

}  // namespace veltrun
