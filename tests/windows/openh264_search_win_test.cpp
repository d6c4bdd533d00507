// The OpenH264 search on Windows: the four candidate locations, the executable's folder, and
// file-system queries on wide (non-ASCII) paths.
#include <windows.h>

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "core/log.hpp"
#include "media/dynamic_library.hpp"
#include "media/openh264_path.hpp"
#include "media/openh264_search.hpp"
#include "platform/win_text.hpp"

namespace veltrun {
namespace {

namespace fs = std::filesystem;

// A fresh folder below the temporary folder, removed at the end. Its name has Hangul in it, so
// every path of these tests needs the wide file functions.
class TempTree {
 public:
  TempTree() {
    root_ = fs::temp_directory_path() / fs::path(win::to_wide("veltrun 검색 " + std::to_string(GetCurrentProcessId())));
    fs::remove_all(root_);
    fs::create_directories(root_);
  }
  ~TempTree() {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  TempTree(const TempTree&) = delete;
  TempTree& operator=(const TempTree&) = delete;

  [[nodiscard]] const fs::path& root() const { return root_; }
  [[nodiscard]] OpenH264SearchRoots roots() const { return {root_ / "res", root_ / "bin", root_ / "cwd"}; }
  // Puts a library file at `rel` and returns its path as the search writes it (UTF-8).
  [[nodiscard]] std::string put(const fs::path& rel) const {
    const fs::path file = root_ / rel / kOpenH264LibraryName;
    fs::create_directories(file.parent_path());
    std::ofstream(file) << "not a real library";
    return win::path_utf8(file);
  }
  [[nodiscard]] std::string expected(const fs::path& rel) const {
    return win::path_utf8((root_ / rel / kOpenH264LibraryName).lexically_normal());
  }

 private:
  fs::path root_;
};

struct Lines {
  std::vector<std::string> lines;
  explicit Lines(const char* filter) {
    log::configure_for_tests(
        filter, [this](log::Level, std::string_view, std::string_view message) { lines.emplace_back(message); });
  }
  ~Lines() { log::configure_for_tests("", nullptr); }
  Lines(const Lines&) = delete;
  Lines& operator=(const Lines&) = delete;
};

TEST(WindowsOpenH264Search, TheLibraryHasItsWindowsName) {
  EXPECT_STREQ(kOpenH264LibraryName, "openh264-2.4.0-win64.dll");
}

TEST(WindowsOpenH264Search, FourCandidatesInOrderAndNoBareName) {
  TempTree t;
  const auto c = openh264_candidates(t.roots());
  ASSERT_EQ(c.size(), 4u);
  EXPECT_EQ(c[0], t.expected(fs::path("res") / "binaries"));
  EXPECT_EQ(c[1], t.expected("res"));
  EXPECT_EQ(c[2], t.expected("bin"));
  EXPECT_EQ(c[3], t.expected(fs::path("cwd") / "src" / "binaries"));
  EXPECT_NE(c[2]->find('\\'), std::string::npos);  // Windows separators
}

TEST(WindowsOpenH264Search, TheResourceFolderIsTheExecutablesFolder) {
  const auto roots = current_search_roots();
  ASSERT_TRUE(roots.exe_dir);
  wchar_t exe[MAX_PATH];
  ASSERT_GT(GetModuleFileNameW(nullptr, exe, MAX_PATH), 0u);
  EXPECT_EQ(*roots.exe_dir, fs::path(exe).parent_path());
  EXPECT_EQ(roots.resource_dir, roots.exe_dir);
}

struct Placement {
  std::vector<const char*> present;  // folders below the tree holding the library
  const char* chosen;
};

TEST(WindowsOpenH264Search, TheFirstExistingCandidateWins) {
  const Placement cases[] = {
      {{"bin", "res/binaries"}, "res/binaries"},
      {{"bin", "res"}, "res"},
      {{"bin"}, "bin"},
      {{"cwd/src/binaries"}, "cwd/src/binaries"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.chosen);
    TempTree t;
    for (const char* p : c.present) (void)t.put(p);
    const auto chosen = locate_and_register_openh264(t.roots(), system_probe());
    ASSERT_TRUE(chosen);
    EXPECT_EQ(*chosen, t.expected(c.chosen));
  }
}

TEST(WindowsOpenH264Search, AFolderByTheLibrarysNameCountsAsFound) {
  TempTree t;
  fs::create_directories(t.root() / "bin" / kOpenH264LibraryName);
  EXPECT_EQ(locate_and_register_openh264(t.roots(), system_probe()), t.expected("bin"));
}

TEST(WindowsOpenH264Search, NothingFoundWarnsWithEveryCandidate) {
  TempTree t;
  auto roots = t.roots();
  roots.working_dir.reset();
  Lines log("warn");
  EXPECT_FALSE(locate_and_register_openh264(roots, system_probe()));
  ASSERT_EQ(log.lines.size(), 1u);
  const std::string expected =
      "[encoder] openh264 DLL not located — native host mode will fail until DLL is bundled at one of: [Some(" +
      quoted_path(t.expected(fs::path("res") / "binaries")) + "), Some(" + quoted_path(t.expected("res")) + "), Some(" +
      quoted_path(t.expected("bin")) + "), None]";
  EXPECT_EQ(log.lines[0], expected);
  EXPECT_NE(log.lines[0].find("\\\\"), std::string::npos);  // backslashes doubled
}

TEST(WindowsOpenH264Search, TheFoundPathIsRegisteredOnce) {
  TempTree t;
  const std::string first = t.put("bin");
  Lines log("veltrun_lib=info");
  ASSERT_EQ(locate_and_register_openh264(t.roots(), system_probe()), first);
  ASSERT_EQ(log.lines.size(), 1u);
  EXPECT_EQ(log.lines[0], "[encoder] openh264 DLL found at " + quoted_path(first));
  // The registration is write-once for the process: a later, better find changes nothing.
  const auto registered = openh264_dll_path();
  ASSERT_TRUE(registered);
  (void)t.put("res");
  EXPECT_EQ(locate_and_register_openh264(t.roots(), system_probe()), t.expected("res"));
  EXPECT_EQ(openh264_dll_path(), registered);
}

// Loading: what the encoder does with the found path. A file that is no library, or a folder by
// the library's name, fails with the loader's text and no dialog (the test would hang on one).
TEST(WindowsLibraryLoading, AFileThatIsNoLibraryFailsWithTheLoadersText) {
  TempTree t;
  const std::string file = t.put("bin");
  fs::create_directories(t.root() / "dir" / kOpenH264LibraryName);
  const UINT error_mode = GetThreadErrorMode();
  for (const std::string& path :
       {file, win::path_utf8(t.root() / "dir" / kOpenH264LibraryName), win::path_utf8(t.root() / "missing.dll")}) {
    SCOPED_TRACE(path);
    const auto library = DynamicLibrary::open(path);
    ASSERT_FALSE(library);
    EXPECT_NE(library.error().find("0x"), std::string::npos) << library.error();
  }
  EXPECT_EQ(GetThreadErrorMode(), error_mode);  // changed only during each call
}

TEST(WindowsLibraryLoading, ASystemLibraryLoadsAndNamesItsExports) {
  const auto library = DynamicLibrary::open("kernel32.dll");
  ASSERT_TRUE(library) << library.error();
  EXPECT_NE(library->symbol("GetTickCount"), nullptr);
  EXPECT_EQ(library->symbol("WelsCreateSVCEncoder"), nullptr);
}

}  // namespace
}  // namespace veltrun
