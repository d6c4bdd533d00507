#pragma once
// One running Veltrun per user. The first process listens on a Unix socket in a folder only its
// user can enter; a later start connects there, asks the first to bring its main window forward,
// and ends. A lock file serialises the check, so two simultaneous starts cannot both win, and a
// socket left behind by a crashed process is replaced.
//
// Thread: acquire() on the start-up thread; the listener runs on the UI thread's io_context.

#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <filesystem>
#include <functional>
#include <memory>
#include <variant>

#include "core/result.hpp"
#include "shell/unique_fd.hpp"

namespace veltrun::shell {

// The socket of this user: $XDG_RUNTIME_DIR/veltrun/instance.sock, else below the data home.
std::filesystem::path instance_socket_path();

class InstanceListener {
 public:
  InstanceListener(UniqueFd listening, std::filesystem::path path);
  ~InstanceListener();
  InstanceListener(const InstanceListener&) = delete;
  InstanceListener& operator=(const InstanceListener&) = delete;

  // Starts accepting on `io`; `on_activate` runs on the UI thread for each later start.
  void start(boost::asio::io_context& io, std::function<void()> on_activate);

 private:
  void accept_next();
  UniqueFd listening_;
  std::filesystem::path path_;
  std::unique_ptr<boost::asio::local::stream_protocol::acceptor> acceptor_;
  std::function<void()> on_activate_;
};

struct AlreadyRunning {};  // another instance was asked to show its window

// Becomes the one instance (a listener to start later), or hands over to the running one.
Result<std::variant<std::unique_ptr<InstanceListener>, AlreadyRunning>> acquire_single_instance(
    const std::filesystem::path& socket_path);

}  // namespace veltrun::shell
