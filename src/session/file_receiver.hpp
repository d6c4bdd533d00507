#pragma once
// Files a viewer sends on the native session's clipboard and file channel, received here rather
// than in the page: each "file-start" and its chunks ("file-chunk" Base64 texts, or binary frames
// of the announced `chunkBytes`) are checked, hashed and written to a hidden part file in the
// download folder as they arrive, so no more than one chunk is held in memory per transfer and
// the page only hears small events. The file gets its final name once its size and SHA-256
// matched and the user accepted it.
//
// Binary frames carry no transfer id: they belong to the last "file-start" with `chunkBytes` on
// the channel (the viewer sends such a file's frames before its next binary start), and are
// dropped once that transfer has ended. Texts of other transfers may come in between.
//
// The page decides about consent: it hears "offer" and answers through `decide`. Nothing reaches
// the disk before the answer: the viewer sends its first chunk and waits for "file-accept" (or a
// failed "file-ack"); that one chunk is held in memory, and a second one before the answer (a
// sender that does not wait) refuses the transfer instead of being buffered.
//
// Events for the page (`Hooks::event`), each an object with "transferId" and "kind":
//   "offer"     name (as sent), size
//   "progress"  name, bytes, size (at most every kProgressInterval per transfer)
//   "done"      name (as kept), size, path
//   "failed"    name, error (a text for the user)
// Answers to the viewer (`Hooks::reply`): {"type":"file-accept","transferId"} when the user said
// yes, then {"type":"file-ack","transferId","ok"[,"error"]} with the outcome.
//
// Thread-safe: messages come on the channel's thread, decisions and expiry on the runtime's.
// Hooks are called without the lock held.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "core/json.hpp"

namespace veltrun {

// Base64 characters in one "file-chunk" (48 000 file bytes); no chunk may be longer.
inline constexpr std::size_t kFileChunkChars = 64'000;
// The binary frame sizes a "file-start" may announce (the viewer's browser sends messages up to
// 256 KiB); announced by `file_options`.
inline constexpr std::size_t kMinChunkBytes = 1024;
inline constexpr std::size_t kMaxChunkBytes = 256 * 1024;
// Transfers received at the same time, including those waiting for the user.
inline constexpr std::size_t kMaxConcurrentReceives = 3;
// An accepted transfer that gets no chunk for this long is given up.
inline constexpr std::chrono::seconds kReceiveIdleLimit{30};
// An offer the user has not decided about for this long is dropped (the page refuses on its own
// after a minute; this covers a page that is gone).
inline constexpr std::chrono::seconds kConsentLimit{120};
inline constexpr std::chrono::milliseconds kProgressInterval{100};

// Error texts, as the page shows them.
inline constexpr const char* kFileDamaged = "파일 검증 실패 (크기 또는 SHA-256 불일치)";
inline constexpr const char* kFileRefused = "상대방이 파일 수신을 거부했습니다";
inline constexpr const char* kReceiveTimedOut = "파일 수신 시간이 초과되었습니다 (30초 동안 데이터 없음)";
inline constexpr const char* kBadFileName = "파일 이름이 올바르지 않습니다";
inline constexpr const char* kSentBeforeAnswer = "상대방이 수락을 기다리지 않고 파일을 보냈습니다";
std::string file_too_large_text();
std::string too_many_transfers_text();

// Whether `message` is one the receiver takes ("file-start", "file-chunk").
bool is_file_receive_message(const Json& message);

// What the app tells the viewer when the channel opens: {"type":"file-options","maxChunkBytes"}.
// A viewer that hears it may send files as binary frames; one that does not knows no such type
// and ignores it.
Json file_options();

class FileReceiver {
 public:
  using Clock = std::chrono::steady_clock;
  struct Hooks {
    std::function<std::filesystem::path()> folder;  // the download folder, asked per transfer
    std::function<void(Json)> reply;                // a "file-ack" for the viewer
    std::function<void(Json)> event;                // an event for the page
  };

  explicit FileReceiver(Hooks hooks);
  ~FileReceiver();
  FileReceiver(const FileReceiver&) = delete;
  FileReceiver& operator=(const FileReceiver&) = delete;

  // A "file-start" or "file-chunk" of the viewer; other messages are ignored.
  void on_message(const Json& message, Clock::time_point now = Clock::now());
  // A binary frame of the viewer. False when no "file-start" on this channel announced binary
  // frames (the frame is not a file's: a viewer of an earlier version may send input here).
  bool on_frame(std::span<const std::uint8_t> frame, Clock::time_point now = Clock::now());
  // The user's answer to an "offer"; unknown ids are ignored. Accepting creates the part file and
  // writes the chunk held until then.
  void decide(const std::string& transfer_id, bool accept, Clock::time_point now = Clock::now());
  // Gives up accepted transfers idle past kReceiveIdleLimit and offers unanswered past
  // kConsentLimit.
  void expire(Clock::time_point now = Clock::now());
  // The session ended: every transfer is dropped with its part file, without answers or events.
  void abort_all();

  [[nodiscard]] std::size_t pending() const;

 private:
  struct Incoming;
  struct Output {
    std::vector<Json> replies;
    std::vector<Json> events;
  };
  void start(const Json& message, Clock::time_point now, Output& out);
  void chunk(const Json& message, Clock::time_point now, Output& out);
  void frame(std::span<const std::uint8_t> data, Clock::time_point now, Output& out);
  void take(const std::string& id, Incoming& t, std::span<const std::uint8_t> data, Clock::time_point now, Output& out);
  void accept_transfer(const std::string& id, Incoming& t, Clock::time_point now, Output& out);
  void fail_transfer(const std::string& id, const std::string& error, Output& out);
  void publish(const std::string& id, Output& out);
  void deliver(Output out);

  Hooks hooks_;
  mutable std::mutex mutex_;
  std::map<std::string, std::unique_ptr<Incoming>> transfers_;
  bool frames_announced_ = false;  // a "file-start" with `chunkBytes` came
  std::string framed_id_;          // the transfer the next binary frame belongs to
};

}  // namespace veltrun
