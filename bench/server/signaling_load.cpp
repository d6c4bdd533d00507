// Load generator for signaling servers: holds many registered idle connections, or drives relay
// traffic between accepted session pairs, and prints figures. Works against veltrun-server and
// the reference relay alike (both speak the same messages). One thread, one event loop.
//
//   signaling_load idle  --port P --connections N [--server-pid PID] [--sources S]
//   signaling_load relay --port P --pairs N [--seconds S] [--paced-rate R]
// For a cluster, --ports P1,P2,... replaces --port and --server-pids A,B,... sums the nodes'
// figures: idle connections are spread over the ports; in relay mode viewers use the first
// port and hosts the last, so with two ports every session crosses nodes.

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <deque>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>

#include <unistd.h>
#include <string>
#include <vector>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

struct Options {
  std::string mode;
  std::uint16_t port = 0;
  std::vector<std::uint16_t> ports;
  std::vector<int> server_pids;
  std::size_t connections = 1000;
  std::size_t pairs = 1000;
  int seconds = 8;
  double paced_rate = 20000;
  int server_pid = 0;
  int sources = 16;
  int hold = 0;
  std::size_t first_id = 0;  // device ids start here (loaders sharing a cluster use disjoint ranges)  // idle: seconds to keep the connections open after the report
  std::size_t concurrency = 512;  // handshakes in flight
};

std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// user + system CPU time of a process, in seconds.
double cpu_seconds(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(stat.substr(close + 2));
  std::string skip;
  for (int i = 0; i < 11; ++i) fields >> skip;  // fields 3..13
  double utime = 0, stime = 0;
  fields >> utime >> stime;
  return (utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

long rss_kib(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// Sums over every server process of the run (one, or the nodes of a cluster).
double cpu_seconds(const std::vector<int>& pids) {
  double sum = 0;
  for (int pid : pids) sum += cpu_seconds(pid);
  return sum;
}
long rss_kib(const std::vector<int>& pids) {
  long sum = 0;
  for (int pid : pids) sum += std::max(0L, rss_kib(pid));
  return sum;
}

std::string device_id(std::size_t n) {
  std::string id = std::to_string(100000000 + n);
  return id;
}

// Pulls a string or integer member out of a small JSON text without a full parse.
std::string_view member(std::string_view text, std::string_view name) {
  std::string key = "\"" + std::string(name) + "\":";
  auto at = text.find(key);
  if (at == std::string_view::npos) return {};
  at += key.size();
  if (at < text.size() && text[at] == '"') {
    auto end = text.find('"', at + 1);
    return text.substr(at + 1, end - at - 1);
  }
  auto end = text.find_first_of(",}", at);
  return text.substr(at, end - at);
}

class Load;

class Conn : public std::enable_shared_from_this<Conn> {
 public:
  Conn(asio::io_context& io, Load& load, std::size_t index) : ws_(io), load_(load), index_(index) {}
  void start(const asio::ip::address& source, std::uint16_t port);
  void send(std::string text);
  [[nodiscard]] std::size_t index() const { return index_; }
  std::string id;
  std::string peer;

 private:
  void do_read();
  void do_write();

  websocket::stream<beast::tcp_stream> ws_;
  beast::flat_buffer buffer_;
  std::deque<std::string> queue_;
  Load& load_;
  std::size_t index_;
};

class Load {
 public:
  Load(asio::io_context& io, Options o) : io_(io), o_(std::move(o)), timer_(io) {}

  int run();
  void on_open(Conn& c);
  void on_message(Conn& c, std::string_view text);
  void on_fail(Conn& c, const char* what, const beast::error_code& ec);

 private:
  void open_next();
  void start_sessions();
  void start_saturated();
  void start_paced();
  void send_traffic(Conn& c);
  void report(const char* name, double seconds);
  void finish_phase(std::function<void()> next);

  asio::io_context& io_;
  Options o_;
  asio::steady_timer timer_;
  std::vector<std::shared_ptr<Conn>> conns_;
  std::size_t opened_ = 0, registered_ = 0, linked_ = 0, failed_ = 0, errors_ = 0;
  Clock::time_point started_;
  long rss_before_ = 0;
  // traffic
  enum class Phase { kSetup, kWarmup, kSaturated, kDrain, kPaced, kDone } phase_ = Phase::kSetup;
  std::uint64_t sent_ = 0, received_ = 0, seq_ = 0;
  std::vector<std::uint32_t> latencies_us_;
  std::size_t next_paced_ = 0;
  Clock::time_point phase_start_;
  double phase_cpu_ = 0;
  double phase_own_cpu_ = 0;
  std::string sdp_;
};

void Conn::start(const asio::ip::address& source, std::uint16_t port) {
  auto& sock = beast::get_lowest_layer(ws_).socket();
  beast::error_code ec;
  sock.open(tcp::v4(), ec);
  if (!ec) sock.bind(tcp::endpoint(source, 0), ec);
  if (ec) return load_.on_fail(*this, "bind", ec);
  beast::get_lowest_layer(ws_).expires_after(std::chrono::seconds(30));
  sock.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port),
                     [self = shared_from_this(), port](beast::error_code ec2) {
                       if (ec2) return self->load_.on_fail(*self, "connect", ec2);
                       beast::error_code ignored;
                       beast::get_lowest_layer(self->ws_).socket().set_option(tcp::no_delay(true), ignored);
                       beast::get_lowest_layer(self->ws_).expires_never();
                       self->ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::client));
                       self->ws_.write_buffer_bytes(4096);
                       self->ws_.async_handshake("127.0.0.1:" + std::to_string(port), "/ws",
                                                 [self](beast::error_code ec3) {
                                                   if (ec3) return self->load_.on_fail(*self, "handshake", ec3);
                                                   self->do_read();
                                                   self->load_.on_open(*self);
                                                 });
                     });
}

void Conn::send(std::string text) {
  queue_.push_back(std::move(text));
  if (queue_.size() == 1) do_write();
}

void Conn::do_write() {
  ws_.text(true);
  ws_.async_write(asio::buffer(queue_.front()), [self = shared_from_this()](beast::error_code ec, std::size_t) {
    if (ec) return self->load_.on_fail(*self, "write", ec);
    self->queue_.pop_front();
    if (!self->queue_.empty()) self->do_write();
  });
}

void Conn::do_read() {
  ws_.async_read(buffer_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
    if (ec) return self->load_.on_fail(*self, "read", ec);
    auto data = self->buffer_.cdata();
    self->load_.on_message(*self, std::string_view(static_cast<const char*>(data.data()), data.size()));
    self->buffer_.consume(self->buffer_.size());
    self->do_read();
  });
}

void Load::on_fail(Conn& c, const char* what, const beast::error_code& ec) {
  if (phase_ == Phase::kDone) return;
  if (++failed_ <= 5) std::fprintf(stderr, "connection %zu: %s failed: %s\n", c.index(), what, ec.message().c_str());
  if (o_.mode == "idle") open_next();
}

int Load::run() {
  const std::size_t total = o_.mode == "idle" ? o_.connections : 2 * o_.pairs;
  conns_.resize(total);
  if (o_.server_pid > 0) rss_before_ = rss_kib(o_.server_pids);
  started_ = Clock::now();
  std::string line = R"(m=video 9 UDP/TLS/RTP/SAVPF 102\r\na=rtpmap:102 H264/90000\r\n)";
  while (sdp_.size() < 2500) sdp_ += line;
  for (std::size_t i = 0; i < std::min(o_.concurrency, total); ++i) open_next();
  timer_.expires_after(std::chrono::seconds(120));  // setup must finish in bounded time
  timer_.async_wait([this](beast::error_code ec) {
    if (!ec && phase_ == Phase::kSetup) {
      std::fprintf(stderr, "setup did not finish: %zu registered, %zu linked, %zu failed\n", registered_, linked_,
                   failed_);
      io_.stop();
    }
  });
  io_.run();
  return failed_ == 0 ? 0 : 1;
}

void Load::open_next() {
  if (opened_ >= conns_.size()) return;
  const std::size_t i = opened_++;
  conns_[i] = std::make_shared<Conn>(io_, *this, i);
  conns_[i]->id = device_id(o_.first_id + i);
  if (o_.mode == "relay") conns_[i]->peer = device_id(o_.first_id + (i < o_.pairs ? i + o_.pairs : i - o_.pairs));
  const auto source = asio::ip::make_address_v4(static_cast<asio::ip::address_v4::uint_type>(
      (127U << 24) + 2 + static_cast<unsigned>(i % static_cast<std::size_t>(o_.sources))));
  const std::uint16_t port = o_.mode == "relay" ? (i < o_.pairs ? o_.ports.front() : o_.ports.back())
                                                 : o_.ports[i % o_.ports.size()];
  conns_[i]->start(source, port);
}

void Load::on_open(Conn& c) {
  char key[65];
  const std::size_t k = c.index() + o_.first_id;
  std::snprintf(key, sizeof key, "%016zx%016zx%016zx%016zx", k * 2654435761U, k + 17, k ^ 0x5bd1e995U, k * 40503U);
  c.send(R"({"type":"register","id":")" + c.id + R"(","password":"","hostname":"Linux PC","platform":"Linux x86_64","deviceKey":")" +
         key + "\"}");
}

void Load::on_message(Conn& c, std::string_view text) {
  const std::string_view type = member(text, "type");
  if (type == "ice_candidate" || type == "offer") {
    const auto ts_text = member(text, "ts");
    std::int64_t ts = 0;
    std::from_chars(ts_text.data(), ts_text.data() + ts_text.size(), ts);
    ++received_;
    if (phase_ == Phase::kSaturated || phase_ == Phase::kPaced) {
      latencies_us_.push_back(static_cast<std::uint32_t>(std::max<std::int64_t>(0, (now_ns() - ts) / 1000)));
    }
    if (phase_ == Phase::kWarmup || phase_ == Phase::kSaturated) send_traffic(c);
    return;
  }
  if (type == "register_ok") {
    ++registered_;
    if (o_.mode == "idle") {
      open_next();
      if (registered_ == conns_.size()) {
        const double secs = std::chrono::duration<double>(Clock::now() - started_).count();
        const long rss = o_.server_pid > 0 ? rss_kib(o_.server_pids) : -1;
        std::printf("idle: %zu registered connections held (%.1f s to open); server RSS %.1f MiB -> %.1f MiB, "
                    "%.2f KiB per connection\n",
                    registered_, secs, static_cast<double>(rss_before_) / 1024, static_cast<double>(rss) / 1024,
                    static_cast<double>(rss - rss_before_) / static_cast<double>(registered_));
        std::fflush(stdout);
        phase_ = Phase::kDone;
        timer_.expires_after(std::chrono::seconds(o_.hold));
        timer_.async_wait([this](beast::error_code) { io_.stop(); });
      }
    } else {
      if (registered_ < conns_.size()) open_next();
      if (registered_ == conns_.size()) start_sessions();
    }
    return;
  }
  if (type == "incoming_connection") {
    c.send(R"({"type":"connect_response","sessionId":")" + std::string(member(text, "sessionId")) +
           R"(","accepted":true})");
    return;
  }
  if (type == "connect_accepted" || type == "connect_established") {
    if (++linked_ == conns_.size()) start_saturated();
    return;
  }
  if (type == "connect_pending") return;
  ++errors_;
  if (errors_ <= 5) std::fprintf(stderr, "unexpected: %.*s\n", static_cast<int>(std::min<std::size_t>(text.size(), 200)), text.data());
}

void Load::start_sessions() {
  for (std::size_t i = 0; i < o_.pairs; ++i) {
    auto& v = *conns_[i];
    v.send(R"({"type":"connect_request","fromId":")" + v.id + R"(","toId":")" + v.peer + R"(","password":""})");
  }
}

void Load::send_traffic(Conn& c) {
  ++sent_;
  const std::string ts = std::to_string(now_ns());
  if (++seq_ % 10 == 0) {
    c.send(R"({"type":"offer","targetId":")" + c.peer + R"(","ts":)" + ts + R"(,"sdp":")" + sdp_ + "\"}");
  } else {
    c.send(R"({"type":"ice_candidate","targetId":")" + c.peer + R"(","ts":)" + ts +
           R"(,"candidate":{"candidate":"candidate:842163049 1 udp 1677729535 127.0.0.1 50000 typ srflx raddr 0.0.0.0 rport 0 generation 0 ufrag abcd network-cost 999","sdpMid":"0","sdpMLineIndex":0,"usernameFragment":"abcd"}})");
  }
}

void Load::report(const char* name, double seconds) {
  std::sort(latencies_us_.begin(), latencies_us_.end());
  const auto pct = [&](double p) {
    if (latencies_us_.empty()) return 0.0;
    return latencies_us_[std::min(latencies_us_.size() - 1, static_cast<std::size_t>(p * static_cast<double>(latencies_us_.size())))] / 1000.0;
  };
  std::printf("relay %s: %.0f msg/s delivered, latency p50 %.2f ms, p99 %.2f ms (%zu samples)", name,
              static_cast<double>(latencies_us_.size()) / seconds, pct(0.50), pct(0.99), latencies_us_.size());
  if (o_.server_pid > 0 && !latencies_us_.empty()) {
    const double cpu = cpu_seconds(o_.server_pids) - phase_cpu_;
    std::printf(", server CPU %.1f us/msg (%.0f%% of a core)", cpu * 1e6 / static_cast<double>(latencies_us_.size()),
                100 * cpu / seconds);
  }
  std::printf(", load generator %.0f%% of a core", 100 * (cpu_seconds(getpid()) - phase_own_cpu_) / seconds);
  std::printf("\n");
  std::fflush(stdout);
  latencies_us_.clear();
}

void Load::finish_phase(std::function<void()> next) {
  timer_.expires_after(std::chrono::seconds(o_.seconds));
  timer_.async_wait([this, next = std::move(next)](beast::error_code ec) {
    if (!ec) next();
  });
}

void Load::start_saturated() {
  timer_.cancel();
  std::printf("relay: %zu pairs registered and accepted in %.1f s\n", o_.pairs,
              std::chrono::duration<double>(Clock::now() - started_).count());
  phase_ = Phase::kWarmup;
  for (auto& c : conns_) send_traffic(*c);  // one message in flight per connection
  timer_.expires_after(std::chrono::seconds(2));
  timer_.async_wait([this](beast::error_code ec) {
    if (ec) return;
    phase_ = Phase::kSaturated;
    latencies_us_.clear();
    phase_start_ = Clock::now();
    if (o_.server_pid > 0) phase_cpu_ = cpu_seconds(o_.server_pids);
    phase_own_cpu_ = cpu_seconds(getpid());
    finish_phase([this] {
      report("saturated (1 in flight per connection)", std::chrono::duration<double>(Clock::now() - phase_start_).count());
      phase_ = Phase::kDrain;
      timer_.expires_after(std::chrono::seconds(1));
      timer_.async_wait([this](beast::error_code ec2) {
        if (!ec2) start_paced();
      });
    });
  });
}

void Load::start_paced() {
  phase_ = Phase::kPaced;
  latencies_us_.clear();
  phase_start_ = Clock::now();
  if (o_.server_pid > 0) phase_cpu_ = cpu_seconds(o_.server_pids);
  // A 1 ms ticker spreads the offered rate evenly over the connections.
  auto tick = std::make_shared<std::function<void()>>();
  auto ticker = std::make_shared<asio::steady_timer>(io_);
  auto due = std::make_shared<double>(0);
  *tick = [this, tick, ticker, due] {
    if (phase_ != Phase::kPaced) return;
    *due += o_.paced_rate / 1000.0;
    while (*due >= 1) {
      *due -= 1;
      send_traffic(*conns_[next_paced_++ % conns_.size()]);
    }
    ticker->expires_at(ticker->expiry() + std::chrono::milliseconds(1));
    ticker->async_wait([tick](beast::error_code ec) {
      if (!ec) (*tick)();
    });
  };
  ticker->expires_after(std::chrono::milliseconds(1));
  ticker->async_wait([tick](beast::error_code ec) {
    if (!ec) (*tick)();
  });
  finish_phase([this] {
    char name[64];
    std::snprintf(name, sizeof name, "paced (%.0f msg/s offered)", o_.paced_rate);
    report(name, std::chrono::duration<double>(Clock::now() - phase_start_).count());
    if (errors_ > 0) std::printf("relay: %zu unexpected messages (errors)\n", errors_);
    phase_ = Phase::kDone;
    io_.stop();
  });
}

std::optional<Options> parse(int argc, char** argv) {
  if (argc < 2) return std::nullopt;
  Options o;
  o.mode = argv[1];
  for (int i = 2; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    const std::string value = argv[i + 1];
    if (flag == "--port") o.port = static_cast<std::uint16_t>(std::stoi(value));
    else if (flag == "--connections") o.connections = std::stoul(value);
    else if (flag == "--pairs") o.pairs = std::stoul(value);
    else if (flag == "--seconds") o.seconds = std::stoi(value);
    else if (flag == "--paced-rate") o.paced_rate = std::stod(value);
    else if (flag == "--server-pid") o.server_pid = std::stoi(value);
    else if (flag == "--ports" || flag == "--server-pids") {
      std::stringstream list(value);
      for (std::string item; std::getline(list, item, ',');) {
        if (flag == "--ports") o.ports.push_back(static_cast<std::uint16_t>(std::stoi(item)));
        else o.server_pids.push_back(std::stoi(item));
      }
    }
    else if (flag == "--sources") o.sources = std::stoi(value);
    else if (flag == "--hold") o.hold = std::stoi(value);
    else if (flag == "--first-id") o.first_id = std::stoul(value);
    else return std::nullopt;
  }
  if (o.ports.empty() && o.port != 0) o.ports.push_back(o.port);
  if (o.server_pids.empty() && o.server_pid > 0) o.server_pids.push_back(o.server_pid);
  if (!o.server_pids.empty()) o.server_pid = o.server_pids.front();
  if ((o.mode != "idle" && o.mode != "relay") || o.ports.empty()) return std::nullopt;
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  auto options = parse(argc, argv);
  if (!options) {
    std::cerr << "usage: signaling_load idle|relay --port P|--ports P1,P2,.. [--connections N] [--pairs N]\n"
                 "       [--seconds S] [--paced-rate R] [--server-pid PID|--server-pids A,B,..] [--sources S]\n";
    return 2;
  }
  asio::io_context io(1);
  Load load(io, *options);
  return load.run();
}
