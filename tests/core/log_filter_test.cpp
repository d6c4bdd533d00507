/*
 * Pins how a log filter spec, a comma-separated list of bare levels and target=level directives,
 * turns into a level for a target. A table of specs runs through Filter::parse and max_level, and
 * two further tests cover the reporting of bad directives and the enabled check.
 */
#include <gtest/gtest.h>

#include "core/log_filter.hpp"

namespace veltrun::log {
namespace {

struct Case {
  const char* spec;
  const char* target;
  Level expected;
};

// Adds nothing to the gtest base; it only gives the table below a suite name, and each row becomes
// a test of its own.
class FilterTable : public testing::TestWithParam<Case> {};

TEST_P(FilterTable, MostVerboseLevelForTarget) {
  const Case& c = GetParam();
  EXPECT_EQ(Filter::parse(c.spec).max_level(c.target), c.expected) << "spec '" << c.spec << "' target " << c.target;
}

// Where no directive matches, the expected level is error. For example,
// "veltrun_lib=warn,veltrun_lib::capture=trace" asked about veltrun_lib::input matches only the
// first directive and gives warning. "=info" has an empty target and must not count as a bare
// level.
INSTANTIATE_TEST_SUITE_P(
    Directives, FilterTable,
    testing::Values(
        // absent or empty: errors only
        Case{"", "veltrun_lib", Level::error}, Case{" , ", "veltrun_lib::capture", Level::error},
        // a bare level applies everywhere
        Case{"info", "veltrun_lib", Level::info}, Case{"TRACE", "anything::else", Level::trace},
        Case{"warn", "veltrun_lib", Level::warning},
        // a target matches itself and its sub-targets, not longer names
        Case{"veltrun_lib=debug", "veltrun_lib", Level::debug},
        Case{"veltrun_lib=debug", "veltrun_lib::capture", Level::debug},
        Case{"veltrun_lib=debug", "veltrun_libx", Level::error},
        Case{"veltrun_lib::cap=debug", "veltrun_lib::capture", Level::error},
        // the longest matching target wins, whatever the order
        Case{"veltrun_lib::capture=trace,veltrun_lib=warn", "veltrun_lib::capture", Level::trace},
        Case{"veltrun_lib=warn,veltrun_lib::capture=trace", "veltrun_lib::input", Level::warning},
        Case{"info,veltrun_lib::encoder=off", "veltrun_lib::encoder", Level::off},
        Case{"info,veltrun_lib::encoder=off", "veltrun_lib", Level::info},
        // the later directive for the same target wins
        Case{"veltrun_lib=info,veltrun_lib=trace", "veltrun_lib", Level::trace},
        // unparsable directives are skipped, the rest still apply
        Case{"loud,veltrun_lib=debug", "veltrun_lib", Level::debug}, Case{"veltrun_lib=chatty", "veltrun_lib", Level::error},
        Case{"=info", "veltrun_lib", Level::error}, Case{"bad target=info", "bad target", Level::error}));

TEST(Filter, ReportsEachUnparsableDirective) {
  std::vector<std::string> problems;
  Filter::parse("loud, veltrun_lib=chatty ,info,=debug", &problems);
  // Of the four directives only "info" parses. Problems keep the order of the spec, so index 0 is
  // "loud" and index 1 the chatty one; "=debug" is covered by the count alone. ASSERT stops here
  // on a wrong count, before the indexing below.
  ASSERT_EQ(problems.size(), 3u);
  EXPECT_NE(problems[0].find("loud"), std::string::npos);
  EXPECT_NE(problems[1].find("veltrun_lib=chatty"), std::string::npos);
}

TEST(Filter, EnabledComparesAgainstTheTargetLevel) {
  const auto f = Filter::parse("veltrun_lib=info");
  EXPECT_TRUE(f.enabled("veltrun_lib::encoder", Level::warning));
  EXPECT_TRUE(f.enabled("veltrun_lib::encoder", Level::info));
  EXPECT_FALSE(f.enabled("veltrun_lib::encoder", Level::debug));
  // Off lies below error, so even errors are suppressed.
  EXPECT_FALSE(Filter::parse("off").enabled("x", Level::error));
}

}  // namespace
}  // namespace veltrun::log
