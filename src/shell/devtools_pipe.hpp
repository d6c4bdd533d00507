#pragma once
// A DevTools protocol client over the browser's debugging pipe: NUL-terminated JSON messages,
// flat sessions (every message may carry a "sessionId").
//
// Thread: everything runs on the UI thread's io_context; callbacks are called there.
// Lifetime: owned by the shell; pending calls are answered with an error when the pipe closes.

#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "commands/command_dispatcher.hpp"
#include "core/result.hpp"

namespace veltrun::shell {

// One end of the pipe to the browser, as the platform provides it (a descriptor, a handle). Its
// callbacks run on the UI thread's io_context.
class PipeStream {
 public:
  using ReadDone = std::function<void(boost::system::error_code, std::size_t)>;
  using WriteDone = std::function<void(boost::system::error_code)>;

  PipeStream() = default;
  virtual ~PipeStream() = default;
  PipeStream(const PipeStream&) = delete;
  PipeStream& operator=(const PipeStream&) = delete;

  // Reads what is there (at most `size` bytes), or waits for some.
  virtual void read_some(char* data, std::size_t size, ReadDone done) = 0;
  // Writes all of `data`, which stays alive until `done`.
  virtual void write_all(std::string_view data, WriteDone done) = 0;
  virtual void close() = 0;
};

class DevToolsPipe {
 public:
  using EventHandler = std::function<void(std::string_view method, const Json& params, const std::string& session)>;
  using ClosedHandler = std::function<void(std::string reason)>;
  using Done = std::function<void(Result<Json>)>;

  DevToolsPipe(std::unique_ptr<PipeStream> to_browser, std::unique_ptr<PipeStream> from_browser);
  DevToolsPipe(const DevToolsPipe&) = delete;
  DevToolsPipe& operator=(const DevToolsPipe&) = delete;

  // Starts reading. `on_event` gets every event; `on_closed` once, when the pipe ends.
  void start(EventHandler on_event, ClosedHandler on_closed);

  // Sends a command; `done` (optional) gets the "result" object or the protocol error message.
  void call(std::string_view method, Json params = Json::object(), std::string_view session = {}, Done done = {});
  // The same as a coroutine. The arguments are read before the first suspension, so views of
  // the caller's locals are enough (and keep GCC 12's coroutine temporaries out of the way).
  boost::asio::awaitable<Result<Json>> request(std::string_view method, const Json& params,
                                               std::string_view session = {});

  [[nodiscard]] bool open() const { return open_; }

 private:
  void read_more();
  void on_message(std::string_view text);
  void write_next();
  void close(const std::string& reason);

  std::unique_ptr<PipeStream> to_browser_;
  std::unique_ptr<PipeStream> from_browser_;
  EventHandler on_event_;
  ClosedHandler on_closed_;
  std::string inbox_;
  std::deque<std::string> outbox_;
  bool writing_ = false;
  bool open_ = true;
  std::uint64_t next_id_ = 1;
  std::unordered_map<std::uint64_t, Done> pending_;
};

}  // namespace veltrun::shell
