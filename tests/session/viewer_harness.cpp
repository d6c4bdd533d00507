#include "viewer_harness.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "viewer_page.hpp"

namespace veltrun::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using WebSocket = websocket::stream<tcp::socket>;

struct ViewerServer::State {
  State(asio::io_context& context, std::function<void(const Json&)> handler)
      : on_message(std::move(handler)),
        io(context),
        acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {}

  std::function<void(const Json&)> on_message;
  // Owned by the server, not here: the coroutines waiting on it hold the state, and only the
  // context's destruction ends them.
  asio::io_context& io;
  tcp::acceptor acceptor;
  std::mutex mutex;  // guards the two bodies
  std::string page_config = R"({"iceServers":[],"relayOnly":false})";
  std::string turn_body = R"({"iceServers":[]})";
  std::string host_page;
  std::shared_ptr<WebSocket> socket;       // the viewer page; io thread only
  std::shared_ptr<WebSocket> host_socket;  // the web host page; io thread only
};

namespace {

http::response<http::string_body> respond(ViewerServer::State& state, const http::request<http::string_body>& req) {
  http::response<http::string_body> res{http::status::ok, req.version()};
  res.keep_alive(false);
  const std::string target(req.target());
  if (target == "/" || target == "/host") {
    res.set(http::field::content_type, "text/html; charset=utf-8");
    res.body() = target == "/" ? kViewerPage : state.host_page;
  } else if (target == "/config" || target == "/api/turn-credential") {
    std::lock_guard lock(state.mutex);
    res.set(http::field::content_type, "application/json");
    res.body() = target == "/config" ? state.page_config : state.turn_body;
  } else {
    res.result(http::status::not_found);
  }
  res.prepare_payload();
  return res;
}

asio::awaitable<void> websocket_session(std::shared_ptr<ViewerServer::State> state, tcp::socket socket,
                                        http::request<http::string_body> req) {
  const bool host = req.target() == "/ws-host";
  auto ws = std::make_shared<WebSocket>(std::move(socket));
  co_await ws->async_accept(req, asio::use_awaitable);
  (host ? state->host_socket : state->socket) = ws;
  for (;;) {
    beast::flat_buffer buffer;
    auto [ec, n] = co_await ws->async_read(buffer, asio::as_tuple(asio::use_awaitable));
    if (ec) break;
    Json message = Json::parse(beast::buffers_to_string(buffer.data()), nullptr, false);
    if (!message.is_object()) continue;
    if (host) message["_from"] = "host";
    state->on_message(message);
  }
  auto& slot = host ? state->host_socket : state->socket;
  if (slot == ws) slot.reset();
}

asio::awaitable<void> http_session(std::shared_ptr<ViewerServer::State> state, tcp::socket socket) {
  beast::flat_buffer buffer;
  http::request<http::string_body> req;
  auto [ec, n] = co_await http::async_read(socket, buffer, req, asio::as_tuple(asio::use_awaitable));
  if (ec) co_return;
  if (websocket::is_upgrade(req)) {
    co_await websocket_session(state, std::move(socket), std::move(req));
    co_return;
  }
  auto res = respond(*state, req);
  co_await http::async_write(socket, res, asio::as_tuple(asio::use_awaitable));
  beast::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_send, ignored);
}

asio::awaitable<void> accept_loop(std::shared_ptr<ViewerServer::State> state) {
  for (;;) {
    auto [ec, socket] = co_await state->acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    asio::co_spawn(state->io, http_session(state, std::move(socket)), asio::detached);
  }
}

}  // namespace

ViewerServer::ViewerServer(std::function<void(const Json&)> on_message, std::string host_page)
    : io_(std::make_unique<asio::io_context>()), state_(std::make_shared<State>(*io_, std::move(on_message))) {
  state_->host_page = std::move(host_page);
  asio::co_spawn(state_->io, accept_loop(state_), asio::detached);
  thread_ = std::jthread([state = state_] {
    pthread_setname_np(pthread_self(), "viewer-server");  // told apart from the host's threads in benchmarks
    state->io.run();
  });
}

ViewerServer::~ViewerServer() {
  asio::post(state_->io, [state = state_] {
    beast::error_code ignored;
    state->acceptor.close(ignored);
    if (state->socket) beast::get_lowest_layer(*state->socket).close(ignored);
    if (state->host_socket) beast::get_lowest_layer(*state->host_socket).close(ignored);
  });
  state_->io.stop();
  thread_.join();
}

void ViewerServer::mute() {
  std::promise<void> done;
  asio::post(state_->io, [&] {
    state_->on_message = [](const Json&) {};
    done.set_value();
  });
  done.get_future().wait();
}

void ViewerServer::set_page_config(const Json& config) {
  std::lock_guard lock(state_->mutex);
  state_->page_config = config.dump();
}

void ViewerServer::set_turn_credential_body(std::string body) {
  std::lock_guard lock(state_->mutex);
  state_->turn_body = std::move(body);
}

void ViewerServer::send(const Json& message) {
  asio::post(state_->io, [state = state_, text = message.dump()] {
    if (!state->socket) return;
    beast::error_code ignored;
    state->socket->text(true);
    state->socket->write(asio::buffer(text), ignored);  // one writer: this thread
  });
}

void ViewerServer::send_to_host(const Json& message) {
  asio::post(state_->io, [state = state_, text = message.dump()] {
    if (!state->host_socket) return;
    beast::error_code ignored;
    state->host_socket->text(true);
    state->host_socket->write(asio::buffer(text), ignored);
  });
}

std::string ViewerServer::page_url() const {
  return "http://127.0.0.1:" + std::to_string(state_->acceptor.local_endpoint().port()) + "/";
}

std::string ViewerServer::turn_credential_url() const {
  return "http://127.0.0.1:" + std::to_string(state_->acceptor.local_endpoint().port()) + "/api/turn-credential";
}

HeadlessChromium::HeadlessChromium(const std::string& url, bool headful, std::vector<std::string> extra) {
  const char* binary = std::getenv("VELTRUN_TEST_CHROMIUM");
  const std::string program = binary ? binary : "/usr/bin/chromium";
  const std::string profile = "--user-data-dir=" + profile_.path().string();
  const std::string log_path = (profile_.path() / "chromium.log").string();
  std::vector<std::string> args = {program,
                                   "--headless=new",
                                   "--no-sandbox",
                                   "--test-type",
                                   "--disable-gpu",
                                   "--no-first-run",
                                   "--disable-background-networking",
                                   "--disable-component-update",
                                   "--disable-sync",
                                   "--allow-loopback-in-peer-connection",
                                   "--disable-features=WebRtcHideLocalIpsWithMdns",
                                   "--autoplay-policy=no-user-gesture-required",
                                   profile};
  if (headful) args.erase(args.begin() + 1);  // no --headless
  args.insert(args.end(), extra.begin(), extra.end());
  args.push_back(url);
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    setpgid(0, 0);
    const int fd = open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd >= 0) {
      dup2(fd, 1);
      dup2(fd, 2);
    }
    execv(argv[0], argv.data());
    _exit(127);
  }
  setpgid(pid_, pid_);
}

HeadlessChromium::~HeadlessChromium() {
  if (pid_ <= 0) return;
  kill(-pid_, SIGKILL);  // the whole group: browser, renderers, utilities
  int status = 0;
  waitpid(pid_, &status, 0);
}

std::string HeadlessChromium::log() const {
  std::ifstream in(profile_.path() / "chromium.log");
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

}  // namespace veltrun::test
