#pragma once
// One running Veltrun per user. The first process becomes the listener; a later start reaches it,
// asks it to bring its main window forward, and ends. Two simultaneous starts cannot both win, and
// what a crashed process left behind is replaced.
//
// Thread: acquire_single_instance() on the start-up thread; the listener runs on the UI thread's
// io_context.
// Backends: single_instance_linux.cpp.

#include <boost/asio/io_context.hpp>
#include <filesystem>
#include <functional>
#include <memory>
#include <variant>

#include "core/result.hpp"

namespace veltrun::shell {

// Where this user's running instance listens: $XDG_RUNTIME_DIR/veltrun/instance.sock, else below
// the data home.
std::filesystem::path instance_socket_path();

class InstanceListener {
 public:
  InstanceListener() = default;
  virtual ~InstanceListener() = default;
  InstanceListener(const InstanceListener&) = delete;
  InstanceListener& operator=(const InstanceListener&) = delete;

  // Starts listening on `io`; `on_activate` runs on the UI thread for each later start.
  virtual void start(boost::asio::io_context& io, std::function<void()> on_activate) = 0;
};

struct AlreadyRunning {};  // another instance was asked to show its window

using InstanceClaim = std::variant<std::unique_ptr<InstanceListener>, AlreadyRunning>;

// Becomes the one instance (a listener to start later), or hands over to the running one (the
// backend's factory).
Result<InstanceClaim> acquire_single_instance(const std::filesystem::path& socket_path);

}  // namespace veltrun::shell
