#pragma once
// Thread hops for the shell's awaitables: a coroutine on the runtime runs a piece of work on the
// UI thread and resumes with its answer.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <optional>

namespace veltrun::shell {

// Runs `work` (a coroutine lambda answering std::optional<T>) on `ui` and resumes the caller with
// its answer. `work` may capture references into the caller's frame, which outlives it; the
// optional gives the answer the empty state co_spawn needs.
template <class T, class Work>
boost::asio::awaitable<T> on_ui(boost::asio::io_context& ui, const Work& work) {
  auto operation = boost::asio::co_spawn(ui, work, boost::asio::use_awaitable);
  std::optional<T> result = co_await std::move(operation);
  co_return std::move(*result);
}

}  // namespace veltrun::shell
