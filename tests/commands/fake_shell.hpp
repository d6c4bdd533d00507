#pragma once

#include <string>
#include <vector>

#include "commands/shell_port.hpp"

namespace veltrun::test {

// Records what commands asked of the shell.
class FakeShell final : public ShellPort {
 public:
  bool has_main = true;
  std::string emit_error;  // non-empty: emits fail with this text
  std::vector<std::string> devtools_opened;
  std::vector<std::pair<std::string, Json>> emitted;

  bool open_devtools(std::string_view label) override {
    if (label != kMainWindow || !has_main) return false;
    devtools_opened.emplace_back(label);
    return true;
  }
  Result<void> emit_all(std::string_view event, const Json& payload) override {
    if (!emit_error.empty()) return fail(emit_error);
    emitted.emplace_back(std::string(event), payload);
    return {};
  }
  Result<void> emit_to(std::string_view, std::string_view event, const Json& payload) override {
    return emit_all(event, payload);
  }
  Result<void> notify(std::string_view, std::string_view) override { return {}; }
  Result<void> set_auto_launch(bool) override { return {}; }

  std::vector<std::string> clipboard;  // file paths on the clipboard
  std::vector<std::vector<std::string>> offered;
  boost::asio::awaitable<Result<std::vector<std::string>>> clipboard_files() override { co_return clipboard; }
  boost::asio::awaitable<Result<void>> offer_clipboard_files(const std::vector<std::string>& paths) override {
    offered.push_back(paths);
    co_return Result<void>();
  }
};

}  // namespace veltrun::test
