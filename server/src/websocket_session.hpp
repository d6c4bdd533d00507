#pragma once
// One signaling WebSocket connection, over plain TCP or TLS.
//
// Thread: the event loop only. Lifetime: shared; pending operations hold it, and the hub holds it
// while the device is registered. Reading pauses while the hub finishes a message asynchronously.
// One write in flight; queued frames are capped, and a client that falls too far behind is
// disconnected. Idle sockets are pinged and dropped when nothing comes back.
//
// Stream: a TCP socket, or a TLS stream over Beast's timed TCP stream. Memory is kept low for the
// many connections that only wait: no compression state, and while waiting for a message only a
// small read buffer is prepared (a longer message is read on in further steps).

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <spdlog/spdlog.h>

#include <list>
#include <memory>
#include <string>

#include "metrics.hpp"
#include "peer.hpp"
#include "server_context.hpp"

namespace veltrun::server {

template <class Stream>
class WebSocketSession : public Peer, public std::enable_shared_from_this<WebSocketSession<Stream>> {
 public:
  WebSocketSession(Stream&& stream, std::string ip, ServerContext& ctx, ConnectionToken token, AddressSlot slot)
      : Peer(std::move(ip), TokenBucket(ctx.config.message_limit(), Clock::now()),
             TokenBucket(ctx.config.byte_limit(), Clock::now())),
        ws_(std::move(stream)),
        ctx_(ctx),
        token_(std::move(token)),
        slot_(std::move(slot)) {}

  ~WebSocketSession() override {
    if (counted_) --ctx_.metrics.websockets;
  }

  void run(boost::beast::http::request<boost::beast::http::string_body> request) {
    namespace websocket = boost::beast::websocket;
    if constexpr (!kPlainSocket) boost::beast::get_lowest_layer(ws_).expires_never();
    // The stream times the opening and closing handshakes; silence is watched by check_idle(),
    // which costs nothing per message (the stream's own idle timer is re-armed on every read).
    websocket::stream_base::timeout timeouts{};
    timeouts.handshake_timeout = std::chrono::seconds(10);
    timeouts.idle_timeout = websocket::stream_base::none();
    timeouts.keep_alive_pings = false;
    ws_.set_option(timeouts);
    ws_.control_callback([this](websocket::frame_type, std::string_view) { last_heard_ = Clock::now(); });
    ws_.set_option(websocket::stream_base::decorator(
        [](websocket::response_type& res) { res.set(boost::beast::http::field::server, "veltrun-server"); }));
    ws_.read_message_max(ctx_.config.max_message_bytes);
    ws_.write_buffer_bytes(4096);
    ws_.async_accept(request, boost::beast::bind_front_handler(&WebSocketSession::on_accept, this->shared_from_this()));
  }

  void send(std::string text) override {
    if (gone_) return;
    queued_bytes_ += text.size();
    if (queued_bytes_ > ctx_.config.max_send_queue_bytes) {
      spdlog::warn("dropping {} ({}): it does not read its messages", device_id.empty() ? "a client" : device_id, ip());
      ctx_.metrics.refuse("slow_reader");
      abort();
      return;
    }
    queue_.push_back(std::move(text));
    if (queue_.size() == 1 && !closing_) do_write();
  }

  void close(CloseKind kind) override {
    if (gone_ || closing_) return;
    closing_ = true;
    namespace websocket = boost::beast::websocket;
    const auto reason =
        kind == CloseKind::kTryAgain ? websocket::close_reason(websocket::close_code::try_again_later, "cluster unavailable")
        : kind == CloseKind::kRegisterTimeout
            ? websocket::close_reason(websocket::close_code::policy_error, "no registration in time")
            : websocket::close_reason(websocket::close_code::policy_error, "replaced by a newer connection");
    ws_.async_close(reason,
                    [self = this->shared_from_this()](boost::beast::error_code) { self->finish(); });
  }

  [[nodiscard]] bool closed() const override { return gone_; }

  void resume() override {
    if (gone_) return;
    boost::asio::post(ws_.get_executor(), [self = this->shared_from_this()] { self->do_read(); });
  }

 private:
  void on_accept(boost::beast::error_code ec) {
    if (ec) return;  // handshake failed: nothing was registered
    counted_ = true;
    ++ctx_.metrics.websockets;
    last_heard_ = Clock::now();
    opened_ = last_heard_;
    schedule_idle_check();
    do_read();
  }

  // Every quarter of the idle timeout: ping a peer silent for half of it, drop one silent for
  // all of it (a pong counts as hearing from it; browsers answer pings by themselves).
  // Until a device registers, the same timer also watches the registration deadline.
  void schedule_idle_check() {
    Clock::duration next = ctx_.config.idle_timeout / 4;
    if (registration == 0) next = std::min(next, std::max<Clock::duration>(opened_ + ctx_.config.register_timeout - Clock::now(), Millis{10}));
    idle_timer_.expires_after(next);
    idle_timer_.async_wait([weak = this->weak_from_this()](boost::beast::error_code ec) {
      if (auto self = weak.lock(); self && !ec) self->check_idle();
    });
  }

  void check_idle() {
    if (gone_) return;
    const auto now = Clock::now();
    if (registration == 0 && now - opened_ >= ctx_.config.register_timeout && !closing_) {
      // Connected but never a device: it only holds a socket (and perhaps a hashing slot).
      ctx_.metrics.refuse("register_timeout");
      send(error_message("register_timeout", "장치 등록 시간이 초과되었습니다"));
      close(CloseKind::kRegisterTimeout);
      return;
    }
    const auto silent = now - last_heard_;
    if (silent >= ctx_.config.idle_timeout) {
      ctx_.metrics.refuse("idle_timeout");
      abort();
      return;
    }
    if (silent >= ctx_.config.idle_timeout / 2 && !closing_ && !pinging_) {
      pinging_ = true;
      ws_.async_ping({}, [self = this->shared_from_this()](boost::beast::error_code) { self->pinging_ = false; });
    }
    schedule_idle_check();
  }

  void do_read() {
    if (gone_ || closing_) return;
    reading_ = true;
    // The first step of a message prepares little: that is all an idle connection holds.
    const std::size_t limit = buffer_.size() == 0 ? kFirstReadBytes : ctx_.config.max_message_bytes;
    ws_.async_read_some(buffer_, limit,
                        boost::beast::bind_front_handler(&WebSocketSession::on_read, this->shared_from_this()));
  }

  void on_read(boost::beast::error_code ec, std::size_t) {
    reading_ = false;
    last_heard_ = Clock::now();
    if (ec) {
      if (ec == boost::beast::websocket::error::message_too_big) ctx_.metrics.refuse("message_too_big");
      finish();
      return;
    }
    if (!ws_.is_message_done()) {
      do_read();
      return;
    }
    bool done = true;
    if (ws_.got_text()) {
      const auto data = buffer_.cdata();
      done = ctx_.hub.on_message(this->shared_from_this(),
                                 std::string_view(static_cast<const char*>(data.data()), data.size()));
    } else {
      ctx_.metrics.refuse("binary_frame");
      send(error_message("malformed", "잘못된 메시지입니다"));
    }
    buffer_.consume(buffer_.size());
    if (buffer_.capacity() > kFirstReadBytes) buffer_.shrink_to_fit();  // a long message's buffer is not kept
    if (done) do_read();
  }

  void do_write() {
    ws_.text(true);
    ws_.async_write(boost::asio::buffer(queue_.front()),
                    boost::beast::bind_front_handler(&WebSocketSession::on_write, this->shared_from_this()));
  }

  void on_write(boost::beast::error_code ec, std::size_t) {
    if (ec) {
      finish();
      return;
    }
    queued_bytes_ -= queue_.front().size();
    queue_.pop_front();
    if (!queue_.empty() && !gone_) do_write();
  }

  // Drops the TCP connection at once (a close handshake would wait on the peer).
  void abort() {
    boost::beast::error_code ignored;
    if constexpr (kPlainSocket) {
      boost::beast::get_lowest_layer(ws_).close(ignored);
    } else {
      boost::beast::get_lowest_layer(ws_).socket().close(ignored);
    }
    if (!reading_) finish();  // a pending read would report the close itself
  }

  // The connection is over: tell the hub once. Queued frames stay until the session object goes
  // (a write may still be using the first one).
  void finish() {
    if (gone_) return;
    gone_ = true;
    boost::asio::post(ws_.get_executor(), [self = this->shared_from_this()] { self->ctx_.hub.on_close(self); });
  }

  static constexpr bool kPlainSocket = std::is_same_v<Stream, boost::asio::ip::tcp::socket>;
  // Covers most signaling messages (candidates, answers) in one step.
  static constexpr std::size_t kFirstReadBytes = 512;

  boost::beast::websocket::stream<Stream, false> ws_;
  boost::beast::flat_buffer buffer_;
  // Frames to send, the first one being written. A list: an idle connection's queue takes no
  // memory (a deque allocates over half a kilobyte up front), and no frame moves while queued.
  std::list<std::string> queue_;
  std::size_t queued_bytes_ = 0;
  ServerContext& ctx_;
  ConnectionToken token_;
  AddressSlot slot_;
  boost::asio::steady_timer idle_timer_{ws_.get_executor()};
  Clock::time_point last_heard_{};
  Clock::time_point opened_{};
  bool pinging_ = false;
  bool counted_ = false;
  bool reading_ = false;
  bool closing_ = false;
  bool gone_ = false;
};

}  // namespace veltrun::server
