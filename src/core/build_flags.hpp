#pragma once
// What kind of build this is, as a constant that code can branch on without the preprocessor.
// Development builds (VELTRUN_DEV_BUILD, the CMake default) allow loopback endpoints and the
// web view's DevTools port for end-to-end tests; release builds allow neither.

namespace veltrun {

#ifdef VELTRUN_DEV_BUILD
inline constexpr bool kDevelopmentBuild = true;
#else
inline constexpr bool kDevelopmentBuild = false;
#endif

}  // namespace veltrun
