#pragma once
// A monitor backend with a fixed list (or a fixed failure), counting its calls.

#include <atomic>
#include <vector>

#include "platform/monitors.hpp"

namespace veltrun::test {

class FakeMonitorBackend final : public MonitorBackend {
 public:
  explicit FakeMonitorBackend(std::vector<MonitorOutput> outputs, std::string error = {})
      : outputs_(std::move(outputs)), error_(std::move(error)) {}
  // Two 1920x1080 monitors side by side, the second to the right.
  static std::vector<MonitorOutput> two_monitors() {
    return {{{0, 0, 1920, 1080}, "DP-1"}, {{1920, 0, 3840, 1080}, "HDMI-1"}};
  }

  Result<std::vector<MonitorOutput>> list() override {
    ++calls;
    if (!error_.empty()) return fail(error_);
    return outputs_;
  }

  std::atomic<int> calls{0};

 private:
  std::vector<MonitorOutput> outputs_;
  std::string error_;
};

}  // namespace veltrun::test
