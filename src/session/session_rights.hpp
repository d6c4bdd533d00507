#pragma once
// What the viewer of a native host session may do, as the host's user granted it. A session
// starts with none: no picture, no input, no clipboard, no files, until the page grants them
// (after its user's consent, and for an unattended session after the viewer's password proof).
// Pure functions, any thread.

#include <cstdint>

#include "core/json.hpp"
#include "core/result.hpp"

namespace veltrun {

struct SessionRights {
  bool view = false;
  bool control = false;
  bool clipboard = false;
  bool files = false;
  bool operator==(const SessionRights&) const = default;
};

// {"view":bool,"control":bool,"clipboard":bool,"files":bool}; a missing key is false. Errors:
// "rights must be an object", "rights.<key> must be true or false", "unknown right <key>".
Result<SessionRights> read_session_rights(const Json& rights);

// What the viewer is told of its rights: {"type":"session-rights","rights":{...}}.
Json session_rights_message(const SessionRights& rights);

// What a session dropped because its viewer lacked the right, by kind.
struct DroppedCounts {
  std::uint64_t pictures = 0;
  std::uint64_t input = 0;
  std::uint64_t clipboard = 0;
  std::uint64_t files = 0;
  bool operator==(const DroppedCounts&) const = default;
};

}  // namespace veltrun
