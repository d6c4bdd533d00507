#pragma once
// A private X server for tests: starts Xvfb on a free display chosen by the server itself
// (-displayfd), sets DISPLAY, and stops the server when destroyed.

#include <sys/types.h>

#include <string>

namespace veltrun::test {

class Xvfb {
 public:
  // `screen` is Xvfb's -screen 0 argument, e.g. "1920x1080x24". Throws when Xvfb cannot start.
  explicit Xvfb(const std::string& screen = "1920x1080x24");
  ~Xvfb();
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;

  [[nodiscard]] const std::string& display() const { return display_; }
  [[nodiscard]] pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  std::string display_;
};

}  // namespace veltrun::test
