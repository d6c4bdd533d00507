#pragma once
// A child process for tests (the server, coturn, coturn's test client), with its stdout on a
// pipe and its stderr inherited or written to a file. The destructor terminates it (SIGTERM, then
// SIGKILL if needed) and reaps it.

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace veltrun::test {

class ChildProcess {
 public:
  // argv[0] is the program path. `env` entries ("NAME=value") are added to the environment.
  // A non-empty `stderr_file` receives the child's stderr (created or truncated); a file, not a
  // pipe, so a chatty child never blocks on a reader that is not reading.
  ChildProcess(const std::vector<std::string>& argv, const std::vector<std::string>& env = {},
               const std::string& stderr_file = {});
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // The next line of stdout, or nullopt when the stream ended or nothing came within `limit`.
  std::optional<std::string> read_line(std::chrono::milliseconds limit = std::chrono::seconds(20));
  // Reads stdout lines until one contains `needle`; false at end of stream or after `limit`.
  bool wait_for_output(const std::string& needle, std::chrono::milliseconds limit = std::chrono::seconds(20));
  // Waits for the exit and returns the status (exit code, or 128 + signal).
  int wait(std::chrono::milliseconds limit = std::chrono::seconds(60));
  // The status if the child has exited (without waiting), else nullopt.
  std::optional<int> exited();
  [[nodiscard]] pid_t pid() const { return pid_; }
  // Everything read from stdout so far.
  [[nodiscard]] const std::string& output() const { return seen_; }

 private:
  bool fill(std::chrono::steady_clock::time_point deadline);

  pid_t pid_ = -1;
  int out_fd_ = -1;
  std::string pending_;
  std::string seen_;
  std::optional<int> status_;
};

}  // namespace veltrun::test
