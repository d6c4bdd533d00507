#pragma once
// Runs the shell test app (or any program) as a child with extra environment, its standard error
// captured to a file, and waits for it with a deadline.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace veltrun::test {

class AppProcess {
 public:
  AppProcess(const std::filesystem::path& program, const std::vector<std::string>& args,
             const std::map<std::string, std::string>& env, const std::filesystem::path& log);
  ~AppProcess();  // kills a child that is still running
  AppProcess(const AppProcess&) = delete;
  AppProcess& operator=(const AppProcess&) = delete;

  // The exit code once the child ended within `timeout` (128 + signal when killed); nothing otherwise.
  std::optional<int> wait_for(std::chrono::milliseconds timeout);
  void terminate();  // SIGTERM
  [[nodiscard]] pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int pidfd_ = -1;
  std::optional<int> status_;
};

// A TCP port on 127.0.0.1 that was free a moment ago.
std::uint16_t free_port();

// Polls `condition` until it holds or `timeout` passes; for states outside our own process.
template <class F>
bool eventually(F condition, std::chrono::milliseconds timeout = std::chrono::seconds(15));

}  // namespace veltrun::test

#include <thread>

template <class F>
bool veltrun::test::eventually(F condition, std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return condition();
}
