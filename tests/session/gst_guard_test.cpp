// The session's C callbacks: a candidate line in both directions, and the guarded trampolines
// that never call into an object that is gone.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "session/gobject_signals.hpp"
#include "session/gst_handles.hpp"
#include "session/gst_runtime.hpp"
#include "session/ice_candidates.hpp"

namespace veltrun {
namespace {

TEST(IceCandidateLine, IsNormalizedAndChecked) {
  struct Case {
    std::string in;
    std::optional<std::string> line;
    bool plausible;
  };
  const std::string full = "candidate:1 1 UDP 2122252543 192.0.2.1 50000 typ host";
  const std::vector<Case> cases = {
      {full, full, true},
      {"a=" + full, full, true},
      {full.substr(10), full, true},  // without "candidate:"
      {"", std::nullopt, false},      // end of candidates
      {"a=", std::nullopt, false},
      {"candidate:1 1 UDP 2122252543 192.0.2.1 50000 host", "candidate:1 1 UDP 2122252543 192.0.2.1 50000 host",
       false},                                                              // no "typ"
      {"candidate:1 1 UDP typ host", "candidate:1 1 UDP typ host", false},  // too few fields
  };
  for (const Case& c : cases) {
    const auto line = normalize_candidate_line(c.in);
    EXPECT_EQ(line, c.line) << c.in;
    if (line) { EXPECT_EQ(candidate_line_plausible(*line), c.plausible) << c.in; }
  }
}

struct Listener {
  std::shared_ptr<int> calls = std::make_shared<int>(0);
  void on_notify(GObject*, GParamSpec*) { ++*calls; }
};

// A signal emitted after its target is gone reaches nobody; the connection stays harmless.
TEST(GuardedCallbacks, SignalAfterTheTargetIsGoneCallsNothing) {
  ASSERT_TRUE(gst::ensure_runtime());
  gst::ElementPtr element(gst_element_factory_make("identity", nullptr));
  ASSERT_TRUE(element);
  gst_object_ref_sink(element.get());
  auto listener = std::make_shared<Listener>();
  const std::shared_ptr<int> calls = listener->calls;
  gst::connect_guarded<&Listener::on_notify>(element.get(), "notify::silent", listener);
  g_object_set(element.get(), "silent", TRUE, nullptr);
  EXPECT_EQ(*calls, 1);
  listener.reset();
  g_object_set(element.get(), "silent", FALSE, nullptr);
  EXPECT_EQ(*calls, 1);
}

GstPadProbeReturn drop_everything(Listener& listener, GstPad*, GstPadProbeInfo*) {
  ++*listener.calls;
  return GST_PAD_PROBE_DROP;
}

// A probe whose target is gone lets the data pass instead of answering a zero (which would drop).
TEST(GuardedCallbacks, ProbeOfAGoneTargetPassesEverything) {
  using Trampoline = gst::Guarded<&drop_everything, GST_PAD_PROBE_OK>;
  auto listener = std::make_shared<Listener>();
  std::weak_ptr<Listener> weak = listener;
  EXPECT_EQ(Trampoline::call(nullptr, nullptr, &weak), GST_PAD_PROBE_DROP);
  EXPECT_EQ(*listener->calls, 1);
  listener.reset();
  EXPECT_EQ(Trampoline::call(nullptr, nullptr, &weak), GST_PAD_PROBE_OK);
}

}  // namespace
}  // namespace veltrun
