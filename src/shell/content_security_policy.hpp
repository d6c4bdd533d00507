#pragma once
// The endpoints of the app pages' content security policy (core/content_security_policy.hpp),
// from the build's settings; the shell sends the policy as a response header with every asset.

#include <string>
#include <vector>

#include "core/content_security_policy.hpp"

namespace veltrun::shell {

using ::veltrun::content_security_policy;
using ::veltrun::PolicyEndpoints;

// The endpoints this build was configured with (CMake cache values, see src/shell/CMakeLists.txt).
PolicyEndpoints build_endpoints();

// The service endpoints that still are the ".invalid" placeholders of an unconfigured build, by
// setting name ("VELTRUN_SIGNALING_ORIGIN", ...). The app origin is left out: it must never
// resolve. A release build with any of them cannot reach its services.
std::vector<std::string> placeholder_endpoints(const PolicyEndpoints& endpoints);

}  // namespace veltrun::shell
