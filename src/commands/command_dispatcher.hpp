#pragma once
// The command surface between pages and the native side, independent of the webview: a table
// from command name (exact, case-sensitive) to a handler, with argument checking done here so
// handlers only see arguments of the declared types.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"

namespace veltrun {

enum class ArgType {
  text,     // JSON string
  boolean,  // JSON true/false
  u32,      // non-negative integer that fits 32 bits
  u64,      // non-negative integer that fits 64 bits
  object,   // JSON object
  any,      // any JSON value, null included
};

struct ArgSpec {
  std::string_view name;
  ArgType type;
  bool optional = false;  // may be missing or null
};

// Where a command runs: to completion on the UI thread, or as a task on the async runtime.
enum class CommandThread { ui, async };

// Who made a call: the label of the calling window ("" when the call comes from no window).
struct Caller {
  std::string window;
};

using CommandResult = Result<Json>;
using UiHandler = std::function<CommandResult(const Json& args)>;
using AsyncHandler = std::function<boost::asio::awaitable<CommandResult>(Json args)>;
// An async handler that acts on the calling window.
using CallerHandler = std::function<boost::asio::awaitable<CommandResult>(Json args, Caller caller)>;

struct Command {
  std::string name;
  CommandThread thread = CommandThread::ui;
  std::vector<ArgSpec> args;
  UiHandler ui;
  CallerHandler async;
};

class CommandDispatcher {
 public:
  void add_ui(std::string name, std::vector<ArgSpec> args, UiHandler handler);
  void add_async(std::string name, std::vector<ArgSpec> args, AsyncHandler handler);
  void add_async_for_caller(std::string name, std::vector<ArgSpec> args, CallerHandler handler);

  [[nodiscard]] const Command* find(std::string_view name) const;
  [[nodiscard]] std::vector<std::string> names() const;

  // Checks `args` against the command's declaration. The error names the command and the argument.
  [[nodiscard]] static Result<void> check_args(const Command& command, const Json& args);

  // Called on the UI thread. Unknown names and bad arguments are answered at once. UI-thread
  // commands run to completion before this returns; async commands are spawned on `runtime` and
  // `reply` is called from a runtime thread when they finish. `reply` is called exactly once.
  // `caller` reaches the handlers that act on the calling window.
  using Reply = std::function<void(CommandResult)>;
  void invoke(std::string_view name, const Json& args, const boost::asio::any_io_executor& runtime, Reply reply,
              Caller caller = {}) const;

 private:
  std::map<std::string, Command, std::less<>> commands_;
};

std::string not_found_error(std::string_view name);

}  // namespace veltrun
