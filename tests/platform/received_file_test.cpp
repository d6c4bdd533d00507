// The checked write of received files, on every platform (the part file is per platform).
#include "platform/received_file.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>

#include "core/base64.hpp"
#include "core/json.hpp"
#include "core/path_text.hpp"

namespace veltrun {
namespace {

namespace fs = std::filesystem;

// Gives each test a folder path of its own, stamped from the steady clock, and removes it
// afterwards. The constructor only names the folder; creating it is left to keep_received_file or
// the test.
class ReceivedFileTest : public ::testing::Test {
 protected:
  ReceivedFileTest() {
    const auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
    folder_ = fs::temp_directory_path() / text_path("veltrun-받은-" + std::to_string(stamp));
  }
  ~ReceivedFileTest() override {
    // The error_code overload does not throw on a filesystem error, which in a destructor would
    // end the process.
    std::error_code ec;
    fs::remove_all(folder_, ec);
  }

  static std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // Throws when the folder does not exist, so callers must know that it does.
  [[nodiscard]] std::size_t entries() const {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(folder_)) ++n;
    return n;
  }

  fs::path folder_;
};

TEST_F(ReceivedFileTest, KeepsTheCheckedFileAndNumbersTakenNames) {
  // The length is explicit because a zero byte would end the string early: nine UTF-8 bytes of
  // Hangul, then 0x00 and 0xFF, make 11.
  const std::string bytes("보고서\x00\xff", 11);
  ReceivedFile file{"../보고서.bin", base64_encode(bytes), bytes.size(), sha256_hex(bytes)};
  auto first = keep_received_file(folder_, file);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(path_text(first->filename()), "보고서.bin");
  EXPECT_EQ(read(*first), bytes);
  auto second = keep_received_file(folder_, file);
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(path_text(second->filename()), "보고서 (1).bin");
  EXPECT_EQ(read(*first), bytes);  // never replaced
  EXPECT_EQ(entries(), 2U);        // no part file left behind
}

TEST_F(ReceivedFileTest, RefusesDamagedFilesAndLeavesNothing) {
  const std::string bytes = "content";
  struct Case {
    const char* what;
    ReceivedFile file;
  };
  // The first case claims 8 bytes for 7; the second omits the size, so only the digest can refuse
  // it; the third has a stray character after the padding.
  const Case cases[] = {
      {"wrong size", {"a.txt", base64_encode(bytes), bytes.size() + 1, ""}},
      {"wrong digest", {"a.txt", base64_encode(bytes), std::nullopt, sha256_hex("other")}},
      {"not Base64", {"a.txt", "Y29udGVudA==!", std::nullopt, ""}},
  };
  for (const auto& c : cases) { EXPECT_FALSE(keep_received_file(folder_, c.file)) << c.what; }
  std::error_code ec;
  // Either outcome is fine: no folder was made, or it was left empty. The exists check comes first
  // to keep entries() from throwing.
  EXPECT_TRUE(!fs::exists(folder_, ec) || entries() == 0U);
}

// The shared table the web UI's name cleaning reads too.
TEST(SafeFileName, KeepsTheSharedCases) {
  std::ifstream in(std::string(VELTRUN_TEST_FIXTURES) + "/files/file_names.json");
  ASSERT_TRUE(in) << "no fixture";
  const Json table = Json::parse(in);
  ASSERT_GE(table["cases"].size(), 20U);
  for (const Json& c : table["cases"]) {
    SCOPED_TRACE(c["what"].get<std::string>());
    EXPECT_EQ(safe_file_name(c["sent"].get<std::string>()), c["kept"].get<std::string>());
  }
}

TEST_F(ReceivedFileTest, StalePartFilesAreRemovedAndNothingElse) {
  // Named like a part file but a directory, so the name alone must not get it removed. This also
  // creates folder_, which the streams below need.
  fs::create_directories(folder_ / ".veltrun-dir123.part");
  const std::vector<std::string> stale = {part_file_name("a1B2c3"), part_file_name("0123abcz")};
  // Near misses: a tag of two characters, a dash inside the tag, text before the prefix and text
  // after the suffix.
  const std::vector<std::string> kept = {"report.pdf", ".veltrun-ab.part", ".veltrun-abc-ef.part",
                                         "x.veltrun-abcdef.part", ".veltrun-abcdef.part.txt"};
  for (const auto& name : stale) std::ofstream(folder_ / name) << "left by a crash";
  for (const auto& name : kept) std::ofstream(folder_ / name) << "mine";
  // A part file of a run still writing, made the way the receiver makes them, is one too.
  {
    // The inner scope destroys this part before the sweep, whose count must be exactly the two
    // stale files.
    auto part = PartFile::create(folder_);
    ASSERT_TRUE(part) << part.error();
    EXPECT_TRUE(is_part_file_name(path_text(fs::path(text_path(part->path())).filename())));
  }
  EXPECT_EQ(remove_stale_part_files(folder_), stale.size());
  for (const auto& name : stale) EXPECT_FALSE(fs::exists(folder_ / name)) << name;
  for (const auto& name : kept) EXPECT_TRUE(fs::exists(folder_ / name)) << name;
  EXPECT_TRUE(fs::is_directory(folder_ / ".veltrun-dir123.part"));
  // A missing folder counts as nothing to remove.
  EXPECT_EQ(remove_stale_part_files(folder_ / "missing"), 0U);
}

TEST(Sha256, KnownDigests) {
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
}  // namespace veltrun
