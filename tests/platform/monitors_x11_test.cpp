/*
 * Lists monitors against an X server with one 1920x1080 screen, then against a display that cannot
 * be opened. DISPLAY picks the server in both tests, and enumerate_monitors returns either the
 * list or an error text.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/monitors.hpp"

namespace veltrun {
namespace {

TEST(MonitorsX11, ListsTheXvfbScreen) {
  auto backend = make_monitor_backend();
  auto list = enumerate_monitors(*backend);
  ASSERT_TRUE(list) << list.error();
  // Fatal, because front() on an empty list is undefined.
  ASSERT_EQ(list->size(), 1u);
  const Monitor& m = list->front();
  EXPECT_EQ(m.index, 0u);
  EXPECT_EQ(m.source_id, "screen:0:0");
  EXPECT_EQ(m.name, "주 모니터");
  EXPECT_TRUE(m.primary);
  EXPECT_EQ(m.desktop_rect, (DesktopRect{0, 0, 1920, 1080}));
  EXPECT_EQ(m.width, 1920u);
  EXPECT_EQ(m.height, 1080u);
  EXPECT_FALSE(m.output_name.empty());

  // The backend keeps its connection; a second listing gives the same answer.
  auto again = enumerate_monitors(*backend);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->front().desktop_rect, m.desktop_rect);
}

TEST(MonitorsX11, NoDisplayIsAnErrorNotACrash) {
  const std::string saved = std::getenv("DISPLAY");
  setenv("DISPLAY", ":4095", 1);
  auto backend = make_monitor_backend();
  auto list = enumerate_monitors(*backend);
  // Restored before the assertions: a failed ASSERT leaves the test at once, and later tests need
  // the real display.
  setenv("DISPLAY", saved.c_str(), 1);
  ASSERT_FALSE(list);
  EXPECT_NE(list.error().find(":4095"), std::string::npos);
}

}  // namespace
}  // namespace veltrun
