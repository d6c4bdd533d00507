// A legitimate session beside attacking clients: one viewer and one host relay timestamped
// messages at a steady rate while the attackers, at the same time,
//   - read nothing of a relay flood sent to them and send unsolicited pongs (queued memory),
//   - hold idle HTTP sockets that ask for /healthz now and then (connection slots),
//   - send connection requests and wrong passwords to the legitimate host from throw-away ids,
//   - register again and again with passwords (the password hashers).
// Prints the legitimate pair's relay latency, whether its viewer got in with the right password,
// what the attackers were answered, and the server's RSS. Asserts nothing. One thread.
//
//   signaling_attack --port P [--attackers N] [--seconds S] [--rate R] [--server-pid PID]
// Attackers come from 127.0.0.2 .. 127.0.0.(1 + --sources), the legitimate pair from
// 127.0.1.1 and 127.0.1.2.

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using asio::awaitable;
using asio::use_awaitable;
using namespace std::chrono_literals;

namespace {

struct Options {
  std::uint16_t port = 0;
  int attackers = 200;
  int seconds = 10;
  double rate = 50;  // legitimate messages a second
  int server_pid = 0;
  int sources = 4;
};

std::int64_t now_us() {
  return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now().time_since_epoch()).count();
}

long rss_kib(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// A string member of a small JSON text, without a full parse.
std::string member(std::string_view text, std::string_view name) {
  const std::string key = "\"" + std::string(name) + "\":";
  auto at = text.find(key);
  if (at == std::string_view::npos) return {};
  at += key.size();
  if (at < text.size() && text[at] == '"') {
    const auto end = text.find('"', at + 1);
    return std::string(text.substr(at + 1, end - at - 1));
  }
  const auto end = text.find_first_of(",}", at);
  return std::string(text.substr(at, end - at));
}

std::string device_id(int n) { return std::to_string(300000000 + n); }

std::string device_key(int n) {
  char key[65];
  const auto k = static_cast<unsigned long long>(n);
  std::snprintf(key, sizeof key, "%016llx%016llx%016llx%016llx", k * 2654435761ULL, k + 91, k ^ 0x5bd1e995ULL,
                k * 40503ULL);
  return key;
}

std::string register_text(int n, std::string_view password) {
  return R"({"type":"register","id":")" + device_id(n) + R"(","deviceKey":")" + device_key(n) + R"(","password":")" +
         std::string(password) + R"(","hostname":"bench","platform":"Linux x86_64"})";
}

asio::ip::address source_address(int index, int sources) {
  return asio::ip::make_address_v4(
      static_cast<asio::ip::address_v4::uint_type>((127U << 24) + 2 + static_cast<unsigned>(index % sources)));
}

// What the attackers were told, by message type and error code.
struct Tally {
  std::map<std::string, long> answers;
  long closed = 0;
  void note(std::string_view text) {
    std::string type = member(text, "type");
    if (type == "error") type += ":" + member(text, "code");
    ++answers[type];
  }
};

using Socket = websocket::stream<beast::tcp_stream>;

awaitable<std::shared_ptr<Socket>> open_socket(asio::ip::address source, std::uint16_t port) {
  auto ws = std::make_shared<Socket>(co_await asio::this_coro::executor);
  auto& sock = beast::get_lowest_layer(*ws).socket();
  sock.open(tcp::v4());
  sock.bind(tcp::endpoint(source, 0));
  co_await sock.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), use_awaitable);
  sock.set_option(tcp::no_delay(true));
  co_await ws->async_handshake("127.0.0.1:" + std::to_string(port), "/ws", use_awaitable);
  ws->text(true);
  co_return ws;
}

awaitable<std::string> read_text(Socket& ws) {
  beast::flat_buffer buffer;
  co_await ws.async_read(buffer, use_awaitable);
  co_return beast::buffers_to_string(buffer.data());
}

// Reads until a message of `type` comes (other messages are tallied), or the socket fails.
awaitable<std::string> read_until(Socket& ws, std::string_view type, Tally& tally) {
  for (;;) {
    std::string text = co_await read_text(ws);
    if (member(text, "type") == type) co_return text;
    tally.note(text);
  }
}

awaitable<void> pause(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(use_awaitable);
}

class Bench {
 public:
  explicit Bench(Options o) : o_(o), until_(Clock::now() + std::chrono::seconds(o.seconds + 4)) {}

  bool running() const { return Clock::now() < until_; }
  const Options& options() const { return o_; }
  Tally& tally() { return tally_; }

  // Item 1: a pair of attacker devices in a session; one floods relays that the other never reads.
  awaitable<void> flood_pair(int n) {
    auto viewer = co_await open_socket(source_address(n, o_.sources), o_.port);
    auto host = co_await open_socket(source_address(n + 1, o_.sources), o_.port);
    co_await viewer->async_write(asio::buffer(register_text(n, "")), use_awaitable);
    co_await read_until(*viewer, "register_ok", tally_);
    co_await host->async_write(asio::buffer(register_text(n + 1, "")), use_awaitable);
    co_await read_until(*host, "register_ok", tally_);
    const std::string request = R"({"type":"connect_request","fromId":")" + device_id(n) + R"(","toId":")" +
                                device_id(n + 1) + R"(","password":""})";
    co_await viewer->async_write(asio::buffer(request), use_awaitable);
    const std::string incoming = co_await read_until(*host, "incoming_connection", tally_);
    const std::string accept =
        R"({"type":"connect_response","sessionId":")" + member(incoming, "sessionId") + R"(","accepted":true})";
    co_await host->async_write(asio::buffer(accept), use_awaitable);
    co_await read_until(*viewer, "connect_accepted", tally_);
    // From here on the host reads nothing and only sends pongs nobody asked for.
    asio::co_spawn(co_await asio::this_coro::executor, unsolicited_pongs(host), asio::detached);
    asio::co_spawn(co_await asio::this_coro::executor, drain(viewer), asio::detached);
    const std::string flood =
        R"({"type":"offer","targetId":")" + device_id(n + 1) + R"(","sdp":")" + std::string(60000, 'x') + "\"}";
    while (running()) co_await viewer->async_write(asio::buffer(flood), use_awaitable);
  }

  // Item 2: an HTTP socket that never upgrades and asks for /healthz now and then.
  awaitable<void> idle_http(int n) {
    tcp::socket sock(co_await asio::this_coro::executor);
    sock.open(tcp::v4());
    sock.bind(tcp::endpoint(source_address(n, o_.sources), 0));
    co_await sock.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), o_.port), use_awaitable);
    beast::flat_buffer buffer;
    while (running()) {
      http::request<http::empty_body> req{http::verb::get, "/healthz", 11};
      req.set(http::field::host, "127.0.0.1");
      req.keep_alive(true);
      co_await http::async_write(sock, req, use_awaitable);
      http::response<http::string_body> res;
      co_await http::async_read(sock, buffer, res, use_awaitable);
      co_await pause(2000ms);
    }
  }

  // Item 3: a throw-away id asking the legitimate host, with wrong passwords and without.
  awaitable<void> request_spam(int n) {
    auto ws = co_await open_socket(source_address(n, o_.sources), o_.port);
    co_await ws->async_write(asio::buffer(register_text(n, "")), use_awaitable);
    co_await read_until(*ws, "register_ok", tally_);
    asio::co_spawn(co_await asio::this_coro::executor, drain(ws), asio::detached);
    for (int i = 0; running(); ++i) {
      const std::string password = i % 2 == 0 ? "wrong-" + std::to_string(i) : "";
      const std::string request = R"({"type":"connect_request","fromId":")" + device_id(n) + R"(","toId":")" +
                                  device_id(kLegitHost) + R"(","password":")" + password + "\"}";
      co_await ws->async_write(asio::buffer(request), use_awaitable);
      co_await pause(500ms);
    }
  }

  // Item 4: registering again and again with a new password each time.
  awaitable<void> hash_spam(int n) {
    auto ws = co_await open_socket(source_address(n, o_.sources), o_.port);
    asio::co_spawn(co_await asio::this_coro::executor, drain(ws), asio::detached);
    for (int i = 0; running(); ++i) {
      co_await ws->async_write(asio::buffer(register_text(n, "attacker-password-" + std::to_string(i))), use_awaitable);
      co_await pause(100ms);
    }
  }

  // The legitimate pair: the host has a password, the viewer gets in with it and relays.
  awaitable<void> legitimate() {
    co_await pause(2000ms);  // the attack is under way first
    auto host = co_await open_socket(asio::ip::make_address("127.0.1.2"), o_.port);
    auto viewer = co_await open_socket(asio::ip::make_address("127.0.1.1"), o_.port);
    Tally own;
    co_await host->async_write(asio::buffer(register_text(kLegitHost, kLegitPassword)), use_awaitable);
    co_await read_until(*host, "register_ok", own);
    co_await viewer->async_write(asio::buffer(register_text(kLegitViewer, "")), use_awaitable);
    co_await read_until(*viewer, "register_ok", own);
    asio::co_spawn(co_await asio::this_coro::executor, refuse_strangers(host), asio::detached);
    const std::string request = R"({"type":"connect_request","fromId":")" + device_id(kLegitViewer) + R"(","toId":")" +
                                device_id(kLegitHost) + R"(","password":")" + kLegitPassword + "\"}";
    for (int attempt = 1; attempt <= 10 && !accepted_; ++attempt) {
      ++attempts_;
      co_await viewer->async_write(asio::buffer(request), use_awaitable);
      for (;;) {
        const std::string text = co_await read_text(*viewer);
        const std::string type = member(text, "type");
        if (type == "connect_pending") continue;
        if (type == "connect_accepted")
          accepted_ = true;
        else
          refusals_.push_back(text.substr(0, 160));
        break;
      }
      if (!accepted_) co_await pause(1000ms);
    }
    if (!accepted_) co_return;
    const auto interval = std::chrono::microseconds(static_cast<long>(1e6 / o_.rate));
    auto next = Clock::now();
    const auto end = Clock::now() + std::chrono::seconds(o_.seconds);
    while (Clock::now() < end) {
      const std::string relay = R"({"type":"ice_candidate","targetId":")" + device_id(kLegitHost) + R"(","ts":)" +
                                std::to_string(now_us()) + R"(,"candidate":{"candidate":"x"}})";
      co_await viewer->async_write(asio::buffer(relay), use_awaitable);
      next += interval;
      asio::steady_timer timer(co_await asio::this_coro::executor, next);
      co_await timer.async_wait(use_awaitable);
    }
    co_await pause(500ms);
    done_ = true;
  }

  void report(long rss_before) const {
    std::vector<std::int64_t> sorted = latencies_us_;
    std::sort(sorted.begin(), sorted.end());
    const auto pct = [&](double p) {
      if (sorted.empty()) return 0.0;
      return static_cast<double>(sorted[std::min(sorted.size() - 1,
                                                 static_cast<std::size_t>(p * static_cast<double>(sorted.size())))]) /
             1000.0;
    };
    std::printf(
        "legitimate pair: %s after %d attempt(s); relay latency p50 %.2f ms, p95 %.2f ms, p99 %.2f ms, "
        "max %.2f ms (%zu of %ld sent)\n",
        accepted_ ? "accepted with its password" : "NOT accepted", attempts_, pct(0.50), pct(0.95), pct(0.99),
        sorted.empty() ? 0.0 : static_cast<double>(sorted.back()) / 1000.0, sorted.size(),
        static_cast<long>(o_.rate * o_.seconds));
    for (const auto& r : refusals_) std::printf("  refused: %s\n", r.c_str());
    std::printf("attackers were answered:");
    for (const auto& [type, count] : tally_.answers) std::printf(" %s %ld,", type.c_str(), count);
    std::printf(" %ld sockets closed by the server\n", tally_.closed);
    if (o_.server_pid > 0)
      std::printf("server RSS %.1f MiB -> %.1f MiB\n", static_cast<double>(rss_before) / 1024,
                  static_cast<double>(rss_kib(o_.server_pid)) / 1024);
  }

  bool done() const { return done_; }

  // Counts how a failed attacker ended without stopping the others.
  void failed(const std::exception_ptr& e) {
    if (!e) return;
    ++tally_.closed;
  }

 private:
  static constexpr int kLegitViewer = 900000;
  static constexpr int kLegitHost = 900001;
  static constexpr const char* kLegitPassword = "correct horse battery";

  awaitable<void> unsolicited_pongs(std::shared_ptr<Socket> ws) {
    try {
      while (running()) {
        co_await ws->async_pong({}, use_awaitable);
        co_await pause(1000ms);
      }
    } catch (const std::exception&) { ++tally_.closed; }
  }

  // Holds its socket: a reader may outlive the coroutine that opened it.
  awaitable<void> drain(std::shared_ptr<Socket> ws) {
    try {
      for (;;) tally_.note(co_await read_text(*ws));
    } catch (const std::exception&) {}
  }

  // The legitimate host: times its viewer's relays, refuses every other request.
  awaitable<void> refuse_strangers(std::shared_ptr<Socket> host) {
    try {
      for (;;) {
        const std::string text = co_await read_text(*host);
        const std::string type = member(text, "type");
        if (type == "ice_candidate") {
          latencies_us_.push_back(now_us() - std::stoll(member(text, "ts")));
        } else if (type == "incoming_connection") {
          const std::string refuse =
              R"({"type":"connect_response","sessionId":")" + member(text, "sessionId") + R"(","accepted":false})";
          co_await host->async_write(asio::buffer(refuse), use_awaitable);
        }
      }
    } catch (const std::exception&) {}
  }

  Options o_;
  Clock::time_point until_;
  Tally tally_;
  std::vector<std::int64_t> latencies_us_;
  std::vector<std::string> refusals_;
  int attempts_ = 0;
  bool accepted_ = false;
  bool done_ = false;
};

std::optional<Options> parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    const std::string value = argv[i + 1];
    if (flag == "--port")
      o.port = static_cast<std::uint16_t>(std::stoi(value));
    else if (flag == "--attackers")
      o.attackers = std::stoi(value);
    else if (flag == "--seconds")
      o.seconds = std::stoi(value);
    else if (flag == "--rate")
      o.rate = std::stod(value);
    else if (flag == "--server-pid")
      o.server_pid = std::stoi(value);
    else if (flag == "--sources")
      o.sources = std::max(1, std::stoi(value));
    else
      return std::nullopt;
  }
  if (o.port == 0 || o.attackers < 8 || o.rate <= 0) return std::nullopt;
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  const auto options = parse(argc, argv);
  if (!options) {
    std::cerr << "usage: signaling_attack --port P [--attackers N>=8] [--seconds S] [--rate R] [--server-pid PID] "
                 "[--sources S]\n";
    return 2;
  }
  asio::io_context io(1);
  Bench bench(*options);
  const long rss_before = options->server_pid > 0 ? rss_kib(options->server_pid) : -1;
  const auto on_end = [&bench](const std::exception_ptr& e) { bench.failed(e); };
  // A quarter of the attackers for each kind; a flood pair takes two connections.
  const int quarter = options->attackers / 4;
  int n = 0;
  for (int i = 0; i < quarter / 2; ++i, n += 2) asio::co_spawn(io, bench.flood_pair(n), on_end);
  for (int i = 0; i < quarter; ++i, ++n) asio::co_spawn(io, bench.idle_http(n), on_end);
  for (int i = 0; i < quarter; ++i, ++n) asio::co_spawn(io, bench.request_spam(n), on_end);
  while (n < options->attackers) asio::co_spawn(io, bench.hash_spam(n++), on_end);
  asio::co_spawn(io, bench.legitimate(), [&](const std::exception_ptr& e) {
    if (e) {
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& ex) { std::printf("legitimate pair failed: %s\n", ex.what()); }
    }
    bench.report(rss_before);
    io.stop();
  });
  std::printf("%d attacking connections against port %u for %d s\n", options->attackers, options->port,
              options->seconds);
  std::fflush(stdout);
  io.run();
  return 0;
}
