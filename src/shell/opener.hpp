#pragma once
// Opens an address in the user's default handler (browser, mail, phone app). Only http, https,
// mailto and tel addresses are accepted: anything else (file:, javascript:, custom schemes)
// could run programs or read local files on a page's say-so.
//
// Thread: UI thread. Backends (open_url): opener_linux.cpp.

#include <string_view>

#include "core/result.hpp"

namespace veltrun::shell {

// Checks an address: allowed scheme, no blanks or control characters, bounded length.
Result<void> check_openable(std::string_view url);
Result<void> open_url(std::string_view url);

}  // namespace veltrun::shell
