/*
 * Checks where the OpenH264 library is looked for, which candidate wins and what is logged. Tests
 * build a temporary folder tree, pass its roots with a probe to locate_and_register_openh264 and
 * compare the returned path. Registration is write-once for the process, so the search tests judge
 * the return value and the log lines, not the registered path.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/log.hpp"
#include "media/openh264_path.hpp"
#include "media/openh264_search.hpp"
#include "support/temp_dir.hpp"

namespace veltrun {
namespace {

namespace fs = std::filesystem;

// Collects log messages for one test. The callback holds this, so the object must stay in place,
// and the destructor detaches it before the vector goes away.
struct Lines {
  std::vector<std::pair<log::Level, std::string>> lines;
  void capture(const char* filter) {
    log::configure_for_tests(filter, [this](log::Level level, std::string_view, std::string_view message) {
      lines.emplace_back(level, std::string(message));
    });
  }
  ~Lines() { log::configure_for_tests("", nullptr); }
};

// Roots below one temporary folder: res/ (resources), bin/ (executable), cwd/ (working dir).
struct Tree {
  // Must be declared before roots, whose initialiser reads its path.
  test::TempDir dir;
  OpenH264SearchRoots roots{dir.path() / "res", dir.path() / "bin", dir.path() / "cwd"};
  std::string put(const fs::path& rel) const { return dir.write(rel / kOpenH264LibraryName).string(); }
};

// Keeps the real file checks but makes the loader find nothing, so a library installed on the
// machine cannot change a result.
OpenH264Probe files_only() {
  auto p = system_probe();
  p.loadable = [](const std::string&) { return false; };
  return p;
}

// The order is the priority. The last entry is the bare library name without a folder, left for
// the loader to resolve.
TEST(OpenH264Search, CandidatesInOrderWithSonameLast) {
  Tree t;
  const auto c = openh264_candidates(t.roots);
  ASSERT_EQ(c.size(), 5u);
  EXPECT_EQ(*c[0], (t.dir.path() / "res/binaries" / kOpenH264LibraryName).string());
  EXPECT_EQ(*c[1], (t.dir.path() / "res" / kOpenH264LibraryName).string());
  EXPECT_EQ(*c[2], (t.dir.path() / "bin" / kOpenH264LibraryName).string());
  EXPECT_EQ(*c[3], (t.dir.path() / "cwd/src/binaries" / kOpenH264LibraryName).string());
  EXPECT_EQ(*c[4], kOpenH264LibraryName);

  const auto absent = openh264_candidates({std::nullopt, t.dir.path(), std::nullopt});
  EXPECT_FALSE(absent[0] && absent[1] && absent[3]);
  EXPECT_TRUE(absent[2].has_value());
}

TEST(OpenH264Search, FirstExistingCandidateWins) {
  struct Case {
    std::vector<fs::path> present;  // folders (relative to the tree) holding the library
    fs::path expected;
  };
  const std::vector<Case> cases = {
      {{"bin", "res/binaries"}, "res/binaries"},  // present twice: "binaries" wins over the executable's folder
      {{"bin", "res"}, "res"},
      {{"cwd/src/binaries", "bin"}, "bin"},
      {{"cwd/src/binaries"}, "cwd/src/binaries"},  // source-tree location, relative to the working dir
  };
  for (const auto& c : cases) {
    // A new tree for each case keeps files of earlier cases from winning.
    Tree t;
    for (const auto& p : c.present) t.put(p);
    const auto chosen = locate_and_register_openh264(t.roots, files_only());
    ASSERT_TRUE(chosen) << c.expected;
    EXPECT_EQ(*chosen, (t.dir.path() / c.expected / kOpenH264LibraryName).string());
  }
}

// The search tests for existence, not file type, so a folder is chosen here and the failure only
// shows when the encoder tries to load it.
TEST(OpenH264Search, ADirectoryByThatNameCountsAsFound) {
  Tree t;
  fs::create_directories(t.dir.path() / "bin" / kOpenH264LibraryName);
  const auto chosen = locate_and_register_openh264(t.roots, files_only());
  ASSERT_TRUE(chosen);
  EXPECT_EQ(*chosen, (t.dir.path() / "bin" / kOpenH264LibraryName).string());
}

TEST(OpenH264Search, FallsBackToTheSonameWhenTheLoaderFindsIt) {
  Tree t;
  auto probe = files_only();
  // The tree is empty, so the four folder candidates fail, and only the bare name satisfies the
  // loader.
  probe.loadable = [](const std::string& s) { return s == kOpenH264LibraryName; };
  EXPECT_EQ(locate_and_register_openh264(t.roots, probe), std::optional<std::string>(kOpenH264LibraryName));
}

TEST(OpenH264Search, NothingFoundWarnsWithEveryCandidate) {
  Tree t;
  // A missing root keeps its place in the list: the fourth candidate is printed as None rather
  // than left out.
  t.roots.working_dir.reset();
  Lines log;
  log.capture("warn");
  EXPECT_FALSE(locate_and_register_openh264(t.roots, files_only()));
  ASSERT_EQ(log.lines.size(), 1u);
  EXPECT_EQ(log.lines[0].first, log::Level::warning);
  const std::string expected =
      "[encoder] openh264 DLL not located — native host mode will fail until DLL is bundled at one of: [Some(\"" +
      (t.dir.path() / "res/binaries" / kOpenH264LibraryName).string() + "\"), Some(\"" +
      (t.dir.path() / "res" / kOpenH264LibraryName).string() + "\"), Some(\"" +
      (t.dir.path() / "bin" / kOpenH264LibraryName).string() + "\"), None, Some(\"libopenh264.so.7\")]";
  EXPECT_EQ(log.lines[0].second, expected);
}

// The same search runs twice on one tree with different filters. It reports the found file again
// the second time, although the path slot can only be set once.
TEST(OpenH264Search, FoundLineOnlyWhenInfoIsEnabled) {
  Tree t;
  t.put("bin");
  {
    // The inner scope ends this capture before the next begins; otherwise its destructor would
    // later remove the second one's callback.
    Lines log;
    log.capture("");  // errors only: neither line
    locate_and_register_openh264(t.roots, files_only());
    EXPECT_TRUE(log.lines.empty());
  }
  Lines log;
  log.capture("veltrun_lib=info");
  locate_and_register_openh264(t.roots, files_only());
  ASSERT_EQ(log.lines.size(), 1u);
  EXPECT_EQ(log.lines[0].second,
            "[encoder] openh264 DLL found at \"" + (t.dir.path() / "bin" / kOpenH264LibraryName).string() + "\"");
}

// Each backslash is doubled, and a quote inside the path gains one backslash, so the closing quote
// stays unambiguous.
TEST(OpenH264Search, QuotedPathDoublesBackslashes) {
  EXPECT_EQ(quoted_path(R"(C:\Program Files\a"b)"), R"("C:\\Program Files\\a\"b")");
}

TEST(OpenH264Path, RegistrationHappensOncePerProcess) {
  // Earlier tests in this binary may have registered already; the slot keeps the first path.
  set_openh264_dll_path("/first/libopenh264.so.7");
  // The slot's present value is read back instead of assuming /first, so the test holds in
  // whatever order the tests run.
  const auto first = openh264_dll_path();
  ASSERT_TRUE(first);
  // A refused registration reports false and leaves the stored path as it was.
  EXPECT_FALSE(set_openh264_dll_path("/second/libopenh264.so.7"));
  EXPECT_EQ(openh264_dll_path(), first);
}

}  // namespace
}  // namespace veltrun
