#pragma once
// The desktop portal's restore token: kept between runs so that a later remote-desktop session
// starts without asking the user again. One small file, readable by its owner only.

#include <filesystem>
#include <optional>
#include <string>

#include "core/result.hpp"

namespace veltrun {

// "<config home>/veltrun/portal-restore-token".
std::filesystem::path restore_token_path();

// The stored token; nothing when there is none or it cannot be read.
std::optional<std::string> read_restore_token(const std::filesystem::path& file);

// Replaces the stored token (written beside it and renamed over it, mode 0600, so that a crash
// leaves the old token or the new one). Creates the folder.
Result<void> write_restore_token(const std::filesystem::path& file, const std::string& token);

// Forgets the stored token; no file is fine.
void clear_restore_token(const std::filesystem::path& file);

}  // namespace veltrun
