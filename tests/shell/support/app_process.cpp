/*
 * Forks and executes a program with its standard output and error both going to a log file, which
 * is emptied first. The constructor leaves a pid and a pidfd, and wait_for polls the latter until
 * the child ends. The first successful wait reaps the child and stores its status; from then on
 * neither terminate nor the destructor signals the pid, which the system may have given to another
 * process.
 */
#include "support/app_process.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

namespace veltrun::test {

AppProcess::AppProcess(const std::filesystem::path& program, const std::vector<std::string>& args,
                       const std::map<std::string, std::string>& env, const std::filesystem::path& log) {
  std::vector<std::string> argv_s = {program.string()};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  // Pointers are taken only after the strings are complete, since a growing vector would move
  // them.
  std::vector<char*> argv;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_s;
  for (char** e = environ; *e; ++e) {
    std::string entry(*e);
    const auto name = entry.substr(0, entry.find('='));
    if (!env.contains(name)) env_s.push_back(entry);
  }
  for (const auto& [k, v] : env) {
    if (!v.empty()) env_s.push_back(k + "=" + v);  // an empty value removes the variable
  }
  std::vector<char*> envp;
  for (auto& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);
  const int out = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    dup2(out, 1);
    dup2(out, 2);
    execve(argv[0], argv.data(), envp.data());
    // Reached only if execve failed; _exit skips the exit handlers inherited from the parent.
    _exit(127);
  }
  close(out);
  pidfd_ = static_cast<int>(syscall(SYS_pidfd_open, pid_, 0));
}

AppProcess::~AppProcess() {
  if (!status_ && pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  if (pidfd_ >= 0) close(pidfd_);
}

std::optional<int> AppProcess::wait_for(std::chrono::milliseconds timeout) {
  if (status_) return status_;
  // A pidfd becomes readable when its process ends, which gives the wait its deadline.
  pollfd p{pidfd_, POLLIN, 0};
  if (poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return std::nullopt;
  int status = 0;
  waitpid(pid_, &status, 0);
  status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return status_;
}

void AppProcess::terminate() {
  if (!status_) kill(pid_, SIGTERM);
}

std::uint16_t free_port() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the system choose, and getsockname then reads the choice.
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);  // NOLINT
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);  // NOLINT
  close(fd);
  return ntohs(addr.sin_port);
}

}  // namespace veltrun::test
