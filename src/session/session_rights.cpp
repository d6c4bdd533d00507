#include "session/session_rights.hpp"

#include <array>
#include <string>
#include <string_view>
#include <utility>

namespace veltrun {

Result<SessionRights> read_session_rights(const Json& rights) {
  if (!rights.is_object()) return fail("rights must be an object");
  SessionRights out;
  const std::array<std::pair<std::string_view, bool*>, 4> keys = {
      {{"view", &out.view}, {"control", &out.control}, {"clipboard", &out.clipboard}, {"files", &out.files}}};
  for (const auto& [key, value] : rights.items()) {
    bool known = false;
    for (const auto& [name, slot] : keys) {
      if (key != name) continue;
      if (!value.is_boolean()) return fail("rights." + key + " must be true or false");
      *slot = value.get<bool>();
      known = true;
    }
    if (!known) return fail("unknown right " + key);
  }
  return out;
}

Json session_rights_message(const SessionRights& rights) {
  return Json{
      {"type", "session-rights"},
      {"rights",
       {{"view", rights.view}, {"control", rights.control}, {"clipboard", rights.clipboard}, {"files", rights.files}}}};
}

}  // namespace veltrun
