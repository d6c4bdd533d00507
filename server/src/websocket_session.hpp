#pragma once
// One signaling WebSocket connection, over plain TCP or TLS.
//
// Thread: the event loop only. Lifetime: shared; pending operations hold it, and the hub holds it
// while the device is registered. Reading pauses while the hub finishes a message asynchronously
// (the coroutine it returns runs here, holding the connection, and reading resumes after it).
// One write in flight. Queued bytes count against the connection's, its address's and the
// server's budget (AddressSlot): relays beyond them are refused, and a client that falls far
// behind, or whose queue does not empty within the drain timeout, is disconnected. Idle sockets
// are pinged and dropped when nothing comes back; only a pong that echoes our ping counts, so a
// client cannot stay alive with pongs it sends unasked.
//
// Framing is ws_frame's; this class only moves bytes. Memory is kept low for the many
// connections that only wait: a waiting read holds a 64-byte buffer for the next frame's header,
// a frame's payload is then read straight into the message, and a message's storage is freed
// once the hub has it.
//
// Stream: a TCP socket, or a TLS stream over Beast's timed TCP stream.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <sodium.h>
#include <spdlog/spdlog.h>

#include <array>
#include <exception>
#include <list>
#include <memory>
#include <string>

#include "metrics.hpp"
#include "peer.hpp"
#include "server_context.hpp"
#include "ws_frame.hpp"

namespace veltrun::server {

template <class Stream>
class WebSocketSession : public Peer, public std::enable_shared_from_this<WebSocketSession<Stream>> {
 public:
  WebSocketSession(Stream&& stream, std::string ip, ServerContext& ctx, ConnectionToken token, AddressSlot slot)
      : Peer(std::move(ip), TokenBucket(ctx.config.message_limit(), Clock::now()),
             TokenBucket(ctx.config.byte_limit(), Clock::now())),
        stream_(std::move(stream)),
        ctx_(ctx),
        token_(std::move(token)),
        slot_(std::move(slot)),
        decoder_(ctx.config.max_message_bytes) {}

  ~WebSocketSession() override {
    if (counted_) --ctx_.metrics.websockets;
  }

  // Answers an upgrade request that passed the checks (`accept`: its Sec-WebSocket-Accept) and
  // starts reading frames, beginning with `early`: what the client sent right after its request.
  void run(unsigned http_version, const std::string& accept, std::string early) {
    namespace http = boost::beast::http;
    if constexpr (!kPlainSocket) boost::beast::get_lowest_layer(stream_).expires_never();
    spill_ = std::move(early);
    auto res = std::make_shared<http::response<http::empty_body>>(http::status::switching_protocols, http_version);
    res->set(http::field::server, "veltrun-server");
    res->set(http::field::upgrade, "websocket");
    res->set(http::field::connection, "Upgrade");
    res->set(http::field::sec_websocket_accept, accept);
    // The answer must go out in time; a client that does not read it is dropped.
    idle_timer_.expires_after(kHandshakeTimeout);
    idle_timer_.async_wait([weak = this->weak_from_this()](boost::beast::error_code ec) {
      if (auto self = weak.lock(); self && !ec && !self->counted_) self->close_socket();
    });
    http::async_write(stream_, *res, [self = this->shared_from_this(), res](boost::beast::error_code ec, std::size_t) {
      self->on_accept(ec);
    });
  }

  void send(std::string text) override {
    if (gone_ || close_queued_) return;
    enqueue(ws::Opcode::kText, std::move(text));
  }

  bool send_relayed(std::string text) override {
    if (gone_ || close_queued_) return true;  // it is leaving; its session ends with it
    // An empty queue takes any message, so one larger than the connection's share still passes.
    const bool fits = slot_.queued() == 0 || slot_.queued() + text.size() <= ctx_.config.max_send_queue_bytes;
    if (!fits || !slot_.room_for(text.size())) return false;
    enqueue(ws::Opcode::kText, std::move(text));
    return true;
  }

  [[nodiscard]] const std::string& address_key() const override { return slot_.address(); }

  void close(CloseKind kind) override {
    if (gone_ || closing_) return;
    switch (kind) {
      case CloseKind::kTryAgain:
        return send_close(ws::close_code::kTryAgainLater, "cluster unavailable");
      case CloseKind::kRegisterTimeout:
        return send_close(ws::close_code::kPolicy, "no registration in time");
      case CloseKind::kReplaced:
        return send_close(ws::close_code::kPolicy, "replaced by a newer connection");
    }
  }

  [[nodiscard]] bool closed() const override { return gone_; }

 private:
  using Event = ws::FrameDecoder::Event;
  struct OutFrame {
    std::string payload;
    ws::Opcode opcode;
  };

  void on_accept(boost::beast::error_code ec) {
    if (ec) return log_failure(ec, "upgrade answer");  // nothing was registered
    counted_ = true;
    ++ctx_.metrics.websockets;
    last_heard_ = Clock::now();
    opened_ = last_heard_;
    schedule_idle_check();
    process();
  }

  // Every quarter of the idle timeout: ping a peer silent for half of it, drop one silent for
  // all of it (any frame counts as hearing from it, a pong only when it answers our ping;
  // browsers answer pings by themselves). Until a device registers, the same timer also watches
  // the registration deadline, and while frames wait to be sent, the drain deadline (a backlog
  // that starts after the timer was set is seen at the next check).
  void schedule_idle_check() {
    const auto now = Clock::now();
    Clock::duration next = ctx_.config.idle_timeout / 4;
    if (registration == 0)
      next = std::min(next, std::max<Clock::duration>(opened_ + ctx_.config.register_timeout - now, Millis{10}));
    if (!queue_.empty())
      next = std::min(next, std::max<Clock::duration>(backlog_since_ + ctx_.config.drain_timeout - now, Millis{10}));
    idle_timer_.expires_after(next);
    idle_timer_.async_wait([weak = this->weak_from_this()](boost::beast::error_code ec) {
      if (auto self = weak.lock(); self && !ec) self->check_idle();
    });
  }

  void check_idle() {
    if (gone_ || closing_) return;
    const auto now = Clock::now();
    if (registration == 0 && now - opened_ >= ctx_.config.register_timeout) {
      // Connected but never a device: it only holds a socket (and perhaps a hashing slot).
      ctx_.metrics.refuse("register_timeout");
      send(error_message("register_timeout", "장치 등록 시간이 초과되었습니다"));
      close(CloseKind::kRegisterTimeout);
      return;
    }
    if (!queue_.empty() && now - backlog_since_ >= ctx_.config.drain_timeout) {
      // It does not read (or cannot keep up): what it holds is freed for others.
      spdlog::warn("dropping {} ({}): its messages have not gone out in time",
                   device_id.empty() ? "a client" : device_id, ip());
      ctx_.metrics.refuse("drain_timeout");
      abort();
      return;
    }
    const auto silent = now - last_heard_;
    if (silent >= ctx_.config.idle_timeout) {
      ctx_.metrics.refuse("idle_timeout");
      abort();
      return;
    }
    if (silent >= ctx_.config.idle_timeout / 2 && !pinging_) {
      // A fresh random payload: only a client that read this ping can answer it.
      pinging_ = true;
      randombytes_buf(ping_payload_.data(), ping_payload_.size());
      enqueue(ws::Opcode::kPing, std::string(ping_payload_.data(), ping_payload_.size()));
    }
    schedule_idle_check();
  }

  // --- Reading -------------------------------------------------------------------------------

  // Works through the bytes at hand, then reads more (unless the hub paused reading).
  void process() {
    while (!gone_ && !paused_) {
      const std::string_view input = pending();
      if (input.empty()) break;
      if (decoder_.failed()) {  // after a protocol error the rest is only drained
        consume(input.size());
        continue;
      }
      const auto step = decoder_.feed(input);
      consume(step.used);
      if (step.event != Event::kNone) handle(step.event);
    }
    if (!gone_ && !paused_) do_read();
  }

  std::string_view pending() const {
    if (!spill_.empty()) return spill_;
    return {in_.data() + in_at_, in_end_ - in_at_};
  }

  void consume(std::size_t n) {
    if (spill_.empty()) {
      in_at_ += n;
    } else if (n >= spill_.size()) {
      std::string().swap(spill_);
    } else {
      spill_.erase(0, n);
    }
  }

  void do_read() {
    if (gone_ || reading_) return;
    reading_ = true;
    // Inside a payload the bytes go straight into the message; between frames a small read
    // takes the next header (and whatever follows it).
    const auto space = decoder_.failed() ? std::span<char>() : decoder_.payload_space(kPayloadStep);
    if (!space.empty()) {
      stream_.async_read_some(boost::asio::buffer(space.data(), space.size()),
                              boost::beast::bind_front_handler(&WebSocketSession::on_payload, this->shared_from_this()));
    } else {
      stream_.async_read_some(boost::asio::buffer(in_),
                              boost::beast::bind_front_handler(&WebSocketSession::on_bytes, this->shared_from_this()));
    }
  }

  void on_bytes(boost::beast::error_code ec, std::size_t n) {
    reading_ = false;
    if (ec) {
      log_failure(ec, "read");
      return finish();
    }
    in_at_ = 0;
    in_end_ = n;
    process();
  }

  void on_payload(boost::beast::error_code ec, std::size_t n) {
    reading_ = false;
    if (ec) {
      log_failure(ec, "read");
      return finish();
    }
    if (const Event e = decoder_.commit(n); e != Event::kNone) handle(e);
    process();
  }

  void handle(Event event) {
    if (event != Event::kPong && event != Event::kNone) last_heard_ = Clock::now();
    switch (event) {
      case Event::kText:
        if (!closing_) {
          if (auto rest = ctx_.hub.on_message(this->shared_from_this(), decoder_.message())) wait_for(std::move(*rest));
        }
        decoder_.release();
        break;
      case Event::kBinary:
        decoder_.release();
        if (closing_) break;
        ctx_.metrics.refuse("binary_frame");
        send(error_message("malformed", "잘못된 메시지입니다"));
        break;
      case Event::kPing:
        if (!close_queued_) enqueue(ws::Opcode::kPong, std::string(decoder_.control()));
        decoder_.release();
        break;
      case Event::kPong:
        if (pinging_ && decoder_.control() == std::string_view(ping_payload_.data(), ping_payload_.size())) {
          pinging_ = false;
          last_heard_ = Clock::now();
        }
        decoder_.release();
        break;
      case Event::kNone:
        break;
      case Event::kClose:
        if (close_queued_) {
          abort();  // the answer to our close: the handshake is complete
        } else {
          peer_closed_ = true;
          const auto code = decoder_.close_code();
          send_close(code == ws::close_code::kNoStatus ? 0 : code, {});
        }
        break;
      case Event::kError:
        if (closing_) {
          abort();
          break;
        }
        if (decoder_.error_code() == ws::close_code::kTooBig) {
          ctx_.metrics.refuse("message_too_big");
          send_close(ws::close_code::kTooBig, "message too big");
        } else if (decoder_.error_code() == ws::close_code::kInvalidPayload) {
          ctx_.metrics.refuse("invalid_utf8");
          send_close(ws::close_code::kInvalidPayload, "invalid UTF-8");
        } else {
          ctx_.metrics.refuse("protocol_error");
          send_close(ws::close_code::kProtocolError, "protocol error");
        }
        break;
    }
  }

  // Reading pauses until the hub has finished the message: the next one is handled after it.
  void wait_for(boost::asio::awaitable<void> rest) {
    paused_ = true;
    boost::asio::co_spawn(stream_.get_executor(), std::move(rest),
                          [self = this->shared_from_this()](const std::exception_ptr& error) {
                            if (error) self->log_exception(error);
                            self->resume();
                          });
  }

  void resume() {
    if (gone_ || !paused_) return;
    paused_ = false;
    boost::asio::post(stream_.get_executor(), [self = this->shared_from_this()] { self->process(); });
  }

  void log_exception(const std::exception_ptr& error) const {
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& e) {
      spdlog::error("message from {} ({}) failed: {}", device_id.empty() ? "a client" : device_id, ip(), e.what());
    } catch (...) { spdlog::error("message from {} ({}) failed", device_id.empty() ? "a client" : device_id, ip()); }
  }

  // --- Writing -------------------------------------------------------------------------------

  // Relays were checked against the budget by send_relayed; the server's own frames always
  // queue, up to twice the connection's share.
  void enqueue(ws::Opcode opcode, std::string payload) {
    if (slot_.queued() >= 2 * ctx_.config.max_send_queue_bytes) {
      spdlog::warn("dropping {} ({}): it does not read its messages", device_id.empty() ? "a client" : device_id, ip());
      ctx_.metrics.refuse("slow_reader");
      abort();
      return;
    }
    if (opcode == ws::Opcode::kPong && pong_queued_ && !(writing_ && pong_at_ == queue_.begin())) {
      // Only the latest ping is answered: a client that pings without reading gains nothing.
      slot_.remove_queued(pong_at_->payload.size());
      slot_.add_queued(payload.size());
      pong_at_->payload = std::move(payload);
      return;
    }
    if (queue_.empty()) backlog_since_ = Clock::now();
    slot_.add_queued(payload.size());
    queue_.push_back(OutFrame{std::move(payload), opcode});
    if (opcode == ws::Opcode::kPong) {
      pong_queued_ = true;
      pong_at_ = std::prev(queue_.end());
    }
    write_next();
  }

  // Our close frame goes after what is already queued; nothing follows it. A peer that does not
  // answer it in time is dropped.
  void send_close(std::uint16_t code, std::string_view reason) {
    if (close_queued_) return;
    closing_ = true;
    enqueue(ws::Opcode::kClose, code == 0 ? std::string() : ws::close_payload(code, reason));
    close_queued_ = true;
    idle_timer_.expires_after(kCloseTimeout);
    idle_timer_.async_wait([weak = this->weak_from_this()](boost::beast::error_code ec) {
      if (auto self = weak.lock(); self && !ec) self->abort();
    });
  }

  void write_next() {
    if (writing_ || queue_.empty() || gone_) return;
    writing_ = true;
    const OutFrame& frame = queue_.front();
    const std::size_t size = ws::encode_header(out_header_, frame.opcode, frame.payload.size());
    const std::array<boost::asio::const_buffer, 2> buffers{boost::asio::buffer(out_header_.data(), size),
                                                           boost::asio::buffer(frame.payload)};
    boost::asio::async_write(stream_, buffers,
                             boost::beast::bind_front_handler(&WebSocketSession::on_write, this->shared_from_this()));
  }

  void on_write(boost::beast::error_code ec, std::size_t) {
    writing_ = false;
    if (ec) {
      log_failure(ec, "write");
      return finish();
    }
    const ws::Opcode opcode = queue_.front().opcode;
    if (pong_queued_ && pong_at_ == queue_.begin()) pong_queued_ = false;
    slot_.remove_queued(queue_.front().payload.size());
    queue_.pop_front();
    if (opcode == ws::Opcode::kClose) return on_close_sent();
    write_next();
  }

  void on_close_sent() {
    queue_.clear();
    slot_.remove_queued(slot_.queued());
    pong_queued_ = false;
    if (peer_closed_) return abort();  // we answered their close: done
    // We close first: say so on TCP too (a plain socket can half-close), then read on until
    // their close frame, their end of the connection or the close timer.
    if constexpr (kPlainSocket) {
      boost::beast::error_code ignored;
      stream_.shutdown(boost::asio::ip::tcp::socket::shutdown_send, ignored);
    }
    if (paused_) {
      paused_ = false;
      process();
    }
  }

  // --- Ending --------------------------------------------------------------------------------

  void close_socket() {
    boost::beast::error_code ignored;
    if constexpr (kPlainSocket) {
      stream_.close(ignored);
    } else {
      boost::beast::get_lowest_layer(stream_).socket().close(ignored);
    }
  }

  // Drops the TCP connection at once.
  void abort() {
    close_socket();
    if (!reading_) finish();  // a pending read would report the close itself
  }

  // An operation failed (the peer went away, mostly): noted at debug level.
  void log_failure(boost::beast::error_code ec, const char* what) const {
    spdlog::debug("websocket {} ({}): {} failed: {} ({}:{})", device_id.empty() ? "a client" : device_id, ip(), what,
                  ec.message(), ec.category().name(), ec.value());
  }

  // The connection is over: tell the hub once. Queued frames stay until the session object goes
  // (a write may still be using the first one).
  void finish() {
    if (gone_) return;
    gone_ = true;
    close_socket();
    boost::asio::post(stream_.get_executor(), [self = this->shared_from_this()] { self->ctx_.hub.on_close(self); });
  }

  static constexpr bool kPlainSocket = std::is_same_v<Stream, boost::asio::ip::tcp::socket>;
  static constexpr auto kHandshakeTimeout = std::chrono::seconds(10);
  static constexpr auto kCloseTimeout = std::chrono::seconds(5);
  // The most a single read adds to a long message's storage.
  static constexpr std::size_t kPayloadStep = 64 * 1024;

  Stream stream_;
  ServerContext& ctx_;
  ConnectionToken token_;
  AddressSlot slot_;  // also counts the queue's bytes
  ws::FrameDecoder decoder_;
  // Frames to send, the first one being written. A list: an idle connection's queue takes no
  // memory, and no frame moves while queued.
  std::list<OutFrame> queue_;
  typename std::list<OutFrame>::iterator pong_at_{};  // the queued pong, while pong_queued_
  boost::asio::steady_timer idle_timer_{stream_.get_executor()};
  Clock::time_point last_heard_{};
  Clock::time_point opened_{};
  Clock::time_point backlog_since_{};   // when the queue last became non-empty
  std::array<char, 8> ping_payload_{};  // of our ping awaiting its pong, while pinging_
  std::string spill_;  // bytes that came with the upgrade request, read before the socket
  std::array<char, 64> in_{};
  std::size_t in_at_ = 0;
  std::size_t in_end_ = 0;
  std::array<std::uint8_t, 10> out_header_{};
  bool pinging_ = false;
  bool pong_queued_ = false;
  bool counted_ = false;
  bool reading_ = false;
  bool writing_ = false;
  bool paused_ = false;
  bool closing_ = false;       // a close frame is queued or sent: messages are no longer read
  bool close_queued_ = false;  // nothing more is queued after it
  bool peer_closed_ = false;   // the peer sent its close frame first
  bool gone_ = false;
};

}  // namespace veltrun::server
