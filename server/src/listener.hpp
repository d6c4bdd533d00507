#pragma once
// Accepts TCP connections and starts an HttpSession (TLS when a context is given) for each.
// Thread: the event loop only. Lifetime: shared; stop() closes the acceptor.

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <memory>

#include "core/result.hpp"
#include "server_context.hpp"

namespace veltrun::server {

class Listener : public std::enable_shared_from_this<Listener> {
 public:
  // Binds and listens; the error text names the address on failure.
  static Result<std::shared_ptr<Listener>> open(boost::asio::io_context& loop, const boost::asio::ip::tcp::endpoint& at,
                                                ServerContext& ctx, boost::asio::ssl::context* tls);

  Listener(boost::asio::io_context& loop, ServerContext& ctx, boost::asio::ssl::context* tls);
  void start() { do_accept(); }
  void stop();
  [[nodiscard]] boost::asio::ip::tcp::endpoint local_endpoint() const;

 private:
  void do_accept();
  void on_accept(boost::system::error_code ec, boost::asio::ip::tcp::socket socket);

  boost::asio::io_context& loop_;
  boost::asio::ip::tcp::acceptor acceptor_;
  boost::asio::steady_timer retry_;
  ServerContext& ctx_;
  boost::asio::ssl::context* tls_;
};

}  // namespace veltrun::server
