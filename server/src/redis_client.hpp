#pragma once
// An asynchronous Redis client on the server's event loop (hiredis' async API driven by Asio):
// one connection for commands and one subscribed to this node's channel. It reconnects with
// back-off after any failure and reports the link going down and coming back.
//
// Thread: the event loop only; nothing here blocks (the host name is resolved asynchronously).
// Lifetime: owned by the cluster state; the destructor closes both connections and no callback
// (command completion, message, up/down) runs after it has started.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

struct redisAsyncContext;
struct redisReply;

namespace veltrun::server {

struct RedisReply {
  enum class Kind { kNil, kInteger, kString, kStatus, kArray, kError, kDisconnected };
  Kind kind = Kind::kDisconnected;
  long long integer = 0;
  std::string text;  // string, status or error text
  std::vector<RedisReply> elements;

  // False for error replies and for commands that never reached Redis.
  [[nodiscard]] bool ok() const { return kind != Kind::kError && kind != Kind::kDisconnected; }
  static RedisReply from(const redisReply* reply);
};

class RedisClient {
 public:
  using ReplyFn = std::function<void(const RedisReply&)>;
  struct Handlers {
    std::function<void()> on_up;                                  // both connections ready (again)
    std::function<void(const std::string& why)> on_down;          // once per outage
    std::function<void(const std::string& payload)> on_message;  // a message on the channel
  };

  RedisClient(boost::asio::any_io_executor loop, std::string host, std::uint16_t port, std::string password,
              std::string channel, Handlers handlers);
  ~RedisClient();
  RedisClient(const RedisClient&) = delete;
  RedisClient& operator=(const RedisClient&) = delete;

  void start();
  [[nodiscard]] bool up() const { return up_; }

  // Sends one command. `done` always runs later on the loop, never inside this call; with a
  // kDisconnected reply when the link is down or drops before the answer. Commands keep
  // their order.
  void command(const std::vector<std::string>& args, ReplyFn done = {});

  [[nodiscard]] std::uint64_t errors() const { return errors_; }

 private:
  class Link;
  void connect();
  void on_resolved(const boost::asio::ip::tcp::endpoint& at);
  void link_ready(Link& link);
  void link_lost(const std::string& why);
  void schedule_reconnect();
  void check_stalled();

  boost::asio::any_io_executor loop_;
  std::string host_;
  std::uint16_t port_;
  std::string password_;
  std::string channel_;
  Handlers handlers_;
  boost::asio::ip::tcp::resolver resolver_;
  boost::asio::steady_timer retry_timer_;
  boost::asio::steady_timer watchdog_;
  std::unique_ptr<Link> commands_;
  std::unique_ptr<Link> subscriber_;
  bool up_ = false;
  bool reported_down_ = false;
  std::chrono::milliseconds backoff_{250};
  std::uint64_t errors_ = 0;
  std::uint64_t generation_ = 0;  // bumped per connection attempt, to drop stale completions
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace veltrun::server
