// Monitor enumeration on Windows against the system's own view of the desktop.
#include <windows.h>

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "platform/monitors.hpp"

namespace veltrun {
namespace {

BOOL CALLBACK count_monitor(HMONITOR, HDC, LPRECT, LPARAM count) {
  ++*reinterpret_cast<int*>(count);
  return TRUE;
}

TEST(WindowsMonitors, ListsTheDesktopsMonitorsNumberedFromZero) {
  auto backend = make_monitor_backend();
  const auto monitors = enumerate_monitors(*backend);
  ASSERT_TRUE(monitors) << monitors.error();
  int system_count = 0;
  EnumDisplayMonitors(nullptr, nullptr, count_monitor, reinterpret_cast<LPARAM>(&system_count));
  ASSERT_EQ(monitors->size(), static_cast<std::size_t>(system_count));

  const Monitor& first = monitors->front();
  EXPECT_EQ(first.index, 0u);
  EXPECT_EQ(first.source_id, "screen:0:0");
  EXPECT_EQ(first.name, "주 모니터");
  EXPECT_TRUE(first.primary);
  EXPECT_EQ(first.output_name.rfind("\\\\.\\DISPLAY", 0), 0u) << first.output_name;
  for (std::size_t i = 1; i < monitors->size(); ++i) EXPECT_FALSE((*monitors)[i].primary);
}

TEST(WindowsMonitors, RectanglesAreDesktopCoordinatesInsideTheVirtualScreen) {
  auto backend = make_monitor_backend();
  const auto monitors = enumerate_monitors(*backend);
  ASSERT_TRUE(monitors) << monitors.error();
  const int left = GetSystemMetrics(SM_XVIRTUALSCREEN);
  const int top = GetSystemMetrics(SM_YVIRTUALSCREEN);
  const int right = left + GetSystemMetrics(SM_CXVIRTUALSCREEN);
  const int bottom = top + GetSystemMetrics(SM_CYVIRTUALSCREEN);
  bool primary_seen = false;
  for (const Monitor& m : *monitors) {
    EXPECT_EQ(m.width, static_cast<std::uint32_t>(m.desktop_rect.right - m.desktop_rect.left));
    EXPECT_EQ(m.height, static_cast<std::uint32_t>(m.desktop_rect.bottom - m.desktop_rect.top));
    EXPECT_GE(m.desktop_rect.left, left);
    EXPECT_GE(m.desktop_rect.top, top);
    EXPECT_LE(m.desktop_rect.right, right);
    EXPECT_LE(m.desktop_rect.bottom, bottom);
    // The system's primary monitor is the one at the desktop's origin.
    if (m.desktop_rect.left == 0 && m.desktop_rect.top == 0) {
      primary_seen = true;
      EXPECT_EQ(m.width, static_cast<std::uint32_t>(GetSystemMetrics(SM_CXSCREEN)));
      EXPECT_EQ(m.height, static_cast<std::uint32_t>(GetSystemMetrics(SM_CYSCREEN)));
    }
  }
  EXPECT_TRUE(primary_seen);
}

TEST(WindowsMonitors, ListingFromSeveralThreadsAtOnceAgrees) {
  auto backend = make_monitor_backend();
  const auto expected = enumerate_monitors(*backend);
  ASSERT_TRUE(expected);
  std::vector<std::thread> threads;
  std::vector<std::size_t> counts(4);
  for (std::size_t t = 0; t < counts.size(); ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 5; ++i) {
        const auto listed = enumerate_monitors(*backend);
        counts[t] = listed ? listed->size() : 0;
      }
    });
  }
  for (auto& t : threads) t.join();
  for (const std::size_t c : counts) EXPECT_EQ(c, expected->size());
}

}  // namespace
}  // namespace veltrun
