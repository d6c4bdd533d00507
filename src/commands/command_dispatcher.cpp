#include "commands/command_dispatcher.hpp"

#include <boost/asio/co_spawn.hpp>
#include <exception>
#include <limits>
#include <memory>

#include "core/log.hpp"

namespace veltrun {
namespace {

std::string_view type_name(ArgType type) {
  switch (type) {
    case ArgType::text: return "a string";
    case ArgType::boolean: return "a boolean";
    case ArgType::u32: return "an unsigned 32-bit integer";
    case ArgType::u64: return "an unsigned 64-bit integer";
    case ArgType::object: return "an object";
    case ArgType::any: return "any value";
  }
  return "?";
}

bool fits(const Json& v, ArgType type) {
  switch (type) {
    case ArgType::text: return v.is_string();
    case ArgType::boolean: return v.is_boolean();
    case ArgType::u32:
      if (v.is_number_unsigned()) return v.get<std::uint64_t>() <= std::numeric_limits<std::uint32_t>::max();
      return v.is_number_integer() && v.get<std::int64_t>() >= 0 &&
             v.get<std::int64_t>() <= std::int64_t{std::numeric_limits<std::uint32_t>::max()};
    case ArgType::u64:
      return v.is_number_unsigned() || (v.is_number_integer() && v.get<std::int64_t>() >= 0);
    case ArgType::object: return v.is_object();
    case ArgType::any: return true;
  }
  return false;
}

}  // namespace

std::string not_found_error(std::string_view name) {
  return "command " + std::string(name) + " not found";
}

void CommandDispatcher::add_ui(std::string name, std::vector<ArgSpec> args, UiHandler handler) {
  Command c{name, CommandThread::ui, std::move(args), std::move(handler), {}};
  commands_.insert_or_assign(std::move(name), std::move(c));
}

void CommandDispatcher::add_async(std::string name, std::vector<ArgSpec> args, AsyncHandler handler) {
  add_async_for_caller(std::move(name), std::move(args), [handler = std::move(handler)](Json task_args, const Caller&) {
    return handler(std::move(task_args));
  });
}

void CommandDispatcher::add_async_for_caller(std::string name, std::vector<ArgSpec> args, CallerHandler handler) {
  Command c{name, CommandThread::async, std::move(args), {}, std::move(handler)};
  commands_.insert_or_assign(std::move(name), std::move(c));
}

const Command* CommandDispatcher::find(std::string_view name) const {
  auto it = commands_.find(name);
  return it == commands_.end() ? nullptr : &it->second;
}

std::vector<std::string> CommandDispatcher::names() const {
  std::vector<std::string> out;
  for (const auto& [name, _] : commands_) out.push_back(name);
  return out;
}

Result<void> CommandDispatcher::check_args(const Command& command, const Json& args) {
  static const Json kEmpty = Json::object();
  const Json& obj = args.is_object() ? args : kEmpty;
  for (const auto& spec : command.args) {
    const auto it = obj.find(spec.name);
    const bool absent = it == obj.end() || (spec.optional && it->is_null());
    if (absent) {
      if (spec.optional) continue;
      return fail("invalid args `" + std::string(spec.name) + "` for command `" + command.name +
                  "`: missing required key " + std::string(spec.name));
    }
    if (!fits(*it, spec.type))
      return fail("invalid args `" + std::string(spec.name) + "` for command `" + command.name + "`: expected " +
                  std::string(type_name(spec.type)) + ", got " + it->type_name());
  }
  return {};
}

void CommandDispatcher::invoke(std::string_view name, const Json& args, const boost::asio::any_io_executor& runtime,
                               Reply reply, Caller caller) const {
  const Command* command = find(name);
  if (!command) return reply(fail(not_found_error(name)));
  if (auto ok = check_args(*command, args); !ok) return reply(fail(ok.error()));

  if (command->thread == CommandThread::ui) return reply(command->ui(args));

  // The task answers through `reply` itself, so the result type needs no default state.
  auto task = [](CallerHandler handler, Json task_args, Caller task_caller,
                 std::shared_ptr<Reply> out) -> boost::asio::awaitable<void> {
    (*out)(co_await handler(std::move(task_args), std::move(task_caller)));
  };
  auto shared_reply = std::make_shared<Reply>(std::move(reply));
  boost::asio::co_spawn(runtime, task(command->async, args, std::move(caller), shared_reply),
                        [shared_reply, cmd = command->name](std::exception_ptr e) {
                          if (!e) return;
                          // A throwing handler is a programming error; the caller still gets an answer.
                          log::error(log::kLib, "command {} failed unexpectedly", cmd);
                          (*shared_reply)(fail("command " + cmd + " failed unexpectedly"));
                        });
}

}  // namespace veltrun
