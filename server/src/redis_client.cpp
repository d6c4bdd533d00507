#include "redis_client.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include <hiredis/async.h>
#include <hiredis/hiredis.h>

#include <spdlog/spdlog.h>

#include <algorithm>

namespace veltrun::server {

namespace asio = boost::asio;

namespace {
constexpr std::chrono::milliseconds kMaxBackoff{5000};
constexpr std::chrono::milliseconds kWatchdogInterval{1000};
constexpr std::chrono::milliseconds kStallLimit{4000};  // a command unanswered this long: the link is dead

struct PendingCommand {
  RedisClient::ReplyFn done;
  asio::any_io_executor loop;
  std::weak_ptr<bool> alive;
};

// Replies are copied and handed on through the loop, so user code never runs inside hiredis.
void command_done(redisAsyncContext* /*ac*/, void* reply, void* privdata) {
  std::unique_ptr<PendingCommand> pending(static_cast<PendingCommand*>(privdata));
  if (!pending->done) return;
  asio::post(pending->loop, [done = std::move(pending->done), alive = pending->alive,
                             r = RedisReply::from(static_cast<const redisReply*>(reply))] {
    if (!alive.expired()) done(r);
  });
}
}  // namespace

RedisReply RedisReply::from(const redisReply* reply) {
  RedisReply r;
  if (reply == nullptr) return r;  // kDisconnected
  switch (reply->type) {
    case REDIS_REPLY_NIL:
      r.kind = Kind::kNil;
      break;
    case REDIS_REPLY_INTEGER:
      r.kind = Kind::kInteger;
      r.integer = reply->integer;
      break;
    case REDIS_REPLY_STRING:
    case REDIS_REPLY_STATUS:
    case REDIS_REPLY_ERROR:
      r.kind = reply->type == REDIS_REPLY_STRING ? Kind::kString
               : reply->type == REDIS_REPLY_STATUS ? Kind::kStatus
                                                   : Kind::kError;
      r.text.assign(reply->str, reply->len);
      break;
    case REDIS_REPLY_ARRAY:
      r.kind = Kind::kArray;
      r.elements.reserve(reply->elements);
      for (std::size_t i = 0; i < reply->elements; ++i) r.elements.push_back(from(reply->element[i]));
      break;
    default:
      r.kind = Kind::kError;
      r.text = "unexpected reply type";
  }
  return r;
}

// One hiredis connection and its Asio adapter. The socket belongs to hiredis: the descriptor
// object only waits on it and gives it back (release) when hiredis cleans up.
class RedisClient::Link {
 public:
  Link(RedisClient& owner, bool subscriber) : owner_(owner), subscriber_(subscriber), fd_(owner.loop_) {}
  ~Link() {
    closing_ = true;                          // the owner already knows: no second report
    if (ac_ != nullptr) redisAsyncFree(ac_);  // runs cleanup(); pending commands see a dropped link
  }
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;

  bool open(const std::string& ip, std::uint16_t port) {
    ac_ = redisAsyncConnect(ip.c_str(), port);
    if (ac_ == nullptr) return false;
    if (ac_->err != 0) {
      spdlog::debug("redis connect to {}:{} failed at once: {}", ip, port, ac_->errstr);
      redisAsyncFree(ac_);
      ac_ = nullptr;
      return false;
    }
    ac_->data = this;
    fd_.assign(ac_->c.fd);
    ac_->ev.data = this;
    ac_->ev.addRead = [](void* p) { static_cast<Link*>(p)->want(true); };
    ac_->ev.delRead = [](void* p) { static_cast<Link*>(p)->reading_.wanted = false; };
    ac_->ev.addWrite = [](void* p) { static_cast<Link*>(p)->want(false); };
    ac_->ev.delWrite = [](void* p) { static_cast<Link*>(p)->writing_.wanted = false; };
    ac_->ev.cleanup = [](void* p) { static_cast<Link*>(p)->cleanup(); };
    // Set after the hooks: hiredis waits for writability to see the connection complete.
    redisAsyncSetConnectCallback(ac_, [](const redisAsyncContext* ac, int status) {
      auto* self = static_cast<Link*>(ac->data);
      if (status != REDIS_OK) self->lost(ac->errstr[0] != '\0' ? ac->errstr : "connection refused");
    });
    redisAsyncSetDisconnectCallback(ac_, [](const redisAsyncContext* ac, int status) {
      auto* self = static_cast<Link*>(ac->data);
      self->lost(status == REDIS_OK ? "connection closed" : (ac->errstr[0] != '\0' ? ac->errstr : "connection lost"));
    });
    return true;
  }

  [[nodiscard]] bool connected() const { return ac_ != nullptr; }
  redisAsyncContext* context() { return ac_; }
  bool ready = false;

 private:
  struct Direction {
    bool wanted = false;
    bool waiting = false;
  };

  // hiredis wants to hear when the socket becomes readable (writable): wait for it once, hand
  // the event to hiredis, and wait again for as long as hiredis still wants it.
  void want(bool read) {
    Direction& d = read ? reading_ : writing_;
    d.wanted = true;
    if (d.waiting) return;
    d.waiting = true;
    fd_.async_wait(read ? asio::posix::stream_descriptor::wait_read : asio::posix::stream_descriptor::wait_write,
                   [this, read, alive = std::weak_ptr<bool>(alive_)](boost::system::error_code ec) {
                     if (alive.expired()) return;
                     Direction& dd = read ? reading_ : writing_;
                     dd.waiting = false;
                     if (ec || !dd.wanted || ac_ == nullptr) return;
                     if (read) {
                       redisAsyncHandleRead(ac_);
                     } else {
                       redisAsyncHandleWrite(ac_);
                     }
                     // hiredis may have freed the context meanwhile (the link then stays idle).
                     if (!alive.expired() && ac_ != nullptr && dd.wanted) want(read);
                   });
  }

  void cleanup() {
    // The descriptor is hiredis' to close; pending waits end with operation_aborted.
    boost::system::error_code ec;
    fd_.cancel(ec);
    if (fd_.is_open()) fd_.release();
    reading_ = {};
    writing_ = {};
  }

  void lost(const char* why) {
    ac_ = nullptr;  // hiredis frees the context after this callback
    ready = false;
    if (closing_) return;
    asio::post(owner_.loop_, [owner = &owner_, alive = std::weak_ptr<bool>(owner_.alive_), gen = owner_.generation_,
                              why = std::string(why), sub = subscriber_] {
      if (alive.expired() || gen != owner->generation_) return;
      owner->link_lost(std::string(sub ? "subscriber: " : "") + why);
    });
  }

  RedisClient& owner_;
  bool subscriber_;
  redisAsyncContext* ac_ = nullptr;
  asio::posix::stream_descriptor fd_;
  Direction reading_;
  Direction writing_;
  bool closing_ = false;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

RedisClient::RedisClient(asio::any_io_executor loop, std::string host, std::uint16_t port, std::string password,
                         std::string channel, Handlers handlers)
    : loop_(loop),
      host_(std::move(host)),
      port_(port),
      password_(std::move(password)),
      channel_(std::move(channel)),
      handlers_(std::move(handlers)),
      resolver_(loop),
      retry_timer_(loop),
      watchdog_(loop) {}

RedisClient::~RedisClient() {
  *alive_ = false;
  alive_.reset();  // completions posted from here on are dropped
  subscriber_.reset();
  commands_.reset();
}

void RedisClient::start() { connect(); }

void RedisClient::connect() {
  ++generation_;
  resolver_.async_resolve(host_, std::to_string(port_),
                          [this, alive = std::weak_ptr<bool>(alive_), gen = generation_](
                              boost::system::error_code ec, const asio::ip::tcp::resolver::results_type& results) {
                            if (alive.expired() || gen != generation_) return;
                            if (ec || results.empty()) {
                              link_lost("cannot resolve " + host_ + ": " + ec.message());
                              return;
                            }
                            on_resolved(results.begin()->endpoint());
                          });
}

void RedisClient::on_resolved(const asio::ip::tcp::endpoint& at) {
  const std::string ip = at.address().to_string();
  commands_ = std::make_unique<Link>(*this, false);
  subscriber_ = std::make_unique<Link>(*this, true);
  if (!commands_->open(ip, at.port()) || !subscriber_->open(ip, at.port())) {
    link_lost("cannot connect to " + ip + ":" + std::to_string(at.port()));
    return;
  }
  // The first command on each link proves it works (and authenticates when a password is set).
  auto first = [this](Link& link, auto then) {
    std::vector<std::string> args = password_.empty() ? std::vector<std::string>{"PING"}
                                                      : std::vector<std::string>{"AUTH", password_};
    std::vector<const char*> argv;
    std::vector<std::size_t> lens;
    for (const auto& a : args) {
      argv.push_back(a.data());
      lens.push_back(a.size());
    }
    auto pending = std::make_unique<PendingCommand>(PendingCommand{then, loop_, alive_});
    if (redisAsyncCommandArgv(link.context(), &command_done, pending.get(), static_cast<int>(argv.size()), argv.data(),
                              lens.data()) == REDIS_OK) {
      pending.release();  // command_done owns it now
    }
  };
  const auto gen = generation_;
  first(*commands_, [this, gen](const RedisReply& r) {
    if (gen != generation_ || !commands_) return;
    if (!r.ok()) {
      link_lost(r.kind == RedisReply::Kind::kError ? "authentication failed: " + r.text : "connection lost");
      return;
    }
    link_ready(*commands_);
  });
  first(*subscriber_, [this, gen](const RedisReply& r) {
    if (gen != generation_ || !subscriber_ || !subscriber_->connected()) return;
    if (!r.ok()) {
      link_lost(r.kind == RedisReply::Kind::kError ? "authentication failed: " + r.text : "connection lost");
      return;
    }
    // A subscription's callback runs for every message; it carries the client, not an owned holder.
    redisAsyncCommand(
        subscriber_->context(),
        [](redisAsyncContext* ac, void* reply, void* privdata) {
          auto* self = static_cast<RedisClient*>(privdata);
          auto* m = static_cast<redisReply*>(reply);
          if (m == nullptr || m->type != REDIS_REPLY_ARRAY || m->elements < 3) return;
          const std::string_view kind(m->element[0]->str, m->element[0]->len);
          auto* link = static_cast<Link*>(ac->data);
          if (kind == "subscribe") {
            asio::post(self->loop_, [self, link, alive = std::weak_ptr<bool>(self->alive_), gen = self->generation_] {
              if (!alive.expired() && gen == self->generation_ && self->subscriber_.get() == link) self->link_ready(*link);
            });
          } else if (kind == "message" && m->element[2]->type == REDIS_REPLY_STRING) {
            asio::post(self->loop_, [self, alive = std::weak_ptr<bool>(self->alive_),
                                     payload = std::string(m->element[2]->str, m->element[2]->len)] {
              if (!alive.expired() && self->handlers_.on_message) self->handlers_.on_message(payload);
            });
          }
        },
        this, "SUBSCRIBE %b", channel_.data(), channel_.size());
  });
}

void RedisClient::link_ready(Link& link) {
  link.ready = true;
  if (up_ || !commands_ || !subscriber_ || !commands_->ready || !subscriber_->ready) return;
  up_ = true;
  reported_down_ = false;
  backoff_ = std::chrono::milliseconds(250);
  spdlog::info("redis {}:{} connected", host_, port_);
  check_stalled();
  if (handlers_.on_up) handlers_.on_up();
}

void RedisClient::link_lost(const std::string& why) {
  ++errors_;
  ++generation_;  // completions of this attempt are stale from here on
  const bool was_up = up_;
  up_ = false;
  watchdog_.cancel();
  // Destroying the links frees their contexts; their pending commands complete as dropped.
  auto cmd = std::move(commands_);
  auto sub = std::move(subscriber_);
  cmd.reset();
  sub.reset();
  if (!reported_down_) {
    reported_down_ = true;
    spdlog::error("redis {}:{} unavailable ({}); cross-node service suspended until it returns", host_, port_, why);
    if (handlers_.on_down) handlers_.on_down(why);
  } else if (was_up) {
    spdlog::debug("redis link lost again: {}", why);
  }
  schedule_reconnect();
}

void RedisClient::schedule_reconnect() {
  retry_timer_.expires_after(backoff_);
  backoff_ = std::min(backoff_ * 2, kMaxBackoff);
  retry_timer_.async_wait([this, alive = std::weak_ptr<bool>(alive_)](boost::system::error_code ec) {
    if (!ec && !alive.expired()) connect();
  });
}

// A Redis that stops answering without closing the socket (host gone, process stopped) would
// leave commands waiting forever: a PING that is not answered in time counts as a lost link.
void RedisClient::check_stalled() {
  watchdog_.expires_after(kWatchdogInterval);
  watchdog_.async_wait([this, alive = std::weak_ptr<bool>(alive_)](boost::system::error_code ec) {
    if (ec || alive.expired() || !up_) return;
    auto answered = std::make_shared<bool>(false);
    command({"PING"}, [answered](const RedisReply&) { *answered = true; });
    auto deadline = std::make_shared<asio::steady_timer>(loop_, kStallLimit);
    deadline->async_wait([this, alive, answered, deadline, gen = generation_](boost::system::error_code) {
      if (alive.expired() || *answered || gen != generation_) return;
      link_lost("no answer for " + std::to_string(kStallLimit.count()) + " ms");
    });
    check_stalled();
  });
}

void RedisClient::command(const std::vector<std::string>& args, ReplyFn done) {
  auto dropped = [&] {
    if (done) asio::post(loop_, [done = std::move(done)] { done(RedisReply{}); });
  };
  if (!up_ || !commands_ || !commands_->connected()) {
    dropped();
    return;
  }
  std::vector<const char*> argv;
  std::vector<std::size_t> lens;
  argv.reserve(args.size());
  lens.reserve(args.size());
  for (const auto& a : args) {
    argv.push_back(a.data());
    lens.push_back(a.size());
  }
  auto pending = std::make_unique<PendingCommand>(PendingCommand{std::move(done), loop_, alive_});
  if (redisAsyncCommandArgv(commands_->context(), &command_done, pending.get(), static_cast<int>(argv.size()),
                            argv.data(), lens.data()) != REDIS_OK) {
    done = std::move(pending->done);
    dropped();
    return;
  }
  pending.release();  // command_done owns it now
}

}  // namespace veltrun::server
