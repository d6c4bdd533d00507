#include <glib.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>

#include "command_fixture.hpp"
#include "commands/signaling_emitter.hpp"
#include "core/log.hpp"
#include "platform/received_file.hpp"

namespace veltrun {
namespace {

using test::CommandFixture;
namespace fs = std::filesystem;

class DesktopCommands : public CommandFixture {
 protected:
  void capture_log(const char* filter) {
    log::configure_for_tests(filter, [this](log::Level, std::string_view, std::string_view m) {
      lines_.emplace_back(m);
    });
  }
  void TearDown() override { log::configure_for_tests("", nullptr); }
  std::vector<std::string> lines_;
};

// A home of our own, so received files land in a folder the test reads.
class ReceivedFiles : public DesktopCommands {
 protected:
  void SetUp() override {
    home_ = fs::temp_directory_path() / ("veltrun-recv-" + std::to_string(::getpid()));
    fs::remove_all(home_);
    fs::create_directories(home_ / ".config");
    old_home_ = std::getenv("HOME");
    setenv("HOME", home_.c_str(), 1);
    unsetenv("XDG_CONFIG_HOME");
  }
  void TearDown() override {
    if (old_home_) setenv("HOME", old_home_, 1);
    fs::remove_all(home_);
    DesktopCommands::TearDown();
  }
  std::vector<std::string> downloads() const {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(home_ / "Downloads", ec)) names.push_back(e.path().filename());
    std::ranges::sort(names);
    return names;
  }
  static std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  CommandResult receive(const std::string& name, const std::string& bytes, Json extra = Json::object()) {
    Json args = {{"fileName", name}, {"data", base64(bytes)}, {"size", bytes.size()}, {"sha256", sha256_hex(bytes)}};
    args.update(extra);
    return call("clipboard_receive_file", args);
  }
  static std::string base64(const std::string& bytes) {
    std::unique_ptr<gchar, decltype(&g_free)> b(
        g_base64_encode(reinterpret_cast<const guchar*>(bytes.data()), bytes.size()), &g_free);
    return b.get();
  }
  fs::path home_;
  const char* old_home_ = nullptr;
};

TEST_F(ReceivedFiles, AreKeptUnderASafeUniqueNameAndOfferedOnTheClipboard) {
  std::string binary(300'000, '\0');
  for (std::size_t i = 0; i < binary.size(); ++i) binary[i] = static_cast<char>(i * 7 % 251);
  struct Case {
    std::string sent, bytes, kept;
  };
  const std::vector<Case> cases = {
      {"report.pdf", binary, "report.pdf"},
      {"report.pdf", "second", "report (1).pdf"},
      {"empty.txt", "", "empty.txt"},
      {"../../.bashrc", "x", "bashrc"},
      {"C:\\Windows\\con.txt", "y", "_con.txt"},
  };
  for (const auto& c : cases) {
    auto r = receive(c.sent, c.bytes);
    ASSERT_TRUE(r) << c.sent << ": " << r.error();
    const fs::path kept = home_ / "Downloads" / c.kept;
    EXPECT_EQ((*r)["path"], kept.string());
    EXPECT_EQ(slurp(kept), c.bytes) << c.sent;
    ASSERT_FALSE(shell_->offered.empty());
    EXPECT_EQ(shell_->offered.back(), std::vector<std::string>{kept.string()});
  }
  EXPECT_EQ(downloads(), (std::vector<std::string>{"_con.txt", "bashrc", "empty.txt", "report (1).pdf", "report.pdf"}));
}

TEST_F(ReceivedFiles, ThatFailTheirCheckOrTheLimitAreRefusedAndLeaveNothing) {
  struct Case {
    const char* what;
    Json extra;
    const char* error;
  };
  const std::vector<Case> cases = {
      {"size", {{"size", 4}}, "파일 검증 실패 (크기 또는 SHA-256 불일치)"},
      {"digest", {{"sha256", std::string(64, 'a')}}, "파일 검증 실패 (크기 또는 SHA-256 불일치)"},
      {"limit", {{"size", kMaxTransferBytes + 1}}, "파일이 너무 큽니다 (최대 64MB)"},
  };
  for (const auto& c : cases) {
    auto r = receive("a.txt", "hello", c.extra);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error(), c.error) << c.what;
  }
  EXPECT_EQ(downloads(), std::vector<std::string>{});
  EXPECT_TRUE(shell_->offered.empty());
}

TEST_F(ReceivedFiles, ClipboardFilesAreReadWithTheirContent) {
  fs::create_directories(home_ / "dir");
  std::ofstream(home_ / "note.txt") << "note";
  EXPECT_TRUE(call("clipboard_get_files")->is_null());
  shell_->clipboard = {(home_ / "dir").string(), (home_ / "note.txt").string()};
  auto r = call("clipboard_get_files");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, (Json{{"name", "note.txt"}, {"data", base64("note")}, {"size", 4}}));
  EXPECT_TRUE(call("clipboard_get_files", {{"skip", "note.txt"}})->is_null());
  shell_->clipboard = {(home_ / "missing").string()};
  EXPECT_TRUE(call("clipboard_get_files")->is_null());
}

TEST_F(DesktopCommands, ClipboardSaveFileIsNotImplemented) {
  for (const Json& args : {Json{{"fileName", "a"}, {"data", "b"}}, Json{{"fileName", "a"}, {"data", "b"}, {"folder", nullptr}},
                           Json{{"fileName", "a"}, {"data", "b"}, {"folder", "/tmp"}}}) {
    auto r = call("clipboard_save_file", args);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "not yet implemented");
  }
}

TEST_F(DesktopCommands, OpenDevtoolsNeedsTheMainWindow) {
  EXPECT_TRUE(call("open_devtools")->is_null());
  EXPECT_EQ(shell_->devtools_opened, std::vector<std::string>{"main"});
  shell_->has_main = false;
  auto r = call("open_devtools");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "main window not found");
  EXPECT_EQ(shell_->devtools_opened.size(), 1u);
}

TEST_F(DesktopCommands, SetAutoLaunchAnswersTheRequestedState) {
  EXPECT_EQ(*call("set_auto_launch", {{"enabled", true}}), Json(true));
  EXPECT_EQ(*call("set_auto_launch", {{"enabled", false}}), Json(false));
}

TEST_F(DesktopCommands, SignalingEmitterEmitsUnchangedAndLogsOutcome) {
  capture_log("debug");
  SignalingEmitter emit(shell_);
  const Json offer = {{"type", "offer"}, {"sdp", "v=0"}};
  emit(offer);
  emit(Json{{"type", 5}});
  ASSERT_EQ(shell_->emitted.size(), 2u);
  EXPECT_EQ(shell_->emitted[0], (std::pair<std::string, Json>{"signaling-out", offer}));
  EXPECT_EQ(lines_[0], "[signaling-out] emitted type=offer");
  EXPECT_EQ(lines_[1], "[signaling-out] emitted type=?");

  shell_->emit_error = "window gone";
  emit(offer);
  EXPECT_EQ(lines_.back(), "[signaling-out] emit failed for type=offer: window gone");
}

}  // namespace
}  // namespace veltrun
