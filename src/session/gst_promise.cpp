#include "session/gst_promise.hpp"

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <memory>
#include <optional>
#include <string>

namespace veltrun::gst {
namespace {

struct PromiseOutcome {
  bool replied = false;
  std::shared_ptr<GstStructure> reply;  // may be null when replied without data
};
using PromiseChannel = boost::asio::experimental::concurrent_channel<void(boost::system::error_code, PromiseOutcome)>;

// Owned by the promise (freed with it); the channel is shared with the waiter.
struct PromiseState {
  std::shared_ptr<PromiseChannel> channel;
  std::atomic<bool> done{false};
};

void on_promise_changed(GstPromise* promise, gpointer data) {
  auto* state = static_cast<PromiseState*>(data);
  const GstPromiseResult result = gst_promise_wait(promise);
  if (state->done.exchange(true)) return;
  PromiseOutcome outcome;
  outcome.replied = result == GST_PROMISE_RESULT_REPLIED;
  if (outcome.replied) {
    if (const GstStructure* reply = gst_promise_get_reply(promise))
      outcome.reply.reset(gst_structure_copy(reply), StructureFree{});
  }
  state->channel->try_send(boost::system::error_code{}, std::move(outcome));
}

void on_promise_freed(gpointer data) {
  std::unique_ptr<PromiseState> state(static_cast<PromiseState*>(data));
  // Dropped without an answer (for example when the pipeline stopped): the waiter still wakes.
  if (!state->done.exchange(true)) state->channel->try_send(boost::system::error_code{}, PromiseOutcome{});
}

// The error a promise reply carries, if any.
std::optional<std::string> reply_error(const GstStructure* reply) {
  if (!reply || !gst_structure_has_field(reply, "error")) return std::nullopt;
  GError* raw = nullptr;
  gst_structure_get(reply, "error", G_TYPE_ERROR, &raw, nullptr);
  ErrorPtr e(raw);
  return std::string(e && e->message ? e->message : "WebRTC operation failed");
}

}  // namespace

boost::asio::awaitable<Result<StructurePtr>> run_promise(std::function<void(GstPromise*)> issue) {
  auto executor = co_await boost::asio::this_coro::executor;
  auto channel = std::make_shared<PromiseChannel>(executor, 1);
  auto state = std::make_unique<PromiseState>();
  state->channel = channel;
  GstPromise* promise = gst_promise_new_with_change_func(&on_promise_changed, state.release(), &on_promise_freed);
  issue(promise);
  gst_promise_unref(promise);  // webrtcbin holds its own reference while the operation is pending
  PromiseOutcome outcome = co_await channel->async_receive(boost::asio::use_awaitable);
  if (!outcome.replied) co_return fail("the WebRTC operation was interrupted");
  if (auto error = reply_error(outcome.reply.get())) co_return fail(*error);
  co_return StructurePtr(outcome.reply ? gst_structure_copy(outcome.reply.get()) : nullptr);
}

}  // namespace veltrun::gst
