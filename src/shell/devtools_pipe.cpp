#include "shell/devtools_pipe.hpp"

#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>
#include <optional>

#include "core/log.hpp"
#include "core/peer_json.hpp"

namespace veltrun::shell {

namespace asio = boost::asio;

DevToolsPipe::DevToolsPipe(std::unique_ptr<PipeStream> to_browser, std::unique_ptr<PipeStream> from_browser)
    : to_browser_(std::move(to_browser)), from_browser_(std::move(from_browser)) {}

void DevToolsPipe::start(EventHandler on_event, ClosedHandler on_closed) {
  on_event_ = std::move(on_event);
  on_closed_ = std::move(on_closed);
  read_more();
}

void DevToolsPipe::call(std::string_view method, Json params, std::string_view session, Done done) {
  if (!open_) {
    if (done) done(fail("the web view is gone"));
    return;
  }
  const std::uint64_t id = next_id_++;
  Json message = {{"id", id}, {"method", method}, {"params", std::move(params)}};
  if (!session.empty()) message["sessionId"] = session;
  if (done) pending_.emplace(id, std::move(done));
  log::trace(log::kLib, "[devtools] -> {}", message.dump());
  outbox_.push_back(message.dump(-1, ' ', false, Json::error_handler_t::replace));
  outbox_.back().push_back('\0');
  if (!writing_) write_next();
}

asio::awaitable<Result<Json>> DevToolsPipe::request(std::string_view method, const Json& params,
                                                    std::string_view session) {
  // Result<Json> has no empty state, so the reply travels in an optional.
  auto initiate = [this, &method, &params, &session](auto handler) {
    auto shared = std::make_shared<decltype(handler)>(std::move(handler));
    call(method, params, session, [shared](Result<Json> r) {
      auto executor = asio::get_associated_executor(*shared);
      asio::post(executor, [shared, r = std::optional<Result<Json>>(std::move(r))]() mutable {
        std::move (*shared)(std::move(r));
      });
    });
  };
  auto reply = co_await asio::async_initiate<decltype(asio::use_awaitable), void(std::optional<Result<Json>>)>(
      initiate, asio::use_awaitable);
  co_return std::move(*reply);
}

void DevToolsPipe::write_next() {
  if (outbox_.empty() || !open_) {
    writing_ = false;
    return;
  }
  writing_ = true;
  to_browser_->write_all(outbox_.front(), [this](boost::system::error_code ec) {
    if (ec) return close("write failed: " + ec.message());
    outbox_.pop_front();
    write_next();
  });
}

void DevToolsPipe::read_more() {
  const std::size_t old_size = inbox_.size();
  inbox_.resize(old_size + 65536);
  from_browser_->read_some(inbox_.data() + old_size, 65536,
                           [this, old_size](boost::system::error_code ec, std::size_t n) {
                             inbox_.resize(old_size + n);
                             if (ec) return close(ec == asio::error::eof ? "closed" : ec.message());
                             // The bytes before `old_size` were searched already and hold no
                             // NUL: a message of many megabytes is scanned once, not per read.
                             std::size_t start = 0;
                             for (std::size_t from = old_size, nul;
                                  (nul = inbox_.find('\0', from)) != std::string::npos; start = from = nul + 1) {
                               on_message(std::string_view(inbox_).substr(start, nul - start));
                               if (!open_) return;
                             }
                             inbox_.erase(0, start);
                             read_more();
                           });
}

void DevToolsPipe::on_message(std::string_view text) {
  Json message = parse_peer_json(text);
  if (message.is_discarded() || !message.is_object()) {
    log::warn(log::kLib, "[devtools] unreadable message from the web view dropped");
    return;
  }
  log::trace(log::kLib, "[devtools] <- {}", text.substr(0, 2000));
  const std::string session = message.value("sessionId", std::string());
  if (auto id = message.find("id"); id != message.end() && id->is_number_unsigned()) {
    auto it = pending_.find(id->get<std::uint64_t>());
    if (it == pending_.end()) return;
    Done done = std::move(it->second);
    pending_.erase(it);
    if (auto error = message.find("error"); error != message.end())
      return done(fail(error->value("message", std::string("protocol error"))));
    return done(message.value("result", Json::object()));
  }
  if (auto method = message.find("method"); method != message.end() && method->is_string() && on_event_) {
    static const Json kNoParams = Json::object();
    auto params = message.find("params");
    on_event_(method->get_ref<const std::string&>(), params != message.end() ? *params : kNoParams, session);
  }
}

void DevToolsPipe::close(const std::string& reason) {
  if (!open_) return;
  open_ = false;
  to_browser_->close();
  from_browser_->close();
  auto pending = std::move(pending_);
  pending_.clear();
  for (auto& [id, done] : pending) done(fail("the web view is gone"));
  if (on_closed_) on_closed_(reason);
}

}  // namespace veltrun::shell
