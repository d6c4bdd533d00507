// The system keyring against a real Secret Service (GNOME Keyring on a private session bus,
// started by with_keyring.sh): secrets are kept, replaced, read back and removed by name, they
// are not in the app's folders, and without a reachable keyring every call says so.
#include "platform/secret_store.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

namespace veltrun {
namespace {

// Sets an environment variable for one scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;  // NOLINT(concurrency-mt-unsafe): one thread
    setenv(name, value, 1);                               // NOLINT(concurrency-mt-unsafe)
  }
  ~ScopedEnv() {
    if (old_)
      setenv(name_, old_->c_str(), 1);  // NOLINT(concurrency-mt-unsafe)
    else
      unsetenv(name_);  // NOLINT(concurrency-mt-unsafe)
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(SecretStore, KeepsReplacesReadsAndForgetsByName) {
  ASSERT_TRUE(secret_store_ready()) << secret_store_ready().error();
  EXPECT_EQ(secret_store_backend(), "libsecret");
  ASSERT_TRUE(store_secret("unattendedPassword", "open-sesame-42"));
  ASSERT_TRUE(store_secret("deviceKey", "k-1"));
  EXPECT_EQ(load_secret("unattendedPassword").value(), std::optional<std::string>("open-sesame-42"));
  ASSERT_TRUE(store_secret("unattendedPassword", "비밀 두 번째"));
  EXPECT_EQ(load_secret("unattendedPassword").value(), std::optional<std::string>("비밀 두 번째"));
  EXPECT_EQ(load_secret("deviceKey").value(), std::optional<std::string>("k-1"));
  EXPECT_EQ(load_secret("never-stored").value(), std::nullopt);
  ASSERT_TRUE(forget_secret("deviceKey"));
  EXPECT_EQ(load_secret("deviceKey").value(), std::nullopt);
  EXPECT_TRUE(forget_secret("deviceKey"));  // already gone
}

// A copy of the app's own folders (the web view's profile among them) holds no secret: the
// keyring keeps it, sealed under the user's login password, outside of them.
TEST(SecretStore, TheSecretIsInNoFileOfTheAppsFolders) {
  const std::string secret = "zq-unattended-7731";
  ASSERT_TRUE(store_secret("unattendedPassword", secret));
  const char* home = std::getenv("HOME");  // NOLINT(concurrency-mt-unsafe): read only
  ASSERT_NE(home, nullptr);
  std::size_t files = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(home)) {
    if (!entry.is_regular_file()) continue;
    ++files;
    std::ifstream in(entry.path(), std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(bytes.find(secret), std::string::npos) << entry.path();
  }
  EXPECT_GT(files, 0U) << "the keyring keeps its file under the test's home";
}

TEST(SecretStore, BadNamesAndSecretsAreRefused) {
  for (const char* name : {"", "..", "a/b", "name with space", "이름"}) {
    EXPECT_FALSE(store_secret(name, "x")) << name;
    EXPECT_FALSE(load_secret(name)) << name;
  }
  EXPECT_TRUE(valid_secret_name("ed25519.private-key_1"));
  EXPECT_FALSE(valid_secret_name(std::string(65, 'a')));
  EXPECT_FALSE(store_secret("big", std::string(kMaxSecretBytes + 1, 'x')));
  EXPECT_FALSE(store_secret("nul", std::string("a\0b", 3)));
}

TEST(SecretStore, WithoutAReachableKeyringEveryCallSaysSo) {
  const ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", "");
  const ScopedEnv runtime("XDG_RUNTIME_DIR", "/nonexistent");
  const auto ready = secret_store_ready();
  ASSERT_FALSE(ready);
  EXPECT_NE(ready.error().find("keyring"), std::string::npos) << ready.error();
  EXPECT_FALSE(store_secret("deviceKey", "x"));
  EXPECT_FALSE(load_secret("deviceKey"));
}

// Run alone on a session bus without an unlocked keyring (with_keyring.sh --bus-only).
TEST(SecretStoreBusOnly, ABusWithoutAnUnlockedKeyringSaysSo) {
  const auto ready = secret_store_ready();
  ASSERT_FALSE(ready);
  EXPECT_NE(ready.error().find("keyring"), std::string::npos) << ready.error();
  EXPECT_FALSE(store_secret("deviceKey", "x"));
}

}  // namespace
}  // namespace veltrun
