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

  std::string clipboard_text_value;
  std::vector<std::string> opened_urls;
  std::vector<std::pair<std::string, WindowAction>> window_actions;  // (window label, action)
  Result<void> set_clipboard_text(std::string text) override {
    clipboard_text_value = std::move(text);
    return {};
  }
  boost::asio::awaitable<Result<std::string>> clipboard_text() override { co_return clipboard_text_value; }
  Result<void> open_url(std::string_view url) override {
    opened_urls.emplace_back(url);
    return {};
  }
  boost::asio::awaitable<Result<void>> window_action(std::string_view label, WindowAction action) override {
    window_actions.emplace_back(std::string(label), action);
    co_return Result<void>();
  }

  std::vector<std::string> clipboard;  // file paths on the clipboard
  std::vector<std::vector<std::string>> offered;
  boost::asio::awaitable<Result<std::vector<std::string>>> clipboard_files() override { co_return clipboard; }
  boost::asio::awaitable<Result<void>> offer_clipboard_files(const std::vector<std::string>& paths) override {
    offered.push_back(paths);
    co_return Result<void>();
  }
};

}  // namespace veltrun::test
