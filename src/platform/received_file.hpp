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
// characters, not hidden, not a reserved device name, at most 200 bytes of whole UTF-8
// characters; "file" when nothing usable is left.
std::string safe_file_name(std::string_view sent);

// "<stem> (<n>)<ext>" for n >= 1; the name itself for n == 0.
std::string numbered_name(std::string_view name, unsigned n);

// A 64-character lowercase hex SHA-256 of `bytes`.
std::string sha256_hex(std::string_view bytes);

struct ReceivedFile {
  std::string name;                   // the name the sender gave
  std::string base64;                 // the content, Base64
  std::optional<std::uint64_t> size;  // the size the sender announced, when it did
  std::string sha256;                 // the sender's digest (hex); empty when not given
};

// Decodes, checks and writes `file` into `folder` (created when missing) under its safe name,
// numbered when that name is taken; never replaces an existing file. Errors are Korean texts for
// the user and the sender.
Result<std::filesystem::path> keep_received_file(const std::filesystem::path& folder, const ReceivedFile& file);

}  // namespace veltrun
