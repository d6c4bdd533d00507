#pragma once
// Files a peer sends us: the name they are kept under and the checked write into the download
// folder. A file is visible under its final name only once its size and SHA-256 matched; until
// then it is a hidden temporary file beside it, removed on any failure.
//
// Thread: any; no shared state.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace veltrun {

// Largest file received or offered from the clipboard.
inline constexpr std::uint64_t kMaxTransferBytes = 64ULL << 20U;

// The sent name made safe to create in a folder of ours: only its last path part, no control
// characters and no bidirectional ones (U+202A-202E, U+2066-2069, U+200E, U+200F), not hidden,
// not a reserved device name, at most 200 bytes of whole UTF-8 characters; "file" when nothing
// usable is left. The web UI cleans names it shows or keeps by the same rule
// (tests/fixtures/file_names.json pins both).
std::string safe_file_name(std::string_view sent);

// "<stem> (<n>)<ext>" for n >= 1; the name itself for n == 0.
std::string numbered_name(std::string_view name, unsigned n);

// A 64-character lowercase hex SHA-256 of `bytes` (the platform's own implementation).
std::string sha256_hex(std::string_view bytes);

// A part file's name, ".veltrun-<random>.part" (6 to 8 letters and digits), made and recognised
// here for every platform.
std::string part_file_name(std::string_view random);
bool is_part_file_name(std::string_view name);

// Removes the part files a run that crashed left in `folder`; only plain files whose name is a
// part file's. Called at start, when no other instance can be writing one. Answers how many went.
std::size_t remove_stale_part_files(const std::filesystem::path& folder);

struct ReceivedFile {
  std::string name;                   // the name the sender gave
  std::string base64;                 // the content, Base64
  std::optional<std::uint64_t> size;  // the size the sender announced, when it did
  std::string sha256;                 // the sender's digest (hex); empty when not given
};

// A file being received: a hidden temporary file in the download folder, written as the data
// comes, given its final name only by `publish`, removed when destroyed unpublished. Not
// thread-safe; one owner.
class PartFile {
 public:
  // Creates `folder` when missing and the temporary file in it; an error text for the user.
  static Result<PartFile> create(const std::filesystem::path& folder);
  PartFile(PartFile&& other) noexcept;
  PartFile& operator=(PartFile&&) = delete;
  PartFile(const PartFile&) = delete;
  PartFile& operator=(const PartFile&) = delete;
  ~PartFile();

  // Appends; an error text (full disk, file too large) leaves the part file for the destructor.
  Result<void> write(std::string_view bytes);
  // Flushes to the disk and closes; after the last write.
  Result<void> finish();
  // Gives the content its final name in the folder, numbered past names already taken; never
  // replaces a file. After `finish`.
  Result<std::filesystem::path> publish(const std::string& safe_name);
  [[nodiscard]] const std::string& path() const { return path_; }

 private:
  PartFile(std::filesystem::path folder, std::string path, std::intptr_t handle);
  std::filesystem::path folder_;
  std::string path_;                  // UTF-8
  std::intptr_t handle_ = kNoHandle;  // the platform's file descriptor or handle
  static constexpr std::intptr_t kNoHandle = -1;
  bool kept_ = false;
};

// Decodes, checks and writes `file` into `folder` (created when missing) under its safe name,
// numbered when that name is taken; never replaces an existing file. Errors are Korean texts for
// the user and the sender.
Result<std::filesystem::path> keep_received_file(const std::filesystem::path& folder, const ReceivedFile& file);

}  // namespace veltrun
