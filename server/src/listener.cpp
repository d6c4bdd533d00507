/*
 * Runs the accept loop of one listening socket, with a single accept pending at a time. Each new
 * socket is checked against the total connection limit and then, unless it comes from a trusted
 * proxy, against the limit for its address. A socket that passes moves into an HttpSession
 * together with its connection token and slot, and the loop accepts again. The pending accept or
 * retry wait holds a shared pointer to the listener, which keeps it alive until stop().
 */
#include "listener.hpp"

#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>

#include <spdlog/spdlog.h>

#include "http_session.hpp"

namespace veltrun::server {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// Returns a listener that is bound but not yet accepting; start() begins that. Any failed step
// returns an error, and dropping the half-built listener closes its socket.
Result<std::shared_ptr<Listener>> Listener::open(asio::io_context& loop, const tcp::endpoint& at, ServerContext& ctx,
                                                 asio::ssl::context* tls) {
  auto listener = std::make_shared<Listener>(loop, ctx, tls);
  boost::system::error_code ec;
  auto& a = listener->acceptor_;
  const auto where = [&] { return at.address().to_string() + ":" + std::to_string(at.port()); };
  if (a.open(at.protocol(), ec); ec) return fail("cannot open a socket for " + where() + ": " + ec.message());
  // Has to be set before bind(): it lets a restarted server take the port while old connections
  // are still in TIME_WAIT.
  if (a.set_option(asio::socket_base::reuse_address(true), ec); ec) return fail("setsockopt: " + ec.message());
  if (a.bind(at, ec); ec) return fail("cannot listen on " + where() + ": " + ec.message());
  if (a.listen(asio::socket_base::max_listen_connections, ec); ec)
    return fail("cannot listen on " + where() + ": " + ec.message());
  return listener;
}

Listener::Listener(asio::io_context& loop, ServerContext& ctx, asio::ssl::context* tls)
    : loop_(loop), acceptor_(loop), retry_(loop), ctx_(ctx), tls_(tls) {}

// Gives the port the system chose when port 0 was asked for. On a closed acceptor it returns a
// default endpoint instead of throwing.
tcp::endpoint Listener::local_endpoint() const {
  boost::system::error_code ec;
  return acceptor_.local_endpoint(ec);
}

// The pending accept ends with operation_aborted, on which on_accept() returns without accepting
// again. Sessions already started are not touched.
void Listener::stop() {
  boost::system::error_code ignored;
  acceptor_.close(ignored);
  retry_.cancel();
}

void Listener::do_accept() {
  acceptor_.async_accept(loop_, boost::beast::bind_front_handler(&Listener::on_accept, shared_from_this()));
}

void Listener::on_accept(boost::system::error_code ec, tcp::socket socket) {
  if (ec == asio::error::operation_aborted) return;  // stopped
  if (ec) {
    // Out of descriptors and the like: the condition clears as connections end, so try again
    // shortly instead of spinning on the same error.
    spdlog::warn("accept failed: {} ({}:{})", ec.message(), ec.category().name(), ec.value());
    retry_.expires_after(std::chrono::milliseconds(100));
    retry_.async_wait([self = shared_from_this()](boost::system::error_code wait_ec) {
      if (!wait_ec) self->do_accept();
    });
    return;
  }
  // With a limit of 100, a count of 100 already refuses. The socket is closed without an answer,
  // as no TLS or HTTP has been spoken yet.
  if (ctx_.metrics.connections >= ctx_.config.max_connections) {
    ctx_.metrics.refuse("connection_limit");
    boost::system::error_code ignored;
    socket.close(ignored);
    return do_accept();
  }
  boost::system::error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  // The peer may be gone already; the overload with an error code keeps that from throwing out of
  // the handler.
  auto remote = socket.remote_endpoint(ignored).address();
  // A dual-stack socket reports IPv4 clients as mapped IPv6 addresses. Unmapping them first gives
  // the proxy check and the address key the plain IPv4 form.
  if (remote.is_v6() && remote.to_v6().is_v4_mapped()) remote = asio::ip::make_address_v4(asio::ip::v4_mapped, remote.to_v6());
  // The address's slot is taken before anything is read, so idle sockets count too. A trusted
  // proxy carries many clients: its connections take their slots when they upgrade, for the
  // client its header names.
  std::optional<AddressSlot> slot;
  if (!ctx_.proxies.trusts(remote)) {
    slot = ctx_.addresses.take_http(address_key(remote, ctx_.config.ipv6_prefix));
    if (!slot) {
      ctx_.metrics.refuse("http_address_limit");
      socket.close(ignored);
      return do_accept();
    }
  }
  // Made only after both checks have passed, then handed on to the session.
  ConnectionToken token(ctx_.metrics);
  if (tls_ != nullptr) {
    std::make_shared<HttpSession<boost::beast::ssl_stream<boost::beast::tcp_stream>>>(
        boost::beast::ssl_stream<boost::beast::tcp_stream>(boost::beast::tcp_stream(std::move(socket)), *tls_),
        remote.to_string(), ctx_, std::move(token), std::move(slot))
        ->run();
  } else {
    std::make_shared<HttpSession<boost::beast::tcp_stream>>(boost::beast::tcp_stream(std::move(socket)),
                                                            remote.to_string(), ctx_, std::move(token), std::move(slot))
        ->run();
  }
  do_accept();
}

}  // namespace veltrun::server
