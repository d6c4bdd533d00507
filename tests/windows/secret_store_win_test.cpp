// The DPAPI keyring on Windows: secrets kept, replaced, read back and removed by name; the file
// that keeps one holds it sealed, not as text.
#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include "platform/secret_store.hpp"
#include "platform/user_folders.hpp"

namespace veltrun {
namespace {

TEST(SecretStoreWin, KeepsReplacesReadsAndForgetsSealedForTheUser) {
  const std::string name = "win-test-" + std::to_string(GetCurrentProcessId());
  EXPECT_EQ(secret_store_backend(), "dpapi");
  ASSERT_TRUE(secret_store_ready());
  ASSERT_TRUE(store_secret(name, "open-sesame-42"));
  EXPECT_EQ(load_secret(name).value(), std::optional<std::string>("open-sesame-42"));
  ASSERT_TRUE(store_secret(name, "비밀 두 번째"));
  EXPECT_EQ(load_secret(name).value(), std::optional<std::string>("비밀 두 번째"));
  const auto file =
      veltrun_data_dir() / L"secrets" / std::filesystem::path(std::wstring(name.begin(), name.end()) + L".dpapi");
  {
    std::ifstream in(file, std::ios::binary);
    ASSERT_TRUE(in) << "no sealed file";
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(bytes.find("비밀 두 번째"), std::string::npos);
  }
  ASSERT_TRUE(forget_secret(name));
  EXPECT_EQ(load_secret(name).value(), std::nullopt);
  EXPECT_FALSE(std::filesystem::exists(file));
  EXPECT_FALSE(store_secret("../escape", "x"));
}

}  // namespace
}  // namespace veltrun
