// The single instance on Linux: a Unix socket in a folder only the user can enter, and a lock
// file that serialises the check.
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <cstring>

#include "core/log.hpp"
#include "platform/user_folders.hpp"
#include "platform/xdg_dirs.hpp"
#include "shell/single_instance.hpp"
#include "shell/unique_fd.hpp"

namespace veltrun::shell {
namespace {

namespace asio = boost::asio;
constexpr std::string_view kActivate = "activate\n";
constexpr int kAnswerTimeoutMs = 5000;

std::string errno_text(std::string_view what) { return std::string(what) + ": " + std::strerror(errno); }

// The folder must belong to us and be closed to others: anyone who could reach the socket could
// raise our window, and anyone who could replace it could pose as us.
Result<void> private_folder(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return fail("cannot create " + dir.string() + ": " + ec.message());
  struct stat st {};
  if (lstat(dir.c_str(), &st) != 0) return fail(errno_text(dir.string()));
  if (!S_ISDIR(st.st_mode) || st.st_uid != getuid()) return fail(dir.string() + " is not a folder of this user");
  if ((st.st_mode & 077) != 0 && chmod(dir.c_str(), 0700) != 0) return fail(errno_text(dir.string()));
  return {};
}

Result<sockaddr_un> address_of(const std::filesystem::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string p = path.string();
  if (p.size() >= sizeof addr.sun_path) return fail("socket path too long: " + p);
  std::memcpy(addr.sun_path, p.c_str(), p.size() + 1);
  return addr;
}

// Connects to a running instance; an invalid fd when nobody listens there.
UniqueFd connect_to(const sockaddr_un& addr) {
  UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return {};
  if (connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) return {};  // NOLINT
  return fd;
}

// Asks the running instance to show its window and waits (bounded) for its answer.
void hand_over(const UniqueFd& fd) {
  if (write(fd.get(), kActivate.data(), kActivate.size()) < 0) return;
  pollfd p{fd.get(), POLLIN, 0};
  if (poll(&p, 1, kAnswerTimeoutMs) > 0) {
    std::array<char, 16> answer{};
    [[maybe_unused]] auto n = read(fd.get(), answer.data(), answer.size());
  }
}

Result<UniqueFd> listen_at(const sockaddr_un& addr, const std::filesystem::path& path) {
  unlink(path.c_str());  // a socket left by a process that is gone
  UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return fail(errno_text("socket"));
  if (bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0)  // NOLINT
    return fail(errno_text("bind " + path.string()));
  chmod(path.c_str(), 0600);
  if (listen(fd.get(), 8) != 0) return fail(errno_text("listen"));
  return fd;
}

class UnixInstanceListener final : public InstanceListener {
 public:
  UnixInstanceListener(UniqueFd listening, std::filesystem::path path);
  ~UnixInstanceListener() override;
  UnixInstanceListener(const UnixInstanceListener&) = delete;
  UnixInstanceListener& operator=(const UnixInstanceListener&) = delete;

  void start(boost::asio::io_context& io, std::function<void()> on_activate) override;

 private:
  void accept_next();
  UniqueFd listening_;
  std::filesystem::path path_;
  std::unique_ptr<boost::asio::local::stream_protocol::acceptor> acceptor_;
  std::function<void()> on_activate_;
};

}  // namespace

std::filesystem::path instance_socket_path() {
  if (auto runtime = xdg_runtime_dir()) return *runtime / "veltrun" / "instance.sock";
  return veltrun_data_dir() / "instance.sock";
}

Result<InstanceClaim> acquire_single_instance(const std::filesystem::path& socket_path) {
  if (auto ok = private_folder(socket_path.parent_path()); !ok) return fail(ok.error());
  auto addr = address_of(socket_path);
  if (!addr) return fail(addr.error());

  // Held only while deciding; the listening socket is what marks the running instance.
  const auto lock_path = socket_path.parent_path() / "instance.lock";
  UniqueFd lock(open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (!lock.valid()) return fail(errno_text(lock_path.string()));
  while (flock(lock.get(), LOCK_EX) != 0) {
    if (errno != EINTR) return fail(errno_text("lock " + lock_path.string()));
  }

  if (UniqueFd running = connect_to(*addr); running.valid()) {
    lock.reset();
    log::info(log::kLib, "[shell] Veltrun is already running; showing its window");
    hand_over(running);
    return InstanceClaim(AlreadyRunning{});
  }
  auto listening = listen_at(*addr, socket_path);
  if (!listening) return fail(listening.error());
  return InstanceClaim(std::make_unique<UnixInstanceListener>(std::move(*listening), socket_path));
}

UnixInstanceListener::UnixInstanceListener(UniqueFd listening, std::filesystem::path path)
    : listening_(std::move(listening)), path_(std::move(path)) {}

UnixInstanceListener::~UnixInstanceListener() {
  if (acceptor_) {
    boost::system::error_code ignored;
    acceptor_->close(ignored);
  }
  unlink(path_.c_str());
}

void UnixInstanceListener::start(asio::io_context& io, std::function<void()> on_activate) {
  on_activate_ = std::move(on_activate);
  acceptor_ = std::make_unique<asio::local::stream_protocol::acceptor>(io, asio::local::stream_protocol(),
                                                                       listening_.release());
  accept_next();
}

void UnixInstanceListener::accept_next() {
  acceptor_->async_accept([this](boost::system::error_code ec, asio::local::stream_protocol::socket peer) {
    if (ec == asio::error::operation_aborted) return;
    if (!ec) {
      // One short line; read it without letting a silent peer hold anything up.
      auto shared = std::make_shared<asio::local::stream_protocol::socket>(std::move(peer));
      auto buffer = std::make_shared<std::array<char, 16>>();
      shared->async_read_some(asio::buffer(*buffer),
                              [this, shared, buffer](boost::system::error_code rec, std::size_t n) {
                                if (rec || std::string_view(buffer->data(), n) != kActivate) return;
                                if (on_activate_) on_activate_();
                                boost::system::error_code ignored;
                                asio::write(*shared, asio::buffer(std::string_view("ok\n")), ignored);
                              });
    }
    accept_next();
  });
}

}  // namespace veltrun::shell
