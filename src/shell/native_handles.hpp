#pragma once
// Platform things the neutral shell only passes around: a top-level window and a process, as
// opaque numbers (an X window id or a window handle's value; a process id).

#include <cstdint>

namespace veltrun::shell {

enum class NativeWindow : std::uint64_t {};
using ProcessId = std::int64_t;

}  // namespace veltrun::shell
